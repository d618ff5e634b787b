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

__attribute__((target("pclmul,ssse3"), always_inline)) inline __m128i reverse_bytes(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Sixteen bytes as a 128-bit polynomial, the first byte most significant.
__attribute__((target("pclmul,ssse3"), always_inline)) inline __m128i load_block(const uint8_t* p) {
    return reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A block A followed by a block C d bytes on, with k holding x^(8d+64) and
// x^(8d) mod P: A_hi * k_hi + A_lo * k_lo + C has the remainder of both.
__attribute__((target("pclmul,ssse3"), always_inline)) inline __m128i fold(__m128i a, __m128i k, __m128i c) {
    __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
    __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), c);
}

// The range as 128-bit blocks, most significant byte first, folded into one
// block of the same remainder (length at least 32). Returns that block, in
// the byte order of the range, in out[16]; *used tells how many bytes it
// stands for.
//
// One block depends on the one before through two multiplications, so a
// single accumulator waits on the multiplier's latency. From 128 bytes on,
// four accumulators take every fourth block, each folded over the 64 bytes
// to its next one (x^576 and x^512 mod P), and are then folded into each
// other in order before the single-block steps go on.
__attribute__((target("pclmul,ssse3"))) void fold_blocks(const uint8_t* data, size_t length, uint8_t out[16],
                                                          size_t* used) {
    // Computed when compiling: at run time the powers would cost more
    // steps than the folding itself.
    constexpr uint64_t k16_hi = x_power_mod(192), k16_lo = x_power_mod(128);
    constexpr uint64_t k64_hi = x_power_mod(576), k64_lo = x_power_mod(512);
    const __m128i k16 = _mm_set_epi64x(int64_t(k16_hi), int64_t(k16_lo));
    const __m128i k64 = _mm_set_epi64x(int64_t(k64_hi), int64_t(k64_lo));
    __m128i acc = load_block(data);
    size_t at = 16;
    if (length >= 128) {
        // Four named registers: in an array the compiler keeps them in memory.
        __m128i a0 = acc, a1 = load_block(data + 16), a2 = load_block(data + 32), a3 = load_block(data + 48);
        for (at = 64; at + 64 <= length; at += 64) {
            a0 = fold(a0, k64, load_block(data + at));
            a1 = fold(a1, k64, load_block(data + at + 16));
            a2 = fold(a2, k64, load_block(data + at + 32));
            a3 = fold(a3, k64, load_block(data + at + 48));
        }
        acc = fold(fold(fold(a0, k16, a1), k16, a2), k16, a3);
    }
    for (; at + 16 <= length; at += 16) acc = fold(acc, k16, load_block(data + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), reverse_bytes(acc));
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
