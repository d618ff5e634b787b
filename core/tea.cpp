// The 8-cycle TEA block cipher that scrambles datagram payloads and frames.
#include "core/p2p.h"

namespace {
// Each byte is widened to uint32_t before its shift, so a high first byte cannot overflow a signed
// int. Bytes 01 02 03 04 read as 0x01020304 on any host.
uint32_t read_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void write_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
enum { TEA_CYCLES = 8 };
}  // namespace

void tea8_encrypt(uint8_t block[8], const uint8_t key[16]) {
    uint32_t y = read_be32(block), z = read_be32(block + 4);
    uint32_t k0 = read_be32(key), k1 = read_be32(key + 4), k2 = read_be32(key + 8), k3 = read_be32(key + 12);
    // The round constant is read afresh for each block. Both ends need the same value, or
    // decryption yields different bytes.
    uint32_t delta = p2p_round_constant(), sum = 0;
    for (int i = 0; i < TEA_CYCLES; ++i) {
        sum += delta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
    write_be32(block, y);
    write_be32(block + 4, z);
}

void tea8_decrypt(uint8_t block[8], const uint8_t key[16]) {
    uint32_t y = read_be32(block), z = read_be32(block + 4);
    uint32_t k0 = read_be32(key), k1 = read_be32(key + 4), k2 = read_be32(key + 8), k3 = read_be32(key + 12);
    // Starts from the sum that encryption ended on, eight deltas modulo 2^32, and walks it back
    // down.
    uint32_t delta = p2p_round_constant(), sum = delta * TEA_CYCLES;
    for (int i = 0; i < TEA_CYCLES; ++i) {
        // z is undone first because encryption computed it from the already updated y.
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= delta;
    }
    write_be32(block, y);
    write_be32(block + 4, z);
}

// Whole blocks only: a len of 13 scrambles and returns 16, so buf must have room for the rounded
// length.
int tea8_encrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]) {
    if (len <= 0) return 0;
    int rounded = (len + 7) / 8 * 8;
    for (int i = 0; i < rounded; i += 8) tea8_encrypt(buf + i, key);
    return rounded;
}

void tea8_decrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]) {
    if (len <= 0) return;
    int blocks = (len + 7) / 8;
    for (int i = 0; i < blocks; ++i) tea8_decrypt(buf + i * 8, key);
}
