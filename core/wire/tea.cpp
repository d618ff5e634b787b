// The 8-cycle TEA block cipher that scrambles datagram payloads and frames:
// its round constant and the one-block forms (tea_buffer.cpp has the buffers).
#include "core/wire/tea.h"

#include "core/base/bytes.h"

#include <atomic>

namespace {
// Must equal the count in tea_buffer.cpp, or blocks scrambled by one form would not open with the
// other.
enum { TEA_CYCLES = 8 };

std::atomic<uint32_t> g_round_constant{TEA_DEFAULT_ROUND_CONSTANT};
}  // namespace

void tea_set_round_constant(uint32_t value) {
    g_round_constant.store(value);
}

uint32_t tea_round_constant() {
    return g_round_constant.load();
}

void tea8_encrypt(uint8_t block[TEA_BLOCK_SIZE], const uint8_t key[TEA_KEY_SIZE]) {
    uint32_t y = get_u32(block), z = get_u32(block + 4);
    uint32_t k0 = get_u32(key), k1 = get_u32(key + 4), k2 = get_u32(key + 8), k3 = get_u32(key + 12);
    // Read once per block, so all cycles use the same constant.
    uint32_t delta = tea_round_constant(), sum = 0;
    for (int i = 0; i < TEA_CYCLES; ++i) {
        sum += delta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        // Uses the y just updated above, which is why decryption has to undo z first.
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
    put_u32(block, y);
    put_u32(block + 4, z);
}

void tea8_decrypt(uint8_t block[TEA_BLOCK_SIZE], const uint8_t key[TEA_KEY_SIZE]) {
    uint32_t y = get_u32(block), z = get_u32(block + 4);
    uint32_t k0 = get_u32(key), k1 = get_u32(key + 4), k2 = get_u32(key + 8), k3 = get_u32(key + 12);
    // The sum encryption ends on, modulo 2^32: the default constant times 8 wraps to 0xFA53E0A8.
    uint32_t delta = tea_round_constant(), sum = delta * TEA_CYCLES;
    for (int i = 0; i < TEA_CYCLES; ++i) {
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        // Stepped back only after both halves are undone, since they shared this sum.
        sum -= delta;
    }
    put_u32(block, y);
    put_u32(block + 4, z);
}
