// Starting the server session over: an empty server list, cleared session
// fields and a main socket on a fresh port.
#include "core/base/net.h"
#include "core/base/random.h"
#include "core/base/threads.h"
#include "core/session/session.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Binds a fresh main socket and puts it under the descriptor number the
// receive thread already holds, so that number never names a closed socket
// or, worse, someone else's new one. main_socket is 0 when no port is free.
void replace_main_socket() {
    int old_sock = atomic_get(&g_core.main_socket);
    int fresh = 0;
    uint16_t port = 0;
    for (int i = 0; i < MAIN_BIND_TRIES && fresh <= 0; ++i) {
        port = uint16_t(rand_range(MAIN_PORT_LOW, MAIN_PORT_HIGH));
        fresh = open_udp_socket(port, nullptr);
    }
    if (fresh <= 0) {
        atomic_set(&g_core.main_socket, 0);
        close_socket(&old_sock);
        return;
    }
    set_nonblocking(fresh);
    set_recv_errors(fresh);
    atomic_set(&g_core.main_port, port);
    // dup3 closes the old socket (and frees its port) and makes its number
    // name the fresh one in one step.
    if (old_sock > 0 && dup3(fresh, old_sock, O_CLOEXEC) == old_sock) {
        close_socket(&fresh);
        return;
    }
    atomic_set(&g_core.main_socket, fresh);
    close_socket(&old_sock);
}

}  // namespace

void reset_server_session() {
    lock_enter(&g_core.server_list_lock);
    servers_free_all();
    atomic_set(&g_core.answered_count, int32_t(0));
    atomic_set(&g_core.nat_type, int32_t(NAT_UNKNOWN));
    atomic_set(&g_core.retry_count, int32_t(0));
    lock_leave(&g_core.server_list_lock);
    if (atomic_get(&g_core.login_state) < SERVER_LOGIN_ANONYMOUS) {
        atomic_set(&g_core.login_state, int32_t(SERVER_LOGIN_NONE));
        atomic_set(&g_core.login_answer_time, int64_t(0));
    }
    atomic_set(&g_core.keepalive_answer_time.sec, int32_t(0));
    atomic_set(&g_core.keepalive_answer_time.usec, int32_t(0));
    replace_main_socket();
}
