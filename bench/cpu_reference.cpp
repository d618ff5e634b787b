// Byte-wise CRC-16/XMODEM, as it was.
#include "bench/cpu_reference.h"

#include <array>

namespace {

// Computes a CRC-16 one byte at a time from a 256-entry table built at compile time.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        uint16_t crc = uint16_t(byte << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t reference_crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    // The top byte of crc picks the entry: from crc 0, the byte 0x01 selects kTable[1], which is
    // 0x1021.
    for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xff]);
    return crc;
}
