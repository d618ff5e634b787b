// Rates and retransmission percentages of both halves.
#include "core/base/clock.h"
#include "loopback.h"
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Moves the clock to just past a whole second, so that whole-second
// intervals measured from here come out exact.
void align_to_second() {
    TimeVal now;
    get_time_of_day(&now);
    clock_advance_us(1000000 - now.usec + 1000);
}

constexpr int64_t kSecond = 1000000;

struct StatsFixture : ::testing::Test {
    Loopback net;
    SendStream* s = nullptr;
    RecvStream* r = nullptr;

    void SetUp() override {
        align_to_second();
        s = send_stream_create(0);
        r = recv_stream_create(0);
    }
    void TearDown() override {
        send_stream_destroy(s);
        recv_stream_destroy(r);
    }
    void file(uint32_t seq, size_t bytes) {
        auto d = data_dgram(seq, std::vector<uint8_t>(bytes, 1), 1, 40);
        stream_on_data(r, net.near_sock, d.data(), int(d.size()), net.far(), net.len());
    }
};

TEST_F(StatsFixture, SendRatesCountFirstSendsOnly) {
    send_stream_peer_window(s, 40);
    s->segment_size = 1024;
    s->window = 20;
    std::vector<uint8_t> data(5120, 7);
    ASSERT_EQ(5120, send_stream_write(s, 0, data.data(), 5120));
    ASSERT_EQ(5120, send_stream_service(s, net.near_sock, net.far(), net.len(), 0));
    auto ack = ack_dgram(40, 5, {2});
    stream_on_ack(s, net.near_sock, ack.data(), int(ack.size()), net.far(), net.len());
    send_stream_service(s, net.near_sock, net.far(), net.len(), 0);     // 2 again
    EXPECT_EQ(6u, s->stats.transmissions);
    EXPECT_EQ(1u, s->stats.retransmissions);
    EXPECT_EQ(5120u, s->stats.total_bytes);

    clock_advance_us(2 * kSecond);
    send_stream_sample(s);
    EXPECT_FLOAT_EQ(2.5f, s->stats.rate);
    EXPECT_FLOAT_EQ(2.5f, s->stats.avg_rate);
    EXPECT_FLOAT_EQ(100.0f / 6.0f, s->stats.retrans_percent);
    EXPECT_EQ(0u, s->stats.interval_bytes);

    // Another 2 s without traffic: the current rate falls, the average halves.
    clock_advance_us(2 * kSecond);
    send_stream_sample(s);
    EXPECT_FLOAT_EQ(0.0f, s->stats.rate);
    EXPECT_FLOAT_EQ(1.25f, s->stats.avg_rate);
}

TEST_F(StatsFixture, PercentOfTwoHundredTransmissions) {
    s->stats.transmissions = 200;
    s->stats.retransmissions = 10;
    clock_advance_us(2 * kSecond);
    send_stream_sample(s);
    EXPECT_FLOAT_EQ(5.0f, s->stats.retrans_percent);
}

TEST_F(StatsFixture, SamplesComeAtMostEveryTwoSeconds) {
    struct Case {
        const char* name;
        int64_t advance_us;
        bool sampled;
    };
    const Case cases[] = {
        {"1.9 s later", 1900000, false},
        {"2 s later", 2 * kSecond, true},
        {"clock behind the last sample", -5 * kSecond, false},
    };
    for (const Case& c : cases) {
        send_stream_destroy(s);
        align_to_second();
        s = send_stream_create(0);
        s->stats.transmissions = 4;
        s->stats.retransmissions = 1;
        int64_t before = s->stats.last_sample;
        clock_advance_us(c.advance_us);
        send_stream_sample(s);
        EXPECT_EQ(c.sampled, s->stats.last_sample != before) << c.name;
        EXPECT_FLOAT_EQ(c.sampled ? 25.0f : 0.0f, s->stats.retrans_percent) << c.name;
        if (c.advance_us < 0) clock_advance_us(-c.advance_us);
    }
    // Twice within the same two seconds: the second changes nothing.
    s->stats.retransmissions = 2;
    clock_advance_us(2 * kSecond);
    send_stream_sample(s);
    s->stats.retransmissions = 3;
    send_stream_sample(s);
    EXPECT_FLOAT_EQ(50.0f, s->stats.retrans_percent);
}

TEST_F(StatsFixture, ReceiveRatesCoverTheirOwnInterval) {
    // Bytes arrive before the peer has reported any transmission: the rates
    // are computed all the same, the inbound percentage waits.
    file(1, 1024);
    file(2, 1024);
    clock_advance_us(2 * kSecond);
    recv_stream_sample(r);
    EXPECT_FLOAT_EQ(1.0f, r->stats.rate);
    EXPECT_FLOAT_EQ(1.0f, r->stats.avg_rate);
    EXPECT_FLOAT_EQ(0.0f, r->stats.retrans_percent);

    // Nothing new in the next interval: its rate is 0, not a share of older bytes.
    file(2, 1024);                                      // a copy: not counted
    recv_stream_set_peer_counts(r, 50, 5);
    clock_advance_us(2 * kSecond);
    recv_stream_sample(r);
    EXPECT_FLOAT_EQ(0.0f, r->stats.rate);
    EXPECT_FLOAT_EQ(0.5f, r->stats.avg_rate);
    EXPECT_FLOAT_EQ(10.0f, r->stats.retrans_percent);
    EXPECT_EQ(2048u, r->stats.total_bytes);
}

}  // namespace
