// Command line of tesselweb.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

enum {
    CLI_DEFAULT_SERVER_PORT = 8888,
    CLI_DEFAULT_CONNECT_TIMEOUT_S = 60, // without --auto-connect, give up when not connected after this
    CLI_CONNECT_TIMEOUT_MAX_S = 86400,
    CLI_DEFAULT_NAT_KEEPALIVE_S = 2, // --nat-keepalive: beats routers that forget mappings after 5 s
    STATUS_PERIOD_MS = 200,         // tunnel_status is polled this often
    RATES_REPRINT_MS = 1000,        // a changed rates line is printed at most this often
    CLI_DEFAULT_NETCHECK_TIMEOUT_S = 10, // netcheck: the longest wait for the session's findings
    CLI_NETCHECK_TIMEOUT_MAX_S = 600,
    RETRY_NOTE_LONG_S = 3600,       // a retry further off than this follows a refused password
    CLI_SCRAMBLE_DATA = 1,          // tunnel_open's scramble_data: nonzero low 16 bits ask the gateway
                                    // to scramble data frames
};

enum {
    CLI_OPTIONS_OK = 0,
    CLI_OPTIONS_HELP = 1,
    CLI_OPTIONS_VERSION = 2,
    CLI_OPTIONS_BAD = -1,           // *error says why
};

struct CliOptions {
    bool proxy = false;             // the "proxy" command: no URL, each browser connection names its target
    bool netcheck = false;          // the "netcheck" command: the server session alone, then a report
    int netcheck_timeout_s = CLI_DEFAULT_NETCHECK_TIMEOUT_S;
    bool netcheck_timeout_set = false;
    std::string serial;
    std::string url;
    std::string server_host = "127.0.0.1";
    uint16_t server_port = CLI_DEFAULT_SERVER_PORT;
    bool server_set = false;        // --server given; otherwise the desktop window's saved one is used
    std::string password_file;
    bool fixed_port = false;
    bool auto_connect = false;
    bool open_browser = false;
    bool local_addresses_set = false;
    std::string local_addresses;
    uint16_t local_port = 0;        // proxy --port; 0 = a free one
    int connect_timeout_s = CLI_DEFAULT_CONNECT_TIMEOUT_S;  // 0 = wait for ever
    int nat_keepalive_s = CLI_DEFAULT_NAT_KEEPALIVE_S;      // p2p_set_nat_keepalive; 0 = off
    bool nat_keepalive_set = false;
    bool extensions = true;         // --no-extensions: the original wire only
    bool fast = true;               // --no-fast: the secure login without the fast capability
    bool require_secure = false;    // --require-secure: never the original login
};

// Reads "connect", "proxy" or "netcheck" and its options from argv[1..argc-1]; before the command
// only --help and --version are taken. Uses the process-wide getopt state:
// main thread only.
int parse_cli_options(int argc, const char* const* argv, CliOptions* out, std::string* error);

const char* cli_usage();

// Reads HOST[:PORT] (port 1..65535); *port is left alone without one.
bool parse_server(const std::string& text, std::string* host, uint16_t* port);

}  // namespace cli
