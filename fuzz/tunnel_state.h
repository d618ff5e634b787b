// The core's and the tunnel's globals made ready for targets that drive the
// tunnel's code without starting its threads: locks made, no wake-ups.
#pragma once

#include "core/base/threads.h"
#include "core/state.h"
#include "tunnel/state.h"

#include <cstring>

inline void fuzz_tunnel_state_init() {
    std::memset(&g_core, 0, sizeof g_core);
    lock_init(&g_core.server_list_lock);
    lock_init(&g_core.link_list_lock);
    lock_init(&g_tunnel.session_lock);
    lock_init(&g_tunnel.conn_lock);
    g_tunnel.pump_wake = -1;
    g_tunnel.accept_wake = -1;
    g_tunnel.lookup_wake = -1;
}
