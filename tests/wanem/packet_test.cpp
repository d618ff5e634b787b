// Which packets the emulator forwards, and where to.
#include "lab/wanem/wanem.h"

#include <gtest/gtest.h>

namespace {

// A 20-byte IPv4 header (UDP, no payload) to 203.0.113.7 with a correct
// checksum; total length 20 + extra.
std::vector<uint8_t> ipv4_packet(size_t extra = 0) {
    std::vector<uint8_t> p = {
        0x45, 0x00,             // version 4, header 5 words; DSCP
        0x00, 0x00,             // total length, set below
        0x12, 0x34, 0x40, 0x00, // identification; don't fragment
        0x40, 0x11, 0x00, 0x00, // TTL 64, UDP; checksum, set below
        198, 51, 100, 2,        // source
        203, 0, 113, 7,         // destination
    };
    p.resize(20 + extra);
    p[2] = uint8_t((20 + extra) >> 8);
    p[3] = uint8_t(20 + extra);
    return p;
}

void set_checksum(std::vector<uint8_t>* p) {
    size_t header = size_t((*p)[0] & 0x0f) * 4;
    (*p)[10] = (*p)[11] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header && i + 1 < p->size(); i += 2) sum += uint32_t((*p)[i] << 8 | (*p)[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    (*p)[10] = uint8_t(~sum >> 8);
    (*p)[11] = uint8_t(~sum);
}

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    PacketKind kind;
};

std::vector<uint8_t> with(std::vector<uint8_t> p, size_t at, uint8_t value, bool fix_checksum = true) {
    p[at] = value;
    if (fix_checksum) set_checksum(&p);
    return p;
}

TEST(PacketTest, ClassifiesByHeader) {
    std::vector<uint8_t> good = ipv4_packet(8);
    set_checksum(&good);
    std::vector<uint8_t> options = ipv4_packet(8);
    options[0] = 0x46;                      // one word of options: header 24 bytes
    options.insert(options.begin() + 20, {1, 1, 1, 0});
    options[3] = 32;
    set_checksum(&options);
    std::vector<uint8_t> trailing = good;   // bytes past the total length are tolerated
    trailing.push_back(0);
    std::vector<uint8_t> v6(40, 0);
    v6[0] = 0x60;

    const Case cases[] = {
        {"plain UDP header", good, PACKET_IPV4},
        {"header with options", options, PACKET_IPV4},
        {"padding after the packet", trailing, PACKET_IPV4},
        {"IPv6", v6, PACKET_IPV6},
        {"IPv6 first byte only", {0x60}, PACKET_IPV6},
        {"empty", {}, PACKET_SHORT},
        {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), PACKET_SHORT},
        {"cut payload", std::vector<uint8_t>(good.begin(), good.end() - 1), PACKET_SHORT},
        {"options beyond the bytes",
         with(with(std::vector<uint8_t>(good.begin(), good.begin() + 20), 0, 0x4f, false), 3, 60, false),
         PACKET_SHORT},
        {"header length 4 words", with(good, 0, 0x44), PACKET_BAD_HEADER},
        {"total length below header", with(good, 3, 19), PACKET_BAD_HEADER},
        {"version 5", with(good, 0, 0x55), PACKET_BAD_HEADER},
        {"version 0", with(good, 0, 0x05), PACKET_BAD_HEADER},
        {"checksum wrong", with(good, 11, uint8_t(good[11] + 1), false), PACKET_BAD_HEADER},
        {"destination changed under the checksum", with(good, 19, 8, false), PACKET_BAD_HEADER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketClass got = classify_packet(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.destination, c.kind == PACKET_IPV4 ? 0xcb007107u : 0u);
    }
    EXPECT_EQ(classify_packet(nullptr, 0).kind, PACKET_SHORT);
}

// Every prefix and every single-byte change of a packet is classified
// without reading past its end (the sanitizer builds watch the reads).
TEST(PacketTest, AnyBytesAreSafe) {
    std::vector<uint8_t> good = ipv4_packet(12);
    set_checksum(&good);
    for (size_t n = 0; n <= good.size(); ++n) {
        std::vector<uint8_t> prefix(good.begin(), good.begin() + ptrdiff_t(n));
        classify_packet(prefix.data(), prefix.size());
    }
    for (size_t at = 0; at < 20; ++at) {
        for (int v = 0; v < 256; ++v) {
            std::vector<uint8_t> p = good;
            p[at] = uint8_t(v);
            PacketClass c = classify_packet(p.data(), p.size());
            if (c.kind == PACKET_IPV4 && at != 16 && at != 17 && at != 18 && at != 19) {
                EXPECT_EQ(c.destination, 0xcb007107u);
            }
        }
    }
}

}  // namespace
