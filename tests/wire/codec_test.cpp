// The cipher and the datagram codec, as tables of cases.
#include "core/wire/dgram.h"
#include "core/wire/messages.h"
#include "core/wire/tea.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

// Runs the cipher, the datagram builder and opener, and the field splitter over small inputs. The
// padding test follows a datagram all the way: dgram_build writes header and payload, dgram_open
// checks them and fills the header struct, and dgram_payload_text then hands out the text. The
// cipher's round constant is shared by the whole process, so a test that changes it has to put it
// back.
TEST(Tea8, RoundTripsAndDependsOnKeyAndConstant) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t plain[8] = {'t', 'e', 's', 's', 'e', 'l', 0, 0};
    uint8_t block[8];
    std::memcpy(block, plain, 8);
    tea8_encrypt(block, key);
    EXPECT_NE(std::memcmp(block, plain, 8), 0);
    uint8_t scrambled[8];
    std::memcpy(scrambled, block, 8);
    tea8_decrypt(block, key);
    EXPECT_EQ(std::memcmp(block, plain, 8), 0);

    // Another round constant gives other bytes: every node must agree on it.
    uint32_t saved = tea_round_constant();
    EXPECT_EQ(saved, 0x7F4A7C15u);
    tea_set_round_constant(0x9E3779B9u);
    std::memcpy(block, plain, 8);
    tea8_encrypt(block, key);
    EXPECT_NE(std::memcmp(block, scrambled, 8), 0);
    // Without this, later tests in the same process would run under the other constant. The checks
    // above are EXPECTs, which do not return early, so a failing one still reaches this line.
    tea_set_round_constant(saved);
}

TEST(Tea8, BufferFormsRoundUpToWholeBlocks) {
    const uint8_t key[16] = {0};
    uint8_t buf[32] = {'a', 'b', 'c'};
    uint8_t copy[32];
    std::memcpy(copy, buf, sizeof buf);
    EXPECT_EQ(tea8_encrypt_buffer(buf, 3, key), 8);
    // The second call starts right after the first one's block: 3 bytes round up to 8 and 9 to 16,
    // so 24 of the 32 bytes are scrambled. The decrypt calls get the same unrounded lengths and
    // have to round alike.
    EXPECT_EQ(tea8_encrypt_buffer(buf + 8, 9, key), 16);
    tea8_decrypt_buffer(buf, 3, key);
    tea8_decrypt_buffer(buf + 8, 9, key);
    EXPECT_EQ(std::memcmp(buf, copy, sizeof buf), 0);
}

// Payload text lengths and the datagram lengths they give.
TEST(Dgram, BuildPadsTextWithItsZeroByte) {
    struct Case {
        int text_len;   // -1: no payload
        int payload_len;
    } cases[] = {{-1, 0}, {0, 8}, {1, 8}, {7, 8}, {8, 16}, {1479, 1480}, {2000, 1480}};
    // The payload is the text plus its zero byte, rounded up to 8: 7 + 1 gives 8, but 8 + 1 gives
    // 16. 1479 + 1 is exactly 1480, the largest payload, so the text of 2000 is cut to 1479
    // characters. A null text has no payload, while an empty one still takes a block.
    for (const Case& c : cases) {
        std::string text(c.text_len < 0 ? 0 : size_t(c.text_len), 'x');
        uint8_t buf[DGRAM_MAX_SIZE];
        int len = dgram_build(buf, MSG_LOGIN, c.text_len < 0 ? nullptr : text.c_str(), 7);
        EXPECT_EQ(len, DGRAM_HEADER_SIZE + c.payload_len) << "text of " << c.text_len;

        DgramHeader h;
        ASSERT_EQ(dgram_open(buf, len, &h), 1);
        EXPECT_EQ(h.magic, 0x56);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.type, MSG_LOGIN);
        EXPECT_EQ(h.seq, 7u);
        EXPECT_NE(h.time_sec, 0u);  // even an empty datagram carries its time
        EXPECT_EQ(h.payload_len, c.payload_len);
        char out[DGRAM_MAX_SIZE];
        int n = dgram_payload_text(buf, len, out, sizeof out);
        EXPECT_EQ(n, c.text_len < 0 ? 0 : std::min(c.text_len, 1479));
        EXPECT_EQ(std::string(out), text.substr(0, 1479));
    }
}

TEST(Dgram, SameTextDifferentSeqScramblesDifferently) {
    uint8_t a[DGRAM_MAX_SIZE], b[DGRAM_MAX_SIZE];
    int la = dgram_build(a, MSG_LOGIN, "same words", 1);
    int lb = dgram_build(b, MSG_LOGIN, "same words", 2);
    ASSERT_EQ(la, lb);
    std::memcpy(b + 4, a + 4, 8);  // same microsecond
    dgram_build(b, MSG_LOGIN, "same words", 2);
    // Only the payloads are compared, because the sequence number in the header makes the headers
    // differ anyway.
    EXPECT_NE(std::memcmp(a + DGRAM_HEADER_SIZE, b + DGRAM_HEADER_SIZE, size_t(la - DGRAM_HEADER_SIZE)), 0);
}

TEST(Dgram, OpenDropsBadMagicAndLengths) {
    uint8_t good[DGRAM_MAX_SIZE];
    int len = dgram_build(good, MSG_KEEPALIVE, "0123456789", 3);  // 16 payload bytes
    ASSERT_EQ(len, 36);
    struct Case {
        const char* what;
        int len;
        int magic;
        int expected;
    } cases[] = {
        {"intact", 36, 0x56, 1},
        {"stream-family marker", 36, 0x50, 0},
        {"one byte short", 35, 0x56, 0},
        {"payload_len says more than arrived", 28, 0x56, 0},
        {"shorter than a header", 19, 0x56, 0},
        {"empty", 0, 0x56, 0},
        {"one byte extra", 37, 0x56, 0},
    };
    for (const Case& c : cases) {
        uint8_t buf[DGRAM_MAX_SIZE];
        // Each case opens its own copy, so good stays as it was built for the version check below.
        // The length has to be exactly 20 + 16: 28 is a header and a whole block, yet it fails
        // because the header still announces 16 bytes.
        std::memcpy(buf, good, sizeof buf);
        buf[0] = uint8_t(c.magic);
        DgramHeader h;
        EXPECT_EQ(dgram_open(buf, c.len, &h), c.expected) << c.what;
    }
    // A payload_len that is not a multiple of 8 is taken as it stands, and the
    // whole last block still lies inside the buffer.
    uint8_t odd[DGRAM_MAX_SIZE] = {0x56, 1};
    odd[16] = 0x05;
    // The length is big-endian: 0x05C1 is 1473, or 184 blocks and one byte. Its last block ends at
    // payload byte 1480.
    odd[17] = 0xC1;  // 1473
    DgramHeader h;
    EXPECT_EQ(dgram_open(odd, DGRAM_HEADER_SIZE + 1473, &h), 1);
    // The version byte plays no part.
    uint8_t v2[DGRAM_MAX_SIZE];
    std::memcpy(v2, good, sizeof v2);
    v2[1] = 2;
    EXPECT_EQ(dgram_open(v2, len, &h), 1);
}

TEST(SplitFields, CountsAndCutsInPlace) {
    struct Case {
        const char* text;
        int max;
        std::vector<std::string> fields;
    } cases[] = {
        {"a|b||c", 10, {"a", "b", "", "c"}},
        {"", 10, {}},
        {"only", 10, {"only"}},
        {"|", 10, {"", ""}},
        {"a|b|c|d", 2, {"a", "b|c|d"}},  // the last stored field keeps the rest
    };
    for (const Case& c : cases) {
        // Splitting writes into the text, so it needs a writable copy of the literal.
        std::string text = c.text;
        char* fields[10];
        int n = split_fields(text.data(), fields, c.max, '|');
        // Has to be an ASSERT: the loop below indexes the expected fields up to n.
        ASSERT_EQ(n, int(c.fields.size())) << c.text;
        for (int i = 0; i < n; ++i) EXPECT_EQ(fields[i], c.fields[size_t(i)]) << c.text;
    }
    char* fields[2];
    EXPECT_EQ(split_fields(nullptr, fields, 2, '|'), 0);
}
