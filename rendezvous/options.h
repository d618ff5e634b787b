// Command line of tessel-rendezvous.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum {
    RV_DEFAULT_PORT = 8888,
    RV_MAX_ADDRESSES = 16,          // servers one process runs; bounds the server list answer
    RV_DEFAULT_KEEPALIVE_S = 30,    // keep-alive interval told to clients
    RV_MIN_KEEPALIVE_S = 6,         // clients read anything outside 6..60 as 30
    RV_MAX_KEEPALIVE_S = 60,
    RV_DEFAULT_RTT_LIMIT_MS = 0,    // round-trip limit told to clients; 0 = none
    RV_MAX_RTT_LIMIT_MS = 60000,
    RV_DEFAULT_RELOGIN_S = 300,     // clients log in again this long after a login
    RV_MIN_RELOGIN_S = 10,
    RV_MAX_RELOGIN_S = 86400,
    RV_DEFAULT_LINK_ALLOWANCE = 5,  // login answer field 2: more links a client accepts
    RV_MAX_LINK_ALLOWANCE = 1000,
    RV_DEFAULT_MAX_CLIENTS = 10000, // registry cap
    RV_MAX_MAX_CLIENTS = 1000000,
};

// Results of parse_options.
enum {
    OPTIONS_OK = 0,
    OPTIONS_HELP = 1,               // --help: print options_usage, exit 0
    OPTIONS_BAD = -1,               // *error says why; exit 2
};

struct RvOptions {
    std::vector<std::string> addresses;     // dotted IPv4 texts, in the order given
    uint16_t port = RV_DEFAULT_PORT;        // server port; port + 1 takes NAT test openers
    int keepalive_s = RV_DEFAULT_KEEPALIVE_S;
    int rtt_limit_ms = RV_DEFAULT_RTT_LIMIT_MS;
    int relogin_s = RV_DEFAULT_RELOGIN_S;
    int link_allowance = RV_DEFAULT_LINK_ALLOWANCE;
    int max_clients = RV_DEFAULT_MAX_CLIENTS;
    bool round_constant_set = false;
    uint32_t round_constant = 0;            // the datagram cipher's, when set
    bool verbose = false;
};

// Reads argv[1..argc-1] into *out. Options take their value as the next
// argument or after "=".
int parse_options(int argc, const char* const* argv, RvOptions* out, std::string* error);

// The --help text.
const char* options_usage();
