// The TCP connections to the web servers: opening them, writing what the
// tool sent, reading what they answer, and dropping those that stall.
#include "core/base/net.h"
#include "core/p2p.h"
#include "gateway/internal.h"
#include "tunnel/frames/outbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway {

namespace {

// Writes what the web server can take now, granting it back to the tool
// under flow control; false when its socket failed.
bool write_backlog(GwLink* l, GwConn* c) {
    int sent = 0;
    bool ok = true;
    while (c->backlog_done < c->backlog.size()) {
        ssize_t w = send(c->sock, c->backlog.data() + c->backlog_done, c->backlog.size() - c->backlog_done,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            c->backlog_done += size_t(w);
            l->waiting -= std::min(l->waiting, size_t(w));
            c->stalled_since = GwClock::now();
            sent += int(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        ok = w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        break;
    }
    if (c->backlog_done == c->backlog.size()) {
        c->backlog.clear();
        c->backlog_done = 0;
    }
    if (ok && sent > 0) {
        uint32_t waiting = uint32_t(c->backlog.size() - c->backlog_done);
        if (credit_may_widen(&c->credit, sent, &l->budget)) waiting += uint32_t(socket_unsent(c->sock));
        if (uint32_t grant = credit_drained(&c->credit, sent, waiting, &l->budget)) {
            send_credit_frame(l->id, c->id, grant);
        }
    }
    return ok;
}

size_t backlog_waiting(const GwConn* c) {
    return c->backlog.size() - c->backlog_done;
}

// A web server that takes nothing for GW_TARGET_STALL_MS while bytes wait is
// dropped; with flow control only when a frame waits for it (a tool that
// sent beyond its credit) or the browser has closed, since otherwise it
// holds up nothing but itself.
bool stalled_out(const GwLink* l, const GwConn* c) {
    if (c->connecting || c->backlog.empty()) return false;
    // One the browser has closed has no one left to wait for it.
    bool held_for_it = l->held.data != nullptr && l->held.id == c->id;
    if (l->fast && !c->closing && !held_for_it) return false;
    return ms_between(c->stalled_since, GwClock::now()) > GW_TARGET_STALL_MS;
}

}  // namespace

GwConn* find_conn(GwLink* l, uint16_t id) {
    for (auto& c : l->conns) {
        if (c->id == id) return c.get();
    }
    return nullptr;
}

void drop_conn(GwLink* l, GwConn* conn) {
    if (conn->sock >= 0) close(conn->sock);
    conn->sock = -1;
    l->waiting -= std::min(l->waiting, backlog_waiting(conn));
    credit_end(&conn->credit, &l->budget);
    l->conns.erase(std::remove_if(l->conns.begin(), l->conns.end(),
                                  [conn](const std::unique_ptr<GwConn>& c) { return c.get() == conn; }),
                   l->conns.end());
}

void end_conn(GwLink* l, GwConn* conn, const char* why) {
    gw_log("link %d conn %u %s", l->id, conn->id, why);
    send_close_frame(l->id, conn->id);
    drop_conn(l, conn);
}

void target_open(GwLink* l, uint16_t id, const char* host, uint16_t port) {
    if (GwConn* old = find_conn(l, id)) drop_conn(l, old);
    auto conn = std::make_unique<GwConn>();
    conn->id = id;
    conn->host = host;
    conn->port = port;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, host, &to.sin_addr);
    conn->sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (conn->sock >= 0) {
        // Requests arrive in several frames; none of them should wait for
        // the web server's delayed ack.
        int one = 1;
        setsockopt(conn->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int r = conn->sock < 0 ? -1 : connect(conn->sock, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r != 0 && (conn->sock < 0 || errno != EINPROGRESS)) {
        gw_event("link %d conn %u refused: to %s:%u failed: %s", l->id, id, host, port, std::strerror(errno));
        if (conn->sock >= 0) close(conn->sock);
        send_close_frame(l->id, id);
        return;
    }
    conn->connecting = r != 0;
    if (l->fast) credit_start(&conn->credit);
    gw_log("link %d conn %u open to %s:%u", l->id, id, host, port);
    l->conns.push_back(std::move(conn));
}

bool target_write(GwLink* l, GwConn* c, const uint8_t* data, int n) {
    size_t most = l->fast ? size_t(CREDIT_WINDOW) : size_t(GW_TARGET_BACKLOG);
    if (backlog_waiting(c) + size_t(n) > most) return false;
    // Without flow control nothing else bounds the backlogs together; web
    // servers that take nothing are dropped after GW_TARGET_STALL_MS.
    if (!l->fast && l->waiting + size_t(n) > GW_LINK_BACKLOG) return false;
    if (c->backlog.empty()) c->stalled_since = GwClock::now();
    // What was written goes before the new bytes are added, so the backlog
    // stays within its bound.
    if (c->backlog_done > 0) {
        c->backlog.erase(c->backlog.begin(), c->backlog.begin() + std::ptrdiff_t(c->backlog_done));
        c->backlog_done = 0;
    }
    c->backlog.insert(c->backlog.end(), data, data + n);
    l->waiting += size_t(n);
    if (!c->connecting && !write_backlog(l, c)) end_conn(l, c, "closed: the web server's socket failed");
    return true;
}

bool retry_held(GwLink* l) {
    GwHeld h = l->held;
    if (h.data == nullptr) return false;
    GwConn* c = find_conn(l, h.id);
    if (c != nullptr && !c->closing && !target_write(l, c, h.data, h.n)) return true;
    l->held = GwHeld{};
    return false;
}

bool serve_conn(GwLink* l, GwConn* c, short revents, bool want_read, uint8_t* buf) {
    bool moved = false;
    if (c->connecting && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            gw_event("link %d conn %u refused: to %s:%u failed: %s", l->id, c->id, c->host.c_str(), c->port,
                     std::strerror(err));
            send_close_frame(l->id, c->id);
            drop_conn(l, c);
            return true;
        }
        c->connecting = false;
        c->stalled_since = GwClock::now();
    }
    if (c->connecting) return false;
    if (!c->backlog.empty()) {
        size_t before = c->backlog_done;
        if (!write_backlog(l, c)) {
            end_conn(l, c, "closed: the web server's socket failed");
            return true;
        }
        moved = c->backlog_done != before || c->backlog.empty();
        if (c->backlog.empty() && c->closing) {
            drop_conn(l, c);
            return true;
        }
        if (stalled_out(l, c)) {
            end_conn(l, c, "closed: the web server took nothing for 3 s");
            return true;
        }
    }
    if (!want_read || !(revents & (POLLIN | POLLHUP | POLLERR))) return moved;
    int space = p2p_send_space(l->id);
    // Data frames of either login fit a sealed frame.
    int size = std::min(space - int(GW_STREAM_MARGIN), int(SECURE_MAX_DATA));
    // Never more than the tool has room for on this connection.
    size = credit_allowed(&c->credit, size);
    if (size <= 0) return moved;
    ssize_t n = recv(c->sock, buf, size_t(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return moved;
    if (n <= 0) {
        end_conn(l, c, n == 0 ? "closed by the web server" : "closed: the web server's socket failed");
        return true;
    }
    credit_spend(&c->credit, int(n));
    if (send_data_frame_on(l->id, c->id, l->scramble, buf, int(n)) < 0) close_link(l, "the stream refused data");
    return true;
}

void check_stalls(Gateway* gw) {
    for (auto& lp : gw->links) {
        GwLink* l = lp.get();
        for (size_t k = 0; k < l->conns.size(); ++k) {
            GwConn* c = l->conns[k].get();
            if (stalled_out(l, c)) {
                end_conn(l, c, "closed: the web server took nothing for 3 s");
                --k;
            }
        }
    }
}

}  // namespace gateway
