// Private to tunnel/secure: the CPace steps under the exchange (generator,
// shares, the shared key ISK and what is derived from it), and the seams
// that make an exchange from given secrets instead of drawn ones, for the
// known-answer tests. Pure functions over the caller's bytes; any thread.
#pragma once

#include "tunnel/secure/secure.h"

#include <cstdint>

enum {
    CPACE_ISK_SIZE = 64,            // SHA-512
    CPACE_HELLO_HEAD = 20,          // hello bytes 0..19 in the transcript: version, flags, tool nonce
    CPACE_OFFER_HEAD = 4,           // offer bytes 4..7: version, flags
};

// Everything derived from one ISK.
struct CpaceOutputs {
    uint8_t tool_to_gateway[SECURE_KEY_SIZE];
    uint8_t gateway_to_tool[SECURE_KEY_SIZE];
    uint8_t tool_tag[SECURE_TAG_SIZE];
    uint8_t gateway_tag[SECURE_TAG_SIZE];
};

// The password's generator for this binding and sid (the gateway nonce).
// False when the serial or the password is missing.
bool cpace_generator(const SecureBinding* b, const char* password, const uint8_t sid[SECURE_NONCE_SIZE],
                     uint8_t g[SECURE_SHARE_SIZE]);

// Whether a received share is a point in its one canonical encoding and not
// the identity (whose K anyone knows). libsodium 1.0.18 reads an encoding
// with its top bit set as the same point; that bit is refused here.
bool cpace_share_valid(const uint8_t share[SECURE_SHARE_SIZE]);

// share = scalar * g; false when that is the identity (a zero scalar).
bool cpace_share(const uint8_t scalar[SECURE_SCALAR_SIZE], const uint8_t g[SECURE_SHARE_SIZE],
                 uint8_t share[SECURE_SHARE_SIZE]);

// ISK of the transcript, K = scalar * other. False when other is not a
// valid share (cpace_share_valid) or K is the identity.
bool cpace_isk(const uint8_t scalar[SECURE_SCALAR_SIZE], const uint8_t other[SECURE_SHARE_SIZE],
               const uint8_t sid[SECURE_NONCE_SIZE], const uint8_t gateway_share[SECURE_SHARE_SIZE],
               const uint8_t offer_head[CPACE_OFFER_HEAD], const uint8_t tool_share[SECURE_SHARE_SIZE],
               const uint8_t hello_head[CPACE_HELLO_HEAD], uint8_t isk[CPACE_ISK_SIZE]);

// Keys and tags from an ISK.
void cpace_outputs(const uint8_t isk[CPACE_ISK_SIZE], CpaceOutputs* out);

// secure_gateway_offer / secure_tool_hello with the scalar and nonce given
// instead of drawn. SECURE_MALFORMED also for a scalar whose share is the
// identity.
int secure_gateway_offer_with(SecureExchange* ex, const SecureBinding* b, const char* password,
                              const uint8_t scalar[SECURE_SCALAR_SIZE], const uint8_t nonce[SECURE_NONCE_SIZE],
                              uint8_t* out_frame, uint16_t flags = 0);
int secure_tool_hello_with(SecureExchange* ex, const SecureBinding* b, const char* password,
                           const uint8_t* offer_payload, int len, const uint8_t scalar[SECURE_SCALAR_SIZE],
                           const uint8_t nonce[SECURE_NONCE_SIZE], uint8_t* out_frame, int* out_len,
                           SecureKeys* keys, uint16_t flags = 0);
