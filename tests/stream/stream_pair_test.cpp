// Both halves of the stream in both directions over real UDP sockets, through
// a shim that loses, copies and reorders datagrams. Every message must arrive
// whole, in order and byte for byte. A failing run prints its seed; run it
// again with TESSEL_STREAM_SEED=<seed>.
#include "core/base/clock.h"
#include "core/base/threads.h"
#include "stream_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>

namespace {

// Sizes run from a single byte to 20480, which takes 15 segments at the default segment_size of
// 1400.
constexpr uint32_t kMinMessage = 1;
constexpr uint32_t kMaxMessage = 20480;
constexpr auto kDeadline = std::chrono::seconds(60);   // a hang, not a slow run

// Percent to parts per million: 5 becomes 50000.
uint32_t ppm(double percent) {
    return uint32_t(percent * 10000.0);
}

// One end's application: writes its messages to the peer and checks the
// peer's messages as it reads them.
struct EndApp {
    StreamEnd* end;
    MessageWriter writer;
    MessageChecker checker;
    uint64_t target;
    // The two atomics are what the test's thread may use while run() is going. The plain members,
    // including the writer and checker, belong to the running thread until it is joined.
    std::atomic<bool> reading{true};
    std::atomic<uint64_t> read_messages{0};
    bool failed = false;
    bool timed_out = false;

    // The write_seed here must be the read_seed of the app at the other end. A target of 0 on one
    // side makes a one-way run.
    EndApp(StreamEnd* end, uint64_t write_seed, uint64_t read_seed, uint64_t write_target,
           uint64_t read_target)
        : end(end), writer(write_seed, kMinMessage, kMaxMessage),
          checker(read_seed, kMinMessage, kMaxMessage), target(read_target) {
        writer.limit = write_target;
    }

    // Ends when the stream has accepted every message to write and the checker has read its
    // target. Accepted is not yet delivered, so the pair has to keep running until the other end's
    // run() returns too.
    void run() {
        auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (writer.messages_done < writer.limit || checker.messages_done < target) {
            int32_t moved = writer.pump(end->tx);
            // With reading switched off the loop goes on writing and watching the deadline, but
            // leaves received segments in the pool.
            if (reading.load()) {
                int32_t got = checker.pump(end->rx);
                if (got < 0) {
                    failed = true;
                    return;
                }
                moved += got;
                read_messages.store(checker.messages_done);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                timed_out = true;
                return;
            }
            // Sleeps only when neither direction moved a byte, so a busy stream is pumped without
            // pauses.
            if (moved == 0) timed_wait_us(1000);
        }
    }
};

struct LossCase {
    const char* name;
    double loss_percent;
    uint64_t messages;          // each way
};

// Found by GoogleTest through argument-dependent lookup; failures then show the case's name
// instead of its raw bytes.
void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamPairLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(StreamPairLoss, MessagesArriveWholeAndInOrderBothWays) {
    const LossCase& c = GetParam();
    uint64_t seed = test_seed();
    std::printf("seed %llu (TESSEL_STREAM_SEED to replay)\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE(testing::Message() << "seed " << seed);

    PairConfig config;
    config.seed = seed;
    ShimDirection impair{ppm(c.loss_percent), ppm(1), ppm(2)};
    config.a_to_b = impair;
    config.b_to_a = impair;
    StreamPair pair;
    ASSERT_EQ(0, pair_start(&pair, config));

    // The seeds are crossed: with seed 7, A writes from 15 and B checks against 15, while B writes
    // from 16. The directions carry different bytes, so data ending up in the wrong one would be
    // noticed.
    EndApp app_a(&pair.a, seed * 2 + 1, seed * 2 + 2, c.messages, c.messages);
    EndApp app_b(&pair.b, seed * 2 + 2, seed * 2 + 1, c.messages, c.messages);
    auto start = std::chrono::steady_clock::now();
    std::thread ta([&] { app_a.run(); });
    std::thread tb([&] { app_b.run(); });
    ta.join();
    tb.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Everything needed from the streams is read before pair_stop, which destroys them and sets tx
    // and rx to null.
    ShimCounts ab = shim_counts(&pair.shim, SHIM_A_TO_B);
    ShimCounts ba = shim_counts(&pair.shim, SHIM_B_TO_A);
    uint32_t retrans_a = atomic_get(&pair.a.tx->stats.retransmissions);
    uint32_t retrans_b = atomic_get(&pair.b.tx->stats.retransmissions);
    pair_stop(&pair);

    std::printf("%s: %.2f s; a->b %llu forwarded %llu dropped, b->a %llu forwarded %llu dropped; "
                "retransmissions %u / %u\n",
                c.name, seconds, static_cast<unsigned long long>(ab.forwarded),
                static_cast<unsigned long long>(ab.dropped), static_cast<unsigned long long>(ba.forwarded),
                static_cast<unsigned long long>(ba.dropped), retrans_a, retrans_b);
    EXPECT_FALSE(app_a.failed) << app_a.checker.error;
    EXPECT_FALSE(app_b.failed) << app_b.checker.error;
    EXPECT_FALSE(app_a.timed_out) << "a read " << app_a.checker.messages_done << " of " << c.messages;
    EXPECT_FALSE(app_b.timed_out) << "b read " << app_b.checker.messages_done << " of " << c.messages;
    EXPECT_EQ(c.messages, app_a.checker.messages_done);
    EXPECT_EQ(c.messages, app_b.checker.messages_done);
    // Shows that the run really met losses and recovered from them. The lossless case makes no
    // claim about retransmissions, as its datagrams still go through the shim's other two
    // impairments.
    if (c.loss_percent > 0) {
        EXPECT_GT(ab.dropped, 0u);
        EXPECT_GT(retrans_a, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, StreamPairLoss,
                         ::testing::Values(LossCase{"no loss", 0, 150}, LossCase{"5 percent", 5, 100},
                                           LossCase{"20 percent", 20, 40}),
                         [](const auto& info) {
                             // GoogleTest wants unique names without spaces, so the case's own
                             // name will not do. Any loss of 10 percent or more maps to
                             // TwentyPercent; a second such case needs a branch of its own.
                             return std::string(info.param.loss_percent == 0 ? "None"
                                                : info.param.loss_percent < 10 ? "FivePercent"
                                                                               : "TwentyPercent");
                         });

// Acknowledgements that pass from B back to A while B's reader is stopped.
struct AckWatch {
    std::atomic<bool> watching{false};
    std::atomic<int> acks{0};
    std::atomic<int> with_room{0};
};

// Only looks on: every path returns false, which lets the datagram pass. Data segments from B fail
// the parse and are not counted.
bool watch_acks(void* ctx, int direction, const uint8_t* data, int len) {
    auto* watch = static_cast<AckWatch*>(ctx);
    AckSegment ack;
    if (direction != SHIM_B_TO_A || !watch->watching.load()) return false;
    if (seg_parse_ack(data, len, &ack) != SEG_CHECK_OK) return false;
    ++watch->acks;
    if (ack.free_buffers != 0) ++watch->with_room;
    return false;
}

TEST(StreamPairStall, ReaderThatStopsResumesWithoutLoss) {
    uint64_t seed = test_seed();
    std::printf("seed %llu (TESSEL_STREAM_SEED to replay)\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const uint64_t messages = 20;

    PairConfig config;
    config.seed = seed;
    config.a_to_b = {ppm(5), ppm(1), ppm(2)};
    // Acknowledgements may get lost here but are neither copied nor reordered, so an old one
    // showing room is not brought back late by the shim.
    config.b_to_a = {ppm(5), 0, 0};
    StreamPair pair;
    AckWatch watch;
    // The observer is set before pair_start, because datagrams can flow as soon as that returns.
    pair.shim.observer = watch_acks;
    pair.shim.observer_ctx = &watch;
    ASSERT_EQ(0, pair_start(&pair, config));

    EndApp app_a(&pair.a, seed, 0, messages, 0);
    EndApp app_b(&pair.b, 0, seed, 0, messages);
    std::thread ta([&] { app_a.run(); });
    std::thread tb([&] { app_b.run(); });

    // Stop B's reader after a few messages and wait until its pool is full.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app_b.read_messages.load() < 3 && std::chrono::steady_clock::now() < deadline) timed_wait_us(1000);
    // Both waits share one limit of 30 s, which leaves the reader time to resume before its own 60
    // s deadline.
    app_b.reading.store(false);
    while (atomic_get(&pair.b.rx->free_count) != 0 && std::chrono::steady_clock::now() < deadline) {
        timed_wait_us(1000);
    }
    EXPECT_EQ(0, atomic_get(&pair.b.rx->free_count));
    // Acknowledgements sent before the pool filled may still be on their way; one of them showing
    // room would fail the with_room check.
    timed_wait_us(50000);
    watch.watching.store(true);
    timed_wait_us(400000);
    watch.watching.store(false);
    // After some 450 ms without a reader, all 40 buffers still hold received segments: probing has
    // neither freed nor replaced one.
    EXPECT_EQ(40, atomic_get(&pair.b.rx->received_count));
    app_b.reading.store(true);

    ta.join();
    tb.join();
    pair_stop(&pair);

    EXPECT_GT(watch.acks.load(), 0) << "the sender went on probing";
    EXPECT_EQ(0, watch.with_room.load()) << "every ack of a full pool shows no room";
    EXPECT_FALSE(app_b.failed) << app_b.checker.error;
    EXPECT_FALSE(app_b.timed_out);
    EXPECT_EQ(messages, app_b.checker.messages_done);
}

// Picks the first data segment from A to B sent with a window of at least
// min_window and drops every copy of it until told to stop.
struct SegmentBlock {
    uint8_t min_window = 4;       // sent while the window was at least 16
    std::atomic<uint32_t> seq{0};
    std::atomic<bool> blocking{true};
    std::atomic<int> dropped{0};
};

// Until a segment is chosen, those with a smaller sender_window pass. If 30 is the first to reach
// min_window, it is stored and dropped in the same call; later copies of 30 are dropped as well,
// while 31 and onward get through and pile up behind the gap.
bool block_segment(void* ctx, int direction, const uint8_t* data, int len) {
    auto* block = static_cast<SegmentBlock*>(ctx);
    DataSegment seg;
    if (direction != SHIM_A_TO_B || !block->blocking.load()) return false;
    if (seg_parse_data(data, len, &seg) != SEG_CHECK_OK) return false;
    if (block->seq.load() == 0 && seg.sender_window >= block->min_window) block->seq.store(seg.seq);
    if (seg.seq != block->seq.load()) return false;
    ++block->dropped;
    return true;
}

TEST(StreamPairStall, SegmentLostOverAndOverDoesNotLockTheStreamUp) {
    // While one segment keeps getting lost, the ones after it keep arriving
    // and are acknowledged. Neither the receiver's pool filling up behind
    // the gap nor the sender running ahead may leave the lost segment
    // without a buffer once it finally gets through.
    uint64_t seed = test_seed();
    std::printf("seed %llu (TESSEL_STREAM_SEED to replay)\n", static_cast<unsigned long long>(seed));
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // At about 10 KB each this is some 3 MB, far beyond the 56000 bytes that 40 buffers of 1400
    // hold, so the sender still has data to push while the segment is blocked.
    const uint64_t messages = 300;

    PairConfig config;
    config.seed = seed;
    // No acknowledgement is lost, but many come twice or out of order, so the sender also has to
    // cope with stale ones during the gap.
    config.b_to_a = {0, ppm(30), ppm(30)};
    StreamPair pair;
    SegmentBlock block;
    pair.shim.observer = block_segment;
    pair.shim.observer_ctx = &block;
    ASSERT_EQ(0, pair_start(&pair, config));

    EndApp app_a(&pair.a, seed, 0, messages, 0);
    EndApp app_b(&pair.b, 0, seed, 0, messages);
    std::thread ta([&] { app_a.run(); });
    std::thread tb([&] { app_b.run(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (block.dropped.load() < 3 && std::chrono::steady_clock::now() < deadline) timed_wait_us(1000);
    // Three drops mean that the segment was sent and repeated; the further half second lets the
    // segments behind it fill the pool before the block is lifted.
    timed_wait_us(500000);
    block.blocking.store(false);
    ta.join();
    tb.join();
    pair_stop(&pair);

    // Without these drops the test would pass having blocked nothing.
    EXPECT_GE(block.dropped.load(), 3);
    // Checking B is enough: it can read all the messages correctly only if A wrote them all. A
    // lock-up shows as B's timeout.
    EXPECT_FALSE(app_b.failed) << app_b.checker.error;
    EXPECT_FALSE(app_b.timed_out) << "stalled after " << app_b.checker.messages_done << " messages";
    EXPECT_EQ(messages, app_b.checker.messages_done);
}

}  // namespace
