// Handlers of received stream segments: acknowledgements for the sending
// half; data, probes and direct messages for the receiving half. They run on
// the link receive thread.
#include "core/base/clock.h"
#include "core/base/threads.h"
#include "stream/internal.h"

namespace {

bool ack_lists(const AckSegment* ack, uint32_t seq) {
    for (int i = 0; i < ack->missing_count; ++i) {
        if (ack_missing_at(ack, i) == seq) return true;
    }
    return false;
}

}  // namespace

void stream_on_ack(SendStream* stream, int, const uint8_t* dgram, int len, const sockaddr*,
                   socklen_t) {
    if (stream == nullptr || stream->pool == nullptr) return;
    AckSegment ack;
    if (seg_parse_ack(dgram, len, &ack) != SEG_CHECK_OK) return;
    // An answer to a probe of an earlier run of probes is stale.
    if (ack.echo != 0 && ack.echo < stream->probe_epoch) return;
    stream->probe_count = 0;

    // The peer's free buffers, less what is still on its way beyond the
    // acknowledged number. Nothing is on its way when the newest segment in
    // flight is at or below it.
    int64_t credit = ack.free_buffers;
    if (stream->in_flight.tail != nullptr) {
        uint32_t tail = seg_buffer_seq(stream->in_flight.tail);
        if (tail > ack.upto) credit -= int64_t(tail - ack.upto);
    }
    if (credit < 0) credit = 0;
    if (credit > UINT16_MAX) credit = UINT16_MAX;
    stream->credit = uint16_t(credit);

    SegBuffer* next = nullptr;
    for (SegBuffer* buf = stream->in_flight.head; buf != nullptr; buf = next) {
        next = buf->next;
        uint32_t seq = seg_buffer_seq(buf);
        if (seq > ack.upto) break;
        if (ack_lists(&ack, seq)) continue;
        lock_enter(&stream->in_flight_lock);
        seg_list_unlink(&stream->in_flight, buf);
        atomic_set(&stream->in_flight_count, uint16_t(stream->in_flight_count - 1));
        lock_leave(&stream->in_flight_lock);
        lock_enter(&stream->spare_lock);
        seg_list_push_tail(&stream->spare_list, buf);
        atomic_set(&stream->free_count, uint16_t(stream->free_count + 1));
        lock_leave(&stream->spare_lock);
    }
    get_time_of_day(&stream->last_activity);

    uint16_t window = stream->window;
    if (ack.missing_count > 0) {
        stream->clean_run = 0;
        if (stream->lossy_run < UINT16_MAX) ++stream->lossy_run;
        if (window > 1 && stream->lossy_run >= WINDOW_SHRINK_RUN) {
            stream->lossy_run = 0;
            atomic_set(&stream->window, uint16_t(window - 1));
        }
        for (SegBuffer* buf = stream->in_flight.head; buf != nullptr; buf = buf->next) {
            if (ack_lists(&ack, seg_buffer_seq(buf))) buf->retransmit_pending = 1;
        }
    } else {
        stream->lossy_run = 0;
        if (stream->clean_run < UINT16_MAX) ++stream->clean_run;
        if (window < stream->window_limit && stream->clean_run >= WINDOW_GROW_RUN) {
            stream->clean_run = 0;
            atomic_set(&stream->window, uint16_t(window + 1));
        }
    }
}

void stream_on_data(RecvStream* stream, int sock, const uint8_t* dgram, int len,
                    const sockaddr* from, socklen_t from_len) {
    if (stream == nullptr || stream->pool == nullptr) return;
    DataSegment seg;
    if (seg_parse_data(dgram, len, &seg) != SEG_CHECK_OK) return;
    // The test against last_delivered and the filing are one step for
    // readers, so a segment just read out is never filed a second time.
    lock_enter(&stream->recv_lock);
    if (seg.seq <= stream->last_delivered) {
        lock_leave(&stream->recv_lock);
        return;
    }
    recv_stream_store(stream, &seg);
    lock_leave(&stream->recv_lock);

    // Copies and segments dropped for want of a buffer count too, so the
    // sender hears about them.
    if (stream->unacked_count < UINT16_MAX) ++stream->unacked_count;
    // Reaching or passing the sender's window: its window may have shrunk
    // since the count began.
    if (int(stream->unacked_count) >= int(int8_t(seg.sender_window))) {
        recv_stream_send_ack(stream, sock, from, from_len, 0, 0);
    }
}

void stream_on_probe(RecvStream* stream, int sock, const uint8_t* dgram, int len,
                     const sockaddr* from, socklen_t from_len) {
    if (stream == nullptr || stream->pool == nullptr) return;
    ProbeSegment probe;
    if (seg_parse_probe(dgram, len, &probe) != SEG_CHECK_OK) return;
    // Up to the prober's newest segment, so that segments lost after the
    // last one received are reported missing too.
    recv_stream_send_ack(stream, sock, from, from_len, probe.last_sent, probe.echo);
}

void stream_on_direct(int32_t link_id, RecvStream* stream, int, const uint8_t* dgram, int len,
                      const sockaddr*, socklen_t, DirectMessageFn on_direct) {
    if (stream == nullptr) return;
    DirectMessage msg;
    if (seg_parse_direct(dgram, len, &msg) != SEG_CHECK_OK) return;
    uint32_t whole = SEG_DIRECT_HEADER_SIZE + uint32_t(msg.payload_len);
    lock_enter(&stream->stats_lock);
    stream->stats.total_bytes += whole;
    stream->stats.interval_bytes += whole;
    lock_leave(&stream->stats_lock);
    if (on_direct != nullptr) on_direct(link_id, msg.payload, msg.payload_len);
}
