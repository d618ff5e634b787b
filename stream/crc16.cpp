// CRC-16/XMODEM, most significant bit first, sixteen bytes per step
// ("slicing"): tables[k][b] is the checksum of the byte b followed by k zero
// bytes. The checksum is linear, so the register folded into the first two
// bytes of a step and the sixteen table entries XORed together give the same
// register as sixteen steps of the one-byte table. The rest of a range goes
// byte by byte.
#include "stream/stream.h"

#include <array>

namespace {

enum {
    CRC_POLY = 0x1021,
    SLICE = 16,                 // bytes per step
};

using Tables = std::array<std::array<uint16_t, 256>, SLICE>;

constexpr Tables make_tables() {
    Tables t{};
    for (int byte = 0; byte < 256; ++byte) {
        uint16_t crc = uint16_t(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ CRC_POLY) : uint16_t(crc << 1);
        }
        t[0][byte] = crc;
    }
    for (int k = 1; k < SLICE; ++k) {
        for (int byte = 0; byte < 256; ++byte) {
            uint16_t prev = t[k - 1][byte];
            t[k][byte] = uint16_t((prev << 8) ^ t[0][prev >> 8]);
        }
    }
    return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint16_t crc16(const uint8_t* data, size_t length) {
    uint32_t crc = 0;
    if (data == nullptr) return 0;
    for (; length >= SLICE; data += SLICE, length -= SLICE) {
        uint32_t next = kTables[SLICE - 1][data[0] ^ (crc >> 8)] ^ kTables[SLICE - 2][data[1] ^ (crc & 0xff)];
        for (int i = 2; i < SLICE; ++i) next ^= kTables[SLICE - 1 - i][data[i]];
        crc = next;
    }
    for (; length > 0; ++data, --length) {
        crc = uint16_t((crc << 8) ^ kTables[0][((crc >> 8) ^ *data) & 0xff]);
    }
    return uint16_t(crc);
}
