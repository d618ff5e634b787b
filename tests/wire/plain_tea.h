// TEA-8 as the cipher's buffer functions were before they were made fast:
// one call per 8-byte block, the key and the round constant read again for
// each. The wire test checks the buffer forms against it and cpu_bench times
// them against it. Pure apart from reading the process-wide round constant;
// any thread.
#pragma once

#include <cstdint>

// Scrambles the ceil(len / 8) blocks at buf in place; returns their bytes
// (0 for len <= 0, which touches nothing).
int reference_tea8_encrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]);
void reference_tea8_decrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]);
