// Datagrams from a faulty or hostile peer: random and mutated segments of
// every type go to the handlers, between ordinary reads and writes. Nothing
// may crash or read out of bounds (run under the sanitizers), and the lists
// must keep their invariants.
#include "core/base/clock.h"
#include "loopback.h"
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Counts and order of one list; false when it is not strictly ascending.
bool ascending(const SegList& list, int* count) {
    *count = 0;
    uint32_t prev = 0;
    for (const SegBuffer* b = list.head; b != nullptr; b = b->next) {
        // The first node has no predecessor, so the count guards the comparison and a list may
        // begin with 0. Equal numbers fail as well as falling ones, and so does a list that loops
        // back: 3, 5, 3 stops at the second 3 instead of running forever.
        if (*count > 0 && seg_buffer_seq(b) <= prev) return false;
        prev = seg_buffer_seq(b);
        ++*count;
    }
    return true;
}

int length(const SegList& list) {
    int n = 0;
    for (const SegBuffer* b = list.head; b != nullptr; b = b->next) ++n;
    return n;
}

// A datagram of the given type: well formed most of the time, else cut,
// stretched or with random bytes in it.
Bytes random_dgram(std::mt19937& gen, uint16_t type) {
    std::uniform_int_distribution<int> pick(0, 99);
    Bytes d;
    switch (type) {
    case SEG_DATA: {
        Bytes payload(size_t(gen() % 1401), uint8_t(gen()));
        // Numbers within 0 to 63 make copies and gaps frequent, where the full 32-bit range would
        // hardly repeat one; the window byte takes any value.
        d = data_dgram(gen() % 64, payload, uint8_t(gen() % 2), uint8_t(gen()), uint8_t(gen() % 3));
        break;
    }
    case SEG_PROBE: d = probe_dgram(pick(gen) < 50 ? gen() % 64 : uint32_t(gen()), uint32_t(gen() % 4)); break;
    case SEG_ACK: {
        std::vector<uint32_t> missing(gen() % 8);
        // Neither sorted nor free of repeats, and an entry may lie above the acknowledged number.
        for (auto& m : missing) m = gen() % 64;
        d = ack_dgram(uint16_t(gen() % 60), pick(gen) < 80 ? gen() % 64 : uint32_t(gen()), missing,
                      uint32_t(gen() % 4));
        break;
    }
    default: {
        Bytes payload(size_t(gen() % 100), uint8_t(gen()));
        d.resize(8 + payload.size());
        d.resize(size_t(seg_put_direct(d.data(), int(d.size()), payload.data(), uint16_t(payload.size()))));
        break;
    }
    }
    // One draw picks the damage: 0 to 14 cuts, 15 to 29 overwrites up to three bytes, 30 to 34
    // appends, and 35 to 99 leaves the datagram as built.
    int how = pick(gen);
    if (how < 15 && !d.empty()) {
        // The remainder is below the old size, so at least one byte goes and the result can be
        // empty.
        d.resize(gen() % d.size());                         // cut short
    } else if (how < 30) {
        for (int i = 0; i < 3 && !d.empty(); ++i) d[gen() % d.size()] = uint8_t(gen());
    } else if (how < 35) {
        d.resize(d.size() + gen() % 40, uint8_t(gen()));    // trailing bytes
    }
    return d;
}

TEST(HostileInput, RandomSegmentsKeepBothHalvesSound) {
    uint32_t seed = std::random_device{}();
    // The seed is drawn afresh on each run, so a failed assertion prints it; putting that number
    // in place of the random one replays the sequence.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 gen(seed);
    Loopback net;
    SendStream* s = send_stream_create(0);
    RecvStream* r = recv_stream_create(0);
    send_stream_peer_window(s, 40);
    s->segment_size = 100;
    const uint16_t types[] = {SEG_DATA, SEG_PROBE, SEG_ACK, SEG_DIRECT};
    Bytes message(700, 0x33);
    uint8_t buffer[4096];

    for (int round = 0; round < 20000; ++round) {
        Bytes d = random_dgram(gen, types[gen() % 4]);
        const uint8_t* p = d.empty() ? nullptr : d.data();
        int len = int(d.size());
        // Dispatch follows the type read back from the bytes, not the one drawn, since damage can
        // turn a datagram into another type or none.
        switch (seg_type(p, len)) {
        case SEG_DATA: stream_on_data(r, net.near_sock, p, len, net.far(), net.len()); break;
        case SEG_PROBE: stream_on_probe(r, net.near_sock, p, len, net.far(), net.len()); break;
        case SEG_ACK: stream_on_ack(s, net.near_sock, p, len, net.far(), net.len()); break;
        case SEG_DIRECT:
            stream_on_direct(1, r, net.near_sock, p, len, net.far(), net.len(), nullptr);
            break;
        default: break;
        }
        // The periods 7, 5 and 3 share no factor, so writes, service and reads fall together in
        // every combination; all three meet each 105 rounds.
        if (round % 7 == 0) send_stream_write(s, 0, message.data(), int32_t(message.size()));
        if (round % 5 == 0) send_stream_service(s, net.near_sock, net.far(), net.len(), 0);
        if (round % 3 == 0) recv_stream_read(r, nullptr, buffer, int32_t(gen() % sizeof buffer));
        if (round % 64 == 0) {
            net.take_far();
            clock_advance_us(20000);
        }

        int queued = 0, in_flight = 0, filed = 0;
        ASSERT_TRUE(ascending(s->send_queue, &queued)) << "round " << round;
        ASSERT_TRUE(ascending(s->in_flight, &in_flight)) << "round " << round;
        ASSERT_EQ(s->queued_count, queued);
        ASSERT_EQ(s->in_flight_count, in_flight);
        ASSERT_EQ(s->free_count, length(s->spare_list));
        // Every buffer sits in exactly one of the three lists: one lost on the way would make the
        // sum 39, one listed twice 41.
        ASSERT_EQ(40, s->free_count + queued + in_flight);
        ASSERT_GE(s->window, 1);
        ASSERT_LE(s->window, s->window_limit);

        ASSERT_TRUE(ascending(r->recv_list, &filed)) << "round " << round;
        ASSERT_EQ(r->received_count, filed);
        ASSERT_EQ(r->free_count, length(r->spare_list));
        ASSERT_EQ(40, r->free_count + filed);
        if (r->recv_list.head != nullptr) {
            // A number at or below the last delivered one would hand the reader old data again.
            ASSERT_GT(seg_buffer_seq(r->recv_list.head), r->last_delivered);
        }
    }
    send_stream_destroy(s);
    recv_stream_destroy(r);
}

}  // namespace
