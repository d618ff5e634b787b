// Browser connection records: creation with a fresh id, closing and reaping.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/base/wake.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/state.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool id_in_use(uint16_t id) {
    for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) {
        if (c->id == id) return true;
    }
    return false;
}

// The next id after last_conn_id that no live connection holds, skipping 0.
// Caller holds conn_lock. 0 when every id is taken.
uint16_t next_free_id() {
    for (int tries = 0; tries < 65535; ++tries) {
        uint16_t id = uint16_t(g_tunnel.last_conn_id + 1);
        if (id == 0) id = 1;
        g_tunnel.last_conn_id = id;
        if (!id_in_use(id)) return id;
    }
    return 0;
}

}  // namespace

// The pump's one wait watches its wake-up and every open connection.
static_assert(TUNNEL_CONNS_MAX == MAX_SOCKETS - 1);

namespace {

// Connections the pump still watches (closing ones are only waiting to be
// freed). Caller holds conn_lock.
int open_conn_count() {
    int n = 0;
    for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) n += c->closing ? 0 : 1;
    return n;
}

}  // namespace

int conn_create(TunnelSession* session, int32_t sock) {
    // One pump wait watches every open connection; one more would never be
    // served, so it is turned away here, where the browser sees it at once.
    lock_enter(&g_tunnel.conn_lock);
    bool full = open_conn_count() >= TUNNEL_CONNS_MAX;
    lock_leave(&g_tunnel.conn_lock);
    if (full) return CONN_CREATE_FULL;
    // The browser's buffer is allocated with the first bytes for it
    // (conn_deliver), so that accepting stays cheap.
    auto* c = static_cast<TunnelConn*>(std::calloc(1, sizeof(TunnelConn)));
    if (c == nullptr) return CONN_CREATE_NO_MEMORY;
    c->out.size = session->fast ? uint32_t(CREDIT_WINDOW) : uint32_t(CONN_BUFFER_SIZE);
    if (session->fast) credit_start(&c->credit);
    c->sock = sock;
    c->link = session->link;
    // Sealed data frames need no scrambling of their own.
    c->scramble = session->secure_login ? 0 : uint16_t(session->scramble_data & 0xFFFF);
    if (session->target_port == 0 && proxy_conn_start(c) != 0) {
        std::free(c->out.bytes);
        std::free(c);
        return CONN_CREATE_NO_MEMORY;
    }

    lock_enter(&g_tunnel.conn_lock);
    c->id = next_free_id();
    if (c->id == 0) {
        lock_leave(&g_tunnel.conn_lock);
        proxy_conn_free(c);
        std::free(c->out.bytes);
        std::free(c);
        return CONN_CREATE_NO_ID;
    }
    c->next = g_tunnel.conn_list;
    g_tunnel.conn_list = c;
    if (session->target_port != 0) {
        c->port = session->target_port;
        std::memcpy(c->host, session->target_host, sizeof c->host);
        c->host[sizeof c->host - 1] = 0;
        c->opened = 1;
        // Queued in the link's outbox when the stream is full, so the open
        // always reaches the gateway ahead of the connection's data.
        send_open_frame(c->link, c->id, c->host, c->port);
    }
    lock_leave(&g_tunnel.conn_lock);
    return CONN_CREATE_OK;
}

void conn_mark_closing(TunnelConn* conn) {
    if (conn == nullptr) return;
    get_time_of_day(&conn->closed_at);
    conn->closing = 1;
    // The pump shortens its wait so that the socket goes about 100 ms later.
    pump_wake();
}

void conn_reap() {
    lock_enter(&g_tunnel.conn_lock);
    TunnelConn** place = &g_tunnel.conn_list;
    while (*place != nullptr) {
        TunnelConn* c = *place;
        if (c->closing && elapsed_us(&c->closed_at) > REAP_DELAY_US) {
            *place = c->next;
            close_socket(&c->sock);
            proxy_conn_free(c);
            conn_buffer_free(c);
            std::free(c);
        } else {
            place = &c->next;
        }
    }
    lock_leave(&g_tunnel.conn_lock);
}

TunnelConn* conn_find(int32_t link, uint16_t id) {
    for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) {
        if (c->link == link && c->id == id) return c;
    }
    return nullptr;
}

namespace {

// 0 is "not made yet" in the zero-filled state record.
void signal_fd(int32_t fd) {
    if (fd > 0) wake_signal(fd);
}

}  // namespace

void pump_wake() {
    signal_fd(g_tunnel.pump_wake);
}

void accept_wake() {
    signal_fd(g_tunnel.accept_wake);
}

void lookup_wake() {
    signal_fd(g_tunnel.lookup_wake);
}
