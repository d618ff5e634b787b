// Handlers of received stream segments: acknowledgements for the sending
// half; data, probes and direct messages for the receiving half. They run on
// the link receive thread.
#include "core/base/clock.h"
#include "core/base/threads.h"
#include "stream/internal.h"

namespace {

// Walks an ack's missing list (ascending) alongside in_flight (ascending).
struct MissingCursor {
    const AckSegment* ack;
    int at = 0;
    // Whether seq is listed; calls come with seq ascending.
    bool lists(uint32_t seq) {
        while (at < ack->missing_count && ack_missing_at(ack, at) < seq) ++at;
        return at < ack->missing_count && ack_missing_at(ack, at) == seq;
    }
};

void release(SendStream* stream, SegBuffer* buf) {
    lock_enter(&stream->in_flight_lock);
    seg_list_unlink(&stream->in_flight, buf);
    atomic_set(&stream->in_flight_count, uint16_t(stream->in_flight_count - 1));
    lock_leave(&stream->in_flight_lock);
    lock_enter(&stream->spare_lock);
    seg_list_push_tail(&stream->spare_list, buf);
    atomic_set(&stream->free_count, uint16_t(stream->free_count + 1));
    lock_leave(&stream->spare_lock);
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
    // The peer has at least as many buffers as it ever had free: in the fast
    // mode that bounds how far new numbers may run ahead.
    if (stream->fast != 0 && ack.free_buffers > stream->peer_buffers) stream->peer_buffers = ack.free_buffers;

    get_time_of_day(&stream->last_activity);
    uint64_t now = uint64_t(uint32_t(stream->last_activity.sec)) * 1000000u + uint32_t(stream->last_activity.usec);
    AckEvent ev{};
    ev.upto = ack.upto;
    uint64_t held_bytes = 0;                // released from beyond the last ack's cut
    uint64_t newest_sent = 0;
    MissingCursor listed{&ack};
    SegBuffer* next = nullptr;
    for (SegBuffer* buf = stream->in_flight.head; buf != nullptr; buf = next) {
        next = buf->next;
        uint32_t seq = seg_buffer_seq(buf);
        if (seq > ack.upto) break;
        if (listed.lists(seq)) continue;
        ++ev.released;
        ev.released_bytes += buf->payload_len;
        if (stream->cut_upto != 0 && seq > stream->cut_upto) held_bytes += buf->payload_len;
        if (buf->sent_us >= newest_sent) {
            newest_sent = buf->sent_us;
            ev.newest = buf;
            // Only a segment sent once tells which transmission the ack answers.
            ev.rtt_sample_us = buf->header[DATA_OFF_RETRANS] == 0 && now > buf->sent_us
                                   ? uint32_t(now - buf->sent_us) : 0;
        }
    }
    // An ack whose list was full stops at its cut, and the segments the peer
    // holds beyond it are released all at once by a later ack. They arrived
    // over the round trips before, so they are no part of this ack's rate:
    // counted here, one ack after a run of holes would read the path at twice
    // its speed, and a rate model paced at that fills the queue, loses more,
    // cuts more lists and reads faster still. Left out, the rate is read a
    // little low for a round, which the model's best-of-ten-rounds forgets.
    if (ev.released > 0) {
        stream->delivered += ev.released_bytes - held_bytes;
        stream->delivered_stamp_us = now;
        stream->first_sent_us = newest_sent;
    }

    // Listed segments are sent again, unless their last transmission may
    // still be on its way. Marks are set before the releases so that the
    // rate model still sees the released buffers as they were sent.
    if (ack.missing_count > 0) {
        MissingCursor holes{&ack};
        for (SegBuffer* buf = stream->in_flight.head; buf != nullptr; buf = buf->next) {
            uint32_t seq = seg_buffer_seq(buf);
            if (holes.at >= ack.missing_count) break;
            if (!holes.lists(seq) || buf->retransmit_pending != 0) continue;
            bool resent = buf->header[DATA_OFF_RETRANS] != 0;
            if (now < buf->sent_us + cc_hole_age_us(stream, resent)) continue;
            buf->retransmit_pending = 1;
            if (ev.new_losses == 0) ev.first_loss_seq = seq;
            ++ev.new_losses;
        }
    }
    stream->cut_upto = ack.missing_count >= ACK_MAX_MISSING ? ack.upto : 0;
    cc_on_ack(stream, &ev, now);

    listed.at = 0;
    for (SegBuffer* buf = stream->in_flight.head; buf != nullptr; buf = next) {
        next = buf->next;
        uint32_t seq = seg_buffer_seq(buf);
        if (seq > ack.upto) break;
        if (!listed.lists(seq)) release(stream, buf);
    }
}

int stream_file_data(RecvStream* stream, const uint8_t* dgram, int len) {
    if (stream == nullptr || stream->pool == nullptr) return 0;
    DataSegment seg;
    if (seg_parse_data(dgram, len, &seg) != SEG_CHECK_OK) return 0;
    // The test against last_delivered and the filing are one step for
    // readers, so a segment just read out is never filed a second time.
    lock_enter(&stream->recv_lock);
    if (seg.seq <= stream->last_delivered) {
        lock_leave(&stream->recv_lock);
        return 0;
    }
    recv_stream_store(stream, &seg);
    lock_leave(&stream->recv_lock);

    // Copies and segments dropped for want of a buffer count too, so the
    // sender hears about them.
    if (stream->unacked_count < UINT16_MAX) ++stream->unacked_count;
    // Reaching or passing the sender's window: its window may have shrunk
    // since the count began.
    return int(stream->unacked_count) >= int(int8_t(seg.sender_window)) ? 1 : 0;
}

void stream_on_data(RecvStream* stream, int sock, const uint8_t* dgram, int len,
                    const sockaddr* from, socklen_t from_len) {
    if (stream_file_data(stream, dgram, len) == 1) recv_stream_send_ack(stream, sock, from, from_len, 0, 0);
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
