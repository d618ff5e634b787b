// Frames from the tools and the web servers' connections behind them.
#include "gateway/relay.h"

#include "core/base/bytes.h"
#include "core/p2p.h"
#include "tunnel/frames/outbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Carries browser traffic between the tools' links and TCP connections to web servers. A
// gateway_pass first reads frames from the links through serve_links, read_piece and handle_frame,
// whose handlers log a link in, open connections and queue data in a backlog. It then waits in
// ppoll and lets serve_conn write the backlogs and send the servers' answers back as data frames.
// Closing a link only sets its id to 0 and empties it; the next serve_links removes it from
// gw->links, so pointers to it hold for the rest of the pass. gateway_take_links adds new links
// between passes.
long ms_between(GwClock::time_point a, GwClock::time_point b) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

std::string link_source(int32_t link) {
    LinkInfo info = {};
    p2p_get_info(link, &info);
    info.peer_text[sizeof info.peer_text - 1] = 0;
    return info.peer_text[0] ? std::string(info.peer_text) : std::string("unknown");
}

GwConn* find_conn(GwLink* l, uint16_t id) {
    for (auto& c : l->conns) {
        if (c->id == id) return c.get();
    }
    return nullptr;
}

// Tells the tool nothing; end_conn adds the close frame. Erasing the entry destroys *conn, so the
// caller's pointer is dead afterwards.
void drop_conn(GwLink* l, GwConn* conn) {
    if (conn->sock >= 0) close(conn->sock);
    conn->sock = -1;
    l->conns.erase(std::remove_if(l->conns.begin(), l->conns.end(),
                                  [conn](const std::unique_ptr<GwConn>& c) { return c.get() == conn; }),
                   l->conns.end());
}

// Ends a connection from this side: the tool is told, the socket closed.
void end_conn(Gateway* gw, GwLink* l, GwConn* conn, const char* why) {
    gw_log(gw, "link %d conn %u %s", l->id, conn->id, why);
    send_close_frame(l->id, conn->id);
    drop_conn(l, conn);
}

// A second call finds id 0 and returns. The connections get no close frames, since the whole link
// ends. The GwLink itself stays allocated, so callers can still read l->id and must test it before
// they go on.
void close_link(Gateway* gw, GwLink* l, const char* why) {
    if (l->id <= 0) return;
    gw_log(gw, "link %d closed: %s", l->id, why);
    for (auto& c : l->conns) {
        if (c->sock >= 0) close(c->sock);
    }
    l->conns.clear();
    outbox_drop(l->id);
    p2p_close(l->id);
    l->id = 0;
    explicit_bzero(l->held_login, sizeof l->held_login);
}

// The result is sent before close_link, which drops the link's outbox. failures counts over the
// link's whole life and a success does not reset it; guard is told by source instead.
void check_login(Gateway* gw, GwLink* l, const uint8_t* payload, const std::string& source) {
    bool ok = password_matches(gw->password, payload);
    uint32_t scramble_data = get_u32(payload + FRAME_PASSWORD_FIELD);
    send_login_result_frame(l->id, ok ? 1 : 0);
    if (ok) {
        l->logged_in = true;
        // Only the low 16 bits count: 0x00010000 leaves scramble off, 0x00000001 turns it on.
        l->scramble = (scramble_data & 0xFFFF) != 0;
        login_succeeded(&gw->guard, source);
        gw_log(gw, "link %d login accepted from %s", l->id, source.c_str());
        return;
    }
    ++l->failures;
    login_failed(&gw->guard, source, GwClock::now());
    gw_log(gw, "link %d login refused from %s", l->id, source.c_str());
    if (l->failures >= LOGIN_FAILURES_PER_LINK) close_link(gw, l, "too many refused logins");
}

// A held login is copied because handle_frame wipes the frame as soon as this returns; serve_links
// answers from the copy.
void on_login(Gateway* gw, GwLink* l, const uint8_t* payload) {
    std::string source = link_source(l->id);
    if (GwClock::now() < login_allowed_at(gw->guard, source)) {
        // Answered once the source's wait is over; a newer attempt replaces it.
        std::memcpy(l->held_login, payload, LOGIN_PAYLOAD);
        l->login_held = true;
        gw_log(gw, "link %d login from %s waits after earlier failures", l->id, source.c_str());
        return;
    }
    check_login(gw, l, payload, source);
}

// The payload holds the id at byte 0, the port at 2 and the host at 4. The last host byte is
// overwritten with 0, so a completely filled field loses a character instead of running on.
// Refusals are answered with a close frame, which tells the tool that the id is not open.
void on_open(Gateway* gw, GwLink* l, const uint8_t* payload) {
    uint16_t id = get_u16(payload);
    uint16_t port = get_u16(payload + 2);
    char host[FRAME_HOST_FIELD];
    std::memcpy(host, payload + 4, sizeof host);
    host[sizeof host - 1] = 0;
    if (!l->logged_in) {
        gw_log(gw, "link %d conn %u refused: no login yet", l->id, id);
        send_close_frame(l->id, id);
        return;
    }
    if (port == 0 || !target_allowed(host, gw->allow)) {
        gw_log(gw, "link %d conn %u refused: %s:%u is not allowed", l->id, id, host, port);
        send_close_frame(l->id, id);
        return;
    }
    // The tool has reused the id. The old connection goes without a close frame, which would carry
    // the same id and seem to end the new one.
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
    // EINPROGRESS is the usual result on a non-blocking socket: the connection is kept as
    // connecting, and serve_conn learns the outcome. Other errors end it here, before it enters
    // l->conns.
    if (r != 0 && (conn->sock < 0 || errno != EINPROGRESS)) {
        gw_log(gw, "link %d conn %u to %s:%u failed: %s", l->id, id, host, port, std::strerror(errno));
        if (conn->sock >= 0) close(conn->sock);
        send_close_frame(l->id, id);
        return;
    }
    conn->connecting = r != 0;
    gw_log(gw, "link %d conn %u open to %s:%u", l->id, id, host, port);
    l->conns.push_back(std::move(conn));
}

// Writes what the web server can take now; false when its socket failed.
bool write_backlog(GwConn* c) {
    // Written bytes are counted in backlog_done, not erased from the front. With 1000 bytes queued
    // and 600 taken before EAGAIN, backlog_done is 600 and the result is true. Progress restarts
    // the stall clock.
    while (c->backlog_done < c->backlog.size()) {
        ssize_t w = send(c->sock, c->backlog.data() + c->backlog_done, c->backlog.size() - c->backlog_done,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            c->backlog_done += size_t(w);
            c->stalled_since = GwClock::now();
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    c->backlog.clear();
    c->backlog_done = 0;
    return true;
}

void on_data(Gateway* gw, GwLink* l, const uint8_t* payload) {
    if (!l->logged_in) return;
    GwConn* c = find_conn(l, get_u16(payload));
    if (c == nullptr || c->closing) return;
    int n = get_u16(payload + 2);
    // Starts the stall clock for a new backlog. Otherwise the idle time since the last write would
    // count, and a connection quiet for a minute would look stalled at its first delayed write.
    if (c->backlog.empty()) c->stalled_since = GwClock::now();
    c->backlog.insert(c->backlog.end(), payload + FRAME_DATA_PREFIX, payload + FRAME_DATA_PREFIX + n);
    if (!c->connecting && !write_backlog(c)) end_conn(gw, l, c, "closed: the web server's socket failed");
}

void on_close(Gateway* gw, GwLink* l, const uint8_t* payload) {
    GwConn* c = find_conn(l, get_u16(payload));
    if (c == nullptr) return;
    gw_log(gw, "link %d conn %u closed by the tool", l->id, c->id);
    // What the browser sent before it closed still goes to the web server.
    if (c->backlog.empty()) drop_conn(l, c);
    else c->closing = true;
}

void handle_frame(Gateway* gw, GwLink* l, uint8_t* frame, int count) {
    TunnelFrameHeader h;
    if (frame_open(frame, count, &h) != FRAME_OK) return;
    const uint8_t* payload = frame + FRAME_HEADER_SIZE;
    switch (h.type) {
    case TF_LOGIN: on_login(gw, l, payload); break;
    case TF_OPEN: on_open(gw, l, payload); break;
    case TF_DATA: on_data(gw, l, payload); break;
    case TF_CLOSE: on_close(gw, l, payload); break;
    default: break;
    }
    // A login frame carries the password. Wiping it still works when on_login closed the link,
    // since close_link does not free the link.
    if (h.type == TF_LOGIN) explicit_bzero(frame, size_t(count));
}

// Reads one piece from the link, handling the frame it completes; the bytes
// read, 0 when nothing was ready.
int read_piece(Gateway* gw, GwLink* l) {
    // The reader gathers a frame over several calls, so a positive result may come without a whole
    // frame. A failed receive counts as nothing ready; a dead link is found by the state check in
    // serve_links.
    int32_t size = 0;
    uint8_t* room = frame_reader_room(&l->reader, &size);
    int n = p2p_recv(l->id, room, size);
    if (n <= 0) return 0;
    uint8_t* frame = nullptr;
    int count = 0;
    if (frame_reader_take(&l->reader, n, &frame, &count) == FRAME_READ_WHOLE) handle_frame(gw, l, frame, count);
    return n;
}

// Counts unsent bytes, not the vector's size, which includes bytes already written. Connections
// still connecting count too.
bool link_backed_up(const GwLink* l) {
    for (const auto& c : l->conns) {
        if (c->backlog.size() - c->backlog_done > GW_TARGET_BACKLOG) return true;
    }
    return false;
}

// Link states, held logins and frames; true when any frame moved.
bool serve_links(Gateway* gw, GwClock::time_point now) {
    bool moved = false;
    for (auto& lp : gw->links) {
        GwLink* l = lp.get();
        if (ms_between(l->state_checked, now) >= GW_STATE_CHECK_MS) {
            l->state_checked = now;
            LinkInfo info = {};
            if (p2p_get_info(l->id, &info) != 0 || info.state < 0) {
                char why[48];
                std::snprintf(why, sizeof why, "link state %d", info.state);
                close_link(gw, l, why);
                continue;
            }
        }
        if (l->login_held) {
            std::string source = link_source(l->id);
            if (now >= login_allowed_at(gw->guard, source)) {
                l->login_held = false;
                check_login(gw, l, l->held_login, source);
                explicit_bzero(l->held_login, sizeof l->held_login);
                // The refused login may have been the last one allowed and have closed the link.
                if (l->id <= 0) continue;
            }
        }
        // A web server that does not keep up holds the whole link back: its
        // stream then fills, and the tool stops reading its browsers.
        for (int k = 0; k < GW_FRAMES_PER_PASS && l->id > 0 && !link_backed_up(l); ++k) {
            // The limit per pass keeps a busy link from holding up the others. id is tested in
            // each round because a handled frame may close the link.
            if (read_piece(gw, l) <= 0) break;
            moved = true;
        }
    }
    gw->links.erase(std::remove_if(gw->links.begin(), gw->links.end(),
                                   [](const std::unique_ptr<GwLink>& l) { return l->id <= 0; }),
                    gw->links.end());
    return moved;
}

// Entry i belongs to fds[i]. read keeps whether the link had room when the events were chosen. The
// pointers serve for one pass.
struct Watch {
    GwLink* link;
    GwConn* conn;
    bool read;
};

// One connection's events; true when bytes moved.
bool serve_conn(Gateway* gw, GwLink* l, GwConn* c, short revents, bool want_read, uint8_t* buf) {
    bool moved = false;
    if (c->connecting && (revents & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            char why[160];
            std::snprintf(why, sizeof why, "to %s:%u failed: %s", c->host.c_str(), c->port, std::strerror(err));
            end_conn(gw, l, c, why);
            return true;
        }
        c->connecting = false;
        // Time spent connecting does not count as a stall.
        c->stalled_since = GwClock::now();
    }
    if (c->connecting) return false;
    if (!c->backlog.empty()) {
        size_t before = c->backlog_done;
        if (!write_backlog(c)) {
            end_conn(gw, l, c, "closed: the web server's socket failed");
            return true;
        }
        // write_backlog resets backlog_done to 0 once everything is out, so 100 bytes written in
        // one go leave it at 0 before and after; the empty test catches that case.
        moved = c->backlog_done != before || c->backlog.empty();
        // The tool closed this connection earlier, so it gets no close frame.
        if (c->backlog.empty() && c->closing) {
            drop_conn(l, c);
            return true;
        }
        if (!c->backlog.empty() && ms_between(c->stalled_since, GwClock::now()) > GW_TARGET_STALL_MS) {
            end_conn(gw, l, c, "closed: the web server took nothing for 3 s");
            return true;
        }
    }
    if (!want_read || !(revents & (POLLIN | POLLHUP | POLLERR))) return moved;
    // Asked again, as connections served earlier in this pass may have used the link's room. With
    // 10 bytes left above GW_STREAM_MARGIN, at most 10 are read and the rest stays in the socket.
    int space = p2p_send_space(l->id);
    int size = std::min(space - int(GW_STREAM_MARGIN), int(FRAME_MAX_DATA));
    if (size <= 0) return moved;
    ssize_t n = recv(c->sock, buf, size_t(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return moved;
    if (n <= 0) {
        end_conn(gw, l, c, n == 0 ? "closed by the web server" : "closed: the web server's socket failed");
        return true;
    }
    // close_link destroys c as well, so nothing may use it afterwards.
    if (send_data_frame_on(l->id, c->id, l->scramble, buf, int(n)) < 0) close_link(gw, l, "the stream refused data");
    return true;
}

}  // namespace

// Lines are cut at 511 characters. The flush brings each one out at once even when stdout is a
// pipe.
void gw_log(const Gateway* gw, const char* format, ...) {
    if (!gw->verbose) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void gateway_take_links(Gateway* gw) {
    for (int32_t id = p2p_take_introduced(); id > 0; id = p2p_take_introduced()) {
        auto l = std::make_unique<GwLink>();
        l->id = id;
        gw_log(gw, "link %d taken up", id);
        gw->links.push_back(std::move(l));
    }
}

void gateway_pass(Gateway* gw) {
    // Kept between passes to reuse their memory, so a handler must not enter gateway_pass again on
    // the same thread.
    static thread_local std::vector<pollfd> fds;
    static thread_local std::vector<Watch> watches;
    static thread_local uint8_t buf[FRAME_MAX_DATA];
    auto now = GwClock::now();
    bool moved = serve_links(gw, now);
    // Flushed before room is measured below, so that a link whose queue empties now can read its
    // web servers in this pass.
    int waiting = outbox_flush_all();

    fds.clear();
    watches.clear();
    bool starved = false;
    for (auto& lp : gw->links) {
        GwLink* l = lp.get();
        int space = p2p_send_space(l->id);
        bool room = space - int(GW_STREAM_MARGIN) > 0 && outbox_pending(l->id) == 0;
        for (auto& cp : l->conns) {
            GwConn* c = cp.get();
            short events = 0;
            bool read = false;
            if (c->connecting) {
                events = POLLOUT;
            } else {
                if (!c->backlog.empty()) events |= POLLOUT;
                if (!c->closing && room) {
                    events |= POLLIN;
                    read = true;
                }
                if (!c->closing && !room) starved = true;
            }
            // A socket with nothing to wait for is left out, so that a hang-up
            // it reports does not end every wait at once.
            fds.push_back({events ? c->sock : -1, events, 0});
            // ppoll skips a negative descriptor but the entry keeps its place, so fds and watches
            // stay in step.
            watches.push_back({l, c, read});
        }
    }
    // The core's link events (frames arriving, acknowledgements making room,
    // links taken up) and the web servers' sockets end the wait at once; the
    // time limit only paces the stall checks and frames waiting for room.
    int event_fd = p2p_link_event_fd();
    fds.push_back({event_fd, POLLIN, 0});
    watches.push_back({nullptr, nullptr, false});
    long wait_us = GW_QUIET_WAIT_US;
    if (moved) wait_us = 0;
    else if (waiting > 0 || starved) wait_us = GW_BUSY_WAIT_US;
    // The wait is given in nanoseconds alone, so wait_us must stay below 1000000.
    timespec wait = {0, wait_us * 1000};
    int n = ppoll(fds.data(), nfds_t(fds.size()), &wait, nullptr);
    if (fds.back().revents & POLLIN) {
        uint64_t count;
        // Reading takes the event down; left unread, it would end the next ppoll at once.
        ssize_t r = read(event_fd, &count, sizeof count);
        (void)r;
    }
    fds.pop_back();
    watches.pop_back();
    if (n > 0) {
        // Handlers may end connections and links; each is looked up again.
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            GwLink* l = watches[i].link;
            bool link_alive = false;
            for (auto& lp : gw->links) link_alive |= lp.get() == l && l->id > 0;
            if (!link_alive) continue;
            bool conn_alive = false;
            for (auto& cp : l->conns) conn_alive |= cp.get() == watches[i].conn;
            if (!conn_alive) continue;
            moved |= serve_conn(gw, l, watches[i].conn, fds[i].revents, watches[i].read, buf);
        }
    }
    // Connections waiting on a web server that takes nothing are checked even
    // when no socket woke.
    for (auto& lp : gw->links) {
        GwLink* l = lp.get();
        for (size_t k = 0; k < l->conns.size(); ++k) {
            GwConn* c = l->conns[k].get();
            if (!c->connecting && !c->backlog.empty() &&
                ms_between(c->stalled_since, GwClock::now()) > GW_TARGET_STALL_MS) {
                end_conn(gw, l, c, "closed: the web server took nothing for 3 s");
                // The next connection has moved into slot k. At k = 0 the unsigned value wraps
                // round, and ++k brings it back to 0.
                --k;
            }
        }
    }
}

// close_link does not change gw->links, so the loop is undisturbed. main calls this before
// outbox_free_all and p2p_exit, as close_link still uses the outbox and the core.
void gateway_close_all(Gateway* gw) {
    for (auto& l : gw->links) close_link(gw, l.get(), "the gateway stops");
    gw->links.clear();
}
