// The service interface: start and stop, sessions and their status.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/random.h"
#include "core/base/secret.h"
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/base/wake.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/state.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Runs the tunnel service from start to shutdown and keeps the list of sessions, each looked up by
// its local port. The start zeroes the shared state, makes the wake descriptors and locks, then
// starts the threads. Opening a session fills a private record and links it into the list, where
// the threads can find it; closing one unlinks, shuts and frees it. session_lock guards the list
// and the session fields, so the status calls work out their answers under it. Shutdown clears the
// running flag, wakes and joins the threads, and only then takes the lists apart.
TunnelState g_tunnel;
int32_t tunnel_running = 0;

namespace {

// Closes the session's listener and link; caller holds session_lock.
void session_shut(TunnelSession* s) {
    close_socket(&s->listener);
    if (s->link > 0) {
        // This also removes the link's sealer, which points at the keys in s->secrets. It must be
        // gone before session_secure_reset wipes those keys and session_free releases them.
        outbox_drop(s->link);
        p2p_close(s->link);
    }
    s->link = 0;
    session_secure_reset(s);
}

}  // namespace

TunnelSession* session_find(uint16_t local_port) {
    for (TunnelSession* s = g_tunnel.session_list; s != nullptr; s = s->next) {
        if (s->local_port == local_port) return s;
    }
    return nullptr;
}

void session_free(TunnelSession* session) {
    secret_free(session->password, PASSWORD_SIZE);
    secret_free(session->secrets, sizeof(TunnelSecrets));
    // Received frames are opened in place, so decrypted bytes may still lie in this buffer. A
    // plain memset just before free could be optimized away; explicit_bzero is not.
    explicit_bzero(session->reader.buf, sizeof session->reader.buf);
    std::free(session);
}

int tunnel_init(const char* server_host, uint16_t server_port) {
    if (atomic_get(&tunnel_running)) return TUNNEL_INIT_RUNNING;
    // Clears lists, counters and budgets from an earlier run, so it may only happen while no
    // service thread is running.
    std::memset(&g_tunnel, 0, sizeof g_tunnel);
    refused_open_clear();
    // A core that does not start leaves every session waiting for a live
    // server session, which is what the user sees.
    p2p_init(server_host, server_port, nullptr, nullptr);
    outbox_init();
    // Without the crypto library no offer can be answered: the original wire.
    if (tunnel_extensions && !secure_init()) tunnel_extensions = false;
    // The wake descriptors and both locks are made before the first thread_start, because the
    // threads wait on the former and take the latter.
    g_tunnel.pump_wake = wake_open();
    g_tunnel.accept_wake = wake_open();
    g_tunnel.lookup_wake = wake_open();
    atomic_set(&tunnel_running, 1);
    lock_init(&g_tunnel.session_lock);
    lock_init(&g_tunnel.conn_lock);
    thread_start(&g_tunnel.threads[TUNNEL_THREAD_SUPERVISOR], tunnel_supervisor_thread, nullptr);
    thread_start(&g_tunnel.threads[TUNNEL_THREAD_ACCEPT], tunnel_accept_thread, nullptr);
    thread_start(&g_tunnel.threads[TUNNEL_THREAD_PUMP], tunnel_pump_thread, nullptr);
    thread_start(&g_tunnel.threads[TUNNEL_THREAD_RECV], tunnel_recv_thread, nullptr);
    thread_start(&g_tunnel.threads[TUNNEL_THREAD_RESOLVER], tunnel_resolver_thread, nullptr);
    return TUNNEL_INIT_OK;
}

int tunnel_open(const char* serial, const char* password, uint32_t scramble_data, const char* target_host,
                uint16_t target_port, uint16_t local_port) {
    lock_enter(&g_tunnel.session_lock);
    // Port 0 asks for a random port and so never counts as taken.
    bool taken = local_port != 0 && session_find(local_port) != nullptr;
    lock_leave(&g_tunnel.session_lock);
    if (taken) return TUNNEL_OPEN_PORT_TAKEN;

    // The zeroed record is a valid starting state: no link, LOGIN_NOT_SENT, no secrets, and a
    // listener of 0, which the checks below read as not open.
    auto* s = static_cast<TunnelSession*>(std::calloc(1, sizeof(TunnelSession)));
    if (s == nullptr) return TUNNEL_OPEN_NO_MEMORY;
    s->password = static_cast<char*>(secret_alloc(PASSWORD_SIZE));
    if (s->password == nullptr) {
        std::free(s);
        return TUNNEL_OPEN_NO_MEMORY;
    }
    // The small receive buffer goes on the listener before listen(): accepted
    // sockets inherit it with the window agreed at their handshake. Set on an
    // accepted socket it would stall uploads without shrinking that window.
    if (local_port != 0) {
        s->local_port = local_port;
        s->listener = open_tcp_listener(local_port, "127.0.0.1", LISTENER_RCVBUF);
    } else {
        // Each try draws a new port and passes over those that already have a session or cannot be
        // listened on. local_port is overwritten every time, so it ends up matching the listener
        // that opened.
        for (int i = 0; i < RANDOM_PORT_TRIES && s->listener <= 0; ++i) {
            s->local_port = uint16_t(rand_range(RANDOM_PORT_LOW, RANDOM_PORT_HIGH));
            lock_enter(&g_tunnel.session_lock);
            bool used = session_find(s->local_port) != nullptr;
            lock_leave(&g_tunnel.session_lock);
            if (!used) s->listener = open_tcp_listener(s->local_port, "127.0.0.1", LISTENER_RCVBUF);
        }
    }
    if (s->listener <= 0) {
        // The record is not in the list yet, so it can be freed without the lock or any unlinking.
        session_free(s);
        return TUNNEL_OPEN_NO_LISTENER;
    }
    set_nonblocking(s->listener);
    text_copy(s->serial, sizeof s->serial, serial);
    text_copy(s->password, PASSWORD_SIZE, password);
    s->scramble_data = scramble_data;
    text_copy(s->target_host, sizeof s->target_host, target_host);
    s->target_port = target_port;

    // The session becomes visible to the threads only here, with its listener, password and target
    // already filled in.
    lock_enter(&g_tunnel.session_lock);
    s->next = g_tunnel.session_list;
    g_tunnel.session_list = s;
    ++g_tunnel.session_count;
    lock_leave(&g_tunnel.session_lock);
    return s->local_port;
}

void tunnel_close(uint16_t local_port) {
    lock_enter(&g_tunnel.session_lock);
    // place points at the pointer that leads to the current session, so removing the first one
    // needs no special case: the list head is changed just like a next field.
    TunnelSession** place = &g_tunnel.session_list;
    while (*place != nullptr && (*place)->local_port != local_port) place = &(*place)->next;
    TunnelSession* s = *place;
    if (s != nullptr) {
        *place = s->next;
        session_shut(s);
        session_free(s);
        --g_tunnel.session_count;
    }
    lock_leave(&g_tunnel.session_lock);
    // s is already freed here and serves only as a sign that a session was found. The wakes end
    // waits that may still include its listener or its connections.
    if (s != nullptr) {
        accept_wake();
        pump_wake();
    }
}

int tunnel_status(uint16_t local_port, LinkInfo* info) {
    if (!atomic_get(&tunnel_running)) return TUNNEL_STATUS_NO_SESSION;
    lock_enter(&g_tunnel.session_lock);
    int result;
    TunnelSession* s = session_find(local_port);
    if (s == nullptr) {
        result = TUNNEL_STATUS_NO_SESSION;
    } else if (s->link <= 0 || s->code <= 0) {
        // Without a link, or with a code of zero or below, the stored code is the answer; this is
        // how the reason kept by session_link_failed reaches the caller.
        result = s->code;
    } else {
        // info is written only when a link exists and the code is positive; on the other paths the
        // caller's record stays untouched.
        if (info != nullptr) {
            std::memset(info, 0, sizeof *info);
            p2p_get_info(s->link, info);
        }
        result = s->login == LOGIN_ACCEPTED ? TUNNEL_STATUS_READY : TUNNEL_STATUS_CONNECTING;
    }
    lock_leave(&g_tunnel.session_lock);
    return result;
}

void tunnel_server_reach(ServerReach* out) {
    p2p_server_reach(out);
}

int tunnel_retry_in(uint16_t local_port) {
    if (!atomic_get(&tunnel_running)) return TUNNEL_STATUS_NO_SESSION;
    lock_enter(&g_tunnel.session_lock);
    int result = TUNNEL_STATUS_NO_SESSION;
    if (TunnelSession* s = session_find(local_port)) {
        // An existing link means nothing to wait for. Otherwise, with retry_at 1000, a delay of 35
        // and the time 1010, 25 seconds are left; a moment already past gives 0.
        int64_t left = s->link > 0 ? 0 : s->retry_at + s->retry_delay_s - now_seconds();
        result = left > 0 ? int(left) : 0;
    }
    lock_leave(&g_tunnel.session_lock);
    return result;
}

void tunnel_exit() {
    if (!atomic_get(&tunnel_running)) return;
    // The flag drops before the wakes, so a thread that wakes up finds the service stopping
    // instead of going back to its wait.
    atomic_set(&tunnel_running, 0);
    wait_interrupt_all();
    pump_wake();
    accept_wake();
    lookup_wake();
    for (ThreadHandle& t : g_tunnel.threads) {
        thread_join(t);
        t = nullptr;
    }

    // The threads are joined by now, so the connections can be taken off the list and freed
    // directly, without the closing mark and reap delay.
    lock_enter(&g_tunnel.conn_lock);
    TunnelConn* conns = g_tunnel.conn_list;
    g_tunnel.conn_list = nullptr;
    lock_leave(&g_tunnel.conn_lock);
    while (conns != nullptr) {
        TunnelConn* next = conns->next;
        close_socket(&conns->sock);
        proxy_conn_free(conns);
        // Bytes still waiting for the browser are dropped. The window budget is not given back
        // here; the next tunnel_init zeroes it.
        std::free(conns->out.bytes);
        std::free(conns);
        conns = next;
    }

    lock_enter(&g_tunnel.session_lock);
    TunnelSession* sessions = g_tunnel.session_list;
    g_tunnel.session_list = nullptr;
    g_tunnel.session_count = 0;
    while (sessions != nullptr) {
        TunnelSession* next = sessions->next;
        session_shut(sessions);
        session_free(sessions);
        sessions = next;
    }
    lock_leave(&g_tunnel.session_lock);

    // This follows the session loop because session_shut still calls outbox_drop and p2p_close for
    // each live link.
    outbox_free_all();
    p2p_exit();
    if (g_tunnel.pump_wake > 0) close(g_tunnel.pump_wake);
    if (g_tunnel.accept_wake > 0) close(g_tunnel.accept_wake);
    if (g_tunnel.lookup_wake > 0) close(g_tunnel.lookup_wake);
    g_tunnel.pump_wake = g_tunnel.accept_wake = g_tunnel.lookup_wake = 0;
    lock_destroy(&g_tunnel.conn_lock);
    lock_destroy(&g_tunnel.session_lock);
}
