// tesselweb's command line.
#include "cli/options.h"

#include "core/base/net.h"
#include "program/program.h"

#include <cstdlib>

namespace cli {

namespace {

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
};

bool parse_port(const std::string& p, uint16_t* port) {
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = std::strtol(p.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    *port = uint16_t(v);
    return true;
}

// Applies what the reader finds to *out; a CLI_OPTIONS_* result.
int read_options(OptionReader* reader, CliOptions* out, std::string* error) {
    std::string value;
    for (int id; (id = reader->next(&value)) != OPTION_END;) {
        switch (id) {
        case OPTION_ERROR:
            *error = reader->error();
            return CLI_OPTIONS_BAD;
        case OPT_HELP: return CLI_OPTIONS_HELP;
        case OPT_VERSION: return CLI_OPTIONS_VERSION;
        case OPT_SERIAL: out->serial = value; break;
        case OPT_URL: out->url = value; break;
        case OPT_PASSWORD_FILE: out->password_file = value; break;
        case OPT_FIXED_PORT: out->fixed_port = true; break;
        case OPT_AUTO_CONNECT: out->auto_connect = true; break;
        case OPT_OPEN_BROWSER: out->open_browser = true; break;
        case OPT_LOCAL_ADDRESSES:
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
            if (!parse_server(value, &out->server_host, &out->server_port)) {
                *error = "--server takes HOST[:PORT], the port 1..65535";
                return CLI_OPTIONS_BAD;
            }
            out->server_set = true;
            break;
        }
    }
    return CLI_OPTIONS_OK;
}

}  // namespace

bool parse_server(const std::string& text, std::string* host, uint16_t* port) {
    size_t colon = text.rfind(':');
    *host = text.substr(0, colon);
    if (colon != std::string::npos) {
        if (!parse_port(text.substr(colon + 1), port)) return false;
    }
    return !host->empty();
}

int parse_cli_options(int argc, const char* const* argv, CliOptions* out, std::string* error) {
    *out = CliOptions();
    // Before the command, only --help and --version mean anything.
    OptionReader front(argc, argv, std::span(kOptions, OPT_VERSION + 1), true);
    int r = read_options(&front, out, error);
    if (r != CLI_OPTIONS_OK) return r;
    int at = front.index();
    if (at >= argc) {
        *error = "a command is needed";
        return CLI_OPTIONS_BAD;
    }
    std::string name = argv[at];
    if (name != "connect" && name != "proxy") {
        *error = "unknown command " + name;
        return CLI_OPTIONS_BAD;
    }
    OptionReader command(argc - at, argv + at, kOptions);
    r = read_options(&command, out, error);
    if (r != CLI_OPTIONS_OK) return r;
    out->proxy = name == "proxy";
    // Each command has options of its own.
    const char* wrong = nullptr;
    if (out->proxy && !out->url.empty()) wrong = "--url";
    if (out->proxy && out->fixed_port) wrong = "--fixed-port";
    if (out->proxy && out->open_browser) wrong = "--open-browser";
    if (!out->proxy && out->local_port != 0) wrong = "--port";
    if (wrong != nullptr) {
        *error = std::string(wrong) + " is not an option of " + name;
        return CLI_OPTIONS_BAD;
    }
    return CLI_OPTIONS_OK;
}

const char* cli_usage() {
    return "Usage: tesselweb connect --serial SERIAL --url URL [--server HOST[:PORT]]\n"
           "                         [--password-file FILE] [--fixed-port] [--auto-connect]\n"
           "                         [--open-browser] [--local-addresses LIST]\n"
           "       tesselweb proxy --serial SERIAL [--port N] [--server HOST[:PORT]]\n"
           "                       [--password-file FILE] [--auto-connect] [--local-addresses LIST]\n"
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
           "  --serial SERIAL         the gateway's serial number\n"
           "  --url URL               the web server behind the gateway:\n"
           "                          SCHEME://A.B.C.D[:PORT][/PATH] (http: 80, https: 443)\n"
           "  --server HOST[:PORT]    rendezvous service (default: the desktop window's\n"
           "                          saved one, else 127.0.0.1:8888)\n"
           "  --password-file FILE    the gateway's networking password: the file's first\n"
           "                          line. Without it, the password is asked for on the\n"
           "                          terminal (not shown). Never on the command line.\n"
           "  --fixed-port            use the URL's port as the local port\n"
           "  --port N                proxy: the local port (default: a free one)\n"
           "  --auto-connect          keep retrying after failures instead of exiting\n"
           "  --open-browser          open the default browser (xdg-open) once connected\n"
           "  --local-addresses LIST  IPv4 addresses offered to the gateway, comma-\n"
           "                          separated (empty: none); default: the interfaces'\n"
           "  --help                  this text\n"
           "  --version               the version of tesselweb\n"
           "\n"
           "Exit status: 0 when stopped with Ctrl-C or SIGTERM, 1 after a failure is shown\n"
           "(without --auto-connect), 2 for wrong input.\n";
}

}  // namespace cli
