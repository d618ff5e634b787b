// Introduction through the rendezvous server: link requests and answers, the
// maintenance pass that drives every link timer, and link shutdown.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/datagrams.h"
#include "core/link/link.h"
#include "core/wire/messages.h"
#include "stream/stream.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Link requests and answers are only taken from the primary server: they
// name the addresses the link will send to, so nobody else may supply them.
bool from_primary(const sockaddr* from, socklen_t from_len) {
    sockaddr_storage primary;
    socklen_t primary_len = core_get_primary(&primary);
    return sockaddr_same(reinterpret_cast<sockaddr*>(&primary), primary_len, from, from_len);
}

// The fields of a forwarded request that describe the requester.
void take_peer_fields(PeerLink* link, char** f, int n) {
    link->peer_class = text_to_int(f[LINK_REQUEST_FIELD_CLASS]);
    link->peer_nat_type = text_to_int(f[LINK_REQUEST_FIELD_NAT_TYPE]);
    text_copy(link->local_list, sizeof link->local_list, f[LINK_REQUEST_FIELD_ADDRESSES]);
    link->peer_local_port = uint16_t(text_to_int(f[LINK_REQUEST_FIELD_PORT]));
    text_copy(link->public_list, sizeof link->public_list, f[LINK_REQUEST_FIELD_PUBLIC]);
    const char* relays = n > LINK_REQUEST_FIELD_RELAYS ? f[LINK_REQUEST_FIELD_RELAYS] : "";
    text_copy(link->relay_list, sizeof link->relay_list, relays);
    if (n > LINK_REQUEST_FIELD_RELAYS2) {
        text_copy(link->relay_list2, sizeof link->relay_list2, f[LINK_REQUEST_FIELD_RELAYS2]);
    }
}

// Sends the link's request again, unless it went less than gap_us ago.
void repeat_request(PeerLink* link, uint32_t gap_us) {
    uint32_t since = elapsed_us(&link->repeat_time);
    if (since >= 1 && since < gap_us) return;
    get_time_of_day(&link->repeat_time);
    send_link_request(link);
}

// A requester repeats its request while ours has not reached it; so, until
// a probe from the peer shows that it has, ours goes again (at most every
// 200 ms). This holds once our side is connected too: the peer's probe
// answers can connect it through a relay while the peer still waits for our
// request.
void repeat_own_request(PeerLink* link) {
    if (link->sock <= 0 || !link->introduced || link->peer_probed) return;
    repeat_request(link, PEER_REPEAT_ANSWER_GAP_US);
}

// The forward of our request to the peer can be lost even though the server
// accepted it, and with it the peer's only way to its candidates; a peer
// built to wait without repeating would never ask again. So for as long as
// the peer waits for it (its wait began before our link existed), ours goes
// again until a probe from the peer shows that it arrived.
void confirm_own_request(PeerLink* link) {
    if (!link->introduced || link->peer_probed) return;
    uint32_t since_answer = elapsed_us(&link->request_time);
    if (since_answer == 0 || since_answer >= PEER_INFO_WAIT_US) return;
    repeat_request(link, PEER_INFO_REPEAT_US);
}

void connected_step(PeerLink* link) {
    int alive = heartbeat_step(link);
    if (alive == 1 && atomic_get(&link->send_stream->segment_size) == 0) mtu_probe_step(link);
    if (link->state == LINK_CONNECTED) {
        send_stream_sample(link->send_stream);
        recv_stream_sample(link->recv_stream);
    }
}

}  // namespace

void link_maintain() {
    lock_enter(&g_core.link_list_lock);
    for (PeerLink* link = g_core.link_list; link != nullptr; link = link->next) {
        if (link->sock <= 0) continue;
        if (!link->accepted) {
            link_request_step(link);
        } else if (link->state == LINK_CONNECTING) {
            link_probe_step(link);
        } else if (link->state == LINK_CONNECTED) {
            connected_step(link);
        }
        if (link->sock > 0 && link->accepted) confirm_own_request(link);
    }
    lock_leave(&g_core.link_list_lock);
}

void link_request_step(PeerLink* link) {
    uint32_t since = elapsed_us(&link->request_time);
    if (since >= 1 && since <= LINK_REQUEST_GAP_US) return;
    if (link->request_count >= LINK_REQUEST_TRIES) {
        link_fail(link, LINK_NO_ANSWER);
        return;
    }
    get_time_of_day(&link->request_time);
    ++link->request_count;
    send_link_request(link);
}

void send_link_request(PeerLink* link) {
    char locals[LOCAL_LIST_TEXT + 1];
    local_addresses(locals, sizeof locals);
    char text[DGRAM_MAX_TEXT + 1];
    // The public address is the server's to fill in.
    LinkRequestText request = {link->peer_id, link->peer_link_id, g_core.own_id, link->id,
                               NODE_CLASS, atomic_get(&g_core.nat_type), locals, link->local_port,
                               "", link->relay_list, link->relay_list2};
    msg_format_link_request(text, sizeof text, &request);
    sockaddr_storage primary;
    socklen_t primary_len = core_get_primary(&primary);
    if (primary_len == 0) return;
    dgram_send(link->sock, reinterpret_cast<sockaddr*>(&primary), primary_len, MSG_LINK_REQUEST, text);
}

void on_link_answer(int, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len) {
    if (!from_primary(from, from_len)) return;
    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(buf, len, text, sizeof text);
    int result = 0, id = 0;
    char extra = 0;
    if (std::sscanf(text, "%d|%d%c", &result, &id, &extra) != 2) return;

    lock_enter(&g_core.link_list_lock);
    PeerLink* link = link_find(id);
    // Only the first answer counts: those to repeated requests must not
    // move the start of the wait for the peer's request.
    if (link != nullptr && link->sock > 0 && link->state == LINK_CONNECTING && !link->accepted) {
        get_time_of_day(&link->request_time);
        if (result == LINK_ANSWER_ONLINE) {
            link->accepted = 1;
            link->repeat_time = link->request_time;
        } else {
            atomic_set(&link->state, int32_t(result == LINK_ANSWER_OFFLINE ? LINK_PEER_OFFLINE : LINK_REFUSED));
            close_socket(&link->sock);
        }
    }
    lock_leave(&g_core.link_list_lock);
}

void on_link_request(int, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len) {
    if (!from_primary(from, from_len)) return;
    char text[DGRAM_MAX_TEXT + 1];
    dgram_payload_text(buf, len, text, sizeof text);
    char* f[LINK_REQUEST_SPLIT];
    int n = split_fields(text, f, LINK_REQUEST_SPLIT, FIELD_SEPARATOR);
    if (n < LINK_REQUEST_FIELD_MIN || std::strcmp(f[LINK_REQUEST_FIELD_PEER_ID], g_core.own_id) != 0) return;
    const char* requester = f[LINK_REQUEST_FIELD_OWN_ID];

    lock_enter(&g_core.link_list_lock);
    int32_t ours = text_to_int(f[LINK_REQUEST_FIELD_PEER_LINK]);
    if (ours > 0) {
        // The other side's half of a link this node started.
        PeerLink* link = link_find(ours);
        if (link != nullptr && link->sock > 0 && std::strcmp(link->peer_id, requester) == 0) {
            link->peer_link_id = text_to_int(f[LINK_REQUEST_FIELD_OWN_LINK]);
            if (link->peer_link_id < 0) {
                atomic_set(&link->state, int32_t(LINK_PEER_FAILED));
                close_socket(&link->sock);
            } else if (link->peer_local_port == 0) {
                // Only the first: the peer repeats its request until our
                // probes reach it, and taking a repeat's lists again would
                // drop the addresses its probes showed (behind a symmetric
                // NAT, the only one our probes can reach it at).
                take_peer_fields(link, f, n);
            }
        }
        lock_leave(&g_core.link_list_lock);
        return;
    }

    int32_t theirs = text_to_int(f[LINK_REQUEST_FIELD_OWN_LINK]);
    bool repeated = false;
    for (PeerLink* link = g_core.link_list; link != nullptr; link = link->next) {
        if (link->peer_link_id == theirs && std::strcmp(link->peer_id, requester) == 0) {
            repeated = true;
            repeat_own_request(link);
        }
    }
    int32_t cap = atomic_get(&g_core.link_allowance_a) + atomic_get(&g_core.link_allowance_b) + 5;
    if (repeated || g_core.link_count >= cap) {
        lock_leave(&g_core.link_list_lock);
        return;
    }
    PeerLink* link = new (std::nothrow) PeerLink();
    if (link != nullptr) {
        text_copy(link->peer_id, sizeof link->peer_id, requester);
        link->peer_link_id = theirs;
        take_peer_fields(link, f, n);
        link->introduced = 1;
        if (link_open_parts(link) == 0) {
            link_insert(link);
        } else {
            delete link;
        }
    }
    lock_leave(&g_core.link_list_lock);
}

void link_shutdown(PeerLink* link) {
    if (link->sock <= 0) return;
    if (link->conn_type > 0) {
        const sockaddr* to = reinterpret_cast<sockaddr*>(&link->peer_addr);
        dgram_send(link->sock, to, socklen_t(link->peer_addr_len), MSG_LINK_CLOSE, nullptr);
        if (link->conn_type >= CONN_RELAY) {
            dgram_send(link->sock, to, socklen_t(link->peer_addr_len), MSG_RELAY_RELEASE, nullptr);
        }
    }
    close_socket(&link->sock);
}

void link_fail(PeerLink* link, int32_t state) {
    atomic_set(&link->state, state);
    link_shutdown(link);
}
