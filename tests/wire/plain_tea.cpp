// Block-by-block TEA-8, as it was.
#include "tests/wire/plain_tea.h"

#include "core/base/bytes.h"
#include "core/wire/tea.h"

namespace {

// Scrambles and unscrambles a buffer in place, one 8-byte block after another, with eight rounds
// per block. Each block is worked on by itself, so equal blocks under one key give equal output.
// The decrypting side undoes the rounds in reverse order, and both sides need the same round
// constant.
void encrypt_block(uint8_t* block, const uint8_t* key) {
    uint32_t y = get_u32(block), z = get_u32(block + 4);
    uint32_t k0 = get_u32(key), k1 = get_u32(key + 4), k2 = get_u32(key + 8), k3 = get_u32(key + 12);
    uint32_t delta = tea_round_constant(), sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum += delta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
    put_u32(block, y);
    put_u32(block + 4, z);
}

void decrypt_block(uint8_t* block, const uint8_t* key) {
    uint32_t y = get_u32(block), z = get_u32(block + 4);
    uint32_t k0 = get_u32(key), k1 = get_u32(key + 4), k2 = get_u32(key + 8), k3 = get_u32(key + 12);
    // Starts at the sum encryption ended with, wrapping at 32 bits: 8 times 0x7F4A7C15 leaves
    // 0xFA53E0A8.
    uint32_t delta = tea_round_constant(), sum = delta * 8;
    for (int i = 0; i < 8; ++i) {
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= delta;
    }
    put_u32(block, y);
    put_u32(block + 4, z);
}

}  // namespace

int reference_tea8_encrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]) {
    if (len <= 0) return 0;
    // A length of 9 becomes 16, so buf needs room up to the end of its last block.
    int rounded = (len + 7) / 8 * 8;
    for (int i = 0; i < rounded; i += 8) encrypt_block(buf + i, key);
    return rounded;
}

void reference_tea8_decrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]) {
    if (len <= 0) return;
    for (int i = 0; i < (len + 7) / 8; ++i) decrypt_block(buf + i * 8, key);
}
