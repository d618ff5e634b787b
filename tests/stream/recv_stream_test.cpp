// Receiving half: filing, acknowledgements and missing lists, reads.
#include "loopback.h"
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fill(size_t n, uint8_t value) {
    return Bytes(n, value);
}

// Drives a receive stream by direct calls on the test's own thread: data and probe build a
// datagram and hand it to the handler, whose acknowledgements go to far and wait there for
// take_acks. SetUp makes a stream with 0, which gives 40 buffers, the number behind the free_count
// checks below.
struct RecvFixture : ::testing::Test {
    Loopback net;                   // the stream's socket is near; the peer is far
    RecvStream* r = nullptr;

    void make(uint16_t buffers) {
        // Replaces the stream but not the sockets, so acknowledgements of the old stream stay at
        // far until take_acks removes them.
        if (r != nullptr) recv_stream_destroy(r);
        r = recv_stream_create(buffers);
        ASSERT_NE(nullptr, r);
    }
    void SetUp() override { make(0); }
    void TearDown() override { recv_stream_destroy(r); }

    // By default each segment is a whole message on channel 0, with a window of 1 that has it
    // acknowledged at once.
    void data(uint32_t seq, const Bytes& payload, uint8_t end_flag = 1, uint8_t window = 1,
              uint8_t channel = 0) {
        Bytes d = data_dgram(seq, payload, end_flag, window, channel);
        stream_on_data(r, net.near_sock, d.data(), int(d.size()), net.far(), net.len());
    }
    void probe(uint32_t last_sent, uint32_t echo = 0) {
        Bytes d = probe_dgram(last_sent, echo);
        stream_on_probe(r, net.near_sock, d.data(), int(d.size()), net.far(), net.len());
    }
    int32_t read(Bytes* out, int32_t size, uint8_t* channel = nullptr, int32_t* ends = nullptr) {
        out->assign(size_t(size), 0);
        // Passing ends picks recv_stream_read_ends, so both read functions go through this helper.
        // A result of 0 or below leaves out empty.
        int32_t got = ends != nullptr ? recv_stream_read_ends(r, channel, out->data(), size, ends)
                                      : recv_stream_read(r, channel, out->data(), size);
        out->resize(got > 0 ? size_t(got) : 0);
        return got;
    }
    // The one acknowledgement the peer should have got since the last call.
    struct Ack {
        uint16_t free_buffers;
        uint32_t upto;
        uint32_t echo;
        std::vector<uint32_t> missing;
    };
    std::vector<Ack> take_acks() {
        // Held in a variable because the acknowledgements point into these bytes until missing_of
        // has copied the numbers.
        auto dgrams = net.take_far();
        std::vector<Ack> out;
        for (const AckSegment& a : acks(dgrams)) out.push_back({a.free_buffers, a.upto, a.echo, missing_of(a)});
        return out;
    }
};

// ---- missing lists ------------------------------------------------------------

TEST_F(RecvFixture, GapIsReportedByDataAcksAndProbeAnswers) {
    Bytes got;
    data(1, fill(10, 1));
    ASSERT_EQ(10, read(&got, 100));
    take_acks();

    data(3, fill(30, 3), 1, 2);
    data(4, fill(40, 4), 1, 2);             // the second since the last ack: acknowledged
    EXPECT_EQ(0, read(&got, 100));          // 2 has not arrived

    probe(7, 0x55);
    probe(0);
    auto a = take_acks();
    ASSERT_EQ(3u, a.size());
    EXPECT_EQ(4u, a[0].upto);
    EXPECT_EQ((std::vector<uint32_t>{2}), a[0].missing);
    EXPECT_EQ(38, a[0].free_buffers);
    EXPECT_EQ(7u, a[1].upto);               // speaks for the prober's newest
    // 2 is the gap below the highest received, 4; 5 to 7 were sent according to the probe but have
    // not come.
    EXPECT_EQ((std::vector<uint32_t>{2, 5, 6, 7}), a[1].missing);
    EXPECT_EQ(0x55u, a[1].echo);
    EXPECT_EQ(4u, a[2].upto);               // last sent 0: up to the highest received
    EXPECT_EQ((std::vector<uint32_t>{2}), a[2].missing);

    // No end flag on 2, so its 20 bytes and the 30 of segment 3 form one message of 50.
    data(2, fill(20, 2), 0);
    ASSERT_EQ(50, read(&got, 1000));        // 2 and 3, up to the first end flag
    EXPECT_EQ(Bytes(got.begin() + 20, got.end()), fill(30, 3));
    ASSERT_EQ(40, read(&got, 1000));
    EXPECT_EQ(4u, r->last_delivered);
    EXPECT_EQ(40, r->free_count);
}

TEST_F(RecvFixture, MissingListLongerThanOneAckIsCutAndTheAckSaysSo) {
    // Far-off numbers from a faulty or hostile peer: the list stops at 370
    // entries, and the ack must not claim the numbers it left out.
    data(500, fill(5, 5));
    auto a = take_acks();
    ASSERT_EQ(1u, a.size());
    ASSERT_EQ(370u, a[0].missing.size());
    EXPECT_EQ(1u, a[0].missing.front());
    EXPECT_EQ(370u, a[0].missing.back());
    EXPECT_EQ(370u, a[0].upto);

    // The largest 32-bit number must neither wrap the walk over missing numbers nor lengthen the
    // list.
    probe(0xFFFFFFFFu);
    a = take_acks();
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(370u, a[0].missing.size());
    EXPECT_EQ(370u, a[0].upto);

    uint32_t list[4];
    EXPECT_EQ(4, recv_stream_missing(r, 0, list, 4));
    EXPECT_EQ(4u, list[3]);
}

// ---- acknowledgement trigger ------------------------------------------------

TEST_F(RecvFixture, AcknowledgesOnceTheSendersWindowIsReached) {
    struct Case {
        const char* name;
        std::vector<uint32_t> seqs;     // in arrival order
        std::vector<uint8_t> windows;   // each segment's window byte
        size_t acks;
    };
    // The count of unacknowledged segments is compared with the window of the segment just come.
    // As signed bytes 0x80 is -128 and 0xFF is -1, which a count of 1 already passes. In the last
    // row three segments leave the count at 3, and the fourth, with window 2, triggers the only
    // acknowledgement.
    const Case cases[] = {
        {"window 1: every segment", {1, 2, 3, 4}, {1, 1, 1, 1}, 4},
        {"window 4: every fourth", {1, 2, 3, 4, 5, 6, 7, 8}, {4, 4, 4, 4, 4, 4, 4, 4}, 2},
        {"window 4: copies count", {1, 1, 2, 2}, {4, 4, 4, 4}, 1},
        {"window 0 means at once", {1, 2}, {0, 0}, 2},
        {"window byte read as signed", {1, 2}, {0x80, 0xFF}, 2},
        {"window shrunk past the count", {1, 2, 3, 4}, {4, 4, 4, 2}, 1},
    };
    for (const Case& c : cases) {
        make(0);
        take_acks();
        for (size_t i = 0; i < c.seqs.size(); ++i) data(c.seqs[i], fill(1, 0), 1, c.windows[i]);
        EXPECT_EQ(c.acks, take_acks().size()) << c.name;
    }
}

TEST_F(RecvFixture, SegmentsAlreadyReadOutAreDroppedUnanswered) {
    Bytes got;
    data(1, fill(10, 1));
    data(2, fill(10, 2));
    ASSERT_EQ(10, read(&got, 100));
    take_acks();
    uint64_t bytes = r->stats.total_bytes;

    data(1, fill(10, 9));                   // read out already
    data(0, fill(10, 9));                   // never a valid number
    data(2, fill(10, 9));                   // held already: acknowledged, not filed again
    EXPECT_EQ(1u, take_acks().size());
    EXPECT_EQ(bytes, r->stats.total_bytes);
    ASSERT_EQ(10, read(&got, 100));
    // The bytes are still those of the first arrival, not the 9s of the copy.
    EXPECT_EQ(fill(10, 2), got);

    DataSegment seg{};
    seg.seq = 1;
    // A number already delivered reports RECV_STORE_FILED although no buffer is taken, as
    // received_count shows.
    EXPECT_EQ(RECV_STORE_FILED, recv_stream_store(r, &seg));    // not filed again
    EXPECT_EQ(0, r->received_count);
    EXPECT_EQ(RECV_STORE_NO_STREAM, recv_stream_store(nullptr, &seg));
}

TEST_F(RecvFixture, CorruptSegmentIsDroppedWithoutTrace) {
    Bytes d = data_dgram(1, fill(10, 1), 1, 1, 0);
    d.back() ^= 0xFF;
    stream_on_data(r, net.near_sock, d.data(), int(d.size()), net.far(), net.len());
    EXPECT_TRUE(take_acks().empty());
    EXPECT_EQ(0u, r->stats.total_bytes);
    // A dropped segment must not count towards the window, or it would bring on an acknowledgement
    // early.
    EXPECT_EQ(0, r->unacked_count);
}

// ---- full pool ------------------------------------------------------------------

TEST_F(RecvFixture, FullPoolDropsAndReportsNoRoomUntilRead) {
    // Every segment has window 1, so 42 of them give 42 acknowledgements and the probe makes 43.
    // The one at index 39 follows segment 40, which took the last buffer, so from there on none is
    // free.
    for (uint32_t seq = 1; seq <= 42; ++seq) data(seq, fill(100, uint8_t(seq)));
    probe(42);
    auto a = take_acks();
    ASSERT_EQ(43u, a.size());
    for (size_t i = 39; i < a.size(); ++i) EXPECT_EQ(0, a[i].free_buffers) << "ack " << i;
    EXPECT_EQ((std::vector<uint32_t>{41, 42}), a.back().missing);

    Bytes got;
    for (uint32_t seq = 1; seq <= 40; ++seq) {
        ASSERT_EQ(100, read(&got, 1000));
        ASSERT_EQ(fill(100, uint8_t(seq)), got);
    }
    data(41, fill(100, 41));
    ASSERT_EQ(100, read(&got, 1000));
    EXPECT_EQ(fill(100, 41), got);
}

TEST_F(RecvFixture, LastBufferIsKeptForTheSegmentReadersWaitFor) {
    // 1 is lost; 2..40 fill all but one buffer. Were 41 to take that one, 1
    // could never be filed and the stream would stand still for good.
    for (uint32_t seq = 2; seq <= 41; ++seq) data(seq, fill(10, uint8_t(seq)));
    EXPECT_EQ(1, r->free_count);
    // Stays at 40: segment 41 was refused and does not count as received.
    EXPECT_EQ(40u, r->highest_received);
    data(1, fill(10, 1));
    EXPECT_EQ(0, r->free_count);

    Bytes got;
    for (uint32_t seq = 1; seq <= 40; ++seq) {
        ASSERT_EQ(10, read(&got, 1000)) << seq;
        ASSERT_EQ(fill(10, uint8_t(seq)), got);
    }
    EXPECT_EQ(0, read(&got, 1000));         // 41 was dropped and comes again
}

TEST_F(RecvFixture, OnlyBufferOfAOneBufferStream) {
    make(1);
    // With one buffer the last-buffer rule applies from the start: 2 is refused, and 1, the next
    // to be read, may take it.
    data(2, fill(5, 2));
    EXPECT_EQ(1, r->free_count);
    data(1, fill(5, 1));
    EXPECT_EQ(0, r->free_count);
}

// ---- reads -----------------------------------------------------------------------

TEST_F(RecvFixture, ReadsStopAtMessageEndsChannelChangesAndBufferSize) {
    struct Seg {
        uint32_t seq;
        uint16_t len;
        uint8_t end;
        uint8_t channel;
    };
    struct Case {
        const char* name;
        std::vector<Seg> segs;
        int32_t buffer;
        std::vector<int32_t> reads;     // results of successive reads
        std::vector<uint8_t> channels;  // channel reported by each read
        std::vector<int32_t> ends;      // whether each read ended a message
    };
    // In the row with a 15-byte buffer the first read takes 10 bytes of segment 1 and 5 of segment
    // 2, and the end is reported with the remaining 5. In the row with an empty segment 2, the
    // first read fills its 10 bytes and still reports the end, since segment 2 needs no room.
    const Case cases[] = {
        {"1000 bytes through a 300-byte buffer", {{1, 1000, 1, 0}}, 300, {300, 300, 300, 100, 0}, {0, 0, 0, 0},
         {0, 0, 0, 1, 0}},
        {"two messages back to back", {{1, 10, 1, 0}, {2, 20, 1, 0}}, 1000, {10, 20, 0}, {0, 0}, {1, 1, 0}},
        {"message in three segments", {{1, 10, 0, 0}, {2, 10, 0, 0}, {3, 10, 1, 0}}, 1000, {30, 0}, {0}, {1, 0}},
        {"buffer ends inside the second segment", {{1, 10, 0, 0}, {2, 10, 1, 0}}, 15, {15, 5, 0}, {0, 0}, {0, 1, 0}},
        {"buffer full at the end of a message", {{1, 10, 0, 0}, {2, 10, 1, 0}}, 20, {20, 0}, {0}, {1, 0}},
        {"buffer full at a segment's end inside a message", {{1, 10, 0, 0}, {2, 10, 1, 0}}, 10, {10, 10}, {0, 0},
         {0, 1}},
        {"message ends in an empty segment", {{1, 10, 0, 0}, {2, 0, 1, 0}, {3, 5, 1, 0}}, 10, {10, 5}, {0, 0},
         {1, 1}},
        {"channel change ends a read", {{1, 10, 0, 3}, {2, 10, 1, 4}}, 1000, {10, 10, 0}, {3, 4}, {0, 1, 0}},
        {"unfinished message: what is there", {{1, 10, 0, 0}, {2, 10, 0, 0}}, 1000, {20, 0}, {0}, {0, 0}},
    };
    for (const Case& c : cases) {
        make(0);
        for (const Seg& s : c.segs) data(s.seq, fill(s.len, uint8_t(s.seq)), s.end, 1, s.channel);
        for (size_t i = 0; i < c.reads.size(); ++i) {
            Bytes got;
            // Starting values that no row expects, so a read that leaves channel or ends unwritten
            // fails the comparison.
            uint8_t channel = 0xEE;
            int32_t ends = -1;
            EXPECT_EQ(c.reads[i], read(&got, c.buffer, &channel, &ends)) << c.name << " read " << i;
            if (i < c.channels.size()) {
                EXPECT_EQ(c.channels[i], channel) << c.name << " read " << i;
            }
            EXPECT_EQ(c.ends[i], ends) << c.name << " read " << i;
        }
        // Every row reads its segments to the end, so all 40 buffers must be back in the pool.
        EXPECT_EQ(40, r->free_count) << c.name;
    }
}

TEST_F(RecvFixture, PartlyReadSegmentIsDeliveredOnlyWhenFinished) {
    data(1, fill(1000, 1));
    Bytes got;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(300, read(&got, 300));
        // The segment keeps its buffer while bytes are left: three reads take 900 of 1000, and
        // just the fourth, for the last 100, delivers it.
        EXPECT_EQ(0u, r->last_delivered);
        EXPECT_EQ(39, r->free_count);
    }
    ASSERT_EQ(100, read(&got, 300));
    EXPECT_EQ(1u, r->last_delivered);
    EXPECT_EQ(40, r->free_count);
}

TEST_F(RecvFixture, AnEmptySegmentArrivingLateStillEndsTheMessage) {
    data(1, fill(10, 1), 0);
    Bytes got;
    int32_t ends = -1;
    ASSERT_EQ(10, read(&got, 100, nullptr, &ends));
    EXPECT_EQ(0, ends);
    data(2, Bytes{}, 1);
    // The first read could not report the end, as segment 1 carries no flag. A reader must look at
    // ends here, because the count of 0 is the same as with nothing waiting.
    EXPECT_EQ(0, read(&got, 100, nullptr, &ends));
    EXPECT_EQ(1, ends) << "no bytes, but the message's end";
    EXPECT_EQ(0, read(&got, 100, nullptr, &ends));
    EXPECT_EQ(0, ends);
    EXPECT_EQ(40, r->free_count);
}

TEST_F(RecvFixture, EmptyReadsTouchNothing) {
    data(1, fill(10, 1), 1, 1, 7);
    uint8_t channel = 0xEE;
    uint8_t byte;
    // A segment on channel 7 is waiting, so an unchanged 0xEE shows that a null buffer, a size of
    // 0 and a negative size each return before anything is delivered.
    EXPECT_EQ(0, recv_stream_read(r, &channel, nullptr, 10));
    EXPECT_EQ(0, recv_stream_read(r, &channel, &byte, 0));
    EXPECT_EQ(0, recv_stream_read(r, &channel, &byte, -1));
    EXPECT_EQ(0xEE, channel);
    EXPECT_EQ(RECV_READ_NO_STREAM, recv_stream_read(nullptr, &channel, &byte, 1));
    EXPECT_EQ(1, r->received_count);
}

// ---- direct messages ----------------------------------------------------------------

struct DirectSeen {
    int calls = 0;
    int32_t link_id = 0;
    Bytes payload;
};
// Global because the callback receives no context argument; the test resets it before use.
DirectSeen g_direct;

void on_direct(int32_t link_id, const uint8_t* data, uint16_t len) {
    ++g_direct.calls;
    g_direct.link_id = link_id;
    g_direct.payload.assign(data, data + len);
}

TEST_F(RecvFixture, DirectMessagesAreCountedAndHandedOn) {
    Bytes payload = fill(100, 0x42);
    uint8_t dgram[200];
    int len = seg_put_direct(dgram, sizeof dgram, payload.data(), 100);
    g_direct = {};

    // Without a callback the message is still counted, with its 8 bytes of header: 100 + 8 = 108.
    stream_on_direct(7, r, net.near_sock, dgram, len, net.far(), net.len(), nullptr);
    EXPECT_EQ(108u, r->stats.total_bytes);
    EXPECT_EQ(108u, r->stats.interval_bytes);

    stream_on_direct(7, r, net.near_sock, dgram, len, net.far(), net.len(), on_direct);
    EXPECT_EQ(1, g_direct.calls);
    EXPECT_EQ(7, g_direct.link_id);
    EXPECT_EQ(payload, g_direct.payload);
    EXPECT_EQ(216u, r->stats.total_bytes);

    // The altered datagram neither reaches the callback nor adds to the totals, which stay at 2 x
    // 108 = 216.
    dgram[20] ^= 1;                         // checksum no longer matches
    stream_on_direct(7, r, net.near_sock, dgram, len, net.far(), net.len(), on_direct);
    EXPECT_EQ(1, g_direct.calls);
    EXPECT_EQ(216u, r->stats.total_bytes);
    EXPECT_TRUE(net.take_far().empty());    // never answered
}

}  // namespace
