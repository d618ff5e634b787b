// tesselweb's command line.
#include "cli/options.h"

#include "core/base/net.h"

#include <cstdlib>

namespace {

bool parse_server(const std::string& text, std::string* host, uint16_t* port) {
    size_t colon = text.rfind(':');
    *host = text.substr(0, colon);
    if (colon != std::string::npos) {
        std::string p = text.substr(colon + 1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        long v = std::strtol(p.c_str(), nullptr, 10);
        if (v < 1 || v > 65535) return false;
        *port = uint16_t(v);
    }
    return !host->empty();
}

}  // namespace

int parse_cli_options(int argc, const char* const* argv, CliOptions* out, std::string* error) {
    *out = CliOptions();
    int i = 1;
    if (i < argc && (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h")) return CLI_OPTIONS_HELP;
    if (i >= argc || std::string(argv[i]) != "connect") {
        *error = i < argc ? "unknown command " + std::string(argv[i]) : "a command is needed";
        return CLI_OPTIONS_BAD;
    }
    for (++i; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return CLI_OPTIONS_HELP;
        if (arg == "--fixed-port") out->fixed_port = true;
        else if (arg == "--auto-connect") out->auto_connect = true;
        else if (arg == "--open-browser") out->open_browser = true;
        else {
            std::string name = arg, value;
            size_t eq = arg.find('=');
            if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                *error = "option " + arg + " needs a value";
                return CLI_OPTIONS_BAD;
            }
            if (name == "--serial") out->serial = value;
            else if (name == "--url") out->url = value;
            else if (name == "--password-file") out->password_file = value;
            else if (name == "--local-addresses") {
                out->local_addresses_set = true;
                out->local_addresses = value;
            } else if (name == "--server") {
                if (!parse_server(value, &out->server_host, &out->server_port)) {
                    *error = "--server takes HOST[:PORT], the port 1..65535";
                    return CLI_OPTIONS_BAD;
                }
            } else {
                *error = "unknown option " + name;
                return CLI_OPTIONS_BAD;
            }
        }
    }
    return CLI_OPTIONS_OK;
}

const char* cli_usage() {
    return "Usage: tesselweb connect --serial SERIAL --url URL [--server HOST[:PORT]]\n"
           "                         [--password-file FILE] [--fixed-port] [--auto-connect]\n"
           "                         [--open-browser] [--local-addresses LIST]\n"
           "\n"
           "Opens a web page served in the network behind a gateway: forwards a local\n"
           "port on 127.0.0.1 to the web server at URL, through the gateway known by\n"
           "SERIAL. Prints the local address to open, then the connection's status\n"
           "each time it changes.\n"
           "\n"
           "  --serial SERIAL         the gateway's serial number\n"
           "  --url URL               the web server behind the gateway:\n"
           "                          SCHEME://A.B.C.D[:PORT][/PATH] (http: 80, https: 443)\n"
           "  --server HOST[:PORT]    rendezvous service (default 127.0.0.1:8888)\n"
           "  --password-file FILE    the gateway's networking password: the file's first\n"
           "                          line. Without it, the password is asked for on the\n"
           "                          terminal (not shown). Never on the command line.\n"
           "  --fixed-port            use the URL's port as the local port\n"
           "  --auto-connect          keep retrying after failures instead of exiting\n"
           "  --open-browser          open the default browser (xdg-open) once connected\n"
           "  --local-addresses LIST  IPv4 addresses offered to the gateway, comma-\n"
           "                          separated (empty: none); default: the interfaces'\n"
           "  --help                  this text\n"
           "\n"
           "Exit status: 0 when stopped with Ctrl-C or SIGTERM, 1 after a failure is shown\n"
           "(without --auto-connect), 2 for wrong input.\n";
}
