// CRC-16/XMODEM, most significant bit first, sixteen bytes per step
// ("slicing"): tables[k][b] is the checksum of the byte b followed by k zero
// bytes. The checksum is linear, so the register folded into the first two
// bytes of a step and the sixteen table entries XORed together give the same
// register as sixteen steps of the one-byte table. The rest of a range goes
// byte by byte.
//
// Where the processor multiplies without carries (PCLMULQDQ), long ranges are
// first folded sixteen bytes at a time: the checksum of M is M(x) * x^16 mod
// P(x), so a leading 128-bit block A followed by a block C may be replaced by
// A_hi(x) * (x^192 mod P) + A_lo(x) * (x^128 mod P) + C(x), a 128-bit block
// with the same remainder in the same place. What is left, the last folded
// block and the tail, goes through the tables.
#include "stream/stream.h"

#include <array>
#include <cstring>
#include <immintrin.h>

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

// x^power mod P(x), P = x^16 + CRC_POLY.
constexpr uint64_t x_power_mod(int power) {
    uint32_t r = 1;
    for (int i = 0; i < power; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x10000 | CRC_POLY;
    }
    return r;
}

// The register after the range, from the register crc before it.
uint16_t crc_tables(uint32_t crc, const uint8_t* data, size_t length) {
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

enum {
    FOLD_MIN = 64,              // shorter ranges go through the tables alone
};

// The range as 128-bit blocks, most significant byte first, folded into one
// block of the same remainder (length at least 32). Returns that block, in
// the byte order of the range, in out[16]; *used tells how many bytes it
// stands for.
__attribute__((target("pclmul,ssse3"))) void fold_blocks(const uint8_t* data, size_t length, uint8_t out[16],
                                                          size_t* used) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k = _mm_set_epi64x(int64_t(x_power_mod(192)), int64_t(x_power_mod(128)));
    __m128i acc = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), reverse);
    size_t at = 16;
    for (; at + 16 <= length; at += 16) {
        __m128i next = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), reverse);
        __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);    // A_hi * (x^192 mod P)
        __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);    // A_lo * (x^128 mod P)
        acc = _mm_xor_si128(_mm_xor_si128(hi, lo), next);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(acc, reverse));
    *used = at;
}

bool can_fold() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return yes;
}

}  // namespace

uint16_t crc16(const uint8_t* data, size_t length) {
    if (data == nullptr) return 0;
    if (length < FOLD_MIN || !can_fold()) return crc_tables(0, data, length);
    uint8_t block[16];
    size_t used = 0;
    fold_blocks(data, length, block, &used);
    return crc_tables(crc_tables(0, block, sizeof block), data + used, length - used);
}
