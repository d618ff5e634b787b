// tunnel_pump_thread: carries what browsers send to the gateway, tells the
// gateway when a browser closes, and frees closed connections.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/base/wake.h"
#include "tunnel/frame_dispatch.h"
#include "tunnel/frames/outbox.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct PumpPass {
    int socks[MAX_SOCKETS];
    uint8_t ready[MAX_SOCKETS];
    int count;
    bool starved;       // a browser had bytes but its link's stream no room
};

bool is_ready(const PumpPass& pass, int sock) {
    for (int i = 1; i < pass.count; ++i) {
        if (pass.socks[i] == sock) return pass.ready[i] != 0;
    }
    return false;
}

// Proxy mode: the request that names the target is gathered without regard
// to the link's room, since nothing goes to the gateway until it is whole.
void pump_proxy_conn(TunnelConn* c, const PumpPass& pass, uint8_t* buf) {
    if (p2p_send_space(c->link) < 0) {
        conn_mark_closing(c);
        return;
    }
    if (proxy_check(c) || !is_ready(pass, c->sock)) return;
    ssize_t n = recv(c->sock, buf, size_t(proxy_room(c)), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        // Nothing was opened at the gateway: no close frame.
        proxy_conn_free(c);
        conn_mark_closing(c);
        return;
    }
    proxy_first_read(c, buf, int(n), buf);
}

// One connection's turn; caller holds conn_lock.
void pump_conn(TunnelConn* c, PumpPass* pass, uint8_t* buf) {
    if (c->closing || c->sock <= 0 || c->link <= 0) return;
    if (!c->opened) {
        pump_proxy_conn(c, *pass, buf);
        return;
    }
    int space = p2p_send_space(c->link);
    if (space < 0) {
        // The link was closed or has failed: nothing more can reach the gateway.
        conn_mark_closing(c);
        return;
    }
    if (!is_ready(*pass, c->sock)) return;
    int size = std::min(space - STREAM_MARGIN, int(MAX_READ));
    // Frames already waiting for this link go first; the bytes wait in the
    // socket, and the browser's own flow control slows it down.
    if (size <= 0 || outbox_pending(c->link) > 0) {
        pass->starved = true;
        return;
    }
    ssize_t n = recv(c->sock, buf, size_t(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        send_close_frame(c->link, c->id);
        conn_mark_closing(c);
        return;
    }
    if (send_data_frame(c, buf, int(n)) < 0) conn_mark_closing(c);
}

}  // namespace

void tunnel_pump_thread(void*) {
    static thread_local PumpPass pass;
    static thread_local uint8_t buf[MAX_READ];
    while (atomic_get(&tunnel_running)) {
        conn_reap();
        // Frames still waiting for room are tried again soon, not after a
        // whole idle wait.
        int waiting = outbox_flush_all();
        pass.count = 0;
        pass.socks[pass.count++] = g_tunnel.pump_wake;
        bool reaping = false;
        lock_enter(&g_tunnel.conn_lock);
        for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) {
            reaping |= c->closing != 0;
            bool readable = c->opened || proxy_wants_read(c);
            if (!c->closing && readable && c->sock > 0 && c->link > 0 && pass.count < MAX_SOCKETS) {
                pass.socks[pass.count++] = c->sock;
            }
        }
        lock_leave(&g_tunnel.conn_lock);

        // New connections, connections marked closing and links that went
        // away end the wait through pump_wake; a connection waiting to be
        // reaped keeps it short.
        int wait_ms = waiting > 0 ? 1 : reaping ? SOCKET_WAIT_MS : SOCKET_IDLE_WAIT_MS;
        int n = wait_readable(pass.socks, pass.count, wait_ms, pass.ready);
        if (n < 0) {
            timed_wait_us(WAIT_FAIL_PAUSE_US);
            continue;
        }
        if (pass.ready[0]) {
            wake_drain(g_tunnel.pump_wake);
        }
        pass.starved = false;
        lock_enter(&g_tunnel.conn_lock);
        for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) pump_conn(c, &pass, buf);
        lock_leave(&g_tunnel.conn_lock);
        // Readable sockets that wait for room would end the next wait at once;
        // pause instead, so the pump does not spin while the stream drains.
        if (pass.starved) timed_wait_us(STARVED_PAUSE_US);
    }
}
