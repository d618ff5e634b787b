// Stream segments with both stream halves behind them: one end's sending
// half and the other end's receiving half, joined the way two linked cores
// join them, while fuzzed segments, writes, reads, service passes and time
// go in. The lists and counts of both halves must stay sound after every
// step, and while nothing fuzzed reached the receiving half, what it reads
// is exactly what was written, message by message.
//
// Records (fuzz/records.h): tag % 8 selects
//   0 a datagram into the receiving half (data, probe or direct, by its type)
//   1 a datagram into the sending half (acknowledgements)
//   2 a write of the record's bytes (channel: tag / 8)
//   3 a service pass, and what it sent delivered, acknowledgements back
//   4 a read (first byte: the buffer size, in 16-byte units)
//   5 time passes (first byte: milliseconds x 4)
//   6 the peer's window (first byte)
//   7 an acknowledgement sent by the receiving half (first bytes: upto, echo)
#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "fuzz/sent.h"
#include "stream/stream.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

// Socket numbers only: the guard keeps what is sent to IPv4 addresses.
const int kSenderSock = 1001;
const int kReceiverSock = 1002;
const int kDeliveryRounds = 64;

const sockaddr_in kSenderAddr = ipv4("127.0.0.1", 5001);
const sockaddr_in kReceiverAddr = ipv4("127.0.0.1", 5002);

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

int list_length(const SegList& list, bool* ascending) {
    int n = 0;
    uint32_t prev = 0;
    *ascending = true;
    for (const SegBuffer* b = list.head; b != nullptr; b = b->next) {
        if (n > 0 && seg_buffer_seq(b) <= prev) *ascending = false;
        if (b->next == nullptr) FUZZ_CHECK(list.tail == b);
        if (b->next != nullptr) FUZZ_CHECK(b->next->prev == b);
        prev = seg_buffer_seq(b);
        ++n;
        FUZZ_CHECK(n <= 0xFFFF);
    }
    if (n == 0) FUZZ_CHECK(list.tail == nullptr);
    return n;
}

void check_receiver(const RecvStream* r) {
    bool ascending;
    int filed = list_length(r->recv_list, &ascending);
    FUZZ_CHECK(ascending);
    FUZZ_CHECK(filed == r->received_count);
    bool unused;
    int spare = list_length(r->spare_list, &unused);
    FUZZ_CHECK(spare == r->free_count);
    FUZZ_CHECK(spare + filed == r->buffer_count);
    for (const SegBuffer* b = r->recv_list.head; b != nullptr; b = b->next) {
        FUZZ_CHECK(seg_buffer_seq(b) > r->last_delivered);
        FUZZ_CHECK(b->payload_len <= SEG_MAX_PAYLOAD && b->read_pos <= b->payload_len);
    }
}

void check_sender(const SendStream* s) {
    bool ascending;
    FUZZ_CHECK(list_length(s->in_flight, &ascending) == s->in_flight_count);
    FUZZ_CHECK(ascending);
    FUZZ_CHECK(list_length(s->send_queue, &ascending) == s->queued_count);
    FUZZ_CHECK(ascending);
    bool unused;
    FUZZ_CHECK(list_length(s->spare_list, &unused) == s->free_count);
    FUZZ_CHECK(s->free_count + s->queued_count + s->in_flight_count == s->buffer_count);
    FUZZ_CHECK(s->window >= 1 && s->window <= STREAM_MAX_WINDOW);
    FUZZ_CHECK(s->segment_size <= SEG_MAX_PAYLOAD);
}

void into_receiver(RecvStream* r, const uint8_t* d, int len, const sockaddr_in& from) {
    switch (seg_type(d, len)) {
    case SEG_DATA: stream_on_data(r, kReceiverSock, d, len, sa(from), sizeof from); break;
    case SEG_PROBE: stream_on_probe(r, kReceiverSock, d, len, sa(from), sizeof from); break;
    case SEG_DIRECT: stream_on_direct(7, r, kReceiverSock, d, len, sa(from), sizeof from, nullptr); break;
    default: break;
    }
}

// Hands every datagram sent so far to the other half, until both are quiet.
void deliver(SendStream* s, RecvStream* r) {
    for (int round = 0; round < kDeliveryRounds && !sent_dgrams().empty(); ++round) {
        std::vector<SentDgram> batch;
        batch.swap(sent_dgrams());
        for (const SentDgram& d : batch) {
            const uint8_t* bytes = d.bytes.data();
            int len = int(d.bytes.size());
            if (d.sock == kSenderSock) into_receiver(r, bytes, len, kSenderAddr);
            else if (seg_type(bytes, len) == SEG_ACK) stream_on_ack(s, kSenderSock, bytes, len, sa(kReceiverAddr), sizeof kReceiverAddr);
        }
    }
    sent_dgrams().clear();
}

// What the sending half took and what the receiving half handed out: the
// payload bytes in order, and beside each byte its channel.
struct Tally {
    std::string written, written_channels;
    std::string read, read_channels;
    bool clean = true;              // nothing fuzzed reached the receiving half
    bool message_open = false;      // the last write was cut short by full buffers
    uint8_t open_channel = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SendStream* s = send_stream_create(0);
    RecvStream* r = recv_stream_create(0);
    if (s == nullptr || r == nullptr) {
        send_stream_destroy(s);
        recv_stream_destroy(r);
        return 0;
    }
    send_stream_peer_window(s, 40);
    atomic_set(&s->segment_size, uint16_t(SEG_MAX_PAYLOAD));
    sent_dgrams().clear();
    Tally tally;
    uint8_t read_buf[4096];

    RecordReader records(data, size);
    Record rec;
    int steps = 0;
    while (records.next(&rec) && ++steps <= 256) {
        int len = rec.size > STREAM_DGRAM_MAX ? int(STREAM_DGRAM_MAX) : int(rec.size);
        uint8_t first = rec.size > 0 ? rec.bytes[0] : 0;
        switch (rec.tag % 8) {
        case 0:
            tally.clean = false;
            into_receiver(r, rec.bytes, len, kSenderAddr);
            break;
        case 1:
            stream_on_ack(s, kSenderSock, rec.bytes, len, sa(kReceiverAddr), sizeof kReceiverAddr);
            break;
        case 2: {
            // A message cut short goes on with its next write, on its own channel.
            uint8_t channel = tally.message_open ? tally.open_channel : uint8_t(rec.tag / 8);
            int32_t took = send_stream_write(s, channel, rec.bytes, int32_t(rec.size));
            FUZZ_CHECK(took >= 0 && size_t(took) <= rec.size);
            if (took > 0) {
                tally.written.append(reinterpret_cast<const char*>(rec.bytes), size_t(took));
                tally.written_channels.append(size_t(took), char(channel));
                tally.message_open = size_t(took) < rec.size;
                tally.open_channel = channel;
            }
            break;
        }
        case 3:
            send_stream_service(s, kSenderSock, sa(kReceiverAddr), sizeof kReceiverAddr, 20000);
            deliver(s, r);
            break;
        case 4: {
            int room = (first % (sizeof read_buf / 16)) * 16 + 16;
            uint8_t channel = 0;
            int32_t n = recv_stream_read(r, &channel, read_buf, room);
            FUZZ_CHECK(n >= 0 && n <= room);
            if (n > 0) {
                tally.read.append(reinterpret_cast<const char*>(read_buf), size_t(n));
                tally.read_channels.append(size_t(n), char(channel));
            }
            break;
        }
        case 5: clock_advance_us(int64_t(first) * 4000); break;
        case 6: send_stream_peer_window(s, first); break;
        default: {
            uint32_t upto = rec.size >= 4 ? get_u32(rec.bytes) : 0;
            uint32_t echo = rec.size >= 8 ? get_u32(rec.bytes + 4) : 0;
            recv_stream_send_ack(r, kReceiverSock, sa(kSenderAddr), sizeof kSenderAddr, upto, echo);
            deliver(s, r);
            break;
        }
        }
        check_sender(s);
        check_receiver(r);
    }

    // While only the sending half's own segments reached it, the receiving
    // half hands out a prefix of what was written, each byte on its channel.
    if (tally.clean) {
        FUZZ_CHECK(tally.read.size() <= tally.written.size());
        FUZZ_CHECK(tally.written.compare(0, tally.read.size(), tally.read) == 0);
        FUZZ_CHECK(tally.written_channels.compare(0, tally.read.size(), tally.read_channels) == 0);
    }
    send_stream_destroy(s);
    recv_stream_destroy(r);
    sent_dgrams().clear();
    return 0;
}
