// tessel-gateway's command line.
#include "gateway/options.h"

#include "core/base/net.h"
#include "core/p2p.h"
#include "gateway/serial_key.h"
#include "program/program.h"

#include <cstring>

namespace gateway {

// Turns the command line into a GatewayOptions, or into a status that tells the caller to print
// the help, the version or *error. parse_gateway_options fills *out with defaults, lets the
// options overwrite them in the order given, and then checks what depends on several options or on
// a missing one. parse_server sets the default port before it parses, so that 8888 stands unless
// the address names another. After a refusal *out may be partly filled.
bool parse_server(const std::string& text, std::string* host, uint16_t* port, std::string* error) {
    *port = GW_DEFAULT_SERVER_PORT;
    return parse_server_address(text, host, port, error);
}

// Returns at the first --help, --version or bad option, before the required options are checked,
// so --help works alone. A repeated --serial keeps the last value. *error is to be read only with
// GW_OPTIONS_BAD.
int parse_gateway_options(int argc, const char* const* argv, GatewayOptions* out, std::string* error) {
    // reader.next returns these ids as well as OPTION_END and OPTION_ERROR, so the values 0 to 12
    // used here must differ from both.
    enum {
        OPT_HELP,
        OPT_VERSION,
        OPT_VERBOSE,
        OPT_SERVER,
        OPT_SERIAL,
        OPT_PASSWORD_FILE,
        OPT_ALLOW,
        OPT_LOCAL_ADDRESSES,
        OPT_NAT_KEEPALIVE,
        OPT_STATE_DIR,
        OPT_NO_EXTENSIONS,
        OPT_SECURE_ONLY,
        OPT_NO_FAST,
    };
    // A row holds the long name, the short letter or 0 for none, whether a value follows, and the
    // id for the switch below. A new option needs a row here, a case there and its text in
    // gateway_usage.
    static const OptionSpec kOptions[] = {
        {"help", 'h', false, OPT_HELP},
        {"version", 0, false, OPT_VERSION},
        {"verbose", 'v', false, OPT_VERBOSE},
        {"server", 0, true, OPT_SERVER},
        {"serial", 0, true, OPT_SERIAL},
        {"password-file", 0, true, OPT_PASSWORD_FILE},
        {"allow", 0, true, OPT_ALLOW},
        {"local-addresses", 0, true, OPT_LOCAL_ADDRESSES},
        {"nat-keepalive", 0, true, OPT_NAT_KEEPALIVE},
        {"state-dir", 0, true, OPT_STATE_DIR},
        {"no-extensions", 0, false, OPT_NO_EXTENSIONS},
        {"secure-only", 0, false, OPT_SECURE_ONLY},
        {"no-fast", 0, false, OPT_NO_FAST},
    };
    *out = GatewayOptions();
    out->allow = private_ranges();
    // Tells whether --server was given. The serial and the password file need no such flag, as an
    // empty value is refused just like a missing one.
    bool have_server = false;
    OptionReader reader(argc, argv, kOptions);
    std::string value;
    for (int id; (id = reader.next(&value)) != OPTION_END;) {
        switch (id) {
        case OPTION_ERROR:
            *error = reader.error();
            return GW_OPTIONS_BAD;
        case OPT_HELP: return GW_OPTIONS_HELP;
        case OPT_VERSION: return GW_OPTIONS_VERSION;
        case OPT_VERBOSE: out->verbose = true; break;
        case OPT_SERVER:
            if (!parse_server(value, &out->server_host, &out->server_port, error)) return GW_OPTIONS_BAD;
            have_server = true;
            break;
        case OPT_SERIAL: out->serial = value; break;
        case OPT_PASSWORD_FILE: out->password_file = value; break;
        case OPT_ALLOW:
            // parse_cidr_list is not told which option its text came from, so its message gets the
            // name in front.
            if (!parse_cidr_list(value, &out->allow, error)) {
                *error = "--allow: " + *error;
                return GW_OPTIONS_BAD;
            }
            break;
        case OPT_LOCAL_ADDRESSES:
            // An empty list is a choice of its own (offer no address), so this flag, not the text,
            // tells whether the option was given.
            out->local_addresses_set = true;
            out->local_addresses = value;
            break;
        case OPT_NAT_KEEPALIVE:
            // The range starts at 0, a valid value that turns the keep-alive off.
            if (!parse_whole_seconds(reader.option_name(), value, 0, NAT_KEEPALIVE_MAX_S, &out->nat_keepalive_s,
                                     error)) {
                return GW_OPTIONS_BAD;
            }
            break;
        case OPT_STATE_DIR:
            // Refused here because an empty state_dir after the loop means that the option was not
            // given, and brings in the default.
            if (value.empty()) {
                *error = "--state-dir needs a directory";
                return GW_OPTIONS_BAD;
            }
            out->state_dir = value;
            break;
        case OPT_NO_EXTENSIONS: out->extensions = false; break;
        case OPT_SECURE_ONLY: out->secure_only = true; break;
        case OPT_NO_FAST: out->fast = false; break;
        }
    }
    if (out->state_dir.empty()) out->state_dir = default_state_dir();
    // Reports the first problem that applies: with no options at all, the message names --server
    // alone. The serial's length is counted in bytes, so 35 pass and 36 do not. The clash of
    // --secure-only and --no-extensions is tested after the loop because they may come in either
    // order.
    if (!have_server) *error = "--server is required";
    else if (out->serial.empty()) *error = "--serial is required";
    else if (out->serial.size() > GW_SERIAL_MAX) *error = "--serial takes at most 35 characters";
    else if (out->password_file.empty()) *error = "--password-file is required";
    else if (!out->extensions && out->secure_only) *error = "--secure-only and --no-extensions exclude each other";
    else return GW_OPTIONS_OK;
    return GW_OPTIONS_BAD;
}

// The result is a string literal: valid for the whole run, not to be freed. Its numbers are typed
// in, so 8888, 35 characters and 2 seconds must follow GW_DEFAULT_SERVER_PORT, GW_SERIAL_MAX and
// GW_DEFAULT_NAT_KEEPALIVE_S when those change.
const char* gateway_usage() {
    return "Usage: tessel-gateway --server HOST[:PORT] --serial SERIAL --password-file FILE\n"
           "                      [--allow CIDR[,CIDR...]] [--local-addresses LIST]\n"
           "                      [--nat-keepalive S] [--state-dir DIR]\n"
           "                      [--no-extensions | --secure-only] [--no-fast] [--verbose]\n"
           "\n"
           "Keeps a session with the rendezvous service under SERIAL, takes up the links\n"
           "that tools open to it, and connects their browsers to web servers in this\n"
           "network.\n"
           "\n"
           "  --server HOST[:PORT]    rendezvous service: IPv4 address or host name\n"
           "                          (UDP port, default 8888)\n"
           "  --serial SERIAL         this gateway's serial number (at most 35 characters)\n"
           "  --password-file FILE    the networking password: the file's first line\n"
           "                          (at most 31 characters); never on the command line\n"
           "  --allow CIDR[,CIDR...]  networks the tools may connect to (A.B.C.D/N);\n"
           "                          default 10.0.0.0/8,172.16.0.0/12,192.168.0.0/16\n"
           "  --local-addresses LIST  IPv4 addresses offered to peers, comma-separated\n"
           "                          (empty: none); default: this host's interfaces\n"
           "  --nat-keepalive S       keep the router's UDP mappings open: send something\n"
           "                          to the rendezvous server and along every link at\n"
           "                          least every S seconds (default 2; 0: only the\n"
           "                          server's keep-alive interval and heartbeats 6 s\n"
           "                          after the last answer)\n"
           "  --state-dir DIR         where the serial key is kept (made at first start);\n"
           "                          default $STATE_DIRECTORY under systemd, else\n"
           "                          $XDG_STATE_HOME/tessel-gateway or\n"
           "                          ~/.local/state/tessel-gateway\n"
           "  --no-extensions         speak only the original protocol (no secure login)\n"
           "  --secure-only           refuse the original login: only tools that log in\n"
           "                          through the secure exchange get in\n"
           "  --no-fast               keep the secure login, but offer neither the fast\n"
           "                          stream nor flow control per connection\n"
           "  --verbose               also each connection's detail on standard error\n"
           "  --help                  this text\n"
           "  --version               the version of tessel-gateway\n"
           "\n"
           "Prints \"online SERIAL\" once its session with the rendezvous service is up.\n"
           "Logs every change of state on standard error: the rendezvous server not\n"
           "resolving or not answering (with the cause; it keeps trying) and answering\n"
           "again, the session up and lost, links up (path and NAT types) and closed\n"
           "(with the reason), logins (secure or plain), refused logins and connections.\n"
           "\n"
           "Every link is offered the secure login: a tool of ours proves the password\n"
           "without sending it, and every later frame is encrypted and authenticated.\n"
           "Tools that do not take the offer log in as before, unless --secure-only.\n"
           "The offer also carries the fast capability (unless --no-fast): a tool of ours\n"
           "that takes it gets a stream that fills the path, and flow control per\n"
           "connection, so that a slow browser or web server holds up only its own.\n"
           "\n"
           "Exit status: 0 stopped by SIGINT or SIGTERM, 1 failure to start, 2 bad\n"
           "usage (options, malformed or IPv6 --server, an empty --allow, a password\n"
           "file unreadable, empty or longer than 31 bytes).\n";
}

}  // namespace gateway
