// Names of path kinds and NAT types, for the programs' messages.
#include "core/p2p.h"
#include "core/session/session.h"
#include "core/state.h"

#include <cstdio>

// Returns string literals, so the caller never frees them. A value outside the listed kinds reads
// as "none".
const char* p2p_conn_type_text(int32_t conn_type) {
    switch (conn_type) {
    case CONN_LOCAL: return "own address";
    case CONN_PUBLIC: return "public address";
    case CONN_RELAY: return "relay";
    case CONN_RELAY2: return "relay, second list";
    default: return "none";
    }
}

const char* p2p_nat_type_text(int32_t nat_type) {
    switch (nat_type) {
    case NAT_OPEN: return "open";
    case NAT_FULL_CONE: return "full cone";
    case NAT_RESTRICTED: return "restricted cone";
    case NAT_PORT_RESTRICTED: return "port-restricted cone";
    case NAT_SYMMETRIC: return "symmetric";
    default: return "unknown";
    }
}

// Picks the wording by reach->state. cause is read only for the unresolved, refused and silent
// states. snprintf cuts a long text to size, ending zero included.
void p2p_server_reach_text(const ServerReach* reach, char* buf, size_t size) {
    // server_host and server_port are set by p2p_init and never change.
    const char* host = g_core.server_host;
    unsigned port = g_core.server_port;
    switch (reach->state) {
    case SERVER_REACH_NO_NAME:
        std::snprintf(buf, size, "rendezvous server %s:%u: the name does not resolve (%s)", host, port, reach->cause);
        break;
    case SERVER_REACH_REFUSED:
    // Refused and silent share one sentence; only the cause text tells them apart.
    case SERVER_REACH_SILENT:
        std::snprintf(buf, size, "rendezvous server %s:%u does not answer: %s", host, port, reach->cause);
        break;
    case SERVER_REACH_ANSWERS: std::snprintf(buf, size, "rendezvous server %s:%u answers", host, port); break;
    // Any state not listed above counts as not having answered yet.
    default: std::snprintf(buf, size, "rendezvous server %s:%u: no answer yet", host, port); break;
    }
}
