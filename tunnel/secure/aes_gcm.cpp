// AES-256-GCM over OpenSSL (see aes_gcm.h).
#include "tunnel/secure/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

// Fetched once: an implicit fetch on every call would search OpenSSL's
// provider table each time.
const EVP_CIPHER* cipher() {
    static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
}

// One context per thread and direction, kept with the key it was set up
// for: a frame under the same key as the last one on this thread only sets
// its nonce, skipping the key schedule and the context's allocation (a
// fifth of the cipher's time for a full frame, most of it for a small one).
// Another key sets the context up afresh. The context is wiped and freed
// when its thread ends.
struct Cached {
    EVP_CIPHER_CTX* ctx = nullptr;
    uint8_t key[AES_GCM_KEY] = {};
    bool keyed = false;

    ~Cached() {
        EVP_CIPHER_CTX_free(ctx);     // cleanses the key schedule
        OPENSSL_cleanse(key, sizeof key);
    }

    // The context ready for a frame under key and nonce, or nullptr when
    // OpenSSL fails.
    EVP_CIPHER_CTX* ready(const uint8_t* k, const uint8_t* nonce, bool encrypt) {
        if (ctx == nullptr && (ctx = EVP_CIPHER_CTX_new()) == nullptr) return nullptr;
        bool same = keyed && CRYPTO_memcmp(key, k, AES_GCM_KEY) == 0;
        int ok = encrypt ? EVP_EncryptInit_ex2(ctx, same ? nullptr : cipher(), same ? nullptr : k, nonce, nullptr)
                         : EVP_DecryptInit_ex2(ctx, same ? nullptr : cipher(), same ? nullptr : k, nonce, nullptr);
        keyed = ok == 1;
        if (!keyed) return nullptr;
        if (!same) std::memcpy(key, k, AES_GCM_KEY);
        return ctx;
    }
};

thread_local Cached t_seal, t_open;

}  // namespace

bool aes_gcm_fast_here() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && cipher() != nullptr;
#else
    return false;
#endif
}

int aes_gcm_seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, int ad_len, const uint8_t* in,
                 int len, uint8_t* out) {
    if (cipher() == nullptr) return -1;
    EVP_CIPHER_CTX* ctx = t_seal.ready(key, nonce, true);
    int n = 0, last = 0;
    if (ctx == nullptr || EVP_EncryptUpdate(ctx, nullptr, &n, ad, ad_len) != 1 ||
        EVP_EncryptUpdate(ctx, out, &n, in, len) != 1 || EVP_EncryptFinal_ex(ctx, out + n, &last) != 1 ||
        n + last != len || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AES_GCM_TAG, out + len) != 1) {
        t_seal.keyed = false;
        return -1;
    }
    return len + AES_GCM_TAG;
}

bool aes_gcm_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, int ad_len, uint8_t* data, int len) {
    if (len < AES_GCM_TAG || cipher() == nullptr) return false;
    int body = len - AES_GCM_TAG;
    EVP_CIPHER_CTX* ctx = t_open.ready(key, nonce, false);
    int n = 0, last = 0;
    // The tag is set before the final step, which compares it in constant time.
    bool ok = ctx != nullptr && EVP_DecryptUpdate(ctx, nullptr, &n, ad, ad_len) == 1 &&
              EVP_DecryptUpdate(ctx, data, &n, data, body) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, AES_GCM_TAG, data + body) == 1 &&
              EVP_DecryptFinal_ex(ctx, data + n, &last) == 1 && n + last == body;
    // GCM decrypts before the tag is checked: a forged frame leaves no
    // unauthenticated bytes behind, and the context is set up afresh.
    if (!ok) {
        OPENSSL_cleanse(data, size_t(body));
        t_open.keyed = false;
    }
    return ok;
}
