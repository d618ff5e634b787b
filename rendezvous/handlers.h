// What tessel-rendezvous answers: one handler per datagram type, each for
// the socket roles that serve it.
#pragma once

#include "rendezvous/server.h"

#include <cstdint>

namespace rendezvous {

// Called with the checked request; may send answers and change the registry.
using RvHandler = void (*)(RvServer* server, const RvRequest& request);

struct RvHandlerEntry {
    uint16_t type;
    uint32_t roles;                 // socket roles that serve this type
    RvHandler handler;
};

// The handler of a datagram type arriving on a socket of the given role, or
// null when that socket does not serve the type.
const RvHandlerEntry* find_handler(uint16_t type, uint32_t role);

// True when the whole text is a decimal number from low to high.
bool read_number(const char* text, int low, int high, int* out);

}  // namespace rendezvous
