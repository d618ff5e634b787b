// Sending half: creation, destruction, writes and the peer's window.
#include "core/base/clock.h"
#include "core/base/threads.h"
#include "stream/internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

SendStream* send_stream_create(uint16_t buffer_count) {
    if (buffer_count == 0) buffer_count = STREAM_DEFAULT_BUFFERS;
    auto* stream = static_cast<SendStream*>(std::calloc(1, sizeof(SendStream)));
    if (stream == nullptr) return nullptr;
    stream->pool = seg_pool_create(buffer_count, &stream->spare_list);
    if (stream->pool == nullptr) {
        std::free(stream);
        return nullptr;
    }
    stream->buffer_count = buffer_count;
    stream->free_count = buffer_count;
    stream->window = 1;
    stream->mtu_probe_size = MTU_PROBE_START_SIZE;
    stream->stats.created = now_seconds();
    stream->stats.last_sample = stream->stats.created;
    lock_init(&stream->spare_lock);
    lock_init(&stream->queue_lock);
    lock_init(&stream->in_flight_lock);
    lock_init(&stream->stats_lock);
    lock_init(&stream->write_lock);
    return stream;
}

void send_stream_destroy(SendStream* stream) {
    if (stream == nullptr) return;
    lock_destroy(&stream->spare_lock);
    lock_destroy(&stream->queue_lock);
    lock_destroy(&stream->in_flight_lock);
    lock_destroy(&stream->stats_lock);
    lock_destroy(&stream->write_lock);
    std::free(stream->pool);
    std::free(stream->extra_pool);
    std::free(stream);
}

int32_t send_stream_write(SendStream* stream, uint8_t channel, const uint8_t* data, int32_t length,
                          bool* was_idle) {
    if (was_idle != nullptr) *was_idle = false;
    if (stream == nullptr || stream->pool == nullptr || data == nullptr || length <= 0) return 0;
    if (atomic_get(&stream->free_count) == 0) return 0;
    int32_t piece_max = atomic_get(&stream->segment_size);
    if (piece_max == 0) piece_max = STREAM_DEFAULT_SEGMENT;
    if (piece_max > SEG_MAX_PAYLOAD) piece_max = SEG_MAX_PAYLOAD;
    // Refreshed at each transmission; this one is only a placeholder.
    uint8_t window_byte = 1;

    // One write's numbers and its place in send_queue are taken together, so
    // that concurrent writes keep send_queue in sequence order.
    lock_enter(&stream->write_lock);
    int32_t taken = 0;
    uint16_t used = 0;
    SegBuffer* first = nullptr;
    SegBuffer* last = nullptr;
    lock_enter(&stream->spare_lock);
    for (SegBuffer* buf = stream->spare_list.head; buf != nullptr; buf = buf->next) {
        // Sequence numbers do not wrap: 0 would read as already delivered.
        if (stream->last_seq == UINT32_MAX) break;
        int32_t piece = length - taken;
        if (piece > piece_max) piece = piece_max;
        std::memcpy(buf->payload, data + taken, size_t(piece));
        taken += piece;
        buf->payload_len = uint16_t(piece);
        buf->retransmit_pending = 0;
        DataSegment seg{};
        seg.version = STREAM_VERSION;
        seg.payload_len = uint16_t(piece);
        seg.checksum = crc16(buf->payload, size_t(piece));
        seg.seq = stream->last_seq + 1;
        atomic_set(&stream->last_seq, seg.seq);   // the ack handler reads it without the writer's locks
        seg.end_flag = taken == length ? 1 : 0;
        seg.retransmits = 0;
        seg.sender_window = window_byte;
        seg.channel = channel;
        seg_put_data_header(buf->header, &seg);
        if (first == nullptr) first = buf;
        last = buf;
        ++used;
        if (taken == length) break;
    }
    if (last != nullptr) {
        seg_list_cut_head(&stream->spare_list, last);
        atomic_set(&stream->free_count, uint16_t(stream->free_count - used));
    }
    lock_leave(&stream->spare_lock);

    if (last != nullptr) {
        lock_enter(&stream->queue_lock);
        if (was_idle != nullptr) *was_idle = stream->send_queue.head == nullptr;
        seg_list_append_run(&stream->send_queue, first, last);
        atomic_set(&stream->queued_count, uint16_t(stream->queued_count + used));
        lock_leave(&stream->queue_lock);
    }
    lock_leave(&stream->write_lock);
    return taken;
}

void send_stream_peer_window(SendStream* stream, uint16_t w) {
    if (stream == nullptr) return;
    // In the fast mode credit bounds the window; a peer that grew its pool
    // says so here, and new numbers may then run further ahead.
    if (stream->fast != 0 && w > stream->peer_buffers && stream->peer_buffers != 0) stream->peer_buffers = w;
    if (stream->window_limit != 0) return;
    stream->credit = w;
    uint16_t limit = w;
    if (limit > stream->buffer_count) limit = stream->buffer_count;
    if (limit > STREAM_MAX_WINDOW) limit = STREAM_MAX_WINDOW;
    stream->window_limit = limit;
    stream->peer_buffers = w;
}

int32_t send_stream_room(const SendStream* stream) {
    int32_t segments = atomic_get(&stream->free_count);
    if (atomic_get(&stream->fast) != 0) {
        // The queue is kept to a few milliseconds of the pace: the rest of a
        // bulk transfer waits in its writer's socket, and a new connection's
        // first bytes queue behind those milliseconds rather than behind a
        // pool of thousands of segments. Acks wake the writers far more often
        // than the queue takes to drain.
        uint64_t target = atomic_get(&stream->pace_rate) * SEND_QUEUE_TIME_US / 1000000u / SEG_MAX_PAYLOAD;
        if (target < SEND_QUEUE_MIN) target = SEND_QUEUE_MIN;
        int64_t open = int64_t(target) - atomic_get(&stream->queued_count);
        if (open < segments) segments = int32_t(open < 0 ? 0 : open);
    }
    return segments * int32_t(atomic_get(&stream->segment_size));
}
