// tesselweb's command line.
#include "cli/options.h"

#include "cli/status.h"
#include "tunnel/tunnel.h"

#include "core/base/net.h"
#include "program/program.h"

#include <cstdlib>
#include <string>

namespace cli {

namespace {

// Turns tesselweb's argument list into a CliOptions and builds the help text. parse_cli_options
// runs read_options twice, once for what stands before the command and once for what follows it,
// then checks that the options given fit that command. A single value is checked as it is read, a
// combination only after both passes, so a forbidden pair is found whichever option comes first.
// The ids below tie the option table to the switch in read_options, and the place of OPT_VERSION
// also decides how much of the table the first pass sees. cli_usage shares no state with the
// parsing.
enum {
    OPT_HELP,
    OPT_VERSION,
    OPT_SERIAL,
    OPT_URL,
    OPT_SERVER,
    OPT_PASSWORD_FILE,
    OPT_FIXED_PORT,
    OPT_AUTO_CONNECT,
    OPT_OPEN_BROWSER,
    OPT_LOCAL_ADDRESSES,
    OPT_PORT,
    OPT_CONNECT_TIMEOUT,
    OPT_TIMEOUT,
    OPT_NAT_KEEPALIVE,
    OPT_NO_EXTENSIONS,
    OPT_REQUIRE_SECURE,
    OPT_NO_FAST,
};

// In id order; --help and --version first, as the only ones before the command.
const OptionSpec kOptions[] = {
    {"help", 'h', false, OPT_HELP},
    {"version", 0, false, OPT_VERSION},
    {"serial", 0, true, OPT_SERIAL},
    {"url", 0, true, OPT_URL},
    {"server", 0, true, OPT_SERVER},
    {"password-file", 0, true, OPT_PASSWORD_FILE},
    {"fixed-port", 0, false, OPT_FIXED_PORT},
    {"auto-connect", 0, false, OPT_AUTO_CONNECT},
    {"open-browser", 0, false, OPT_OPEN_BROWSER},
    {"local-addresses", 0, true, OPT_LOCAL_ADDRESSES},
    {"port", 0, true, OPT_PORT},
    {"connect-timeout", 0, true, OPT_CONNECT_TIMEOUT},
    {"timeout", 0, true, OPT_TIMEOUT},
    {"nat-keepalive", 0, true, OPT_NAT_KEEPALIVE},
    {"no-extensions", 0, false, OPT_NO_EXTENSIONS},
    {"require-secure", 0, false, OPT_REQUIRE_SECURE},
    {"no-fast", 0, false, OPT_NO_FAST},
};

// Takes one to five decimal digits with a value of 1 to 65535 and leaves *port alone otherwise.
// Leading zeros count towards the five, so "00080" is port 80 while "000080" is refused.
bool parse_port(const std::string& p, uint16_t* port) {
    // strtol by itself would accept leading blanks, a sign or trailing text such as "80x"; the
    // digits-only test rules these out. The length limit keeps the number at 99999 or below, so
    // the conversion cannot overflow a long.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = std::strtol(p.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    *port = uint16_t(v);
    return true;
}

// Applies what the reader finds to *out; a CLI_OPTIONS_* result.
int read_options(OptionReader* reader, CliOptions* out, std::string* error) {
    // One string serves every option that takes an argument, so a case must use or copy it before
    // the next round. A repeated option overwrites what the earlier one stored: after "--port 81
    // --port 82" the port is 82.
    std::string value;
    for (int id; (id = reader->next(&value)) != OPTION_END;) {
        switch (id) {
        case OPTION_ERROR:
            *error = reader->error();
            return CLI_OPTIONS_BAD;
        // Ends the reading at once, and what follows is not looked at. "--help --port 0" therefore
        // gives the help, while "--port 0 --help" is an error, because the bad port is met first.
        case OPT_HELP: return CLI_OPTIONS_HELP;
        case OPT_VERSION: return CLI_OPTIONS_VERSION;
        case OPT_SERIAL: out->serial = value; break;
        case OPT_URL: out->url = value; break;
        case OPT_PASSWORD_FILE: out->password_file = value; break;
        case OPT_FIXED_PORT: out->fixed_port = true; break;
        case OPT_AUTO_CONNECT: out->auto_connect = true; break;
        case OPT_OPEN_BROWSER: out->open_browser = true; break;
        case OPT_LOCAL_ADDRESSES:
            // An empty list is a valid argument and means that no address is offered, so the
            // string alone cannot tell it from a missing option. This flag can.
            out->local_addresses_set = true;
            out->local_addresses = value;
            break;
        case OPT_PORT:
            if (!parse_port(value, &out->local_port)) {
                *error = "--port takes a port 1..65535";
                return CLI_OPTIONS_BAD;
            }
            break;
        case OPT_SERVER:
            // Set again for each --server, so that the port of an earlier one does not carry over:
            // "--server a:9000 --server b" ends with port 8888 for b.
            out->server_port = CLI_DEFAULT_SERVER_PORT;
            if (!parse_server_address(value, &out->server_host, &out->server_port, error)) return CLI_OPTIONS_BAD;
            out->server_set = true;
            break;
        case OPT_CONNECT_TIMEOUT:
            // Five digits are enough for the maximum and keep strtol far from overflow; the
            // comparison then refuses what still fits in five digits, such as 86401. There is no
            // lower test because a minus sign already fails the digits-only test and 0 is allowed,
            // meaning no time limit.
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::strtol(value.c_str(), nullptr, 10) > CLI_CONNECT_TIMEOUT_MAX_S) {
                *error = "--connect-timeout takes whole seconds 0..86400";
                return CLI_OPTIONS_BAD;
            }
            out->connect_timeout_s = int(std::strtol(value.c_str(), nullptr, 10));
            break;
        case OPT_TIMEOUT:
            // Unlike --connect-timeout, 0 is refused here, so netcheck always has a limit to its
            // wait. "600" passes, "601" fails the comparison, and "0010" fails on its length
            // although its value would fit.
            if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::strtol(value.c_str(), nullptr, 10) < 1 ||
                std::strtol(value.c_str(), nullptr, 10) > CLI_NETCHECK_TIMEOUT_MAX_S) {
                *error = "--timeout takes whole seconds 1..600";
                return CLI_OPTIONS_BAD;
            }
            out->netcheck_timeout_s = int(std::strtol(value.c_str(), nullptr, 10));
            // Records that the option was given whatever its value. "connect --timeout 10" equals
            // the default, and only this flag lets the later check refuse it.
            out->netcheck_timeout_set = true;
            break;
        case OPT_NAT_KEEPALIVE:
            if (!parse_whole_seconds(reader->option_name(), value, 0, NAT_KEEPALIVE_MAX_S, &out->nat_keepalive_s,
                                     error)) {
                return CLI_OPTIONS_BAD;
            }
            // Needed for the same reason as the flag of --timeout: "--nat-keepalive 2" leaves the
            // value at its default but still has to be refused for netcheck. 0 is a legal value
            // too, so it cannot stand for "not given".
            out->nat_keepalive_set = true;
            break;
        case OPT_NO_EXTENSIONS: out->extensions = false; break;
        case OPT_REQUIRE_SECURE: out->require_secure = true; break;
        case OPT_NO_FAST: out->fast = false; break;
        }
    }
    return CLI_OPTIONS_OK;
}

}  // namespace

bool parse_server(const std::string& text, std::string* host, uint16_t* port) {
    // The parser needs a place for its reason. Callers of this function learn only whether the
    // text could be read.
    std::string error;
    *port = CLI_DEFAULT_SERVER_PORT;
    return parse_server_address(text, host, port, &error);
}

// The first pass can store nothing in *out, since it knows only the two options that end the
// parsing. Use *out only after CLI_OPTIONS_OK: when a later option or check fails, the values read
// up to then are still in it. *error is set for CLI_OPTIONS_BAD, not for help or version.
int parse_cli_options(int argc, const char* const* argv, CliOptions* out, std::string* error) {
    *out = CliOptions();
    // Before the command, only --help and --version mean anything.
    OptionReader front(argc, argv, std::span(kOptions, OPT_VERSION + 1), true);
    // OPT_VERSION + 1 is 2, so the span holds just the first two entries of the table. Moving
    // another option ahead of them, there or in the enum, would change what is accepted before the
    // command.
    int r = read_options(&front, out, error);
    // Help and version leave here as well as errors, which is why "tesselweb --help" works without
    // a command.
    if (r != CLI_OPTIONS_OK) return r;
    int at = front.index();
    // Also the way out for an empty command line, so argv[at] below is read only when it exists.
    if (at >= argc) {
        *error = "a command is needed";
        return CLI_OPTIONS_BAD;
    }
    std::string name = argv[at];
    if (name != "connect" && name != "proxy" && name != "netcheck") {
        *error = "unknown command " + name;
        return CLI_OPTIONS_BAD;
    }
    // The shifted array puts the command's name where a program's name normally stands, so reading
    // starts with the argument after it. The whole table is used now, so "connect --help" works
    // too.
    OptionReader command(argc - at, argv + at, kOptions);
    r = read_options(&command, out, error);
    if (r != CLI_OPTIONS_OK) return r;
    out->proxy = name == "proxy";
    out->netcheck = name == "netcheck";
    // Each command has options of its own.
    const char* wrong = nullptr;
    // Every test overwrites the one before, so only the last misplaced option is reported:
    // "netcheck --serial 5 --no-fast" complains about --no-fast. Most options are recognised by a
    // value that differs from the default, the others by their flag. A new option that netcheck
    // must not take needs a line here.
    if (out->netcheck) {
        if (!out->serial.empty()) wrong = "--serial";
        if (!out->url.empty()) wrong = "--url";
        if (!out->password_file.empty()) wrong = "--password-file";
        if (out->fixed_port) wrong = "--fixed-port";
        if (out->auto_connect) wrong = "--auto-connect";
        if (out->open_browser) wrong = "--open-browser";
        // parse_port never stores 0, so any other value proves that --port was given.
        if (out->local_port != 0) wrong = "--port";
        if (out->connect_timeout_s != CLI_DEFAULT_CONNECT_TIMEOUT_S) wrong = "--connect-timeout";
        if (out->nat_keepalive_set) wrong = "--nat-keepalive";
        if (!out->extensions) wrong = "--no-extensions";
        if (out->require_secure) wrong = "--require-secure";
        if (!out->fast) wrong = "--no-fast";
    } else if (out->netcheck_timeout_set) {
        wrong = "--timeout";
    }
    // These tests also run after the netcheck block and can replace its finding. A proxy has no
    // URL of its own, so the options that depend on one, a port taken from it and a page to open,
    // are refused with it.
    if (out->proxy && !out->url.empty()) wrong = "--url";
    if (out->proxy && out->fixed_port) wrong = "--fixed-port";
    if (out->proxy && out->open_browser) wrong = "--open-browser";
    // Covers connect and netcheck alike; connect takes a chosen local port only through
    // --fixed-port.
    if (!out->proxy && out->local_port != 0) wrong = "--port";
    if (wrong != nullptr) {
        *error = std::string(wrong) + " is not an option of " + name;
        return CLI_OPTIONS_BAD;
    }
    // The secure login is itself an extension, so the two demands contradict each other. netcheck
    // does not get this far with either of them, as both were refused above.
    if (!out->extensions && out->require_secure) {
        *error = "--require-secure and --no-extensions exclude each other";
        return CLI_OPTIONS_BAD;
    }
    return CLI_OPTIONS_OK;
}

namespace {

// Ends with the heading of the failure list, which cli_usage appends directly. The defaults and
// limits in this text are typed in, not taken from the constants: 60, 10 and 2 seconds and port
// 8888 must be changed here whenever cli/options.h changes.
const char* usage_head() {
    return "Usage: tesselweb connect --serial SERIAL --url URL [--server HOST[:PORT]]\n"
           "                         [--password-file FILE] [--fixed-port] [--auto-connect]\n"
           "                         [--connect-timeout S] [--open-browser] [--local-addresses LIST]\n"
           "                         [--nat-keepalive S] [--no-extensions | --require-secure]\n"
           "                         [--no-fast]\n"
           "       tesselweb proxy --serial SERIAL [--port N] [--server HOST[:PORT]]\n"
           "                       [--password-file FILE] [--auto-connect] [--connect-timeout S]\n"
           "                       [--local-addresses LIST] [--nat-keepalive S]\n"
           "                       [--no-extensions | --require-secure] [--no-fast]\n"
           "       tesselweb netcheck [--server HOST[:PORT]] [--local-addresses LIST]\n"
           "                          [--timeout S]\n"
           "\n"
           "Opens a web page served in the network behind a gateway: forwards a local\n"
           "port on 127.0.0.1 to the web server at URL, through the gateway known by\n"
           "SERIAL. Prints the local address to open, then the connection's status\n"
           "each time it changes.\n"
           "\n"
           "proxy opens 127.0.0.1:PORT as an HTTP and SOCKS (4, 4a, 5) proxy into the\n"
           "gateway's network instead: set it as the browser's proxy, and each request\n"
           "names its own target. Host names are looked up on this machine. Prints\n"
           "127.0.0.1:PORT, then the status as connect does.\n"
           "\n"
           "netcheck runs the session with the rendezvous service alone and prints\n"
           "what it found, one fact a line, then exits: each server with its round\n"
           "trip (\"server A.B.C.D:PORT rtt 0.4 ms\"), \"primary\", this host's public\n"
           "address as the servers see it (\"public A.B.C.D:PORT\"), the NAT type\n"
           "(\"nat port-restricted cone\", \"nat-type 4\"), whether the session is alive,\n"
           "the seconds until the NAT type was known (\"ready-s\"), and whether a second\n"
           "socket keeps its own port as its public port (\"second socket keeps port:\n"
           "yes\"). Send these lines along when a connection fails.\n"
           "\n"
           "  --serial SERIAL         the gateway's serial number\n"
           "  --url URL               the web server behind the gateway:\n"
           "                          SCHEME://A.B.C.D[:PORT][/PATH] (http: 80, https: 443)\n"
           "  --server HOST[:PORT]    rendezvous service (default: the desktop window's\n"
           "                          saved one, else 127.0.0.1:8888)\n"
           "  --password-file FILE    the gateway's networking password: the file's first\n"
           "                          line, at most 31 bytes. Without it, the password is\n"
           "                          asked for on the terminal (not shown). Never on the\n"
           "                          command line.\n"
           "  --fixed-port            use the URL's port as the local port\n"
           "  --port N                proxy: the local port (default: a free one)\n"
           "  --auto-connect          keep retrying after failures instead of exiting\n"
           "  --connect-timeout S     without --auto-connect, give up when not connected\n"
           "                          after S seconds (default 60; 0: never)\n"
           "  --timeout S             netcheck: wait at most S seconds for the findings\n"
           "                          (default 10)\n"
           "  --open-browser          open the default browser (xdg-open) once connected\n"
           "  --local-addresses LIST  IPv4 addresses offered to the gateway, comma-\n"
           "                          separated (empty: none); default: the interfaces'\n"
           "  --nat-keepalive S       keep the routers' UDP mappings open: send something\n"
           "                          to the rendezvous server and along the link at\n"
           "                          least every S seconds (default 2; 0: only the\n"
           "                          server's keep-alive interval and heartbeats 6 s\n"
           "                          after the last answer)\n"
           "  --no-extensions         speak only the original protocol (no secure login)\n"
           "  --require-secure        never send the password in the original login: a\n"
           "                          gateway that does not offer the secure login is\n"
           "                          refused\n"
           "  --no-fast               keep the secure login, but ask our gateway for\n"
           "                          neither the fast stream nor flow control per\n"
           "                          connection: the original stream\n"
           "  --help                  this text\n"
           "  --version               the version of tesselweb\n"
           "\n"
           "The login: our gateway offers a secure login, in which the password is\n"
           "proven without crossing the wire and every later frame is encrypted and\n"
           "authenticated. A gateway that makes no offer gets the original login,\n"
           "except with --require-secure or for a serial that has logged in securely\n"
           "before: such serials are kept, one a line, in\n"
           "$XDG_CONFIG_HOME/Tessel/secure-serials (~/.config when unset).\n"
           "\n"
           "Standard output: the local address, then one status line per change:\n"
           "  正在连接……              connecting (rendezvous service, link, login)\n"
           "  Port:P Type:T Send:S Recv:R  connected on local port P; rates in KB/s;\n"
           "                          Type is the path to the gateway: 1 its own address\n"
           "                          (same network), 2 its public address (through the\n"
           "                          NATs), 3 a relay, 4 a relay of the second list\n"
           "Standard error: failures, each with its reason, and notes (the rendezvous\n"
           "server not answering, retries, connections the gateway closed). The\n"
           "failures:\n";
}

// The opening newline sets the exit statuses apart from the failure list that precedes them. The
// numbers are plain text as well and have to be kept in step with the exit codes by hand.
const char* usage_tail() {
    return "\n"
           "Exit status:\n"
           "  0  stopped with Ctrl-C or SIGTERM\n"
           "  1  another failure (without --auto-connect)\n"
           "  2  bad usage or input: options, serial, URL, --server (IPv6 is not\n"
           "     supported), a password missing, unreadable or longer than 31 bytes\n"
           "  3  the rendezvous server did not answer within --connect-timeout\n"
           "     (netcheck: within --timeout)\n"
           "  4  the gateway is not online\n"
           "  5  the gateway refused the password (also: the secure login failed)\n"
           "  6  the link to the gateway was lost (also: a frame failed its\n"
           "     authentication check)\n"
           "  7  the gateway did not offer the secure login, which was required\n";
}

}  // namespace

// The text is put together on the first call and kept for the life of the program, so the pointer
// stays valid and must not be freed.
const char* cli_usage() {
    // The failures with the reasons the tool gives for them, from one table.
    static const std::string text = [] {
        std::string t = usage_head();
        // The casts give the whole list one type, without which the loop could not deduce it from
        // codes of different enums. The order here is the order in the help, and a new failure
        // code appears there only once it is added.
        for (int code : {int(LINK_PEER_OFFLINE), int(TUNNEL_STATUS_LOGIN_REFUSED), int(LINK_REFUSED),
                         int(LINK_TIMED_OUT), int(LINK_CLOSED_BY_PEER), int(TUNNEL_STATUS_LINK_LOST),
                         int(LINK_NO_ANSWER), int(LINK_UNREACHABLE), int(LINK_NO_PEER_INFO), int(LINK_PEER_FAILED),
                         int(TUNNEL_STATUS_BAD_FRAME), int(TUNNEL_STATUS_SECURE_REFUSED),
                         int(TUNNEL_STATUS_PLAIN_REFUSED), int(TUNNEL_STATUS_FORGED_FRAME)}) {
            // There is no real connection to describe, so zero and an empty LinkInfo stand in for
            // its details. Each code gives two lines, the status as the user would see it and the
            // reason indented beneath.
            t += "  " + status_text(code, 0, LinkInfo{}) + "\n      " + failure_reason(code) + "\n";
        }
        return t + usage_tail();
    }();
    return text.c_str();
}

}  // namespace cli
