// tunnel_pump_thread: carries what browsers send to the gateway, writes what
// waits in the connections' buffers to the browsers as they take it, tells
// the gateway when a browser closes, and frees closed connections.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/base/wake.h"
#include "tunnel/frame_dispatch.h"
#include "tunnel/frames/outbox.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct PumpPass {
    pollfd fds[MAX_SOCKETS];
    int count;
    bool starved;       // a browser had bytes but its link's stream no room
};

// The poll events of the connection's socket in this pass (0: not watched).
short events_of(const PumpPass& pass, const TunnelConn* c) {
    uint32_t slot = c->poll_slot;
    if (slot == 0 || int(slot) > pass.count || pass.fds[slot - 1].fd != c->sock) return 0;
    return pass.fds[slot - 1].revents;
}

bool is_ready(const PumpPass& pass, const TunnelConn* c) {
    return (events_of(pass, c) & (POLLIN | POLLERR | POLLHUP)) != 0;
}

// Whether the pump reads the browser this pass: an opened connection with
// credit left, whose gateway side is still open, or a proxy request.
bool wants_read(const TunnelConn* c) {
    if (c->close_when_drained) return false;
    if (!c->opened) return proxy_wants_read(c);
    return !c->credit.on || c->credit.send > 0;
}

// Proxy mode: the request that names the target is gathered without regard
// to the link's room, since nothing goes to the gateway until it is whole.
void pump_proxy_conn(TunnelConn* c, const PumpPass& pass, uint8_t* buf) {
    if (p2p_send_space(c->link) < 0) {
        conn_mark_closing(c);
        return;
    }
    if (proxy_check(c) || !is_ready(pass, c)) return;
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

// What waits for the browser: written as it takes it. A browser whose socket
// failed ends the connection; once the gateway has closed, the connection
// ends when the buffer is empty, or when the browser took nothing for
// CONN_WRITE_STALL_MS.
void drain_conn(TunnelConn* c, const PumpPass& pass) {
    if (c->out.len == 0 && !c->close_when_drained) return;
    // A socket the wait did not find writable takes nothing: no send is
    // tried (the receive thread fills the buffer and writes as it goes, and
    // a buffer that begins to wait is watched from the next pass on).
    bool writable = (events_of(pass, c) & (POLLOUT | POLLERR | POLLHUP)) != 0;
    if (!writable && !c->close_when_drained) return;
    if (!conn_flush(c)) {
        if (c->closing) return;
        if (!c->close_when_drained) send_close_frame(c->link, c->id);
        conn_mark_closing(c);
        return;
    }
    if (!c->close_when_drained || c->closing) return;
    if (c->out.len == 0) {
        shutdown(c->sock, SHUT_WR);
        conn_mark_closing(c);
    } else if (conn_stalled(c)) {
        conn_mark_closing(c);
    }
}

// One connection's turn; caller holds conn_lock.
void pump_conn(TunnelConn* c, PumpPass* pass, uint8_t* buf) {
    if (c->sock <= 0) return;
    // Closing connections still take what is buffered until they are reaped.
    drain_conn(c, *pass);
    if (c->closing || c->link <= 0) return;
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
    if (!wants_read(c) || !is_ready(*pass, c)) return;
    int size = std::min(space - STREAM_MARGIN, int(MAX_READ));
    // Frames already waiting for this link go first; the bytes wait in the
    // socket, and the browser's own flow control slows it down.
    if (size <= 0 || outbox_pending(c->link) > 0) {
        pass->starved = true;
        return;
    }
    // Never more than the gateway has room for on this connection.
    size = credit_allowed(&c->credit, size);
    ssize_t n = recv(c->sock, buf, size_t(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        send_close_frame(c->link, c->id);
        conn_mark_closing(c);
        return;
    }
    if (send_data_frame(c, buf, int(n)) < 0) conn_mark_closing(c);
}

// Collects this pass's wait: the wake-up, then each connection's socket for
// reading and, while bytes wait for its browser, for room. Caller holds
// conn_lock. Whether a connection waits to be reaped.
bool collect(PumpPass* pass) {
    pass->count = 0;
    pass->fds[pass->count++] = {g_tunnel.pump_wake, POLLIN, 0};
    bool reaping = false;
    for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) {
        reaping |= c->closing != 0;
        c->poll_slot = 0;
        if (c->sock <= 0 || pass->count >= MAX_SOCKETS) continue;
        short events = 0;
        if (!c->closing && c->link > 0 && wants_read(c)) events |= POLLIN;
        if (c->out.len > 0) events |= POLLOUT;
        if (events == 0) continue;
        pass->fds[pass->count] = {c->sock, events, 0};
        c->poll_slot = uint32_t(++pass->count);
    }
    return reaping;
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
        lock_enter(&g_tunnel.conn_lock);
        bool reaping = collect(&pass);
        lock_leave(&g_tunnel.conn_lock);

        // New connections, connections marked closing, buffers that begin to
        // wait and links that went away end the wait through pump_wake; a
        // connection waiting to be reaped keeps it short, and so do buffers
        // waiting on a browser, whose stall rule needs its clock read.
        bool buffered = false;
        for (int i = 1; i < pass.count && !buffered; ++i) buffered = (pass.fds[i].events & POLLOUT) != 0;
        int wait_ms = waiting > 0 ? 1 : (reaping || buffered) ? SOCKET_WAIT_MS : SOCKET_IDLE_WAIT_MS;
        int n = poll(pass.fds, nfds_t(pass.count), wait_ms);
        if (n < 0) {
            if (errno != EINTR) timed_wait_us(WAIT_FAIL_PAUSE_US);
            continue;
        }
        if (pass.fds[0].revents & POLLIN) {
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
