// Segment codecs and reception checks, against byte vectors.
#include "stream/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the segment encoders and parsers against byte vectors written out by hand, most
// significant byte first. The checksum tests carry the rest: crc16 is held against fixed values
// and a bitwise oracle, and data_dgram then calls crc16 itself to fill its headers. The parser
// tests start from a well-formed datagram, alter bytes or lengths, and compare the verdict. The
// tests share no state, and random input comes from fixed seeds.
Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

// Bit by bit, straight from the polynomial: the oracle for the table.
uint16_t crc16_bitwise(const Bytes& data) {
    uint16_t crc = 0;
    for (uint8_t byte : data) {
        // The next byte enters at the top of the register. A lone 0x01 gives 0x0100; seven shifts
        // take it to 0x8000, and the eighth drops the top bit and leaves 0x1021. The uint16_t
        // casts cut off the bit that shifts past 16, since the arithmetic runs in int.
        crc ^= uint16_t(byte << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

TEST(Crc16, PublishedVectors) {
    struct Case {
        Bytes input;
        uint16_t expected;
    };
    const Case cases[] = {
        {{}, 0x0000},
        {text("123456789"), 0x31C3},        // the published check value
        {text("A"), 0x58E5},
        {Bytes(4, 0x00), 0x0000},
        {Bytes(1, 0xFF), 0x1EF0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, crc16(c.input.data(), c.input.size())) << c.input.size() << " bytes";
    }
    // An empty vector's data() need not be null, so the empty case above does not settle this one.
    EXPECT_EQ(0, crc16(nullptr, 0));
}

TEST(Crc16, TableAgreesWithBitwiseOverRandomData) {
    std::mt19937 gen(12345);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 1499, so an empty range can come up too.
        Bytes data(gen() % 1500);
        for (auto& b : data) b = uint8_t(gen());
        ASSERT_EQ(crc16_bitwise(data), crc16(data.data(), data.size())) << "round " << round;
    }
}

// Ranges that start at every offset within a 16-byte step and end anywhere
// around one, short and long: the sliced path, its byte-by-byte tail, the
// folded path from 64 bytes on (one to several blocks, then a tail) and
// unaligned reads all meet the oracle.
TEST(Crc16, AgreesWithBitwiseAtEveryOffsetAndLength) {
    std::mt19937 gen(777);
    // The 16 spare bytes keep the furthest range inside the pool: offset 15 plus length 3000 ends
    // at 3015.
    Bytes pool(3000 + 16);
    for (auto& b : pool) b = uint8_t(gen());
    // ASSERT_EQ returns only from the lambda, so after a mismatch the loops still go on to the
    // remaining ranges.
    auto check = [&](size_t offset, size_t length) {
        const uint8_t* start = pool.data() + offset;
        // The oracle works on a copy, while crc16 reads the pool in place; otherwise the offset
        // would never reach it.
        ASSERT_EQ(crc16_bitwise(Bytes(start, start + length)), crc16(start, length))
            << "offset " << offset << " length " << length;
    };
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t length = 0; length <= 100; ++length) check(offset, length);
    }
    for (int round = 0; round < 400; ++round) check(gen() % 16, gen() % 3001);
    check(1, 3000);
}

// A data segment: 16-byte header, then the payload.
Bytes data_dgram(const Bytes& payload, uint8_t version = 1) {
    Bytes d = {
        0x50, version, 0x20, 0x07,              // marker, version, type SEG_DATA
        0x00, 0x00,                             // payload length (filled below)
        0x00, 0x00,                             // checksum (filled below)
        0x00, 0x00, 0x01, 0x02,                 // sequence number 258
        0x01,                                   // end flag
        0x03,                                   // retransmission count
        0x14,                                   // sender window 20
        0x07,                                   // channel
    };
    // No limit is applied here, so a test can announce too much: 1401 is 0x0579 and is stored as
    // 0x05, 0x79. A payload over 65535 bytes would wrap.
    d[4] = uint8_t(payload.size() >> 8);
    d[5] = uint8_t(payload.size());
    // The sum covers the payload alone, so header bytes can differ without upsetting it.
    uint16_t sum = crc16(payload.data(), payload.size());
    d[6] = uint8_t(sum >> 8);
    d[7] = uint8_t(sum);
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

TEST(SegParseData, DecodesEveryField) {
    Bytes d = data_dgram(text("hello"));
    DataSegment seg;
    ASSERT_EQ(SEG_CHECK_OK, seg_parse_data(d.data(), int(d.size()), &seg));
    EXPECT_EQ(5, seg.payload_len);
    // Bytes 01 02 in the low half make 1 * 256 + 2; two unequal bytes show up a wrong byte order.
    EXPECT_EQ(258u, seg.seq);
    EXPECT_EQ(1, seg.end_flag);
    EXPECT_EQ(3, seg.retransmits);
    EXPECT_EQ(20, seg.sender_window);
    EXPECT_EQ(7, seg.channel);
    EXPECT_EQ(0, std::memcmp(seg.payload, "hello", 5));

    // Writing the decoded header gives back the same 16 bytes.
    uint8_t again[SEG_DATA_HEADER_SIZE];
    // This also covers the checksum bytes, which none of the field checks above reads.
    seg_put_data_header(again, &seg);
    EXPECT_EQ(0, std::memcmp(again, d.data(), SEG_DATA_HEADER_SIZE));
}

TEST(SegParseData, ReceptionChecks) {
    Bytes ok = data_dgram(text("payload"));
    Bytes bad_sum = ok;
    // One flipped payload bit leaves the header and length intact, so only the sum can fail.
    bad_sum.back() ^= 0x01;
    Bytes version2 = data_dgram(text("payload"), 2);
    Bytes trailing = ok;
    trailing.push_back(0xEE);                   // beyond the announced payload: ignored
    Bytes cut = ok;
    // The sum no longer matches either; the expected verdict requires the length to be checked
    // first.
    cut.pop_back();                             // announced payload not all there
    // Length and sum are both consistent here, leaving the 1400-byte limit as the sole reason to
    // refuse it.
    Bytes too_long = data_dgram(Bytes(1401, 0x41));
    Bytes max_len = data_dgram(Bytes(1400, 0x41));
    Bytes empty = data_dgram({});
    Bytes short_header(ok.begin(), ok.begin() + 15);
    Bytes wrong_marker = ok;
    wrong_marker[0] = 0x56;
    Bytes wrong_type = ok;
    wrong_type[3] = 0x08;

    struct Case {
        const char* name;
        const Bytes* dgram;
        int expected;
    };
    const Case cases[] = {
        {"well formed", &ok, SEG_CHECK_OK},
        {"version 2 is handled like 1", &version2, SEG_CHECK_OK},
        {"trailing bytes ignored", &trailing, SEG_CHECK_OK},
        {"1400 payload bytes", &max_len, SEG_CHECK_OK},
        {"empty payload", &empty, SEG_CHECK_OK},
        {"checksum mismatch", &bad_sum, SEG_CHECK_BAD_SUM},
        {"payload cut short", &cut, SEG_CHECK_TRUNCATED},
        {"payload length 1401", &too_long, SEG_CHECK_TOO_LONG},
        {"15-byte header", &short_header, SEG_CHECK_SHORT},
        {"core marker", &wrong_marker, SEG_CHECK_NOT_STREAM},
        {"probe type", &wrong_type, SEG_CHECK_NOT_STREAM},
    };
    for (const Case& c : cases) {
        DataSegment seg;
        EXPECT_EQ(c.expected, seg_parse_data(c.dgram->data(), int(c.dgram->size()), &seg)) << c.name;
    }
    DataSegment seg;
    // The claimed length of 100 would cover a header, so it is the null pointer that must be
    // caught.
    EXPECT_EQ(SEG_CHECK_SHORT, seg_parse_data(nullptr, 100, &seg));
}

TEST(SegParseProbe, LengthAndFields) {
    // The four bytes of the second value all differ, so any swap shows; 999999 is the largest
    // microsecond count below a full second.
    ProbeSegment probe{1, 0x01020304, 9, 1700000000, 999999};
    uint8_t out[SEG_PROBE_SIZE];
    seg_put_probe(out, &probe);
    const uint8_t expected[SEG_PROBE_SIZE] = {
        0x50, 0x01, 0x20, 0x08,                 // marker, version, type SEG_PROBE
        0x01, 0x02, 0x03, 0x04,                 // last sent
        0x00, 0x00, 0x00, 0x09,                 // echo value
        0x65, 0x53, 0xF1, 0x00,                 // seconds
        0x00, 0x0F, 0x42, 0x3F,                 // microseconds
    };
    EXPECT_EQ(0, std::memcmp(expected, out, sizeof out));

    ProbeSegment back;
    EXPECT_EQ(SEG_CHECK_OK, seg_parse_probe(out, SEG_PROBE_SIZE, &back));
    EXPECT_EQ(0x01020304u, back.last_sent);
    EXPECT_EQ(9u, back.echo);
    EXPECT_EQ(SEG_CHECK_SHORT, seg_parse_probe(out, SEG_PROBE_SIZE - 1, &back));
    out[1] = 7;                                 // version plays no part
    EXPECT_EQ(SEG_CHECK_OK, seg_parse_probe(out, SEG_PROBE_SIZE, &back));
}

TEST(SegParseAck, MissingListMustFitTheDatagram) {
    // Zeroing the struct is what makes the echo bytes 0 in the expected vector.
    AckSegment ack{};
    ack.free_buffers = 40;
    ack.missing_count = 2;
    ack.upto = 7;
    const uint32_t missing[] = {2, 5};
    uint8_t out[64];
    int len = seg_put_ack(out, sizeof out, &ack, missing);
    // 20 header bytes plus two 4-byte entries.
    ASSERT_EQ(28, len);
    const uint8_t expected[28] = {
        0x50, 0x01, 0x20, 0x09,                 // marker, version, type SEG_ACK
        0x00, 0x28,                             // free buffers 40
        0x00, 0x02,                             // missing count 2
        0x00, 0x00, 0x00, 0x07,                 // acknowledged up to 7
        0x00, 0x00, 0x00, 0x00,                 // echo
        0x00, 0x00, 0x00, 0x00,                 // reserved
        0x00, 0x00, 0x00, 0x02,                 // missing 2
        0x00, 0x00, 0x00, 0x05,                 // missing 5
    };
    EXPECT_EQ(0, std::memcmp(expected, out, sizeof expected));

    struct Case {
        const char* name;
        int len;
        int expected;
    };
    const Case cases[] = {
        {"whole", 28, SEG_CHECK_OK},
        {"extra bytes", 40, SEG_CHECK_OK},
        {"one entry short", 27, SEG_CHECK_TRUNCATED},
        {"header only", 20, SEG_CHECK_TRUNCATED},
        {"19 bytes", 19, SEG_CHECK_SHORT},
    };
    // The count in the buffer stays 2, so 28 bytes are needed: 27 and 20 hold a header but not the
    // list, 19 not even the header. The 40-byte case still lies within the 64-byte buffer.
    for (const Case& c : cases) {
        AckSegment back;
        EXPECT_EQ(c.expected, seg_parse_ack(out, c.len, &back)) << c.name;
    }
    AckSegment back;
    ASSERT_EQ(SEG_CHECK_OK, seg_parse_ack(out, 28, &back));
    EXPECT_EQ(5u, ack_missing_at(&back, 1));

    // A missing count far larger than any datagram.
    out[6] = 0xFF;
    out[7] = 0xFF;
    // 65535 entries need 20 + 262140 = 262160 bytes. Kept in 16 bits that sum would wrap to 16 and
    // seem to fit in 64.
    EXPECT_EQ(SEG_CHECK_TRUNCATED, seg_parse_ack(out, 64, &back));
    // The encoder goes by the struct, whose count is still 2, not by the bytes just overwritten;
    // it needs 28.
    EXPECT_EQ(0, seg_put_ack(out, 27, &ack, missing));      // does not fit: nothing written
}

TEST(SegParseDirect, HeaderPayloadAndChecksum) {
    uint8_t out[32];
    int len = seg_put_direct(out, sizeof out, reinterpret_cast<const uint8_t*>("hi!"), 3);
    // 8 header bytes plus 3 of payload; the string's closing zero is not sent.
    ASSERT_EQ(11, len);
    EXPECT_EQ(0x20, out[2]);
    EXPECT_EQ(0x10, out[3]);
    DirectMessage msg;
    EXPECT_EQ(SEG_CHECK_OK, seg_parse_direct(out, len, &msg));
    EXPECT_EQ(3, msg.payload_len);
    EXPECT_EQ(SEG_CHECK_TRUNCATED, seg_parse_direct(out, len - 1, &msg));
    EXPECT_EQ(SEG_CHECK_SHORT, seg_parse_direct(out, 7, &msg));
    // Byte 9 is the second payload byte, so "hi!" becomes "hI!" at the same length. This comes
    // last because the checks above need the buffer unaltered.
    out[9] ^= 0x20;
    EXPECT_EQ(SEG_CHECK_BAD_SUM, seg_parse_direct(out, len, &msg));
}

TEST(SegType, ReadsTheTypeOfStreamDatagramsOnly) {
    const uint8_t ack[] = {0x50, 0x01, 0x20, 0x09};
    const uint8_t core[] = {0x56, 0x01, 0x20, 0x09};
    EXPECT_EQ(SEG_ACK, seg_type(ack, 4));
    // Three bytes hold the marker but only half of the two-byte type.
    EXPECT_EQ(0, seg_type(ack, 3));
    // The type bytes equal those of the ack; the marker alone makes the result 0.
    EXPECT_EQ(0, seg_type(core, 4));
}

}  // namespace
