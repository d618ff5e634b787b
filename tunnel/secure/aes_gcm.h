// AES-256-GCM for sealed frames, through OpenSSL's EVP interface, which uses
// the processor's AES and carry-less multiply instructions where it has them.
// The callers' keys stay a plain record that can be copied and wiped: the
// cipher contexts live apart from them, one per thread and direction, set up
// again whenever a call brings another key (see aes_gcm.cpp).
//
// Threads: any thread; each keeps its own contexts, nothing else is shared
// beyond OpenSSL's cipher table.
#pragma once

#include <cstdint>

enum {
    AES_GCM_KEY = 32,
    AES_GCM_NONCE = 12,
    AES_GCM_TAG = 16,
};

// Whether AES-256-GCM is there and fast here: the processor's instructions
// and OpenSSL's cipher both.
bool aes_gcm_fast_here();

// Encrypts len bytes of in into out (in == out is allowed, no other overlap)
// and writes the tag after them, authenticating ad too. Returns len +
// AES_GCM_TAG, or -1 when OpenSSL fails (nothing usable in out).
int aes_gcm_seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, int ad_len, const uint8_t* in,
                 int len, uint8_t* out);

// Decrypts len bytes (the ciphertext and its tag) in place; true when the tag
// checks, and then the first len - AES_GCM_TAG bytes are the plaintext.
bool aes_gcm_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, int ad_len, uint8_t* data, int len);
