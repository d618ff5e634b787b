// Sending half: writes, window and credit, retransmission and probe timing.
#include "core/base/clock.h"
#include "loopback.h"
#include "stream/internal.h"
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(seed + i * 7 + (i >> 8));
    return out;
}

// The queued segments, decoded from their buffers (which also checks their
// checksums).
std::vector<DataSegment> queued(const SendStream* s) {
    std::vector<DataSegment> out;
    for (const SegBuffer* b = s->send_queue.head; b != nullptr; b = b->next) {
        Bytes wire(b->header, b->header + SEG_DATA_HEADER_SIZE);
        wire.insert(wire.end(), b->payload, b->payload + b->payload_len);
        DataSegment seg;
        EXPECT_EQ(SEG_CHECK_OK, seg_parse_data(wire.data(), int(wire.size()), &seg));
        seg.payload = nullptr;
        out.push_back(seg);
    }
    return out;
}

std::vector<uint32_t> seqs(const std::vector<DataSegment>& segs) {
    std::vector<uint32_t> out;
    for (const auto& s : segs) out.push_back(s.seq);
    return out;
}

std::vector<uint32_t> in_flight_seqs(const SendStream* s) {
    std::vector<uint32_t> out;
    for (const SegBuffer* b = s->in_flight.head; b != nullptr; b = b->next) out.push_back(seg_buffer_seq(b));
    return out;
}

struct SendFixture : ::testing::Test {
    Loopback net;
    SendStream* s = nullptr;

    void make(uint16_t buffers) {
        if (s != nullptr) send_stream_destroy(s);
        s = send_stream_create(buffers);
        ASSERT_NE(nullptr, s);
    }
    // The timers here are stepped to the millisecond: real time must not
    // add to the steps on a busy machine.
    void SetUp() override {
        clock_hold(true);
        make(0);
    }
    void TearDown() override {
        send_stream_destroy(s);
        clock_hold(false);
    }

    int32_t service(uint32_t rtt = 0) {
        return send_stream_service(s, net.near_sock, net.far(), net.len(), rtt);
    }
    void ack(uint16_t free_buffers, uint32_t upto, const std::vector<uint32_t>& missing = {},
             uint32_t echo = 0) {
        Bytes d = ack_dgram(free_buffers, upto, missing, echo);
        stream_on_ack(s, net.near_sock, d.data(), int(d.size()), net.far(), net.len());
    }
    int32_t write(size_t n, uint8_t channel = 0) {
        Bytes data = pattern(n);
        return send_stream_write(s, channel, data.data(), int32_t(n));
    }
    // Sends `count` one-byte messages with the window opened to `window`.
    void put_in_flight(int count, uint16_t window) {
        send_stream_peer_window(s, 40);
        s->window = window;
        for (int i = 0; i < count; ++i) ASSERT_EQ(1, write(1));
        ASSERT_EQ(count, service());
        net.take_far();
    }
};

// ---- writes -----------------------------------------------------------------

TEST_F(SendFixture, WriteCutsMessagesIntoSegments) {
    struct Case {
        const char* name;
        uint16_t buffers;
        uint16_t segment_size;
        int32_t length;
        int32_t taken;
        std::vector<uint16_t> sizes;
        std::vector<uint8_t> end_flags;
    };
    const Case cases[] = {
        {"1024 with size unset", 0, 0, 1024, 1024, {1024}, {1}},
        {"1025 with size unset", 0, 0, 1025, 1025, {1024, 1}, {0, 1}},
        {"one byte", 0, 1400, 1, 1, {1}, {1}},
        {"size above 1400 is cut to 1400", 0, 1500, 2801, 2801, {1400, 1400, 1}, {0, 0, 1}},
        {"free buffers run out", 3, 1000, 5000, 3000, {1000, 1000, 1000}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        make(c.buffers);
        s->segment_size = c.segment_size;
        EXPECT_EQ(c.taken, write(size_t(c.length))) << c.name;
        auto segs = queued(s);
        ASSERT_EQ(c.sizes.size(), segs.size()) << c.name;
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(c.sizes[i], segs[i].payload_len) << c.name << " segment " << i;
            EXPECT_EQ(c.end_flags[i], segs[i].end_flag) << c.name << " segment " << i;
            EXPECT_EQ(i + 1, segs[i].seq) << c.name;
        }
        EXPECT_EQ(c.buffers == 0 ? 40 : c.buffers, s->free_count + s->queued_count) << c.name;
    }
}

TEST_F(SendFixture, PartialWriteIsContinuedByTheNextWrite) {
    make(3);
    s->segment_size = 1000;
    Bytes message = pattern(5000, 9);
    ASSERT_EQ(3000, send_stream_write(s, 4, message.data(), 5000));
    EXPECT_EQ(0, send_stream_write(s, 4, message.data() + 3000, 2000));   // no free buffer

    send_stream_peer_window(s, 40);
    s->window = 3;
    EXPECT_EQ(3000, service());
    ack(40, 3);
    ASSERT_EQ(2000, send_stream_write(s, 4, message.data() + 3000, 2000));
    auto segs = queued(s);
    EXPECT_EQ((std::vector<uint32_t>{4, 5}), seqs(segs));
    EXPECT_EQ(0, segs[0].end_flag);
    EXPECT_EQ(1, segs[1].end_flag);
    EXPECT_EQ(4, segs[1].channel);
}

// The core wakes its service thread only for a write that finds the queue
// empty; one behind queued segments is sent when those are.
TEST_F(SendFixture, AWriteSaysWhetherItFoundTheQueueEmpty) {
    s->segment_size = 100;
    Bytes data = pattern(250);
    bool was_idle = false;
    ASSERT_EQ(250, send_stream_write(s, 0, data.data(), 250, &was_idle));
    EXPECT_TRUE(was_idle);
    ASSERT_EQ(250, send_stream_write(s, 0, data.data(), 250, &was_idle));
    EXPECT_FALSE(was_idle);                 // behind the first write's segments

    send_stream_peer_window(s, 40);
    s->window = 2;
    EXPECT_EQ(200, service());
    ASSERT_EQ(250, send_stream_write(s, 0, data.data(), 250, &was_idle));
    EXPECT_FALSE(was_idle);                 // four still queued behind the window
    s->window = 40;
    service();
    ASSERT_EQ(0, s->queued_count);
    ASSERT_EQ(250, send_stream_write(s, 0, data.data(), 250, &was_idle));
    EXPECT_TRUE(was_idle);                  // all sent: the service thread may be asleep

    was_idle = true;
    make(1);
    s->segment_size = 100;
    ASSERT_EQ(100, send_stream_write(s, 0, data.data(), 250, &was_idle));
    EXPECT_EQ(0, send_stream_write(s, 0, data.data(), 150, &was_idle));
    EXPECT_FALSE(was_idle);                 // nothing taken, nothing to send
}

TEST_F(SendFixture, EmptyOrNullWriteTakesNothing) {
    Bytes data = pattern(10);
    EXPECT_EQ(0, send_stream_write(s, 0, nullptr, 10));
    EXPECT_EQ(0, send_stream_write(s, 0, data.data(), 0));
    EXPECT_EQ(0, send_stream_write(s, 0, data.data(), -5));
    EXPECT_EQ(0, send_stream_write(nullptr, 0, data.data(), 10));
    EXPECT_EQ(0u, s->last_seq);
    ASSERT_EQ(1, write(1));
    EXPECT_EQ(1u, seqs(queued(s)).at(0));
}

TEST_F(SendFixture, ReusedBufferStartsClean) {
    make(1);
    send_stream_peer_window(s, 40);
    ASSERT_EQ(10, write(10));
    service();
    ack(40, 1, {1});                // reported missing
    service();                      // sent again: retransmission count 1
    auto resent = data_segments(net.take_far());
    ASSERT_EQ(2u, resent.size());
    EXPECT_EQ(1, resent[1].retransmits);
    ack(40, 1);                     // released

    s->segment_size = 1000;
    ASSERT_EQ(1000, write(2000));   // one buffer: the write is cut
    auto segs = queued(s);
    ASSERT_EQ(1u, segs.size());
    EXPECT_EQ(2u, segs[0].seq);
    EXPECT_EQ(0, segs[0].end_flag);
    EXPECT_EQ(0, segs[0].retransmits);
    EXPECT_EQ(0, s->send_queue.head->retransmit_pending);
}

// ---- window and credit --------------------------------------------------------

TEST_F(SendFixture, OnlyTheFirstPeerWindowCounts) {
    EXPECT_EQ(0, s->credit);
    send_stream_peer_window(s, 40);
    EXPECT_EQ(40, s->credit);
    EXPECT_EQ(20, s->window_limit);
    send_stream_peer_window(s, 5);
    EXPECT_EQ(40, s->credit);
    EXPECT_EQ(20, s->window_limit);

    make(3);
    send_stream_peer_window(s, 8);
    EXPECT_EQ(3, s->window_limit);      // no more than the stream's own buffers
}

TEST_F(SendFixture, WindowKeepsThroughRandomLossAndNarrowsOnCongestion) {
    // Each step sends new one-byte segments, lets the clock run one round
    // trip (three for R) and acknowledges all of them:
    // C: none missing; L: one missing, the round trip unchanged (random
    // loss); B: seven missing at once (a queue overflowing); R: one missing
    // while the round trip has tripled (a queue filling).
    struct Case {
        const char* name;
        bool peer_window_known;
        uint16_t start;
        std::string steps;
        uint16_t expected;
    };
    const Case cases[] = {
        {"each clean ack that releases data widens by one", true, 1, "CCCC", 5},
        {"without the peer's window it stays 1", false, 1, std::string(30, 'C'), 1},
        {"not beyond the limit", true, 20, "CCC", 20},
        {"isolated losses keep the window", true, 10, "LLLLLL", 10},
        {"and it grows on after them", true, 10, "LLLC", 11},
        {"a burst of losses halves it", true, 10, "B", 5},
        {"a loss while the round trip rises halves it", true, 10, "CCR", 6},
        {"halving a window of 3 leaves 1", true, 1, "CCR", 1},
    };
    for (const Case& c : cases) {
        make(0);
        if (c.peer_window_known) send_stream_peer_window(s, 40);
        s->window = c.start;
        for (char kind : c.steps) {
            int count = kind == 'C' ? 1 : kind == 'B' ? 8 : 2;
            for (int i = 0; i < count; ++i) ASSERT_EQ(1, write(1));
            service();
            net.take_far();
            clock_advance_us(kind == 'R' ? 30000 : 10000);
            std::vector<uint32_t> missing;
            if (kind == 'L' || kind == 'R') missing = {s->last_seq - 1};
            if (kind == 'B') {
                for (uint32_t k = 7; k >= 1; --k) missing.push_back(s->last_seq - k);
            }
            ack(40, s->last_seq, missing);
        }
        EXPECT_EQ(c.expected, s->window) << c.name;
    }
}

// A sending half switched to the fast mode, in the phase, with a least
// round trip taken at second 1.
SendStream* fast_sender(uint8_t phase, uint32_t min_rtt_us) {
    SendStream* s = send_stream_create(0);
    s->fast = 1;
    s->phase = phase;
    s->min_rtt_us = min_rtt_us;
    s->min_rtt_stamp_us = 1000000;
    return s;
}

// The fast controller's pace after twenty rounds of acks, each releasing 100
// segments less its losses at one round trip, over a delivery rate held at
// 10 MB/s. Half the share of random loss is made up for (a share over 50 %
// counts as 50 %), so every faster round of the cycle finds more room; a
// loss while the round trip rises above its floor (a queue) is not.
uint64_t pace_after_rounds(uint32_t losses, uint32_t rtt_us) {
    SendStream* s = fast_sender(FAST_CRUISE, 20000);
    for (uint32_t round = 1; round <= 20; ++round) {
        for (uint64_t& v : s->bw_max) v = 10000000;
        AckEvent ev{};
        ev.released = 100 - losses;
        ev.new_losses = losses;
        ev.first_loss_seq = round * 100;
        ev.rtt_sample_us = rtt_us;
        ev.upto = round * 100;
        cc_on_ack(s, &ev, 1000000 + round * 20000);
    }
    uint64_t pace = s->pace_rate;
    send_stream_destroy(s);
    return pace;
}

TEST(FastController, MakesUpForRandomLossButNotForAQueue) {
    struct Case {
        const char* name;
        uint32_t losses;
        uint32_t rtt_us;
        double makeup;
    } cases[] = {
        {"20 % random loss: half of it", 20, 20000, 1 / 0.9},
        {"60 % counts as 50 %", 60, 20000, 1 / 0.75},
        {"20 % while the round trip has doubled", 20, 40000, 1.0},
    };
    double clean = double(pace_after_rounds(0, 20000));
    ASSERT_GT(clean, 0.0);
    for (const Case& c : cases) {
        EXPECT_NEAR(double(pace_after_rounds(c.losses, c.rtt_us)) / clean, c.makeup, 0.01) << c.name;
    }
}

TEST(FastController, LossesOfItsOwnExcessDieOut) {
    // A queue too shallow to raise the round trip drops whatever goes over
    // the path's 10 MB/s. The make-up for loss must not keep itself going:
    // from a 20 % share, the pace of a plain cruising round comes back to
    // within a few percent of the path.
    constexpr uint64_t PATH = 10000000;
    SendStream* s = fast_sender(FAST_CRUISE, 20000);
    s->loss_permille = 200;
    s->pace_rate = PATH * 10 / 8;
    for (uint32_t round = 1; round <= 40; ++round) {
        for (uint64_t& v : s->bw_max) v = PATH;
        uint32_t excess = s->pace_rate > PATH ? uint32_t((s->pace_rate - PATH) * 100 / s->pace_rate) : 0;
        AckEvent ev{};
        ev.released = 100 - excess;
        ev.new_losses = excess;
        ev.first_loss_seq = round * 100;
        ev.rtt_sample_us = 20000;
        ev.upto = round * 100;
        cc_on_ack(s, &ev, 1000000 + round * 20000);
        if (round > 30 && s->cycle >= 2) {
            EXPECT_LT(double(s->pace_rate) / PATH, 1.03) << "round " << round;
        }
    }
    send_stream_destroy(s);
}

TEST(FastController, StartUpEndsWhenItOverflowsTheQueue) {
    // One round of a start-up whose rate still grows: a share of losses
    // beyond random loss's with the round trip risen ends it at once; the
    // same share at the round trip's floor, or a few losses, do not.
    struct Case {
        const char* name;
        uint32_t losses;
        uint32_t rtt_us;
        bool ends;
    } cases[] = {
        {"5 % with the round trip doubled", 5, 40000, true},
        {"5 % at the round trip's floor", 5, 20000, false},
        {"1 % with the round trip doubled", 1, 40000, false},
    };
    for (const Case& c : cases) {
        SendStream* s = fast_sender(FAST_STARTUP, 20000);
        s->bw_full = 1000000;
        for (uint64_t& v : s->bw_max) v = 4000000;
        AckEvent ev{};
        ev.released = 100 - c.losses;
        ev.new_losses = c.losses;
        ev.first_loss_seq = 50;
        ev.rtt_sample_us = c.rtt_us;
        ev.upto = 100;
        cc_on_ack(s, &ev, 1100000);
        EXPECT_EQ(c.ends, s->phase != FAST_STARTUP) << c.name;
        send_stream_destroy(s);
    }
}

TEST(FastController, ATrickleModelStillPacesAStartWindowPerRoundTrip) {
    // A model made from an idle spell (1 KB/s over a 100 ms round trip): the
    // pace is ten segments per round trip, and in start-up ten at start-up's
    // gain, as the stream began; not the trickle's.
    struct Case {
        const char* name;
        uint8_t phase;
        double segments_per_rtt;
    } cases[] = {
        {"start-up", FAST_STARTUP, 10 * 2.885},
        {"cruising", FAST_CRUISE, 10},
    };
    for (const Case& c : cases) {
        SendStream* s = fast_sender(c.phase, 100000);
        s->cycle = 2;
        for (uint64_t& v : s->bw_max) v = 1000;
        AckEvent ev{};
        ev.released = 1;
        ev.rtt_sample_us = 100000;
        cc_on_ack(s, &ev, 1100000);
        EXPECT_NEAR(double(s->pace_rate) * 0.1 / double(STREAM_DEFAULT_SEGMENT), c.segments_per_rtt, 0.05) << c.name;
        send_stream_destroy(s);
    }
}

// Writers learn their room from send_stream_room. In the fast mode a bulk
// writer may keep only a few milliseconds of the pace unsent, so that a page
// written after it does not wait behind a pool of thousands of segments; what
// the service sends makes room again.
TEST_F(SendFixture, AFastWriterQueuesOnlyAFewMillisecondsOfThePace) {
    EXPECT_EQ(0, send_stream_room(s));      // no segment size yet: nothing
    s->segment_size = SEG_MAX_PAYLOAD;
    ASSERT_EQ(10 * SEG_MAX_PAYLOAD, write(10 * SEG_MAX_PAYLOAD));
    EXPECT_EQ(30 * SEG_MAX_PAYLOAD, send_stream_room(s));   // the original mode: every free buffer

    uint16_t more = STREAM_FAST_BUFFERS - STREAM_DEFAULT_BUFFERS;
    SegBuffer* block = seg_block_alloc(more);
    ASSERT_EQ(1, send_stream_extend(s, block, more));
    struct Case {
        uint64_t pace_rate;
        int segments;               // room for new segments, 10 already queued
    } cases[] = {
        {0, SEND_QUEUE_MIN - 10},                   // not paced yet
        {1000000, SEND_QUEUE_MIN - 10},             // 2 ms of a slow pace is less than the least queue
        {100000000, 142 - 10},                      // 2 ms at 100 MB/s
        {10000000000, STREAM_FAST_BUFFERS - 10},    // the pool ends first
    };
    for (const Case& c : cases) {
        s->pace_rate = c.pace_rate;
        EXPECT_EQ(c.segments * SEG_MAX_PAYLOAD, send_stream_room(s)) << c.pace_rate;
    }

    s->pace_rate = 0;
    ASSERT_EQ(100 * SEG_MAX_PAYLOAD, write(100 * SEG_MAX_PAYLOAD));   // a write may still run past it
    EXPECT_EQ(0, send_stream_room(s));
    send_stream_peer_window(s, 4096);
    s->window = 100;
    ASSERT_EQ(100 * SEG_MAX_PAYLOAD, service());
    EXPECT_EQ((SEND_QUEUE_MIN - 10) * SEG_MAX_PAYLOAD, send_stream_room(s));
}

TEST_F(SendFixture, SegmentsHeldBeyondACutListDoNotRaiseTheRate) {
    // An ack lists at most ACK_MAX_MISSING holes and speaks only up to the
    // cut after them. The segments the peer holds beyond it come free all at
    // once with a later ack: the rate read then must be the round's, not one
    // swollen by segments that arrived in the rounds before.
    constexpr uint32_t HOLES = ACK_MAX_MISSING, CUT = 2 * HOLES, HELD = 2000, TOTAL = CUT + HELD;
    constexpr uint16_t POOL = TOTAL + 10;
    make(POOL);
    send_stream_peer_window(s, POOL);
    s->fast = 1;
    s->phase = FAST_CRUISE;
    s->window = POOL;
    ASSERT_EQ(int32_t(TOTAL * 1024), write(TOTAL * 1024));
    ASSERT_EQ(int32_t(TOTAL * 1024), service());
    net.take_far();
    auto best_rate = [&] {
        uint64_t best = 0;
        for (uint64_t v : s->bw_max) best = v > best ? v : best;
        return best;
    };
    clock_advance_us(100000);
    std::vector<uint32_t> holes;
    for (uint32_t k = 1; k <= HOLES; ++k) holes.push_back(2 * k);
    ack(POOL, CUT, holes);                  // the odd numbers up to the cut
    uint64_t first = best_rate();
    ASSERT_GT(first, 0u);
    s->pace_rate = 0;                       // the holes again, all at once
    service();
    net.take_far();
    ASSERT_EQ(HOLES, s->stats.retransmissions);
    clock_advance_us(100000);
    ack(POOL, TOTAL);                       // the holes filled, and all that was held
    EXPECT_EQ(0, s->in_flight_count);
    EXPECT_LT(double(best_rate()) / double(first), 1.5);
}

TEST_F(SendFixture, AReportedHoleIsResentOncePerRoundTrip) {
    // Acks come every few segments and list the same hole until it is
    // filled: its retransmission must not be repeated while it may still be
    // on its way, nor a segment resent that has only just left.
    put_in_flight(4, 10);
    clock_advance_us(10000);
    ack(40, 4);                             // round trip 10 ms
    ASSERT_EQ(10000u, s->srtt_us);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(1, write(1));
    service();
    net.take_far();                         // 5..8
    clock_advance_us(10000);
    ack(40, 7, {5});
    EXPECT_EQ(0, service());
    EXPECT_EQ((std::vector<uint32_t>{5}), seqs(data_segments(net.take_far())));
    clock_advance_us(3000);
    ack(40, 8, {5});                        // listed again 3 ms after it was resent
    service();
    EXPECT_TRUE(data_segments(net.take_far()).empty());
    clock_advance_us(8000);
    ack(40, 8, {5});                        // a round trip after: lost again
    service();
    EXPECT_EQ((std::vector<uint32_t>{5}), seqs(data_segments(net.take_far())));
}

TEST_F(SendFixture, OverdueTailIsProbedAfterAboutARoundTrip) {
    put_in_flight(2, 10);
    clock_advance_us(20000);
    ack(40, 2);                             // round trip 20 ms
    ASSERT_EQ(1, write(1));
    service();
    net.take_far();                         // 3 goes; its ack never comes
    // 1.25 round trips and the variation (10 ms): 35 ms, well before the
    // three 20 ms bases a tail used to wait.
    clock_advance_us(34000);
    service(20000);
    EXPECT_TRUE(net.take_far().empty());
    clock_advance_us(1000);
    service(20000);
    auto p = probes(net.take_far());
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(3u, p[0].last_sent);
}

TEST_F(SendFixture, WindowByteAsksForAcksOftenEnough) {
    struct Case {
        const char* name;
        bool fast;
        uint16_t window;
        bool last_of_burst;
        uint8_t expected;
    };
    const Case cases[] = {
        {"original, window 20: every 5", false, 20, false, 5},
        {"original, window 3: every one", false, 3, false, 1},
        {"the last a burst can send: at once", false, 20, true, 1},
        {"fast, small window: every 2", true, 10, false, 2},
        {"fast, wide window: every 16 at most", true, 3000, false, 16},
        {"fast, last of a burst: at once", true, 3000, true, 1},
    };
    for (const Case& c : cases) {
        make(0);
        s->fast = c.fast ? 1 : 0;
        s->window = c.window;
        EXPECT_EQ(c.expected, cc_window_byte(s, c.last_of_burst)) << c.name;
    }
}

TEST_F(SendFixture, AckSetsCreditAndReleasesWhatItCovers) {
    struct Case {
        const char* name;
        uint16_t free_buffers;
        uint32_t upto;
        std::vector<uint32_t> missing;
        uint16_t credit;
        std::vector<uint32_t> still_in_flight;
    };
    const Case cases[] = {
        {"everything acknowledged", 40, 5, {}, 40, {}},
        {"5 beyond the ack, 2 free", 2, 0, {}, 0, {1, 2, 3, 4, 5}},
        {"2 beyond the ack, 30 free", 30, 3, {}, 28, {4, 5}},
        {"missing entries stay in flight", 40, 5, {2, 4}, 40, {2, 4}},
        {"entries not in flight are skipped", 40, 5, {4, 77}, 40, {4}},
        {"ack beyond the newest segment", 10, 9, {}, 10, {}},
    };
    for (const Case& c : cases) {
        make(0);
        put_in_flight(5, 5);
        ack(c.free_buffers, c.upto, c.missing);
        EXPECT_EQ(c.credit, s->credit) << c.name;
        EXPECT_EQ(c.still_in_flight, in_flight_seqs(s)) << c.name;
        EXPECT_EQ(40, s->free_count + s->in_flight_count) << c.name;
    }
}

TEST_F(SendFixture, MalformedOrStaleAcksChangeNothing) {
    put_in_flight(3, 3);
    Bytes cut = ack_dgram(40, 3, {1, 2});
    cut.pop_back();                         // promises more entries than it holds
    stream_on_ack(s, net.near_sock, cut.data(), int(cut.size()), net.far(), net.len());
    EXPECT_EQ(3, s->in_flight_count);

    // Two runs of probes make the epoch 2; an answer to the first is stale.
    s->credit = 0;
    clock_advance_us(20000);
    service();
    ack(0, 0);
    clock_advance_us(20000);
    service();
    ASSERT_EQ(2u, s->probe_epoch);
    ack(40, 3, {}, 1);
    EXPECT_EQ(3, s->in_flight_count);
    EXPECT_EQ(0, s->credit);
}

// ---- service: new segments, retransmissions, the span rule -------------------

TEST_F(SendFixture, ServiceSendsWithinWindowAndCredit) {
    ASSERT_EQ(3, write(3) + write(0));
    s->segment_size = 1;
    ASSERT_EQ(5, write(5));
    EXPECT_EQ(0, service());                // credit 0: nothing, not even a probe
    EXPECT_TRUE(net.take_far().empty());

    send_stream_peer_window(s, 4);          // credit 4, limit 4
    EXPECT_EQ(3, service());                // window 1: the first segment only
    s->window = 4;
    EXPECT_EQ(3, service());                // then 3 more until credit runs out
    EXPECT_EQ(0, s->credit);
    auto sent = data_segments(net.take_far());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), seqs(sent));
    // Set at sending: at a window of 4 the receiver acks every segment.
    for (const auto& seg : sent) EXPECT_EQ(1, seg.sender_window);
    EXPECT_EQ(4u, s->stats.transmissions);
    EXPECT_EQ(6u, s->stats.total_bytes);
}

TEST_F(SendFixture, RetransmitsAtMostAWindowPerCall) {
    put_in_flight(5, 5);
    ack(40, 5, {1, 2, 3, 4, 5});
    s->window = 2;
    struct Step {
        std::vector<uint32_t> resent;
    };
    const Step steps[] = {{{1, 2}}, {{3, 4}}, {{5}}};
    for (const Step& step : steps) {
        EXPECT_EQ(0, service());
        auto sent = data_segments(net.take_far());
        EXPECT_EQ(step.resent, seqs(sent));
        for (const auto& seg : sent) EXPECT_EQ(1, seg.retransmits);
    }
    EXPECT_EQ(10u, s->stats.transmissions);
    EXPECT_EQ(5u, s->stats.retransmissions);
    EXPECT_EQ(5u, s->stats.total_bytes);    // resent bytes are not counted again
}

TEST_F(SendFixture, NewSegmentsStayWithinThePeersBuffersOfTheOldestUnacknowledged) {
    // The oldest segment keeps getting lost while later ones arrive; a peer
    // with 40 buffers must never receive more than 39 beyond it, so it has a
    // buffer left for the oldest when it finally comes.
    make(60);
    send_stream_peer_window(s, 40);
    s->window = 20;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(1, write(1));
    EXPECT_EQ(20, service());                   // 1..20
    ack(40, 20, {1});
    EXPECT_EQ(19, service());                   // 1 again, then 21..39
    ack(40, 39, {1});
    EXPECT_EQ(1, service());                    // 1 again, then 40 only
    net.take_far();
    EXPECT_EQ((std::vector<uint32_t>{1, 40}), in_flight_seqs(s));

    // Blocked like a full window: a probe after one base interval.
    clock_advance_us(6000);
    EXPECT_EQ(0, service());
    auto out = net.take_far();
    ASSERT_EQ(1u, probes(out).size());
    EXPECT_EQ(40u, probes(out)[0].last_sent);

    ack(40, 40);
    EXPECT_GT(service(), 0);
    EXPECT_EQ(41u, in_flight_seqs(s).at(0));
}

// ---- probes ---------------------------------------------------------------------

TEST_F(SendFixture, ProbeGapsGrowByOneBasePerUnansweredProbe) {
    struct Case {
        const char* name;
        bool credit_zero;
        uint32_t rtt_us;
        std::vector<uint32_t> gaps_us;      // expected gap before each probe
    };
    const Case cases[] = {
        {"full window, rtt unknown: base 5 ms", false, 0, {5000, 10000, 15000}},
        {"full window, rtt 20 ms", false, 20000, {20000, 40000, 60000}},
        {"no credit: 3, 4, 5 bases", true, 0, {15000, 20000, 25000}},
        {"rtt below 5 ms counts as 5", true, 1000, {15000, 20000}},
    };
    for (const Case& c : cases) {
        make(0);
        put_in_flight(1, 1);
        if (c.credit_zero) s->credit = 0;
        ASSERT_EQ(1, write(1));             // queued: the window is full
        for (uint32_t gap : c.gaps_us) {
            // Early by a millisecond: nothing; on time: one probe.
            clock_advance_us(gap - 1000);
            service(c.rtt_us);
            EXPECT_TRUE(net.take_far().empty()) << c.name << " gap " << gap;
            clock_advance_us(1000);
            service(c.rtt_us);
            auto out = net.take_far();
            ASSERT_EQ(1u, out.size()) << c.name << " gap " << gap;
            auto p = probes(out);
            ASSERT_EQ(1u, p.size()) << c.name;
            EXPECT_EQ(1u, p[0].last_sent) << c.name;
            EXPECT_EQ(0u, p[0].echo) << c.name;
            EXPECT_EQ(s->last_activity.sec, p[0].sec) << c.name;
        }
    }
}

TEST_F(SendFixture, AnAnswerRestartsTheProbeGaps) {
    put_in_flight(1, 1);
    ASSERT_EQ(1, write(1));
    clock_advance_us(5000);
    service();
    clock_advance_us(10000);
    service();
    EXPECT_EQ(2u, probes(net.take_far()).size());
    EXPECT_EQ(1u, s->probe_epoch);

    ack(40, 1, {1});                        // answers: probe count 0, segment 1 resent
    EXPECT_EQ(0, s->probe_count);
    service();
    EXPECT_EQ(1u, data_segments(net.take_far()).size());
    clock_advance_us(5000);
    service();
    EXPECT_EQ(1u, probes(net.take_far()).size());
    EXPECT_EQ(2u, s->probe_epoch);          // a new run of probes
}

TEST_F(SendFixture, NoProbeBeforeAnyActivity) {
    ASSERT_EQ(1, write(1));
    clock_advance_us(10 * 1000 * 1000);
    EXPECT_EQ(0, service());
    EXPECT_TRUE(net.take_far().empty());
}

TEST_F(SendFixture, TailAwaitingItsAckIsProbedAfterThreeBases) {
    put_in_flight(2, 5);                    // window not full, nothing queued
    clock_advance_us(14000);
    service();
    EXPECT_TRUE(net.take_far().empty());
    clock_advance_us(1000);
    service();
    auto p = probes(net.take_far());
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(2u, p[0].last_sent);
}

}  // namespace
