// MD5 message digest (RFC 1321), used to make the anonymous node id.
#pragma once

#include <cstddef>
#include <cstdint>

enum { MD5_DIGEST_SIZE = 16, MD5_HEX_SIZE = 33 };

// The 16-byte digest of len bytes.
void md5_digest(const void* data, size_t len, uint8_t out[MD5_DIGEST_SIZE]);

// The digest as 32 lowercase hex digits and a zero byte.
void md5_hex(const void* data, size_t len, char out[MD5_HEX_SIZE]);
