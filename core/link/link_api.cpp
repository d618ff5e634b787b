// The link interface the layers above use: info, space, send, receive, close.
#include "core/base/text.h"
#include "core/base/threads.h"
#include "core/link/link.h"
#include "stream/stream.h"

#include <cstring>

namespace {

// Holds link_list_lock from the lookup to the return, so that no link or
// stream is freed while a caller is inside it.
struct LinkGuard {
    LinkGuard() { lock_enter(&g_core.link_list_lock); }
    ~LinkGuard() { lock_leave(&g_core.link_list_lock); }
};

// For the calls that only write to or read from a link's streams: they never
// wait for the link threads, which hold link_list_lock across their sends.
struct LinkPin {
    explicit LinkPin(int32_t id) : link(link_pin(id)) {}
    ~LinkPin() {
        if (link != nullptr) link_unpin(link);
    }
    LinkPin(const LinkPin&) = delete;
    LinkPin& operator=(const LinkPin&) = delete;
    PeerLink* const link;
};

}  // namespace

void p2p_close(int32_t id) {
    PeerLink* link;
    {
        LinkGuard guard;
        link = link_find(id);
        if (link == nullptr) return;
        link_unlink(link);
        link_shutdown(link);
        --g_core.link_count;
    }
    // Outside the lock: it may wait for the link's pinned calls.
    link_free(link);
}

int32_t p2p_peer_link_id(int32_t id) {
    LinkGuard guard;
    const PeerLink* link = link_find(id);
    return link == nullptr || link->peer_link_id < 0 ? 0 : link->peer_link_id;
}

int p2p_get_info(int32_t id, LinkInfo* info) {
    LinkGuard guard;
    PeerLink* link = link_find(id);
    if (link == nullptr) return LINK_ERR_UNKNOWN;
    if (info == nullptr) return 0;
    info->state = link->state;
    if (link->state != LINK_CONNECTED) return 0;
    info->conn_type = link->conn_type;
    info->nat_type = atomic_get(&g_core.nat_type);
    info->peer_nat_type = link->peer_nat_type;
    text_copy(info->peer_text, sizeof info->peer_text, link->peer_text);
    info->peer_port = link->peer_port;
    if (link->send_stream != nullptr) {
        const SendStream* ss = link->send_stream;
        info->send_avg_rate = atomic_get(&ss->stats.avg_rate);
        info->send_rate = atomic_get(&ss->stats.rate);
        info->send_transmissions = atomic_get(&ss->stats.transmissions);
        info->send_retransmissions = atomic_get(&ss->stats.retransmissions);
        info->send_retrans_percent = atomic_get(&ss->stats.retrans_percent);
    }
    if (link->recv_stream != nullptr) {
        const RecvStream* rs = link->recv_stream;
        info->recv_avg_rate = atomic_get(&rs->stats.avg_rate);
        info->recv_rate = atomic_get(&rs->stats.rate);
        info->peer_transmissions = atomic_get(&rs->stats.peer_transmissions);
        info->peer_retransmissions = atomic_get(&rs->stats.peer_retransmissions);
        info->recv_retrans_percent = atomic_get(&rs->stats.retrans_percent);
    }
    return 0;
}

int p2p_send_space(int32_t id) {
    LinkPin pin(id);
    if (pin.link == nullptr) return LINK_ERR_UNKNOWN;
    if (atomic_get(&pin.link->state) < 0) return LINK_ERR_FAILED;
    return send_stream_room(pin.link->send_stream);
}

int p2p_stream_extend(int32_t id) {
    {
        LinkGuard guard;
        const PeerLink* link = link_find(id);
        if (link == nullptr || link->send_stream == nullptr || link->recv_stream == nullptr) return 0;
        if (link->send_stream->fast != 0) return 1;
    }
    // The blocks are made without the lock, so the link threads do not wait
    // for the allocation; the link is looked up again before they go in.
    uint16_t send_more = STREAM_FAST_BUFFERS - STREAM_DEFAULT_BUFFERS;
    uint16_t recv_more = STREAM_FAST_BUFFERS - STREAM_DEFAULT_BUFFERS;
    SegBuffer* send_block = seg_block_alloc(send_more);
    SegBuffer* recv_block = seg_block_alloc(recv_more);
    int result = 0;
    {
        LinkGuard guard;
        PeerLink* link = link_find(id);
        if (link != nullptr && link->send_stream != nullptr && link->recv_stream != nullptr) {
            if (link->send_stream->fast != 0) {
                result = 1;
            } else if (send_block != nullptr && recv_block != nullptr) {
                if (recv_stream_extend(link->recv_stream, recv_block, recv_more) == 1) recv_block = nullptr;
                if (send_stream_extend(link->send_stream, send_block, send_more) == 1) send_block = nullptr;
                result = link->send_stream->fast != 0 ? 1 : 0;
            }
        }
    }
    seg_block_free(send_block);
    seg_block_free(recv_block);
    if (result == 1) stream_timer_wake();
    return result;
}

int p2p_send_typed(int32_t id, uint8_t channel, const void* data, int32_t len) {
    LinkPin pin(id);
    if (pin.link == nullptr) return LINK_ERR_UNKNOWN;
    if (atomic_get(&pin.link->state) < 0) return LINK_ERR_FAILED;
    bool was_idle = false;
    int taken = send_stream_write(pin.link->send_stream, channel, static_cast<const uint8_t*>(data), len, &was_idle);
    if (taken < 0) return LINK_ERR_STREAM;
    // A write behind queued segments needs no wake-up: the timer comes back
    // for those anyway, and it costs the writer a futex call per write.
    if (was_idle) stream_timer_wake();
    return taken;
}

int p2p_send(int32_t id, const void* data, int32_t len) {
    return p2p_send_typed(id, 0, data, len);
}

int p2p_recv_typed(int32_t id, uint8_t* channel, void* buf, int32_t size) {
    LinkPin pin(id);
    if (pin.link == nullptr) return LINK_ERR_UNKNOWN;
    int got = recv_stream_read(pin.link->recv_stream, channel, static_cast<uint8_t*>(buf), size);
    if (got < 0) return LINK_ERR_STREAM;
    if (got == 0 && atomic_get(&pin.link->state) < 0) return LINK_ERR_FAILED;
    return got;
}

int p2p_recv(int32_t id, void* buf, int32_t size) {
    return p2p_recv_typed(id, nullptr, buf, size);
}

int p2p_recv_message(int32_t id, void* buf, int32_t size, int32_t* message_end) {
    *message_end = 0;
    LinkPin pin(id);
    if (pin.link == nullptr) return LINK_ERR_UNKNOWN;
    int got = recv_stream_read_ends(pin.link->recv_stream, nullptr, static_cast<uint8_t*>(buf), size, message_end);
    if (got < 0) return LINK_ERR_STREAM;
    if (got == 0 && *message_end == 0 && atomic_get(&pin.link->state) < 0) return LINK_ERR_FAILED;
    return got;
}

void links_free_all() {
    PeerLink* link;
    {
        LinkGuard guard;
        lock_enter(&g_core.link_pin_lock);
        link = g_core.link_list;
        g_core.link_list = nullptr;
        lock_leave(&g_core.link_pin_lock);
        for (PeerLink* l = link; l != nullptr; l = l->next) {
            link_shutdown(l);
            --g_core.link_count;
        }
    }
    while (link != nullptr) {
        PeerLink* next = link->next;
        link_free(link);
        link = next;
    }
}
