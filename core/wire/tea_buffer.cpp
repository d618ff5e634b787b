// The buffer forms of the payload cipher. Blocks are independent of each
// other, so eight are scrambled side by side in 4-lane vectors (SSE2 on
// x86-64, NEON on arm64; the compiler picks the instructions); the key and
// the round constant are read once per call and the rest goes block by block.
#include "core/wire/tea.h"

#include "core/base/bytes.h"

#include <bit>
#include <cstring>

namespace {

enum {
    TEA_CYCLES = 8,
    LANES = 4,                      // 32-bit words per vector
    BATCH_BLOCKS = 2 * LANES,       // blocks per pass of the wide loop
};

typedef uint32_t Words __attribute__((vector_size(16)));

struct Key {
    uint32_t k0, k1, k2, k3, delta;
};

inline Key read_key(const uint8_t key[TEA_KEY_SIZE]) {
    return {get_u32(key), get_u32(key + 4), get_u32(key + 8), get_u32(key + 12), tea_round_constant()};
}

// Big-endian words to the machine's order and back.
inline Words swap_bytes(Words x) {
    if constexpr (std::endian::native == std::endian::big) return x;
    return (x << 24) | ((x & 0xff00) << 8) | ((x >> 8) & 0xff00) | (x >> 24);
}

inline Words load_words(const uint8_t* p) {
    Words v;
    std::memcpy(&v, p, sizeof v);
    return swap_bytes(v);
}

inline void store_words(uint8_t* p, Words v) {
    v = swap_bytes(v);
    std::memcpy(p, &v, sizeof v);
}

// Four blocks at p: the first words (y) of each in one vector, the second
// words (z) in another, and back.
inline void load_blocks(const uint8_t* p, Words* y, Words* z) {
    Words a = load_words(p), b = load_words(p + 16);
    *y = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    *z = __builtin_shufflevector(a, b, 1, 3, 5, 7);
}

inline void store_blocks(uint8_t* p, Words y, Words z) {
    store_words(p, __builtin_shufflevector(y, z, 0, 4, 1, 5));
    store_words(p + 16, __builtin_shufflevector(y, z, 2, 6, 3, 7));
}

void encrypt_batch(uint8_t* p, const Key& k) {
    Words y0, z0, y1, z1;
    load_blocks(p, &y0, &z0);
    load_blocks(p + 32, &y1, &z1);
    uint32_t sum = 0;
    for (int i = 0; i < TEA_CYCLES; ++i) {
        sum += k.delta;
        y0 += ((z0 << 4) + k.k0) ^ (z0 + sum) ^ ((z0 >> 5) + k.k1);
        y1 += ((z1 << 4) + k.k0) ^ (z1 + sum) ^ ((z1 >> 5) + k.k1);
        z0 += ((y0 << 4) + k.k2) ^ (y0 + sum) ^ ((y0 >> 5) + k.k3);
        z1 += ((y1 << 4) + k.k2) ^ (y1 + sum) ^ ((y1 >> 5) + k.k3);
    }
    store_blocks(p, y0, z0);
    store_blocks(p + 32, y1, z1);
}

void decrypt_batch(uint8_t* p, const Key& k) {
    Words y0, z0, y1, z1;
    load_blocks(p, &y0, &z0);
    load_blocks(p + 32, &y1, &z1);
    uint32_t sum = k.delta * TEA_CYCLES;
    for (int i = 0; i < TEA_CYCLES; ++i) {
        z0 -= ((y0 << 4) + k.k2) ^ (y0 + sum) ^ ((y0 >> 5) + k.k3);
        z1 -= ((y1 << 4) + k.k2) ^ (y1 + sum) ^ ((y1 >> 5) + k.k3);
        y0 -= ((z0 << 4) + k.k0) ^ (z0 + sum) ^ ((z0 >> 5) + k.k1);
        y1 -= ((z1 << 4) + k.k0) ^ (z1 + sum) ^ ((z1 >> 5) + k.k1);
        sum -= k.delta;
    }
    store_blocks(p, y0, z0);
    store_blocks(p + 32, y1, z1);
}

void encrypt_block(uint8_t* p, const Key& k) {
    uint32_t y = get_u32(p), z = get_u32(p + 4), sum = 0;
    for (int i = 0; i < TEA_CYCLES; ++i) {
        sum += k.delta;
        y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
        z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    }
    put_u32(p, y);
    put_u32(p + 4, z);
}

void decrypt_block(uint8_t* p, const Key& k) {
    uint32_t y = get_u32(p), z = get_u32(p + 4), sum = k.delta * TEA_CYCLES;
    for (int i = 0; i < TEA_CYCLES; ++i) {
        z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
        y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
        sum -= k.delta;
    }
    put_u32(p, y);
    put_u32(p + 4, z);
}

}  // namespace

int tea8_encrypt_buffer(uint8_t* buf, int len, const uint8_t key[TEA_KEY_SIZE]) {
    if (len <= 0) return 0;
    const Key k = read_key(key);
    int blocks = (len + TEA_BLOCK_SIZE - 1) / TEA_BLOCK_SIZE, i = 0;
    for (; i + BATCH_BLOCKS <= blocks; i += BATCH_BLOCKS) encrypt_batch(buf + i * TEA_BLOCK_SIZE, k);
    for (; i < blocks; ++i) encrypt_block(buf + i * TEA_BLOCK_SIZE, k);
    return blocks * TEA_BLOCK_SIZE;
}

void tea8_decrypt_buffer(uint8_t* buf, int len, const uint8_t key[TEA_KEY_SIZE]) {
    if (len <= 0) return;
    const Key k = read_key(key);
    int blocks = (len + TEA_BLOCK_SIZE - 1) / TEA_BLOCK_SIZE, i = 0;
    for (; i + BATCH_BLOCKS <= blocks; i += BATCH_BLOCKS) decrypt_batch(buf + i * TEA_BLOCK_SIZE, k);
    for (; i < blocks; ++i) decrypt_block(buf + i * TEA_BLOCK_SIZE, k);
}
