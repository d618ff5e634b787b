// The links tools opened to the gateway: taking them up, following their
// state, reading their frames, closing them.
#include "core/p2p.h"
#include "gateway/internal.h"
#include "tunnel/frames/outbox.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace gateway {

namespace {

// Reads one piece from the link, handling the frames it completes; false
// when nothing was ready. A frame that does not fit its message closes the
// link.
bool read_piece(Gateway* gw, GwLink* l) {
    int32_t size = 0;
    uint8_t* room = frame_reader_room(&l->reader, &size);
    int32_t message_end = 0;
    int n = p2p_recv_message(l->id, room, size, &message_end);
    if (n < 0 || (n == 0 && !message_end)) return false;
    frame_reader_take(&l->reader, n, message_end);
    uint8_t* frame = nullptr;
    int count = 0;
    int r = FRAME_READ_MORE;
    while (l->id > 0 && (r = frame_reader_next(&l->reader, &frame, &count)) == FRAME_READ_WHOLE) {
        // A held data frame stops the reading here, its bytes in place.
        if (handle_frame(gw, l, frame, count)) break;
    }
    if (l->id > 0 && r == FRAME_READ_BROKEN) {
        char why[160];
        frame_reader_fault_text(&l->reader, why, sizeof why);
        close_link(l, why);
    }
    return true;
}

// Why the core gave a link up, for the log.
const char* link_failure_text(int32_t state) {
    switch (state) {
    case LINK_PEER_OFFLINE: return "the tool is not online";
    case LINK_REFUSED: return "the rendezvous server refused the link";
    case LINK_TIMED_OUT: return "the tool stopped answering (20 heartbeats)";
    case LINK_CLOSED_BY_PEER: return "closed by the tool";
    case LINK_NO_ANSWER: return "the rendezvous server did not answer";
    case LINK_UNREACHABLE: return "no path to the tool was found";
    case LINK_NO_PEER_INFO: return "the tool's own request never came";
    case LINK_PEER_FAILED: return "the tool reported a failure on its side";
    default: return "the core no longer knows the link";
    }
}

}  // namespace

std::string link_source(int32_t link) {
    LinkInfo info = {};
    p2p_get_info(link, &info);
    info.peer_text[sizeof info.peer_text - 1] = 0;
    if (info.peer_text[0] == 0) return "unknown";
    return std::string(info.peer_text) + ":" + std::to_string(info.peer_port);
}

void close_link(GwLink* l, const char* why) {
    if (l->id <= 0) return;
    gw_event("link %d closed: %s", l->id, why);
    for (auto& c : l->conns) {
        if (c->sock >= 0) close(c->sock);
    }
    l->conns.clear();
    l->waiting = 0;
    l->budget = {};
    outbox_drop(l->id);
    p2p_close(l->id);
    l->id = 0;
    explicit_bzero(l->held_login, sizeof l->held_login);
    secure_forget(l);
}

bool serve_links(Gateway* gw, GwClock::time_point now) {
    bool moved = false;
    for (auto& lp : gw->links) {
        GwLink* l = lp.get();
        if (ms_between(l->state_checked, now) >= GW_STATE_CHECK_MS) {
            l->state_checked = now;
            LinkInfo info = {};
            if (p2p_get_info(l->id, &info) != 0 || info.state < 0) {
                char why[120];
                std::snprintf(why, sizeof why, "%s (link state %d)", link_failure_text(info.state), info.state);
                close_link(l, why);
                continue;
            }
            if (info.state == LINK_CONNECTED && !l->up_told) {
                l->up_told = true;
                info.peer_text[sizeof info.peer_text - 1] = 0;
                gw_event("link %d up with %s:%d: path Type:%d (%s), NAT here %d (%s), at the tool %d (%s)", l->id,
                         info.peer_text, info.peer_port, info.conn_type, p2p_conn_type_text(info.conn_type),
                         info.nat_type, p2p_nat_type_text(info.nat_type), info.peer_nat_type,
                         p2p_nat_type_text(info.peer_nat_type));
            }
        }
        if (l->refused_closing) {
            // Nothing more is read: its result goes out, then the link.
            if (now >= l->close_at) close_link(l, "the secure login was refused");
            continue;
        }
        if (l->login_held || l->hello_held) {
            answer_held_login(gw, l, now);
            if (l->id <= 0 || l->refused_closing) continue;
        }
        // A data frame for a web server that does not keep up holds this
        // link until its backlog has room, or the connection is dropped by
        // its stall rule; the tool's stream then fills, and it stops reading
        // its browsers. With flow control it never comes to that.
        for (int k = 0; k < GW_FRAMES_PER_PASS && l->id > 0; ++k) {
            if (retry_held(l)) break;
            if (!read_piece(gw, l)) break;
            moved = true;
        }
    }
    gw->links.erase(std::remove_if(gw->links.begin(), gw->links.end(),
                                   [](const std::unique_ptr<GwLink>& l) { return l->id <= 0; }),
                    gw->links.end());
    return moved;
}

void gateway_take_links(Gateway* gw) {
    for (int32_t id = p2p_take_introduced(); id > 0; id = p2p_take_introduced()) {
        auto l = std::make_unique<GwLink>();
        l->id = id;
        gw_log("link %d taken up, connecting", id);
        secure_offer(gw, l.get());
        gw->links.push_back(std::move(l));
    }
}

void gateway_close_all(Gateway* gw) {
    for (auto& l : gw->links) close_link(l.get(), "the gateway stops");
    gw->links.clear();
}

}  // namespace gateway
