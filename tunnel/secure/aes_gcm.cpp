// AES-256-GCM over OpenSSL (see aes_gcm.h).
#include "tunnel/secure/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace {

// Fetched once: an implicit fetch on every call would search OpenSSL's
// provider table each time.
const EVP_CIPHER* cipher() {
    static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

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
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, last = 0;
    if (ctx == nullptr || cipher() == nullptr || EVP_EncryptInit_ex2(ctx.get(), cipher(), key, nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad, ad_len) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &n, in, len) != 1 || EVP_EncryptFinal_ex(ctx.get(), out + n, &last) != 1 ||
        n + last != len || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, AES_GCM_TAG, out + len) != 1) {
        return -1;
    }
    return len + AES_GCM_TAG;
}

bool aes_gcm_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, int ad_len, uint8_t* data, int len) {
    if (len < AES_GCM_TAG) return false;
    int body = len - AES_GCM_TAG;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, last = 0;
    // The tag is set before the final step, which compares it in constant time.
    bool ok = ctx != nullptr && cipher() != nullptr &&
              EVP_DecryptInit_ex2(ctx.get(), cipher(), key, nonce, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad, ad_len) == 1 &&
              EVP_DecryptUpdate(ctx.get(), data, &n, data, body) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, AES_GCM_TAG, data + body) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), data + n, &last) == 1 && n + last == body;
    // GCM decrypts before the tag is checked: a forged frame leaves no
    // unauthenticated bytes behind.
    if (!ok) OPENSSL_cleanse(data, size_t(body));
    return ok;
}
