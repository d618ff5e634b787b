// Each connection's bytes on their way to its browser: a bounded ring taken
// from the gateway's data frames and written with non-blocking sends, by
// the receive thread as they come and by the pump when the browser has room
// again. Credit goes back to the gateway as the browser takes them.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "tunnel/frames/credit.h"
#include "tunnel/frames/outbox.h"
#include "tunnel/state.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

void put_bytes(ConnBuffer* b, const uint8_t* data, int n) {
    uint32_t tail = (b->head + b->len) % b->cap;
    uint32_t first = std::min<uint32_t>(uint32_t(n), b->cap - tail);
    std::memcpy(b->bytes + tail, data, first);
    std::memcpy(b->bytes, data + first, size_t(n) - first);
    b->len += uint32_t(n);
    g_tunnel.waiting += uint32_t(n);
}

// Room for n more bytes: the ring doubles (its bytes moved to the start of
// the new one) up to its size. False when out of memory.
bool make_room(ConnBuffer* b, int n) {
    uint32_t need = b->len + uint32_t(n);
    if (need <= b->cap) return true;
    uint32_t cap = std::max<uint32_t>(b->cap, CONN_BUFFER_FIRST);
    while (cap < need) cap *= 2;
    cap = std::min(cap, b->size);
    auto* bytes = static_cast<uint8_t*>(std::malloc(cap));
    if (bytes == nullptr) return false;
    if (b->len > 0) {
        uint32_t first = std::min(b->len, b->cap - b->head);
        std::memcpy(bytes, b->bytes + b->head, first);
        std::memcpy(bytes + first, b->bytes, b->len - first);
    }
    std::free(b->bytes);
    b->bytes = bytes;
    b->cap = cap;
    b->head = 0;
    return true;
}

void drop_waiting(ConnBuffer* b) {
    g_tunnel.waiting -= std::min(g_tunnel.waiting, b->len);
    if (b->len > 0) b->cut = 1;
    b->len = b->head = 0;
}

// One send that does not wait: the bytes the socket took, 0 when it has no
// room, -1 when it failed.
ssize_t send_nowait(int32_t sock, iovec* parts, size_t count) {
    msghdr msg = {};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    for (;;) {
        ssize_t w = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// Sends what the socket takes now: the bytes sent, or -1 when it failed.
int send_some(ConnBuffer* b, int32_t sock) {
    int sent = 0;
    while (b->len > 0) {
        uint32_t first = std::min(b->len, b->cap - b->head);
        iovec parts[2] = {{b->bytes + b->head, first}, {b->bytes, b->len - first}};
        ssize_t w = send_nowait(sock, parts, b->len > first ? 2 : 1);
        if (w < 0) return -1;
        if (w == 0) break;
        b->head = uint32_t((b->head + uint32_t(w)) % b->cap);
        b->len -= uint32_t(w);
        g_tunnel.waiting -= std::min(g_tunnel.waiting, uint32_t(w));
        sent += int(w);
    }
    if (b->len == 0) b->head = 0;
    return sent;
}

// Nothing waits for the browser: its socket takes what it can straight from
// the frame. The bytes sent, or -1 when it failed.
int send_direct(int32_t sock, const uint8_t* data, int n) {
    int sent = 0;
    while (sent < n) {
        iovec part = {const_cast<uint8_t*>(data) + sent, size_t(n - sent)};
        ssize_t w = send_nowait(sock, &part, 1);
        if (w < 0) return -1;
        if (w == 0) break;
        sent += int(w);
    }
    return sent;
}

// The browser took sent bytes: its stall clock starts over, and the credit
// they free goes back to the sender.
void taken(TunnelConn* c, int sent) {
    get_time_of_day(&c->out.progress_at);
    uint32_t waiting = c->out.len;
    if (credit_may_widen(&c->credit, sent, &g_tunnel.credit_budget)) waiting += uint32_t(socket_unsent(c->sock));
    uint32_t grant = credit_drained(&c->credit, sent, waiting, &g_tunnel.credit_budget);
    if (grant > 0) send_credit_frame(c->link, c->id, grant);
}

}  // namespace

int conn_buffer_room(const ConnBuffer* b) {
    return int(b->size - b->len);
}

void conn_buffer_free(TunnelConn* c) {
    drop_waiting(&c->out);
    std::free(c->out.bytes);
    c->out.bytes = nullptr;
    c->out.cap = 0;
    credit_end(&c->credit, &g_tunnel.credit_budget);
}

bool conn_flush(TunnelConn* c) {
    ConnBuffer* b = &c->out;
    if (b->len == 0 || c->sock <= 0) return true;
    int sent = send_some(b, c->sock);
    if (sent < 0) {
        // Nothing more reaches this browser: what waited for it is dropped.
        drop_waiting(b);
        return false;
    }
    if (sent > 0) taken(c, sent);
    return true;
}

int conn_deliver(TunnelConn* c, const uint8_t* data, int n) {
    ConnBuffer* b = &c->out;
    // After a gap the browser would get later bytes in the place of lost
    // ones: a connection that lost bytes (it is closing) takes none.
    if (n <= 0 || b->cut) return CONN_DELIVERED;
    // Both checks cover the whole frame before any of it goes: a frame
    // refused here is kept whole and offered again.
    if (n > conn_buffer_room(b)) return CONN_NO_ROOM;
    // Without flow control nothing else bounds the buffers together.
    if (!c->credit.on && g_tunnel.waiting + uint32_t(n) > uint32_t(CONN_WAITING_BUDGET)) return CONN_NO_ROOM;
    // With nothing waiting the browser's socket takes the frame straight
    // away, mostly whole, and a connection whose browser keeps up never
    // needs its ring.
    bool direct = b->len == 0 && c->sock > 0;
    int sent = direct ? send_direct(c->sock, data, n) : 0;
    if (sent < 0) return CONN_FAILED;
    if (sent < n) {
        if (!make_room(b, n - sent)) return CONN_FAILED;
        bool was_empty = b->len == 0;
        // The stall clock runs from the moment bytes wait for the browser.
        if (was_empty) get_time_of_day(&b->progress_at);
        put_bytes(b, data + sent, n - sent);
        // A socket that just took less than offered has no room now.
        if (!direct && !conn_flush(c)) return CONN_FAILED;
        // The pump watches the socket for room from now on.
        if (was_empty && b->len > 0) pump_wake();
    }
    if (sent > 0) taken(c, sent);
    return CONN_DELIVERED;
}

void conn_cut(TunnelConn* c) {
    c->out.cut = 1;
}

bool conn_stalled(const TunnelConn* c) {
    return c->out.len > 0 && elapsed_us(&c->out.progress_at) > uint32_t(CONN_WRITE_STALL_MS) * 1000u;
}

void conn_close_stalled(int32_t link) {
    for (TunnelConn* c = g_tunnel.conn_list; c != nullptr; c = c->next) {
        if (c->link != link || c->closing || !conn_stalled(c)) continue;
        send_close_frame(c->link, c->id);
        conn_mark_closing(c);
        // Its bytes make room for the others at once.
        drop_waiting(&c->out);
    }
}
