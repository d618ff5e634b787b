// The plain forms that the checksum and the cipher's buffer functions had
// before they were made fast: one table step per byte, one call per block
// with the key read again each time. The benchmark times them against the
// current ones and checks that both give the same bytes. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

uint16_t reference_crc16(const uint8_t* data, size_t length);

int reference_tea8_encrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]);
void reference_tea8_decrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]);
