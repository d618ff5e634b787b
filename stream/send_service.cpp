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
// activity; never while last_activity is unset.
bool probe_due(const SendStream* stream, uint32_t base, uint32_t gap) {
    uint64_t elapsed = elapsed_us(&stream->last_activity);
    return elapsed >= uint64_t(base) * (uint64_t(stream->probe_count) + gap);
}

}  // namespace

int32_t send_stream_transmit(SendStream* stream, SegBuffer* buf, int sock, const sockaddr* to,
                             socklen_t to_len) {
    buf->header[DATA_OFF_WINDOW] = uint8_t(stream->window & 0xff);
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
    // A datagram lost while sending is made good like any other loss.
    udp_send_raw(sock, buf->header, SEG_DATA_HEADER_SIZE + buf->payload_len, to, to_len);
    if (stream->credit > 0) --stream->credit;
    get_time_of_day(&stream->last_activity);
    return buf->payload_len;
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

int32_t send_stream_service(SendStream* stream, int sock, const sockaddr* to, socklen_t to_len,
                            uint32_t rtt_us) {
    if (stream == nullptr || stream->pool == nullptr) return 0;
    uint32_t base = rtt_us;
    if (base < PROBE_BASE_MIN_US) base = PROBE_BASE_MIN_US;
    if (base > PROBE_BASE_MAX_US) base = PROBE_BASE_MAX_US;

    // The peer has no room: only a probe can tell when it has again.
    if (stream->credit == 0) {
        if (probe_due(stream, base, PROBE_GAP_IDLE)) send_stream_probe(stream, sock, to, to_len);
        return 0;
    }

    uint16_t window = stream->window;
    if (atomic_get(&stream->in_flight_count) > 0) {
        // Oldest first, at most a window's worth per pass.
        uint16_t resent = 0;
        for (SegBuffer* buf = stream->in_flight.head; buf != nullptr; buf = buf->next) {
            if (buf->retransmit_pending == 0) continue;
            send_stream_transmit(stream, buf, sock, to, to_len);
            if (++resent >= window) return 0;
        }
        if (atomic_get(&stream->in_flight_count) >= window || span_blocked(stream)) {
            if (probe_due(stream, base, PROBE_GAP_FULL)) send_stream_probe(stream, sock, to, to_len);
            return 0;
        }
        if (atomic_get(&stream->queued_count) == 0) {
            if (probe_due(stream, base, PROBE_GAP_IDLE)) send_stream_probe(stream, sock, to, to_len);
            return 0;
        }
    }

    int32_t sent = 0;
    while (stream->credit > 0 && atomic_get(&stream->in_flight_count) < window &&
           atomic_get(&stream->queued_count) > 0 && !span_blocked(stream)) {
        lock_enter(&stream->queue_lock);
        SegBuffer* buf = stream->send_queue.head;
        if (buf != nullptr) {
            seg_list_unlink(&stream->send_queue, buf);
            atomic_set(&stream->queued_count, uint16_t(stream->queued_count - 1));
        }
        lock_leave(&stream->queue_lock);
        if (buf == nullptr) break;
        sent += send_stream_transmit(stream, buf, sock, to, to_len);
        lock_enter(&stream->in_flight_lock);
        seg_list_push_tail(&stream->in_flight, buf);
        atomic_set(&stream->in_flight_count, uint16_t(stream->in_flight_count + 1));
        lock_leave(&stream->in_flight_lock);
    }
    return sent;
}
