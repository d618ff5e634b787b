// Command line of tessel-rendezvous.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rendezvous {

enum {
    RV_DEFAULT_PORT = 8888,
    RV_MAX_ADDRESSES = 16,          // servers one process runs; bounds the server list answer
    RV_DEFAULT_KEEPALIVE_S = 20,    // keep-alive interval told to clients: well inside the 30 s
                                    // after which many routers forget an idle UDP mapping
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
    RV_RELAY_PORTS_OFFSET = 2,      // default relay ports: port + 2 ...
    RV_RELAY_PORTS_COUNT = 100,     // ... through port + 101
    RV_DEFAULT_MAX_RELAYS = 100,    // relay endpoints open at once (each a socket)
    RV_MAX_MAX_RELAYS = 10000,
    RV_DEFAULT_RELAY_IDLE_S = 60,   // a relay endpoint ends after this much silence from both sides
    RV_MIN_RELAY_IDLE_S = 1,
    RV_MAX_RELAY_IDLE_S = 3600,
    RV_DEFAULT_RELAY_LIFETIME_S = 14400,   // and this long after it last passed a datagram
    RV_MIN_RELAY_LIFETIME_S = 1,
    RV_MAX_RELAY_LIFETIME_S = 604800,
};

// Which relay lists an introduction offers (bits).
enum {
    RELAY_LIST_FIRST = 1,           // field 9: the peers probe it as kind 3
    RELAY_LIST_SECOND = 2,          // field 10: kind 4
    RELAY_LISTS_BOTH = RELAY_LIST_FIRST | RELAY_LIST_SECOND,
};

// Results of parse_options.
enum {
    OPTIONS_OK = 0,
    OPTIONS_HELP = 1,               // --help: print options_usage, exit 0
    OPTIONS_VERSION = 2,            // --version: print the version, exit 0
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
    std::string relay_address;              // where relay endpoints bind; default the last listen address
    uint16_t relay_port_low = 0;            // relay endpoint ports, inclusive; default from port
    uint16_t relay_port_high = 0;
    int max_relays = RV_DEFAULT_MAX_RELAYS;
    int relay_idle_s = RV_DEFAULT_RELAY_IDLE_S;
    int relay_lifetime_s = RV_DEFAULT_RELAY_LIFETIME_S;
    int relay_lists = RELAY_LISTS_BOTH;
    bool force_relay = false;               // forwarded requests carry no public address
    bool round_constant_set = false;
    uint32_t round_constant = 0;            // the datagram cipher's, when set
    bool verbose = false;
    std::string state_dir;                  // where the registry is kept across restarts; empty = nowhere
    bool extensions = true;                 // false: the original service (no challenge, no binding check)
    std::string forget;                     // --forget: the serial whose key binding to drop, then exit
};

// Reads argv[1..argc-1] into *out. Options take their value as the next
// argument or after "=". Uses the process-wide getopt state: main thread only.
int parse_options(int argc, const char* const* argv, RvOptions* out, std::string* error);

// The --help text.
const char* options_usage();

}  // namespace rendezvous
