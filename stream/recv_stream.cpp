// Receiving half: creation, filing, missing lists, acknowledgements, reads.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "stream/internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Unlinks the run from the head of recv_list up to and including last and
// gives it back to spare_list. Caller holds recv_lock.
void release_through(RecvStream* stream, SegBuffer* last, uint16_t count) {
    if (last == nullptr || count == 0) return;
    SegBuffer* first = seg_list_cut_head(&stream->recv_list, last);
    atomic_set(&stream->received_count, uint16_t(stream->received_count - count));
    lock_enter(&stream->spare_lock);
    seg_list_append_run(&stream->spare_list, first, last);
    atomic_set(&stream->free_count, uint16_t(stream->free_count + count));
    lock_leave(&stream->spare_lock);
}

// The number readers wait for: the first one after the run that follows
// last_delivered. Caller holds recv_lock.
uint32_t next_needed(const RecvStream* stream) {
    uint32_t needed = stream->last_delivered + 1;
    for (const SegBuffer* buf = stream->recv_list.head; buf != nullptr; buf = buf->next) {
        uint32_t seq = seg_buffer_seq(buf);
        if (seq != needed) break;
        ++needed;
    }
    return needed;
}

// recv_stream_missing, also telling the first number that did not fit
// (*left_out, 0 when all fitted).
int missing_walk(RecvStream* stream, uint32_t upto, uint32_t* list, int capacity,
                 uint64_t* left_out) {
    *left_out = 0;
    int count = 0;
    auto add = [&](uint64_t seq) {
        if (count < capacity) {
            list[count++] = uint32_t(seq);
            return true;
        }
        *left_out = seq;
        return false;
    };
    lock_enter(&stream->recv_lock);
    uint64_t expected = uint64_t(stream->last_delivered) + 1;
    bool room = true;
    for (const SegBuffer* buf = stream->recv_list.head; buf != nullptr && room; buf = buf->next) {
        uint64_t seq = seg_buffer_seq(buf);
        for (uint64_t x = expected; x < seq && room; ++x) room = add(x);
        expected = seq + 1;
    }
    if (upto != 0 && room) {
        uint64_t from = stream->highest_received;
        if (stream->last_delivered > from) from = stream->last_delivered;
        for (uint64_t x = from + 1; x <= upto && room; ++x) room = add(x);
    }
    lock_leave(&stream->recv_lock);
    return count;
}

}  // namespace

RecvStream* recv_stream_create(uint16_t buffer_count) {
    if (buffer_count == 0) buffer_count = STREAM_DEFAULT_BUFFERS;
    auto* stream = static_cast<RecvStream*>(std::calloc(1, sizeof(RecvStream)));
    if (stream == nullptr) return nullptr;
    stream->pool = seg_pool_create(buffer_count, &stream->spare_list);
    if (stream->pool == nullptr) {
        std::free(stream);
        return nullptr;
    }
    stream->buffer_count = buffer_count;
    stream->free_count = buffer_count;
    stream->stats.created = now_seconds();
    stream->stats.last_sample = stream->stats.created;
    lock_init(&stream->spare_lock);
    lock_init(&stream->recv_lock);
    lock_init(&stream->stats_lock);
    return stream;
}

void recv_stream_destroy(RecvStream* stream) {
    if (stream == nullptr) return;
    lock_destroy(&stream->spare_lock);
    lock_destroy(&stream->recv_lock);
    lock_destroy(&stream->stats_lock);
    std::free(stream->pool);
    std::free(stream->extra_pool);
    std::free(stream);
}

int recv_stream_store(RecvStream* stream, const DataSegment* seg) {
    if (stream == nullptr || stream->pool == nullptr) return RECV_STORE_NO_STREAM;
    if (seg == nullptr || seg->payload_len > SEG_MAX_PAYLOAD) return RECV_STORE_NO_BUFFER;
    lock_enter(&stream->recv_lock);
    // Already read out: filing it again would block every later read.
    if (seg->seq <= stream->last_delivered) {
        lock_leave(&stream->recv_lock);
        return RECV_STORE_FILED;
    }
    SegBuffer* before = nullptr;
    // Most segments come in order and go at the tail: no walk for them.
    SegBuffer* tail = stream->recv_list.tail;
    SegBuffer* from = tail != nullptr && seg_buffer_seq(tail) < seg->seq ? nullptr : stream->recv_list.head;
    for (SegBuffer* buf = from; buf != nullptr; buf = buf->next) {
        uint32_t seq = seg_buffer_seq(buf);
        if (seq == seg->seq) {
            lock_leave(&stream->recv_lock);
            return RECV_STORE_FILED;
        }
        if (seq > seg->seq) {
            before = buf;
            break;
        }
    }
    // The last free buffer is kept for the segment readers wait for: were it
    // given to a later one, a pool full of segments behind a gap could never
    // take the segment that fills the gap.
    uint16_t free_now = atomic_get(&stream->free_count);
    if (free_now == 0 || (free_now == 1 && seg->seq != next_needed(stream))) {
        lock_leave(&stream->recv_lock);
        return RECV_STORE_NO_BUFFER;
    }
    lock_enter(&stream->spare_lock);
    SegBuffer* buf = stream->spare_list.head;
    if (buf != nullptr) {
        seg_list_unlink(&stream->spare_list, buf);
        atomic_set(&stream->free_count, uint16_t(stream->free_count - 1));
    }
    lock_leave(&stream->spare_lock);
    if (buf == nullptr) {
        lock_leave(&stream->recv_lock);
        return RECV_STORE_NO_BUFFER;
    }

    seg_put_data_header(buf->header, seg);
    if (seg->payload_len > 0) std::memcpy(buf->payload, seg->payload, seg->payload_len);
    buf->payload_len = seg->payload_len;
    buf->read_pos = 0;

    lock_enter(&stream->stats_lock);
    stream->stats.total_bytes += seg->payload_len;
    stream->stats.interval_bytes += seg->payload_len;
    lock_leave(&stream->stats_lock);

    seg_list_insert_before(&stream->recv_list, before, buf);
    atomic_set(&stream->received_count, uint16_t(stream->received_count + 1));
    if (seg->seq > stream->highest_received) stream->highest_received = seg->seq;
    lock_leave(&stream->recv_lock);
    return RECV_STORE_FILED;
}

int recv_stream_missing(RecvStream* stream, uint32_t upto, uint32_t* list, int capacity) {
    if (stream == nullptr || list == nullptr || capacity <= 0) return 0;
    uint64_t left_out;
    return missing_walk(stream, upto, list, capacity, &left_out);
}

int recv_stream_send_ack(RecvStream* stream, int sock, const sockaddr* dest, socklen_t dest_len,
                         uint32_t upto, uint32_t echo) {
    uint32_t missing[ACK_MAX_MISSING];
    uint64_t left_out = 0;
    int count = missing_walk(stream, upto, missing, ACK_MAX_MISSING, &left_out);
    AckSegment ack{};
    ack.version = STREAM_VERSION;
    ack.free_buffers = atomic_get(&stream->free_count);
    ack.missing_count = uint16_t(count);
    ack.upto = upto != 0 ? upto : stream->highest_received;
    // Every number up to upto that is not listed counts as received, so an
    // ack whose list was cut short speaks only for what precedes the cut.
    if (left_out != 0 && left_out - 1 < ack.upto) ack.upto = uint32_t(left_out - 1);
    ack.echo = echo;
    uint8_t out[STREAM_DGRAM_MAX];
    int len = seg_put_ack(out, sizeof out, &ack, missing);
    udp_send_raw(sock, out, len, dest, dest_len);
    stream->unacked_count = 0;
    return RECV_ACK_SENT;
}

int32_t recv_stream_read(RecvStream* stream, uint8_t* channel, uint8_t* buffer, int32_t length) {
    return recv_stream_read_ends(stream, channel, buffer, length, nullptr);
}

int32_t recv_stream_read_ends(RecvStream* stream, uint8_t* channel, uint8_t* buffer, int32_t length,
                              int32_t* ends) {
    if (ends != nullptr) *ends = 0;
    if (stream == nullptr || stream->pool == nullptr) return RECV_READ_NO_STREAM;
    if (buffer == nullptr || length <= 0) return 0;
    lock_enter(&stream->recv_lock);
    SegBuffer* head = stream->recv_list.head;
    if (head == nullptr) {
        lock_leave(&stream->recv_lock);
        return 0;
    }
    uint8_t c = head->header[DATA_OFF_CHANNEL];
    if (channel != nullptr) *channel = c;

    int32_t copied = 0;
    uint16_t done = 0;          // fully read segments at the head of recv_list
    SegBuffer* last_done = nullptr;
    for (SegBuffer* buf = head; buf != nullptr; buf = buf->next) {
        if (seg_buffer_seq(buf) != stream->last_delivered + 1 || buf->header[DATA_OFF_CHANNEL] != c) {
            break;
        }
        int32_t avail = buf->payload_len - buf->read_pos;
        int32_t room = length - copied;
        if (room < avail) {
            // This one stays, partly read.
            std::memcpy(buffer + copied, buf->payload + buf->read_pos, size_t(room));
            buf->read_pos = uint16_t(buf->read_pos + room);
            copied += room;
            break;
        }
        std::memcpy(buffer + copied, buf->payload + buf->read_pos, size_t(avail));
        copied += avail;
        buf->read_pos = buf->payload_len;
        stream->last_delivered = seg_buffer_seq(buf);
        ++done;
        last_done = buf;
        if (buf->header[DATA_OFF_END] == 1) break;
    }
    // The walk stops right after a whole segment with the end flag, so the
    // last segment read whole tells whether the bytes end a message.
    if (ends != nullptr && last_done != nullptr && last_done->header[DATA_OFF_END] == 1) *ends = 1;
    release_through(stream, last_done, done);
    lock_leave(&stream->recv_lock);
    return copied;
}
