// The fast mode over real UDP sockets through the impairment shim: large
// windows under loss, copies and reordering; a fast sender facing a receiver
// that never grew its pool; pools that grow while data flows; and the
// original mode under heavy random loss. Every byte is checked. A failing
// run prints its seed; run it again with TESSEL_STREAM_SEED=<seed>.
#include "core/base/clock.h"
#include "core/base/threads.h"
#include "stream_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

uint32_t ppm(double percent) {
    return uint32_t(percent * 10000.0);
}

uint64_t announce_seed() {
    uint64_t seed = test_seed();
    std::printf("seed %llu (TESSEL_STREAM_SEED to replay)\n", static_cast<unsigned long long>(seed));
    return seed;
}

// Moves bytes from A to B until `bytes` have been read and checked at B, or
// the deadline passes. during() runs on the test's thread now and then while
// the data flows, with the bytes read so far.
struct OneWay {
    uint64_t bytes_read = 0;
    bool failed = false;
    bool timed_out = false;
    double seconds = 0;
    char error[200] = {0};

    void run(StreamPair* pair, uint64_t seed, uint64_t bytes, std::chrono::seconds limit,
             const std::function<void(uint64_t)>& during = nullptr) {
        MessageWriter writer(seed, 1, 20480);
        MessageChecker checker(seed, 1, 20480);
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            while (!stop.load()) {
                if (writer.pump(pair->a.tx) == 0) timed_wait_us(1000);
            }
        });
        auto start = std::chrono::steady_clock::now();
        auto deadline = start + limit;
        while (checker.bytes_done < bytes) {
            int32_t got = checker.pump(pair->b.rx);
            if (got < 0) {
                failed = true;
                std::snprintf(error, sizeof error, "%s", checker.error);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                timed_out = true;
                break;
            }
            if (during) during(checker.bytes_done);
            if (got == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop.store(true);
        sender.join();
        bytes_read = checker.bytes_done;
    }
};

void report(const char* name, const OneWay& run, StreamPair* pair) {
    ShimCounts ab = shim_counts(&pair->shim, SHIM_A_TO_B);
    std::printf("%s: %.1f MB in %.2f s (%.1f MB/s); %llu forwarded, %llu dropped, %llu copied, %llu reordered; "
                "%u retransmissions; window %u\n",
                name, double(run.bytes_read) / 1e6, run.seconds, double(run.bytes_read) / 1e6 / run.seconds,
                static_cast<unsigned long long>(ab.forwarded), static_cast<unsigned long long>(ab.dropped),
                static_cast<unsigned long long>(ab.duplicated), static_cast<unsigned long long>(ab.reordered),
                atomic_get(&pair->a.tx->stats.retransmissions), unsigned(atomic_get(&pair->a.tx->window)));
}

TEST(FastStream, HundredMegabytesArriveByteForByteUnderLossCopiesAndReordering) {
    uint64_t seed = announce_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PairConfig config;
    config.seed = seed;
    config.delay_us = 1000;
    config.a_to_b = {ppm(5), ppm(1), ppm(2)};
    config.b_to_a = {ppm(5), ppm(1), ppm(2)};
    StreamPair pair;
    ASSERT_EQ(0, pair_start(&pair, config));
    ASSERT_EQ(1, pair_extend(&pair.a));
    ASSERT_EQ(1, pair_extend(&pair.b));
    EXPECT_EQ(1, pair_extend(&pair.a)) << "a second call finds it fast already";

    OneWay run;
    run.run(&pair, seed, 100u * 1000 * 1000, std::chrono::seconds(120));
    report("100 MB, 5 % loss", run, &pair);
    uint16_t peak_window = atomic_get(&pair.a.tx->buffer_count);
    pair_stop(&pair);
    EXPECT_FALSE(run.failed) << run.error;
    EXPECT_FALSE(run.timed_out) << "read " << run.bytes_read << " bytes";
    EXPECT_EQ(STREAM_FAST_BUFFERS, peak_window);
}

TEST(FastStream, FastSenderKeepsWithinTheCreditOfAnUngrownReceiver) {
    uint64_t seed = announce_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PairConfig config;
    config.seed = seed;
    config.delay_us = 2000;
    config.a_to_b = {ppm(2), 0, ppm(1)};
    StreamPair pair;
    ASSERT_EQ(0, pair_start(&pair, config));
    ASSERT_EQ(1, pair_extend_sender(&pair.a));

    OneWay run;
    run.run(&pair, seed, 8u * 1000 * 1000, std::chrono::seconds(60));
    report("8 MB to 40 buffers", run, &pair);
    uint64_t overruns = pair.b.overruns.load();
    int32_t receiver_buffers = atomic_get(&pair.b.rx->buffer_count);
    pair_stop(&pair);
    EXPECT_FALSE(run.failed) << run.error;
    EXPECT_FALSE(run.timed_out) << "read " << run.bytes_read << " bytes";
    EXPECT_EQ(STREAM_DEFAULT_BUFFERS, receiver_buffers);
    EXPECT_EQ(0u, overruns) << "segments sent beyond the receiver's free buffers";
}

TEST(FastStream, PoolsGrowWhileDataFlowsWithoutLoss) {
    uint64_t seed = announce_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PairConfig config;
    config.seed = seed;
    config.delay_us = 1000;
    config.a_to_b = {ppm(1), ppm(1), ppm(2)};
    config.b_to_a = {ppm(1), 0, 0};
    StreamPair pair;
    ASSERT_EQ(0, pair_start(&pair, config));

    // The receiver grows first, then the sender switches, each while
    // segments are in flight, as the two ends of a link do it on their own.
    int grown = 0;
    OneWay run;
    // Overruns count from the sender's switch on. Before it the sender keeps
    // the original rules, whose credit can run one segment past a receiver
    // that is full at that moment (ThreadSanitizer's pace showed it now and
    // then); the receiver drops that segment and it comes again.
    uint64_t original_overruns = 0;
    run.run(&pair, seed, 30u * 1000 * 1000, std::chrono::seconds(90), [&](uint64_t read) {
        if (grown == 0 && read > 2u * 1000 * 1000) grown += pair_extend(&pair.b);
        if (grown == 1 && read > 4u * 1000 * 1000) {
            original_overruns = pair.b.overruns.load();
            grown += pair_extend(&pair.a);
        }
    });
    report("30 MB, pools grown on the way", run, &pair);
    uint64_t overruns = pair.b.overruns.load() - original_overruns;
    pair_stop(&pair);
    EXPECT_EQ(2, grown);
    EXPECT_FALSE(run.failed) << run.error;
    EXPECT_FALSE(run.timed_out) << "read " << run.bytes_read << " bytes";
    EXPECT_EQ(0u, overruns);
}

TEST(FastStream, AnIdleSpellAfterTheSwitchDoesNotSetTheRate) {
    // Both ends switch while the link carries only a small message now and
    // then (as after a login): the rounds of that trickle must not end
    // start-up at its rate, or the bulk transfer after it is paced at a crawl.
    uint64_t seed = announce_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PairConfig config;
    config.seed = seed;
    config.delay_us = 5000;
    config.rtt_us = 10000;
    StreamPair pair;
    ASSERT_EQ(0, pair_start(&pair, config));
    ASSERT_EQ(1, pair_extend(&pair.a));
    ASSERT_EQ(1, pair_extend(&pair.b));

    MessageWriter trickle(seed, 1, 64);
    MessageChecker trickle_check(seed, 1, 64);
    bool failed = false;
    for (int i = 0; i < 30 && !failed; ++i) {
        trickle.limit = trickle.messages_done + 1;
        trickle.pump(pair.a.tx);
        for (int j = 0; j < 30; ++j) {
            if (trickle_check.pump(pair.b.rx) < 0) failed = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (int j = 0; j < 2000 && trickle_check.messages_done < trickle.messages_done && !failed; ++j) {
        if (trickle_check.pump(pair.b.rx) < 0) failed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(failed) << trickle_check.error;
    ASSERT_EQ(trickle_check.messages_done, trickle.messages_done);

    // At the trickle's rate 20 MB would take minutes.
    constexpr uint64_t BULK = 20u * 1000 * 1000;
    OneWay run;
    run.run(&pair, seed + 1, BULK, std::chrono::seconds(40));
    report("20 MB after a trickle", run, &pair);
    pair_stop(&pair);
    EXPECT_FALSE(run.failed) << run.error;
    EXPECT_GE(run.bytes_read, BULK) << "the bulk transfer crawled at the trickle's rate";
}

// Drops the first few transmissions of a run of data segments from A to B,
// from the first one numbered at least `from`: more holes than one
// acknowledgement can list, for several round trips.
struct HoleRun {
    uint32_t from = 2000;
    uint32_t count = 1500;
    uint8_t copies = 3;             // transmissions of each that are lost
    std::atomic<uint32_t> first{0};
    std::atomic<uint32_t> dropped{0};
};

bool drop_hole_run(void* ctx, int direction, const uint8_t* data, int len) {
    auto* run = static_cast<HoleRun*>(ctx);
    DataSegment seg;
    if (direction != SHIM_A_TO_B || seg_parse_data(data, len, &seg) != SEG_CHECK_OK) return false;
    if (run->first.load() == 0 && seg.seq >= run->from && seg.retransmits == 0) run->first.store(seg.seq);
    uint32_t first = run->first.load();
    if (first == 0 || seg.seq < first || seg.seq >= first + run->count || seg.retransmits >= run->copies) return false;
    run->dropped.fetch_add(1);
    return true;
}

TEST(FastStream, MoreHolesThanOneAckListsDoNotStallTheStream) {
    // An ack then speaks only up to its cut, so everything sent beyond it
    // counts as on its way and the credit falls to 0 while holes wait to be
    // resent. The resends must still go, or the stream stops for good.
    uint64_t seed = announce_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PairConfig config;
    config.seed = seed;
    config.delay_us = 40000;
    config.rtt_us = 80000;
    StreamPair pair;
    HoleRun holes;
    pair.shim.observer = drop_hole_run;
    pair.shim.observer_ctx = &holes;
    ASSERT_EQ(0, pair_start(&pair, config));
    ASSERT_EQ(1, pair_extend(&pair.a));
    ASSERT_EQ(1, pair_extend(&pair.b));

    OneWay run;
    run.run(&pair, seed, 30u * 1000 * 1000, std::chrono::seconds(60));
    report("30 MB, a run of 1500 holes", run, &pair);
    pair_stop(&pair);
    EXPECT_GE(holes.dropped.load(), holes.count * holes.copies);
    EXPECT_FALSE(run.failed) << run.error;
    EXPECT_FALSE(run.timed_out) << "read " << run.bytes_read << " bytes";
}

TEST(OriginalStream, TwentyPercentRandomLossDoesNotStallTheTransfer) {
    // A 10 ms round trip and one datagram in five lost each way: the window
    // must not collapse to 1 and every loss must not cost a probe round.
    uint64_t seed = announce_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PairConfig config;
    config.seed = seed;
    config.delay_us = 5000;
    config.rtt_us = 10000;
    config.a_to_b = {ppm(20), 0, 0};
    config.b_to_a = {ppm(20), 0, 0};
    StreamPair pair;
    ASSERT_EQ(0, pair_start(&pair, config));

    OneWay run;
    run.run(&pair, seed, 4u * 1000 * 1000, std::chrono::seconds(60));
    report("4 MB, 20 % loss, original mode", run, &pair);
    uint16_t window = atomic_get(&pair.a.tx->window);
    pair_stop(&pair);
    EXPECT_FALSE(run.failed) << run.error;
    EXPECT_FALSE(run.timed_out) << "read " << run.bytes_read << " bytes";
    EXPECT_LE(window, STREAM_MAX_WINDOW);
}

}  // namespace
