// Starting and stopping the core, and the server session's state query.
#include "core/base/net.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/link/link.h"
#include "core/session/session.h"
#include "core/state.h"

#include <cstring>

CoreState g_core;

int core_bind_main_socket() {
    for (int i = 0; i < MAIN_BIND_TRIES; ++i) {
        uint16_t port = uint16_t(rand_range(MAIN_PORT_LOW, MAIN_PORT_HIGH));
        int sock = open_udp_socket(port, nullptr);
        if (sock > 0) {
            set_nonblocking(sock);
            set_recv_errors(sock);
            atomic_set(&g_core.main_port, port);
            atomic_set(&g_core.main_socket, sock);
            return sock;
        }
    }
    return 0;
}

int p2p_init(const char* server_host, uint16_t server_port, const char* own_id,
             const CoreCallbacks* callbacks) {
    std::memset(&g_core, 0, sizeof g_core);
    seed_random();
    if (server_host == nullptr || server_port == 0) return P2P_INIT_BAD_ARGS;

    server_reach_clear();
    server_sources_clear();
    text_copy(g_core.server_host, HOST_SIZE, server_host);
    g_core.server_port = server_port;
    if (own_id != nullptr && own_id[0] != '\0') {
        text_copy(g_core.own_id, ID_SIZE, own_id);
    } else {
        g_core.login_state = SERVER_LOGIN_ANONYMOUS;
    }
    if (core_bind_main_socket() == 0) return P2P_INIT_NO_PORT;
    if (callbacks != nullptr) g_core.callbacks = *callbacks;

    core_wake_fd(CORE_WAKE_SERVER);  // made before any thread polls it
    lock_init(&g_core.server_list_lock);
    lock_init(&g_core.link_list_lock);
    lock_init(&g_core.link_pin_lock);
    g_core.keepalive_interval = KEEPALIVE_DEFAULT_S;
    atomic_set(&g_core.running, 1);

    thread_start(&g_core.threads[CORE_THREAD_SERVICE], core_service_thread, nullptr);
    thread_start(&g_core.threads[CORE_THREAD_SERVER_RECV], server_recv_thread, nullptr);
    thread_start(&g_core.threads[CORE_THREAD_LINK_RECV], link_recv_thread, nullptr);
    thread_start(&g_core.threads[CORE_THREAD_STREAM_TIMER], stream_timer_thread, nullptr);
    thread_start(&g_core.threads[CORE_THREAD_LINK_MAINTAIN], link_maintain_thread, nullptr);
    return P2P_INIT_OK;
}

void p2p_exit() {
    if (!atomic_get(&g_core.running)) return;
    atomic_set(&g_core.running, 0);
    // The service loop may sit in a long pause before a session reset, and
    // the receive threads sleep in poll(); end both.
    wait_interrupt_all();
    core_wake(CORE_WAKE_SERVER);
    core_wake(CORE_WAKE_LINKS);
    for (ThreadHandle& handle : g_core.threads) {
        thread_join(handle);
        handle = nullptr;
    }
    // The socket is closed only once no thread reads it any more, so its
    // descriptor number cannot be reused under a receive in progress.
    int sock = atomic_get(&g_core.main_socket);
    close_socket(&sock);
    atomic_set(&g_core.main_socket, 0);
    links_free_all();
    servers_free_all();
    lock_destroy(&g_core.link_pin_lock);
    lock_destroy(&g_core.link_list_lock);
    lock_destroy(&g_core.server_list_lock);
}

int p2p_server_state() {
    if (atomic_get(&g_core.main_socket) <= 0) return SERVER_STATE_NO_SOCKET;
    int32_t login = atomic_get(&g_core.login_state);
    if (login < 0) return SERVER_STATE_REFUSED;
    if (login == SERVER_LOGIN_NONE) return SERVER_STATE_DOWN;
    int64_t answered = atomic_get(&g_core.keepalive_answer_time.sec);
    int64_t allowed = answered + atomic_get(&g_core.keepalive_interval) + KEEPALIVE_GRACE_S;
    return now_seconds() <= allowed ? SERVER_STATE_ALIVE : SERVER_STATE_DOWN;
}
