// The exchange's three messages: the gateway's offer, the tool's hello, the
// gateway's result, each built and checked here by both ends.
#include "tunnel/secure/cpace.h"

#include "core/base/bytes.h"

#include <sodium.h>

#include <cstring>

namespace {

// A scalar whose share is the identity is drawn again; one in 2^252.
const int kDraws = 4;

// The header of a clear frame of the exchange (key index 0, nothing padded).
int put_frame(uint8_t* frame, uint16_t type, int payload) {
    put_u16(frame, type);
    put_u16(frame + 2, 0);
    put_u16(frame + 4, uint16_t(payload));
    put_u16(frame + 6, uint16_t(payload));
    return FRAME_HEADER_SIZE + payload;
}

// A null tag writes a refusal: result 0 and a zeroed tag, in a frame of the same size as an
// acceptance.
int put_result(uint8_t* out_frame, int* out_len, const uint8_t* tag) {
    uint8_t* p = out_frame + FRAME_HEADER_SIZE;
    put_u32(p, tag != nullptr ? 1u : 0u);
    if (tag != nullptr) std::memcpy(p + 4, tag, SECURE_TAG_SIZE);
    else std::memset(p + 4, 0, SECURE_TAG_SIZE);
    *out_len = put_frame(out_frame, TF_SECURE_RESULT, SECURE_RESULT_PAYLOAD);
    return *out_len;
}

// The cipher both ends agreed on: each computes it from the same two flags
// fields, which the tags prove unchanged.
void keys_from(SecureKeys* keys, const uint8_t* send, const uint8_t* recv, uint16_t offer_flags,
               uint16_t hello_flags) {
    // Send and receive are seen from the calling side: the tool passes tool_to_gateway first, the
    // gateway passes gateway_to_tool first.
    std::memcpy(keys->send_key, send, SECURE_KEY_SIZE);
    std::memcpy(keys->recv_key, recv, SECURE_KEY_SIZE);
    // The counters serve as nonces. They may start at 0 because each exchange derives new keys.
    keys->send_counter = 0;
    keys->recv_counter = 0;
    // Offer flags 3 and hello flags 2 share the bit 2, so AES-GCM is chosen; with hello flags 1 it
    // is ChaCha20-Poly1305.
    keys->cipher = (offer_flags & hello_flags & SECURE_CAP_AES_GCM) != 0 ? SECURE_CIPHER_AES256_GCM
                                                                         : SECURE_CIPHER_CHACHA20_POLY1305;
}

// Draws a scalar and a nonce, and runs make with them until the share is not
// the identity.
template <typename Make>
int with_drawn(Make make) {
    uint8_t scalar[SECURE_SCALAR_SIZE];
    uint8_t nonce[SECURE_NONCE_SIZE];
    // This starting value lets the loop run the first time. Any SECURE_MALFORMED from make causes
    // another draw, so callers rule out bad input that a new scalar cannot cure before they come
    // here.
    int rc = SECURE_MALFORMED;
    for (int i = 0; i < kDraws && rc == SECURE_MALFORMED; ++i) {
        crypto_core_ristretto255_scalar_random(scalar);
        randombytes_buf(nonce, sizeof nonce);
        rc = make(scalar, nonce);
    }
    // The gateway's make has put its own copy of the scalar in the exchange record by now, so this
    // wipes only the local one.
    sodium_memzero(scalar, sizeof scalar);
    return rc;
}

}  // namespace

bool secure_init() {
    // sodium_init returns 1 when it has already run, which counts as success.
    return sodium_init() >= 0;
}

void secure_exchange_wipe(SecureExchange* ex) {
    // All zeros is also SECURE_ROLE_NONE and SECURE_STAGE_NONE, so both check functions turn a
    // wiped record away.
    sodium_memzero(ex, sizeof *ex);
}

void secure_keys_wipe(SecureKeys* keys) {
    sodium_memzero(keys, sizeof *keys);
}

int secure_gateway_offer_with(SecureExchange* ex, const SecureBinding* b, const char* password,
                              const uint8_t scalar[SECURE_SCALAR_SIZE], const uint8_t nonce[SECURE_NONCE_SIZE],
                              uint8_t* out_frame, uint16_t flags) {
    // Whatever exchange was outstanding ends here, even if the new offer fails.
    secure_exchange_wipe(ex);
    uint8_t g[SECURE_SHARE_SIZE];
    // The nonce doubles as the session id, so every offer has a generator of its own even for the
    // same password.
    if (!cpace_generator(b, password, nonce, g)) return SECURE_MALFORMED;
    bool made = cpace_share(scalar, g, ex->gateway_share);
    sodium_memzero(g, sizeof g);
    if (!made) {
        secure_exchange_wipe(ex);
        return SECURE_MALFORMED;
    }
    uint8_t* p = out_frame + FRAME_HEADER_SIZE;
    put_u32(p, SECURE_OFFER_CODE);
    put_u16(p + 4, SECURE_VERSION);
    put_u16(p + 6, flags);
    std::memcpy(p + 8, nonce, SECURE_NONCE_SIZE);
    // The fields before the share take 4 + 2 + 2 + 16 = 24 bytes, and the share ends the payload
    // at 56.
    std::memcpy(p + 24, ex->gateway_share, SECURE_SHARE_SIZE);
    put_frame(out_frame, TF_NOTICE, SECURE_OFFER_PAYLOAD);

    // The record is marked as offered only once nothing more can fail.
    ex->role = SECURE_ROLE_GATEWAY;
    ex->stage = SECURE_STAGE_OFFERED;
    std::memcpy(ex->scalar, scalar, SECURE_SCALAR_SIZE);
    std::memcpy(ex->sid, nonce, SECURE_NONCE_SIZE);
    // Kept as the very bytes sent, since the gateway's transcript must match the one the tool
    // builds from the received offer.
    std::memcpy(ex->offer_head, p + 4, CPACE_OFFER_HEAD);
    return SECURE_OK;
}

int secure_gateway_offer(SecureExchange* ex, const SecureBinding* b, const char* password, uint8_t* out_frame,
                         uint16_t flags) {
    if (b == nullptr || b->serial == nullptr || password == nullptr) {
        secure_exchange_wipe(ex);
        return SECURE_MALFORMED;
    }
    return with_drawn([&](const uint8_t* scalar, const uint8_t* nonce) {
        return secure_gateway_offer_with(ex, b, password, scalar, nonce, out_frame, flags);
    });
}

bool secure_is_offer(const uint8_t* payload, int len) {
    // The length is tested before the payload is read; the order matters.
    return payload != nullptr && len == SECURE_OFFER_PAYLOAD && get_u32(payload) == SECURE_OFFER_CODE &&
           get_u16(payload + 4) == SECURE_VERSION;
}

uint16_t secure_offer_flags(const uint8_t* offer_payload) {
    return get_u16(offer_payload + 6);
}

uint16_t secure_hello_flags(const uint8_t* hello_payload) {
    return get_u16(hello_payload + 2);
}

int secure_tool_hello_with(SecureExchange* ex, const SecureBinding* b, const char* password,
                           const uint8_t* offer_payload, int len, const uint8_t scalar[SECURE_SCALAR_SIZE],
                           const uint8_t nonce[SECURE_NONCE_SIZE], uint8_t* out_frame, int* out_len,
                           SecureKeys* keys, uint16_t flags) {
    secure_exchange_wipe(ex);
    if (!secure_is_offer(offer_payload, len)) return SECURE_MALFORMED;
    const uint8_t* sid = offer_payload + 8;
    const uint8_t* gateway_share = offer_payload + 24;
    if (!cpace_share_valid(gateway_share)) return SECURE_MALFORMED;

    // The hello is built in a local buffer and copied out only after the last step that can fail,
    // so a failure leaves out_frame, out_len and keys untouched.
    uint8_t hello[SECURE_HELLO_PAYLOAD];
    put_u16(hello, SECURE_VERSION);
    put_u16(hello + 2, flags);
    std::memcpy(hello + 4, nonce, SECURE_NONCE_SIZE);
    uint8_t g[SECURE_SHARE_SIZE];
    // The generator comes from the gateway's nonce, not the tool's, so both ends reach the same
    // point when password and binding agree.
    if (!cpace_generator(b, password, sid, g)) return SECURE_MALFORMED;
    bool made = cpace_share(scalar, g, hello + 20);
    sodium_memzero(g, sizeof g);
    if (!made) return SECURE_MALFORMED;

    uint8_t isk[CPACE_ISK_SIZE];
    // The gateway's share goes in twice: once as the point to multiply, once as a transcript
    // field. The hello's head is its first 20 bytes; the tag at byte 52 cannot be covered, as it
    // is derived from the result.
    if (!cpace_isk(scalar, gateway_share, sid, gateway_share, offer_payload + 4, hello + 20, hello, isk)) {
        return SECURE_MALFORMED;
    }
    CpaceOutputs out;
    cpace_outputs(isk, &out);
    sodium_memzero(isk, sizeof isk);

    std::memcpy(hello + 52, out.tool_tag, SECURE_TAG_SIZE);
    std::memcpy(out_frame + FRAME_HEADER_SIZE, hello, SECURE_HELLO_PAYLOAD);
    *out_len = put_frame(out_frame, TF_SECURE_HELLO, SECURE_HELLO_PAYLOAD);
    // The keys are filled before the gateway has proved itself; only secure_tool_check settles
    // that.
    keys_from(keys, out.tool_to_gateway, out.gateway_to_tool, secure_offer_flags(offer_payload), flags);
    ex->role = SECURE_ROLE_TOOL;
    ex->stage = SECURE_STAGE_HELLO_SENT;
    // The tool's scalar is never stored in the record, because the result is checked against this
    // tag alone.
    std::memcpy(ex->expected_tag, out.gateway_tag, SECURE_TAG_SIZE);
    sodium_memzero(&out, sizeof out);
    return SECURE_OK;
}

int secure_tool_hello(SecureExchange* ex, const SecureBinding* b, const char* password,
                      const uint8_t* offer_payload, int len, uint8_t* out_frame, int* out_len, SecureKeys* keys,
                      uint16_t flags) {
    // A bad offer is not worth a second draw.
    if (!secure_is_offer(offer_payload, len) || !cpace_share_valid(offer_payload + 24)) {
        secure_exchange_wipe(ex);
        return SECURE_MALFORMED;
    }
    return with_drawn([&](const uint8_t* scalar, const uint8_t* nonce) {
        return secure_tool_hello_with(ex, b, password, offer_payload, len, scalar, nonce, out_frame, out_len,
                                      keys, flags);
    });
}

int secure_gateway_check(SecureExchange* ex, const uint8_t* hello_payload, int len,
                         uint8_t* out_frame, int* out_len, SecureKeys* keys) {
    // A refusal is written first, so every early return below still leaves a complete frame to
    // send. Only a matching tag replaces it.
    put_result(out_frame, out_len, nullptr);
    if (ex->role != SECURE_ROLE_GATEWAY || ex->stage != SECURE_STAGE_OFFERED || hello_payload == nullptr ||
        len != SECURE_HELLO_PAYLOAD || get_u16(hello_payload) != SECURE_VERSION) {
        secure_exchange_wipe(ex);
        return SECURE_MALFORMED;
    }
    const uint8_t* tool_share = hello_payload + 20;
    // Read now, because the record is wiped before the keys are made.
    uint16_t offer_flags = get_u16(ex->offer_head + 2);
    uint8_t isk[CPACE_ISK_SIZE];
    bool made = cpace_isk(ex->scalar, tool_share, ex->sid, ex->gateway_share, ex->offer_head, tool_share,
                          hello_payload, isk);
    // Wiped before the tag is compared, so one offer allows one password guess: a second hello
    // finds no offer outstanding and gets SECURE_MALFORMED.
    secure_exchange_wipe(ex);
    if (!made) return SECURE_MALFORMED;     // not a point, or the identity

    CpaceOutputs out;
    cpace_outputs(isk, &out);
    sodium_memzero(isk, sizeof isk);
    int rc = SECURE_REFUSED;
    // A different password gives a different generator, hence another ISK and another tag. The
    // comparison takes constant time and returns 0 for equal.
    if (crypto_verify_32(out.tool_tag, hello_payload + 52) == 0) {
        put_result(out_frame, out_len, out.gateway_tag);
        keys_from(keys, out.gateway_to_tool, out.tool_to_gateway, offer_flags, secure_hello_flags(hello_payload));
        rc = SECURE_OK;
    }
    sodium_memzero(&out, sizeof out);
    return rc;
}

int secure_tool_check(SecureExchange* ex, const uint8_t* result_payload, int len) {
    int rc = SECURE_MALFORMED;
    // A result out of turn or of the wrong length is SECURE_MALFORMED; a well-formed one that does
    // not prove the gateway is SECURE_REFUSED.
    if (ex->role == SECURE_ROLE_TOOL && ex->stage == SECURE_STAGE_HELLO_SENT && result_payload != nullptr &&
        len == SECURE_RESULT_PAYLOAD) {
        // Only our gateway, holding the same password, can make the tag.
        bool accepted = int32_t(get_u32(result_payload)) == 1 &&
                        crypto_verify_32(ex->expected_tag, result_payload + 4) == 0;
        rc = accepted ? SECURE_OK : SECURE_REFUSED;
    }
    // The expected tag goes whatever the outcome, so a second result cannot be tried against it.
    // The keys from the hello are not touched here and remain the caller's to wipe.
    secure_exchange_wipe(ex);
    return rc;
}
