// A socket of tessel-rendezvous and the role that says what it serves.
#pragma once

#include <cstdint>
#include <string>

namespace rendezvous {

// Roles of a socket.
enum : uint32_t {
    ROLE_SERVER = 1u << 0,          // a server's own port: the session messages and link requests
    ROLE_NAT_HELPER = 1u << 1,      // port + 1: takes the openers of NAT tests
    ROLE_RELAY = 1u << 2,           // a relay endpoint: serves the two sides of one introduced link
};

struct RvSocket {
    int fd = -1;
    int server = 0;                 // index of its address in RvOptions::addresses; -1 for a relay
    std::string address;            // the address it is bound to
    uint16_t port = 0;
    uint32_t role = 0;
};

}  // namespace rendezvous
