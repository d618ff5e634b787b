// A scrambled login frame worked out from the frame format alone, with the
// shared key table and the cipher's round constant: if it changes, a
// gateway built elsewhere no longer reads our logins.
#include "tunnel/frames/frames.h"

#include "core/base/bytes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// The login payload as laid out by hand: the password in a zero-filled
// 32-byte field, then scramble_data, big-endian.
std::vector<uint8_t> login_payload(const char* password, uint32_t scramble_data) {
    std::vector<uint8_t> p(LOGIN_PAYLOAD, 0);
    std::memcpy(p.data(), password, std::strlen(password));
    put_u32(p.data() + FRAME_PASSWORD_FIELD, scramble_data);
    return p;
}

}  // namespace

TEST(KnownAnswer, ScrambledLoginFrame) {
    const std::vector<uint8_t> expected = {
        0x10, 0x03,                 // TF_LOGIN
        0x00, 0x05,                 // key index 5: the window at table bytes 4..19
        0x00, 0x24,                 // payload length 36
        0x00, 0x28,                 // wire length 40: five whole blocks
        // "secret", 26 zero bytes, scramble_data 1, 4 bytes of padding, under TEA-8
        0xaf, 0x4a, 0x49, 0xd5, 0x7c, 0xa9, 0xe3, 0x9d,
        0xad, 0x10, 0x5d, 0x13, 0xcb, 0x9d, 0xe8, 0x77,
        0xad, 0x10, 0x5d, 0x13, 0xcb, 0x9d, 0xe8, 0x77,
        0xad, 0x10, 0x5d, 0x13, 0xcb, 0x9d, 0xe8, 0x77,
        0xa6, 0xae, 0x95, 0xdf, 0x98, 0x18, 0x79, 0xcc,
    };
    std::vector<uint8_t> payload = login_payload("secret", 1);
    uint8_t frame[SMALL_FRAME_SIZE] = {};
    std::memcpy(frame + FRAME_HEADER_SIZE, payload.data(), payload.size());
    int len = frame_seal_with_key(frame, TF_LOGIN, LOGIN_PAYLOAD, 5);
    EXPECT_EQ(std::vector<uint8_t>(frame, frame + len), expected);

    // The builder lays out the same payload, whatever key it draws.
    uint8_t built[SMALL_FRAME_SIZE];
    int built_len = frame_build_login(built, "secret", 1);
    TunnelFrameHeader h;
    ASSERT_EQ(frame_open(built, built_len, &h), FRAME_OK);
    EXPECT_EQ(h.type, TF_LOGIN);
    EXPECT_EQ(std::vector<uint8_t>(built + FRAME_HEADER_SIZE, built + FRAME_HEADER_SIZE + LOGIN_PAYLOAD), payload);
}
