// The tunnel frame codec: the builders' bytes, and the fields read back
// through frame_open.
#include "core/base/bytes.h"
#include "core/wire/tea.h"
#include "tests/frames/frame_bytes.h"
#include "tunnel/frames/frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

// ---- builders ---------------------------------------------------------------

struct BuildCase {
    const char* name;
    // A function rather than ready bytes, so the frame is built while its test runs, not while the
    // suite is being registered.
    std::function<Bytes()> build;
    uint16_t type;
    uint16_t payload_length;
    uint16_t wire_length;
    bool scrambled;
};

// googletest finds this by overload and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(FrameBuild, HeaderLengthsAndZeroPadding) {
    const BuildCase& c = GetParam();
    Bytes f = c.build();
    TunnelFrameHeader h = header_of(f);
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.payload_length, c.payload_length);
    EXPECT_EQ(h.wire_length, c.wire_length);
    EXPECT_EQ(f.size(), size_t(8 + c.wire_length));
    if (!c.scrambled) {
        EXPECT_EQ(h.key_index, 0);
        return;
    }
    EXPECT_GE(h.key_index, 1);
    EXPECT_LE(h.key_index, 17);
    // Decrypts a copy behind the 8-byte header. The loop then looks only at the bytes past
    // payload_length: 7 of them for 105 padded to 112, none for 104, which already fills whole
    // blocks.
    Bytes payload(f.begin() + 8, f.end());
    tea8_decrypt_buffer(payload.data(), int(payload.size()), key_window(h.key_index));
    for (size_t i = c.payload_length; i < payload.size(); ++i) EXPECT_EQ(payload[i], 0) << "padding byte " << i;
}

// A data payload is 4 bytes of id and length plus the data: 100 bytes give 104, a multiple of 8,
// and 101 give 105, which goes out as 112 scrambled but stays 105 in clear.
INSTANTIATE_TEST_SUITE_P(
    Builders, FrameBuild,
    ::testing::Values(
        BuildCase{"Data100", [] { return data_frame(1, std::string(100, 'a'), 1); }, TF_DATA, 104, 104, true},
        BuildCase{"Data101Padded", [] { return data_frame(1, std::string(101, 'a'), 1); }, TF_DATA, 105, 112, true},
        BuildCase{"DataLargest", [] { return data_frame(1, std::string(FRAME_MAX_DATA, 'a'), 1); }, TF_DATA,
                  20472, 20472, true},
        BuildCase{"DataClear", [] { return data_frame(1, std::string(101, 'a'), 0); }, TF_DATA, 105, 105, false},
        BuildCase{"Login",
                  [] {
                      // The builder writes through a bare pointer, so the vector has its full size
                      // first and is cut to the returned length afterwards.
                      Bytes f(SMALL_FRAME_SIZE);
                      f.resize(size_t(frame_build_login(f.data(), "secret", 1)));
                      return f;
                  },
                  TF_LOGIN, 36, 40, true},
        BuildCase{"Open",
                  [] {
                      Bytes f(SMALL_FRAME_SIZE);
                      f.resize(size_t(frame_build_open(f.data(), 7, "192.168.1.10", 80)));
                      return f;
                  },
                  TF_OPEN, 24, 24, true},
        BuildCase{"Close",
                  [] {
                      Bytes f(SMALL_FRAME_SIZE);
                      f.resize(size_t(frame_build_close(f.data(), 7)));
                      return f;
                  },
                  TF_CLOSE, 24, 24, true},
        BuildCase{"LoginResult", [] { return login_result(1); }, TF_LOGIN_RESULT, 4, 8, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameFields, RoundTripThroughFrameOpenWithTextsCut) {
    Bytes f(SMALL_FRAME_SIZE);
    f.resize(size_t(frame_build_login(f.data(), "0123456789012345678901234567890123456789", 0x00010001)));
    TunnelFrameHeader h;
    // frame_open has to come before the field checks: it unscrambles the payload in place, and the
    // lines below read the fields from f itself.
    ASSERT_EQ(frame_open(f.data(), int(f.size()), &h), FRAME_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&f[8])), "0123456789012345678901234567890");  // 31
    EXPECT_EQ(get_u32(&f[8 + 32]), 0x00010001u);

    // The resize above shrank the vector to the login frame, so it is brought back to full size
    // before the next builder writes into it.
    f.assign(SMALL_FRAME_SIZE, 0);
    f.resize(size_t(frame_build_open(f.data(), 65535, "1234567890123456789012345", 8080)));
    ASSERT_EQ(frame_open(f.data(), int(f.size()), &h), FRAME_OK);
    // 65535 is the largest id the 16-bit field can hold.
    EXPECT_EQ(get_u16(&f[8]), 65535);
    EXPECT_EQ(get_u16(&f[10]), 8080);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&f[12])), "1234567890123456789");  // 19

    // A clear data frame carries its bytes readable at frame offset 12.
    Bytes d = data_frame(3, "hello", 0);
    EXPECT_EQ(std::string(d.begin() + 12, d.end()), "hello");
}

TEST(FrameFields, KeyIndexIsDrawnPerFrameFrom1To17) {
    std::set<int> seen;
    // 2000 draws over 17 values make it practically impossible for an even draw to miss one. The
    // set is ordered, so its first and last elements are the smallest and largest index seen.
    for (int i = 0; i < 2000; ++i) seen.insert(header_of(data_frame(1, "x", 1)).key_index);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 17);
    EXPECT_EQ(seen.size(), 17u);
}
