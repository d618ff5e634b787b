// Settings of the core that outlive p2p_init and p2p_exit.
#include "core/p2p.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {
std::atomic<uint32_t> g_round_constant{0x7F4A7C15u};

std::mutex g_key_mutex;
uint8_t g_frame_keys[FRAME_KEY_TABLE_SIZE] = {
    0x38, 0x27, 0x17, 0x2D, 0xA2, 0x05, 0xE7, 0x16, 0x81, 0x7C, 0x26, 0xCF, 0x42, 0xE8, 0xE3, 0x86,
    0x17, 0x1D, 0x32, 0x2D, 0x11, 0xCB, 0xFA, 0x05, 0x90, 0xE5, 0xDE, 0xC7, 0xEF, 0x35, 0x85, 0xB3,
};
}  // namespace

void p2p_set_round_constant(uint32_t value) {
    g_round_constant.store(value);
}

uint32_t p2p_round_constant() {
    return g_round_constant.load();
}

void p2p_set_frame_key_table(const uint8_t table[FRAME_KEY_TABLE_SIZE]) {
    std::lock_guard<std::mutex> guard(g_key_mutex);
    std::memcpy(g_frame_keys, table, FRAME_KEY_TABLE_SIZE);
}

// The table is set once at start-up, before any frame is scrambled; readers
// take the pointer and read the bytes without the lock.
const uint8_t* p2p_frame_key_table() {
    return g_frame_keys;
}
