// The impairment decisions with a fixed seed and the time passed in.
#include "lab/wanem/wanem.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t MS = 1000000;

EgressState seeded(uint64_t seed = 1) {
    EgressState st;
    rng_seed(&st.rng, seed);
    return st;
}

Impairment make(const std::vector<std::pair<const char*, const char*>>& settings) {
    Impairment imp;
    for (const auto& [key, value] : settings) {
        std::string error;
        EXPECT_TRUE(impairment_set(&imp, key, value, &error)) << error;
    }
    return imp;
}

TEST(ImpairTest, LossAndDuplicationShares) {
    struct Case {
        const char* loss;
        const char* duplicate;
        double lost_share;
        double duplicated_share;    // of all packets
    };
    const Case cases[] = {
        {"0", "0", 0, 0},
        {"100", "0", 1, 0},
        {"25", "0", 0.25, 0},
        {"0.5", "0", 0.005, 0},
        {"0", "10", 0, 0.10},
        {"0", "100", 0, 1},
        {"50", "50", 0.5, 0.25},
    };
    const int n = 200000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("loss ") + c.loss + " duplicate " + c.duplicate);
        Impairment imp = make({{"loss", c.loss}, {"duplicate", c.duplicate}});
        EgressState st = seeded();
        int lost = 0, duplicated = 0;
        for (int i = 0; i < n; ++i) {
            Admission a = impair_admit(&st, imp);
            lost += a.lost;
            duplicated += a.duplicated;
            EXPECT_FALSE(a.lost && a.duplicated);
        }
        // Binomial: 200000 draws stay well within 0.5 percentage points.
        EXPECT_NEAR(double(lost) / n, c.lost_share, 0.005);
        EXPECT_NEAR(double(duplicated) / n, c.duplicated_share, 0.005);
    }
}

// The same seed gives the same run; another seed another one; the state
// holds everything, so a copy of it replays from where it was copied.
TEST(ImpairTest, SeedReplays) {
    Impairment imp = make({{"loss", "10"}, {"duplicate", "10"}, {"reorder", "10"}, {"delay", "20"}, {"jitter", "5"}});
    auto run = [&](EgressState st) {
        std::vector<int64_t> trace;
        for (int i = 0; i < 1000; ++i) {
            int64_t now = i * MS / 10;
            Admission a = impair_admit(&st, imp);
            Schedule s = impair_schedule(&st, imp, now, 1200);
            trace.push_back(a.lost * 4 + a.duplicated * 2 + s.reordered);
            trace.push_back(s.release_ns);
        }
        return trace;
    };
    EXPECT_EQ(run(seeded(7)), run(seeded(7)));
    EXPECT_NE(run(seeded(7)), run(seeded(8)));
    EXPECT_NE(run(seeded(0)), run(seeded(1)));
}

// Without reordering, jitter never lets a packet overtake the one before it,
// and every packet waits at least delay - jitter.
TEST(ImpairTest, JitterKeepsOrderWithoutReorder) {
    struct Case {
        const char* delay;
        const char* jitter;
        int64_t gap_ns;             // between arrivals
    };
    const Case cases[] = {
        {"50", "0", MS / 10},
        {"50", "20", MS / 10},      // arrivals far closer than the jitter: many clamped
        {"50", "20", 30 * MS},      // arrivals wider apart than the jitter: none clamped
        {"0", "5", MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("delay ") + c.delay + " jitter " + c.jitter);
        Impairment imp = make({{"delay", c.delay}, {"jitter", c.jitter}});
        EgressState st = seeded();
        int64_t last = INT64_MIN;
        int64_t low = INT64_MAX, high = INT64_MIN;
        for (int i = 0; i < 5000; ++i) {
            int64_t now = 1000 * MS + i * c.gap_ns;
            Schedule s = impair_schedule(&st, imp, now, 1500);
            ASSERT_FALSE(s.reordered);
            ASSERT_FALSE(s.queue_full);
            ASSERT_GE(s.release_ns, last) << "packet " << i;
            ASSERT_GE(s.release_ns, now + std::max<int64_t>(0, imp.delay_ns - imp.jitter_ns));
            last = s.release_ns;
            low = std::min(low, s.release_ns - now);
            high = std::max(high, s.release_ns - now);
        }
        if (imp.jitter_ns > 0 && c.gap_ns > 2 * imp.jitter_ns) {
            // Far apart, the whole jitter range shows.
            EXPECT_LT(low, imp.delay_ns - imp.jitter_ns / 2);
            EXPECT_GT(high, imp.delay_ns + imp.jitter_ns / 2);
            EXPECT_LE(high, imp.delay_ns + imp.jitter_ns);
        }
    }
}

// A reordered packet leaves at once, ahead of the ones on the delay line.
TEST(ImpairTest, ReorderedPacketsSkipTheDelay) {
    Impairment imp = make({{"delay", "50"}, {"reorder", "30"}});
    EgressState st = seeded();
    int reordered = 0, overtakes = 0, behind_delayed = 0;
    int64_t last_delayed = INT64_MIN;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        int64_t now = i * MS;
        Schedule s = impair_schedule(&st, imp, now, 1500);
        if (s.reordered) {
            reordered++;
            EXPECT_EQ(s.release_ns, now);
            // Within 50 ms of a delayed packet, it goes out first.
            behind_delayed += last_delayed > now;
            overtakes += s.release_ns < last_delayed;
        } else {
            EXPECT_EQ(s.release_ns, now + 50 * MS);
            last_delayed = s.release_ns;
        }
    }
    EXPECT_NEAR(double(reordered) / n, 0.30, 0.01);
    EXPECT_EQ(overtakes, behind_delayed);
    EXPECT_GT(overtakes, reordered * 9 / 10);
}

// The token bucket: 8 Mbit/s is one byte per microsecond; 1000-byte packets
// cost 1 ms each and the bucket holds 3 ms (two full packets' worth is 3000
// bytes, more than 1 ms of rate).
TEST(ImpairTest, TokenBucketPacesAndDropsAtTheQueueBound) {
    Impairment imp = make({{"rate", "8"}, {"queue-ms", "10"}});
    EgressState st = seeded();
    int64_t t0 = 5000 * MS;
    std::vector<int64_t> departures;
    int dropped = 0;
    for (int i = 0; i < 20; ++i) {
        Schedule s = impair_schedule(&st, imp, t0, 1000);
        if (s.queue_full) dropped++;
        else departures.push_back(s.release_ns - t0);
    }
    // Four leave at once from the full bucket, then one per millisecond
    // until the wait would pass 10 ms.
    std::vector<int64_t> expected = {0, 0, 0, 0};
    for (int64_t k = 1; k <= 10; ++k) expected.push_back(k * MS);
    EXPECT_EQ(departures, expected);
    EXPECT_EQ(dropped, 20 - int(expected.size()));

    // A packet 1 ms later finds one token back: it waits like the rest.
    Schedule later = impair_schedule(&st, imp, t0 + MS, 1000);
    EXPECT_FALSE(later.queue_full);
    EXPECT_EQ(later.release_ns - t0, 11 * MS);

    // After a long pause the bucket is full again.
    int64_t t1 = t0 + 1000 * MS;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(impair_schedule(&st, imp, t1, 1000).release_ns, t1);
    EXPECT_EQ(impair_schedule(&st, imp, t1, 1000).release_ns, t1 + MS);

    // Offered twice the rate for a second, it delivers the rate: queue-bound
    // drops take the rest.
    EgressState paced = seeded();
    int64_t t2 = 9000 * MS;
    int sent = 0;
    int64_t last = 0;
    for (int i = 0; i < 2000; ++i) {
        Schedule s = impair_schedule(&paced, imp, t2 + i * MS / 2, 1000);
        if (s.queue_full) continue;
        sent++;
        EXPECT_GE(s.release_ns, last);
        last = s.release_ns;
    }
    EXPECT_NEAR(sent, 1000 + 14, 2);
}

// Delay comes after the rate: a packet leaves delay after its bucket turn.
TEST(ImpairTest, DelayAddsToTheBucketTurn) {
    Impairment imp = make({{"rate", "8"}, {"delay", "50"}});
    EgressState st = seeded();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(impair_schedule(&st, imp, 0, 1000).release_ns, 50 * MS);
    EXPECT_EQ(impair_schedule(&st, imp, 0, 1000).release_ns, 51 * MS);
}

}  // namespace
