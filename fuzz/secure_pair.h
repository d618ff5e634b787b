// One secure exchange between a tool and a gateway from fixed secrets, for
// fuzz_secure and its seeds: the same offer, hello, result and keys on every
// run, so a seed made from them walks the accepting paths.
#pragma once

#include "tunnel/secure/cpace.h"

#include <cstdint>
#include <cstring>

struct SecurePair {
    SecureBinding binding = {"fuzz-gw", 7, 9};
    uint8_t offer[SECURE_OFFER_FRAME];
    uint8_t hello[SECURE_HELLO_FRAME];
    uint8_t result[SECURE_RESULT_FRAME];
    SecureKeys tool_keys;           // after the hello
    SecureKeys gateway_keys;        // after the accepting result
    SecureExchange gateway;         // its offer made, no hello checked
    SecureExchange tool;            // its hello made, no result checked
    bool ok = false;

    SecurePair() {
        static const char password[] = "fuzz-password";
        uint8_t gateway_scalar[SECURE_SCALAR_SIZE], tool_scalar[SECURE_SCALAR_SIZE];
        uint8_t gateway_nonce[SECURE_NONCE_SIZE], tool_nonce[SECURE_NONCE_SIZE];
        for (int i = 0; i < SECURE_SCALAR_SIZE; ++i) {
            gateway_scalar[i] = uint8_t(i + 3);
            tool_scalar[i] = uint8_t(i + 101);
        }
        gateway_scalar[31] = tool_scalar[31] = 0x05;    // below the group order
        std::memset(gateway_nonce, 0x11, sizeof gateway_nonce);
        std::memset(tool_nonce, 0x22, sizeof tool_nonce);
        SecureExchange checked = {};
        int len = 0;
        ok = secure_gateway_offer_with(&gateway, &binding, password, gateway_scalar, gateway_nonce, offer) ==
                 SECURE_OK &&
             secure_tool_hello_with(&tool, &binding, password, offer + FRAME_HEADER_SIZE, SECURE_OFFER_PAYLOAD,
                                    tool_scalar, tool_nonce, hello, &len, &tool_keys) == SECURE_OK;
        // The gateway's check ends its exchange: check on a copy, keep the
        // waiting one.
        checked = gateway;
        ok = ok && secure_gateway_check(&checked, hello + FRAME_HEADER_SIZE, SECURE_HELLO_PAYLOAD, result, &len,
                                        &gateway_keys) == SECURE_OK;
    }
};
