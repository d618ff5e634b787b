// CPace over ristretto255: the password's generator, the shares, the shared
// key ISK of the transcript, and the keys and tags derived from it.
#include "tunnel/secure/cpace.h"

#include "core/base/bytes.h"

#include <sodium.h>

#include <cstring>

namespace {

// Hashes the password, the link's binding and the gateway's nonce to a generator point, multiplies
// it by a secret scalar to make a share, and hashes the product of the scalar and the other side's
// share, with the public transcript, into the ISK. The keys and tags are then derived from the ISK
// alone. Both ends must append the same fields in the same order, or their results differ.
const char kDsi[] = "CPaceRistretto255";
const char kIskDsi[] = "CPaceRistretto255_ISK";
const char kChannel[] = "tesselweb secure login 1";

// SHA-512's block: the domain and the password, padded with zeros, fill the
// first block of the generator input.
const size_t kHashBlock = 128;

// Appends lv(x): one length byte (every input here is under 128 bytes), then x.
struct Transcript {
    // The appends do not check the space. The longest input is the generator's, 128 + 162 + 17 =
    // 307 bytes with a 127-byte serial; count again before adding a field.
    uint8_t bytes[512];
    size_t n = 0;

    void lv(const void* x, size_t len) {
        bytes[n++] = uint8_t(len);
        std::memcpy(bytes + n, x, len);
        n += len;
    }
    void zeros(size_t len) {
        bytes[n++] = uint8_t(len);
        std::memset(bytes + n, 0, len);
        n += len;
    }
    ~Transcript() { sodium_memzero(bytes, sizeof bytes); }
};

// Keyed BLAKE2b with the ISK as key and the label as message, so different labels give unrelated
// outputs.
void derive(const uint8_t isk[CPACE_ISK_SIZE], const char* label, uint8_t out[32]) {
    crypto_generichash(out, 32, reinterpret_cast<const uint8_t*>(label), std::strlen(label), isk,
                       CPACE_ISK_SIZE);
}

}  // namespace

bool cpace_generator(const SecureBinding* b, const char* password, const uint8_t sid[SECURE_NONCE_SIZE],
                     uint8_t g[SECURE_SHARE_SIZE]) {
    if (b == nullptr || b->serial == nullptr || password == nullptr) return false;
    size_t prs = strnlen(password, SECURE_PASSWORD_MAX);
    size_t serial = strnlen(b->serial, SECURE_SERIAL_MAX);

    // The channel identifier: who the password is for, on which link.
    uint8_t ci[1 + sizeof kChannel + 1 + SECURE_SERIAL_MAX + 8];
    size_t c = 0;
    ci[c++] = uint8_t(sizeof kChannel - 1);
    std::memcpy(ci + c, kChannel, sizeof kChannel - 1);
    c += sizeof kChannel - 1;
    ci[c++] = uint8_t(serial);
    std::memcpy(ci + c, b->serial, serial);
    c += serial;
    // The tool's link id comes first at both ends, whichever side is calling.
    put_u32(ci + c, uint32_t(b->tool_link));
    put_u32(ci + c + 4, uint32_t(b->gateway_link));
    c += 8;

    Transcript t;
    t.lv(kDsi, sizeof kDsi - 1);
    t.lv(password, prs);
    // The padding's own length byte counts too. An 8-byte password gives 18 + 9 = 27 bytes, used
    // is 28, and 100 zeros bring the total to 128.
    size_t used = t.n + 1;
    t.zeros(used < kHashBlock ? kHashBlock - used : 0);
    t.lv(ci, c);
    t.lv(sid, SECURE_NONCE_SIZE);

    uint8_t hash[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(hash, t.bytes, t.n);
    crypto_core_ristretto255_from_hash(g, hash);
    sodium_memzero(hash, sizeof hash);
    return true;
}

bool cpace_share_valid(const uint8_t share[SECURE_SHARE_SIZE]) {
    // The identity's encoding is 32 zero bytes.
    return (share[31] & 0x80) == 0 && crypto_core_ristretto255_is_valid_point(share) == 1 &&
           !sodium_is_zero(share, SECURE_SHARE_SIZE);
}

bool cpace_share(const uint8_t scalar[SECURE_SCALAR_SIZE], const uint8_t g[SECURE_SHARE_SIZE],
                 uint8_t share[SECURE_SHARE_SIZE]) {
    return crypto_scalarmult_ristretto255(share, scalar, g) == 0;
}

bool cpace_isk(const uint8_t scalar[SECURE_SCALAR_SIZE], const uint8_t other[SECURE_SHARE_SIZE],
               const uint8_t sid[SECURE_NONCE_SIZE], const uint8_t gateway_share[SECURE_SHARE_SIZE],
               const uint8_t offer_head[CPACE_OFFER_HEAD], const uint8_t tool_share[SECURE_SHARE_SIZE],
               const uint8_t hello_head[CPACE_HELLO_HEAD], uint8_t isk[CPACE_ISK_SIZE]) {
    if (!cpace_share_valid(other)) return false;
    uint8_t k[SECURE_SHARE_SIZE];
    if (crypto_scalarmult_ristretto255(k, scalar, other) != 0) {
        sodium_memzero(k, sizeof k);
        return false;
    }
    Transcript t;
    t.lv(kIskDsi, sizeof kIskDsi - 1);
    t.lv(sid, SECURE_NONCE_SIZE);
    t.lv(k, sizeof k);
    // The gateway's share and head come before the tool's at both ends, not own before other.
    t.lv(gateway_share, SECURE_SHARE_SIZE);
    t.lv(offer_head, CPACE_OFFER_HEAD);
    t.lv(tool_share, SECURE_SHARE_SIZE);
    t.lv(hello_head, CPACE_HELLO_HEAD);
    // The copy of K inside the transcript is wiped by its destructor.
    sodium_memzero(k, sizeof k);
    crypto_hash_sha512(isk, t.bytes, t.n);
    return true;
}

void cpace_outputs(const uint8_t isk[CPACE_ISK_SIZE], CpaceOutputs* out) {
    derive(isk, "tesselweb tool to gateway key", out->tool_to_gateway);
    derive(isk, "tesselweb gateway to tool key", out->gateway_to_tool);
    // The two tags have different labels, so neither side can pass by echoing the tag it received.
    derive(isk, "tesselweb tool confirms", out->tool_tag);
    derive(isk, "tesselweb gateway confirms", out->gateway_tag);
}
