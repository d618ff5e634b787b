// Sending half: the service pass of the link's timer thread, with its
// transmissions and probes.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "stream/internal.h"

namespace {

// A new segment's number stays less than the peer's buffer count ahead of
// the oldest unacknowledged one. Whatever the peer files while that one is
// missing then leaves a buffer free for it, so a receiver that fills its
// pool with later segments cannot lock the stream up.
bool span_blocked(SendStream* stream) {
    if (stream->peer_buffers == 0 || stream->in_flight.head == nullptr) return false;
    lock_enter(&stream->queue_lock);
    SegBuffer* next = stream->send_queue.head;
    uint32_t next_seq = next != nullptr ? seg_buffer_seq(next) : 0;
    lock_leave(&stream->queue_lock);
    if (next == nullptr) return false;
    return next_seq - seg_buffer_seq(stream->in_flight.head) >= stream->peer_buffers;
}

// Whether gap + probe_count base intervals have passed since the last
// activity; never while last_activity is unset. Once the stream has its own
// round trip, a probe may go sooner: when the acknowledgement of the newest
// segments is overdue (a lost tail, or a lost retransmission, is then found
// within about a round trip instead of after several bases).
bool probe_due(const SendStream* stream, uint32_t base, uint32_t gap) {
    uint64_t elapsed = elapsed_us(&stream->last_activity);
    if (elapsed == 0) return false;
    uint64_t wait = uint64_t(base) * (uint64_t(stream->probe_count) + gap);
    uint64_t tail = uint64_t(cc_tail_probe_us(stream)) * (uint64_t(stream->probe_count) + 1);
    if (tail != 0 && tail < wait) wait = tail;
    return elapsed >= wait;
}

// Whether a segment in flight waits to be sent again.
bool resend_pending(const SendStream* stream) {
    for (const SegBuffer* buf = stream->in_flight.head; buf != nullptr; buf = buf->next) {
        if (buf->retransmit_pending != 0) return true;
    }
    return false;
}

}  // namespace

int32_t transmit_prepare(SendStream* stream, SegBuffer* buf, uint8_t window_byte) {
    buf->header[DATA_OFF_WINDOW] = window_byte;
    bool resend = buf->retransmit_pending != 0;
    lock_enter(&stream->stats_lock);
    SendStats* st = &stream->stats;
    atomic_set(&st->transmissions, st->transmissions + 1);
    if (resend) {
        atomic_set(&st->retransmissions, st->retransmissions + 1);
    } else {
        st->total_bytes += buf->payload_len;
        st->interval_bytes += buf->payload_len;
    }
    lock_leave(&stream->stats_lock);
    if (resend) {
        buf->retransmit_pending = 0;
        buf->header[DATA_OFF_RETRANS] = uint8_t(buf->header[DATA_OFF_RETRANS] + 1);
    }
    if (stream->credit > 0) --stream->credit;
    get_time_of_day(&stream->last_activity);
    uint64_t now = uint64_t(uint32_t(stream->last_activity.sec)) * 1000000u + uint32_t(stream->last_activity.usec);
    // A send with nothing in flight starts the rate samples afresh: the idle
    // time before it is no part of the path's rate.
    if (stream->delivered_stamp_us == 0 || atomic_get(&stream->in_flight_count) == 0) {
        stream->delivered_stamp_us = now;
        stream->first_sent_us = now;
    }
    buf->sent_us = now;
    buf->first_sent_at_send = stream->first_sent_us;
    buf->delivered_at_send = stream->delivered;
    buf->delivered_stamp_at_send = stream->delivered_stamp_us;
    return buf->payload_len;
}

int32_t send_stream_transmit(SendStream* stream, SegBuffer* buf, int sock, const sockaddr* to,
                             socklen_t to_len) {
    int32_t len = transmit_prepare(stream, buf, cc_window_byte(stream, false));
    // A datagram lost while sending is made good like any other loss.
    udp_send_raw(sock, buf->header, SEG_DATA_HEADER_SIZE + buf->payload_len, to, to_len);
    return len;
}

void send_stream_probe(SendStream* stream, int sock, const sockaddr* to, socklen_t to_len) {
    get_time_of_day(&stream->last_activity);
    if (stream->probe_count == 0) ++stream->probe_epoch;
    if (stream->probe_count < UINT16_MAX) ++stream->probe_count;
    ProbeSegment probe{};
    probe.version = STREAM_VERSION;
    probe.last_sent = stream->in_flight.tail != nullptr ? seg_buffer_seq(stream->in_flight.tail) : 0;
    probe.echo = 0;
    probe.sec = stream->last_activity.sec;
    probe.usec = stream->last_activity.usec;
    uint8_t out[SEG_PROBE_SIZE];
    seg_put_probe(out, &probe);
    udp_send_raw(sock, out, SEG_PROBE_SIZE, to, to_len);
}

namespace {

// Sends what was gathered, then a probe when one is due.
int32_t finish(SendStream* stream, SendBatch* batch, bool probe, int32_t sent) {
    batch_flush(batch);
    if (probe) send_stream_probe(stream, batch->sock, batch->to, batch->to_len);
    return sent;
}

}  // namespace

int32_t send_stream_service(SendStream* stream, int sock, const sockaddr* to, socklen_t to_len,
                            uint32_t rtt_us) {
    if (stream == nullptr || stream->pool == nullptr) return 0;
    uint32_t base = rtt_us;
    if (base < PROBE_BASE_MIN_US) base = PROBE_BASE_MIN_US;
    if (base > PROBE_BASE_MAX_US) base = PROBE_BASE_MAX_US;

    // The peer has no room: only a probe can tell when it has again. In the
    // fast mode holes are still resent: after a loss of more holes than one
    // ack can list, the acks speak only up to the cut, so everything sent
    // after it counts as still on its way and the credit stays 0, although
    // the peer has buffers for the holes (the span rule keeps them); only
    // the resends let the list move on.
    bool no_room = stream->credit == 0;
    if (no_room && (stream->fast == 0 || !resend_pending(stream))) {
        if (probe_due(stream, base, PROBE_GAP_IDLE)) send_stream_probe(stream, sock, to, to_len);
        return 0;
    }

    SendBatch batch;
    batch_init(&batch, sock, to, to_len, &stream->no_offload);
    uint64_t now = pacing_clock_us();
    uint16_t window = stream->window;
    if (atomic_get(&stream->in_flight_count) > 0) {
        // Oldest first, at most a window's worth per pass.
        uint16_t resent = 0;
        SegBuffer* last_resent = nullptr;
        for (SegBuffer* buf = stream->in_flight.head; buf != nullptr; buf = buf->next) {
            if (buf->retransmit_pending == 0) continue;
            if (!pace_ready(stream, now)) return finish(stream, &batch, false, 0);
            pace_spend(stream, transmit_prepare(stream, buf, cc_window_byte(stream, false)), now);
            batch_add(&batch, buf->header, SEG_DATA_HEADER_SIZE + buf->payload_len);
            last_resent = buf;
            if (++resent >= window) break;
        }
        if (no_room) {
            // Nothing more goes until an ack: ask for it at once.
            if (last_resent != nullptr) last_resent->header[DATA_OFF_WINDOW] = cc_window_byte(stream, true);
            return finish(stream, &batch, probe_due(stream, base, PROBE_GAP_IDLE), 0);
        }
        if (resent >= window) return finish(stream, &batch, false, 0);
        if (atomic_get(&stream->in_flight_count) >= window || span_blocked(stream)) {
            batch_flush(&batch);
            return finish(stream, &batch, probe_due(stream, base, PROBE_GAP_FULL), 0);
        }
        if (atomic_get(&stream->queued_count) == 0) {
            batch_flush(&batch);
            return finish(stream, &batch, probe_due(stream, base, PROBE_GAP_IDLE), 0);
        }
    }

    int32_t sent = 0;
    while (stream->credit > 0 && atomic_get(&stream->in_flight_count) < window &&
           atomic_get(&stream->queued_count) > 0 && !span_blocked(stream) && pace_ready(stream, now)) {
        lock_enter(&stream->queue_lock);
        SegBuffer* buf = stream->send_queue.head;
        if (buf != nullptr) {
            seg_list_unlink(&stream->send_queue, buf);
            atomic_set(&stream->queued_count, uint16_t(stream->queued_count - 1));
        }
        uint16_t left = stream->queued_count;
        lock_leave(&stream->queue_lock);
        if (buf == nullptr) break;
        // Nothing more can go after this one until an ack comes: ask for the
        // ack at once rather than when the receiver's count runs out.
        bool last = left == 0 || atomic_get(&stream->in_flight_count) + 1 >= window || stream->credit == 1;
        int32_t len = transmit_prepare(stream, buf, cc_window_byte(stream, last));
        pace_spend(stream, uint32_t(len), now);
        batch_add(&batch, buf->header, SEG_DATA_HEADER_SIZE + buf->payload_len);
        sent += len;
        lock_enter(&stream->in_flight_lock);
        seg_list_push_tail(&stream->in_flight, buf);
        atomic_set(&stream->in_flight_count, uint16_t(stream->in_flight_count + 1));
        lock_leave(&stream->in_flight_lock);
    }
    return finish(stream, &batch, false, sent);
}
