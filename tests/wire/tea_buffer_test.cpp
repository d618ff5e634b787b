// The buffer forms of the cipher against a block-by-block reference (the
// plain form they replaced, kept as it was in plain_tea): same bytes for
// random keys, lengths, start offsets and round constants, and nothing
// written past the last started block.
#include "core/wire/tea.h"
#include "tests/wire/plain_tea.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Restores the process-wide round constant when a test ends.
class TeaBuffer : public ::testing::Test {
protected:
    void TearDown() override { tea_set_round_constant(TEA_DEFAULT_ROUND_CONSTANT); }
};

TEST_F(TeaBuffer, MatchesBlockByBlockReference) {
    std::mt19937 gen(2026);
    const uint32_t constants[] = {TEA_DEFAULT_ROUND_CONSTANT, 0x9E3779B9u, 0u, 0xFFFFFFFFu};
    const int slack = 16;   // canary bytes after the last block
    for (uint32_t delta : constants) {
        tea_set_round_constant(delta);
        for (int round = 0; round < 300; ++round) {
            // Mostly datagram sizes, each length class around the 64-byte
            // batches, and now and then a whole frame.
            int len = round < 140 ? round : round % 25 == 0 ? 20480 - int(gen() % 8) : int(gen() % 1500);
            size_t offset = gen() % 8;
            int blocks = (len + 7) / 8;
            uint8_t key[TEA_KEY_SIZE];
            for (auto& b : key) b = uint8_t(gen());
            Bytes plain(offset + size_t(blocks) * 8 + slack);
            for (auto& b : plain) b = uint8_t(gen());
            SCOPED_TRACE(testing::Message() << "delta " << delta << " len " << len << " offset " << offset);

            Bytes expected = plain;
            reference_tea8_encrypt_buffer(expected.data() + offset, len, key);
            Bytes got = plain;
            EXPECT_EQ(tea8_encrypt_buffer(got.data() + offset, len, key), blocks * 8);
            ASSERT_EQ(got, expected);

            // Decrypting the reference's output, and the plain bytes too
            // (received payloads are not always scrambled by a peer).
            for (const Bytes* input : {&expected, &plain}) {
                Bytes back = *input;
                reference_tea8_decrypt_buffer(back.data() + offset, len, key);
                Bytes mine = *input;
                tea8_decrypt_buffer(mine.data() + offset, len, key);
                ASSERT_EQ(mine, back);
            }
        }
    }
}

TEST_F(TeaBuffer, EmptyAndNegativeLengthsTouchNothing) {
    const uint8_t key[TEA_KEY_SIZE] = {1};
    uint8_t buf[16] = {9, 9, 9};
    const Bytes before(buf, buf + sizeof buf);
    for (int len : {0, -1, -100}) {
        EXPECT_EQ(tea8_encrypt_buffer(buf, len, key), 0);
        tea8_decrypt_buffer(buf, len, key);
        EXPECT_EQ(Bytes(buf, buf + sizeof buf), before) << len;
    }
}

}  // namespace
