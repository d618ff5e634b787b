// The payload cipher: TEA reduced to 8 cycles, with a round constant of our
// own. Blocks and keys are read as big-endian 32-bit words. It scrambles
// datagram payloads and tunnel frames; it hides them from a casual look, not
// from anyone who knows the constant and the keys, which every peer shares.
//
// The round constant is process-wide, set once at start-up before anything is
// scrambled; everything else is pure. Any thread.
#pragma once

#include <cstdint>

enum : uint32_t {
    TEA_DEFAULT_ROUND_CONSTANT = 0x7F4A7C15u,
};

enum {
    TEA_BLOCK_SIZE = 8,
    TEA_KEY_SIZE = 16,
};

// Every node that exchanges datagrams or tunnel frames with another must use
// the same value.
void tea_set_round_constant(uint32_t value);
uint32_t tea_round_constant();

void tea8_encrypt(uint8_t block[TEA_BLOCK_SIZE], const uint8_t key[TEA_KEY_SIZE]);
void tea8_decrypt(uint8_t block[TEA_BLOCK_SIZE], const uint8_t key[TEA_KEY_SIZE]);

// Scrambles len bytes in place, rounded up to whole 8-byte blocks (the caller
// provides room for the padding). Returns the rounded length.
int tea8_encrypt_buffer(uint8_t* buf, int len, const uint8_t key[TEA_KEY_SIZE]);

// Unscrambles every started 8-byte block of len bytes in place (the caller's
// buffer must hold the whole last block).
void tea8_decrypt_buffer(uint8_t* buf, int len, const uint8_t key[TEA_KEY_SIZE]);
