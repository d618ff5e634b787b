// gateway_pass: one turn of the gateway's loop over its links, the frames
// waiting for room, and the web servers' sockets.
#include "core/p2p.h"
#include "gateway/internal.h"
#include "tunnel/frames/outbox.h"

#include <poll.h>
#include <unistd.h>
#include <vector>

namespace gateway {

namespace {

struct Watch {
    GwLink* link;
    GwConn* conn;
    bool read;
};

}  // namespace

void gateway_pass(Gateway* gw) {
    static thread_local std::vector<pollfd> fds;
    static thread_local std::vector<Watch> watches;
    static thread_local uint8_t buf[FRAME_MAX_DATA];
    auto now = GwClock::now();
    bool moved = serve_links(gw, now);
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
                // A connection out of credit is not read until the tool grants
                // more; it is not starved either: the link has room.
                bool credit = !c->credit.on || c->credit.send > 0;
                if (!c->closing && room && credit) {
                    events |= POLLIN;
                    read = true;
                }
                if (!c->closing && !room) starved = true;
            }
            // A socket with nothing to wait for is left out, so that a hang-up
            // it reports does not end every wait at once.
            fds.push_back({events ? c->sock : -1, events, 0});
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
    timespec wait = {0, wait_us * 1000};
    int n = ppoll(fds.data(), nfds_t(fds.size()), &wait, nullptr);
    if (fds.back().revents & POLLIN) {
        uint64_t count;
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
            moved |= serve_conn(l, watches[i].conn, fds[i].revents, watches[i].read, buf);
        }
    }
    // Connections waiting on a web server that takes nothing are checked even
    // when no socket woke.
    check_stalls(gw);
}

}  // namespace gateway
