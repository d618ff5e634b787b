// Sealed frames: every frame after the exchange, encrypted and
// authenticated whole under the direction's key.
#include "tunnel/secure/secure.h"

#include "tunnel/secure/aes_gcm.h"

#include "core/base/bytes.h"

#include <sodium.h>

#include <cstring>

namespace {

// 4 zero bytes, then the direction's frame count big-endian: each key seals
// each count once, and a frame replayed or moved opens under no other count.
void put_nonce(uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES], uint64_t counter) {
    std::memset(nonce, 0, 4);
    put_u32(nonce + 4, uint32_t(counter >> 32));
    put_u32(nonce + 8, uint32_t(counter));
}

// One nonce and one tag layout for both ciphers.
static_assert(int(AES_GCM_NONCE) == crypto_aead_chacha20poly1305_IETF_NPUBBYTES &&
              int(AES_GCM_TAG) == int(SECURE_AEAD_TAG) && int(AES_GCM_KEY) == int(SECURE_KEY_SIZE));

bool known_cipher(const SecureKeys* keys) {
    return keys->cipher == SECURE_CIPHER_CHACHA20_POLY1305 || keys->cipher == SECURE_CIPHER_AES256_GCM;
}

}  // namespace

uint16_t secure_cipher_caps() {
    return aes_gcm_fast_here() ? SECURE_CAP_AES_GCM : 0;
}

int secure_seal(SecureKeys* keys, const uint8_t* inner, int inner_len, uint8_t* out) {
    if (inner == nullptr || inner_len < FRAME_HEADER_SIZE || inner_len > SECURE_MAX_INNER ||
        keys->send_counter == UINT64_MAX || !known_cipher(keys)) {
        return SECURE_MALFORMED;
    }
    int wire = inner_len + SECURE_AEAD_TAG;
    put_u16(out, TF_SEALED);
    put_u16(out + 2, 0);
    put_u16(out + 4, uint16_t(wire));
    put_u16(out + 6, uint16_t(wire));
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    put_nonce(nonce, keys->send_counter);
    unsigned long long sealed = 0;
    if (keys->cipher == SECURE_CIPHER_AES256_GCM) {
        int n = aes_gcm_seal(keys->send_key, nonce, out, FRAME_HEADER_SIZE, inner, inner_len, out + FRAME_HEADER_SIZE);
        if (n < 0) return SECURE_MALFORMED;     // OpenSSL out of memory; the count is not spent
        sealed = (unsigned long long)n;
    } else {
        crypto_aead_chacha20poly1305_ietf_encrypt(out + FRAME_HEADER_SIZE, &sealed, inner, size_t(inner_len), out,
                                                  FRAME_HEADER_SIZE, nullptr, nonce, keys->send_key);
    }
    keys->send_counter++;
    return FRAME_HEADER_SIZE + int(sealed);
}

int secure_seal_for_outbox(void* keys, const uint8_t* inner, int inner_len, uint8_t* out) {
    return secure_seal(static_cast<SecureKeys*>(keys), inner, inner_len, out);
}

int secure_open(SecureKeys* keys, uint8_t* frame, int len, uint8_t** inner, int* inner_len) {
    if (frame == nullptr || len < int(SECURE_SEAL_OVERHEAD) + int(FRAME_HEADER_SIZE) || len > FRAME_MAX_SIZE) {
        return SECURE_MALFORMED;
    }
    // The type and the length tell a sealed frame; the rest of the header
    // is associated data, so a change there fails authentication.
    int wire = get_u16(frame + 6);
    if (get_u16(frame) != TF_SEALED || len != FRAME_HEADER_SIZE + wire) return SECURE_MALFORMED;
    uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    put_nonce(nonce, keys->recv_counter);
    uint8_t* payload = frame + FRAME_HEADER_SIZE;
    unsigned long long opened = 0;
    if (!known_cipher(keys)) return SECURE_MALFORMED;
    if (keys->cipher == SECURE_CIPHER_AES256_GCM) {
        if (!aes_gcm_open(keys->recv_key, nonce, frame, FRAME_HEADER_SIZE, payload, wire)) return SECURE_REFUSED;
        opened = (unsigned long long)(wire - SECURE_AEAD_TAG);
    } else if (crypto_aead_chacha20poly1305_ietf_decrypt(payload, &opened, nullptr, payload, size_t(wire), frame,
                                                         FRAME_HEADER_SIZE, nonce, keys->recv_key) != 0) {
        return SECURE_REFUSED;
    }
    keys->recv_counter++;
    *inner = payload;
    *inner_len = int(opened);
    return SECURE_OK;
}
