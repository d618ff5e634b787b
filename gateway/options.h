// Command line of tessel-gateway.
#pragma once

#include "core/base/net.h"
#include "gateway/access.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gateway {

enum {
    GW_DEFAULT_SERVER_PORT = 8888,
    GW_SERIAL_MAX = 35,             // characters; the core's id field
    GW_DEFAULT_NAT_KEEPALIVE_S = 2, // --nat-keepalive: beats routers that forget mappings after 5 s
};

enum {
    GW_OPTIONS_OK = 0,
    GW_OPTIONS_HELP = 1,            // --help: print gateway_usage, exit 0
    GW_OPTIONS_VERSION = 2,         // --version: print the version, exit 0
    GW_OPTIONS_BAD = -1,            // *error says why; exit 2
};

struct GatewayOptions {
    std::string server_host;
    uint16_t server_port = GW_DEFAULT_SERVER_PORT;
    std::string serial;
    std::string password_file;
    std::vector<CidrRule> allow;    // targets TF_OPEN may reach
    bool local_addresses_set = false;
    std::string local_addresses;    // offered to peers instead of the interfaces'
    int nat_keepalive_s = GW_DEFAULT_NAT_KEEPALIVE_S;  // p2p_set_nat_keepalive; 0 = off
    bool verbose = false;
    std::string state_dir;          // where the serial key is kept (gateway/serial_key.h)
    bool extensions = true;         // --no-extensions: the original protocol only (no key proof, no secure login)
    bool secure_only = false;       // --secure-only: the original login is refused
    bool fast = true;               // --no-fast: the secure login without the fast capability
};

// Reads argv[1..argc-1]. Options take their value as the next argument or
// after "=". Without --allow, only the private ranges are allowed. Uses the
// process-wide getopt state: main thread only.
int parse_gateway_options(int argc, const char* const* argv, GatewayOptions* out, std::string* error);

// Splits "HOST[:PORT]" (see parse_server_address); false, with *error, for
// a malformed or IPv6 address.
bool parse_server(const std::string& text, std::string* host, uint16_t* port, std::string* error);

const char* gateway_usage();

}  // namespace gateway
