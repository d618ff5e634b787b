// Text of the key proof in logins to our rendezvous service.
#include "core/wire/login_proof.h"

#include <cstdio>
#include <cstring>

namespace {

// Takes lower-case digits only, the form bytes_to_hex writes; "A" gives -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The n-th "|" field of text as (start, length); false when there are not
// that many.
bool field_at(const char* text, int n, const char** start, size_t* len) {
    const char* p = text;
    for (int i = 0; i < n; ++i) {
        p = std::strchr(p, FIELD_SEPARATOR);
        if (p == nullptr) return false;
        ++p;
    }
    // The field is not copied or zero-terminated, so callers must go by its length. Field 1 of
    // "a||c" has length 0; the last field runs to the end of the text.
    const char* end = std::strchr(p, FIELD_SEPARATOR);
    *start = p;
    *len = end != nullptr ? size_t(end - p) : std::strlen(p);
    return true;
}

}  // namespace

// Writes two digits per byte, high half first, and a zero byte: out needs 2 * len + 1 characters.
void bytes_to_hex(const uint8_t* bytes, size_t len, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * len] = '\0';
}

// The text must have exactly two digits per byte. A bad digit midway returns false with the
// earlier bytes already written.
bool hex_to_bytes(const char* text, size_t text_len, uint8_t* bytes, size_t len) {
    if (text_len != 2 * len) return false;
    for (size_t i = 0; i < len; ++i) {
        int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = uint8_t(high << 4 | low);
    }
    return true;
}

// Counting from 0, the three literal zeros fill fields 3 to 5 and the challenge is field 7, the
// last. The result is snprintf's: a value of size or more means the text was cut.
int msg_format_login_answer_challenge(char* out, int size, int result, int allowance_a, int relogin_s,
                                      int allowance_b, const uint8_t challenge[LOGIN_CHALLENGE_BYTES]) {
    char hex[2 * LOGIN_CHALLENGE_BYTES + 1];
    bytes_to_hex(challenge, LOGIN_CHALLENGE_BYTES, hex);
    return std::snprintf(out, size_t(size), "%d|%d|%d|0|0|0|%d|%s", result, allowance_a, relogin_s, allowance_b,
                         hex);
}

bool msg_read_login_challenge(const char* text, uint8_t challenge[LOGIN_CHALLENGE_BYTES]) {
    const char* start = nullptr;
    size_t len = 0;
    // An answer with too few fields ends here, with challenge untouched.
    if (!field_at(text, LOGIN_ANSWER_FIELD_CHALLENGE, &start, &len)) return false;
    if (start[len] != '\0') return false;  // nothing may follow it
    return hex_to_bytes(start, len, challenge, LOGIN_CHALLENGE_BYTES);
}

int msg_format_login_proof(char* out, int size, const LoginProof* proof) {
    char key[2 * LOGIN_KEY_BYTES + 1];
    char signature[2 * LOGIN_SIGNATURE_BYTES + 1];
    bytes_to_hex(proof->key, LOGIN_KEY_BYTES, key);
    bytes_to_hex(proof->signature, LOGIN_SIGNATURE_BYTES, signature);
    return std::snprintf(out, size_t(size), "%s|%s|%s", proof->id, key, signature);
}

// Reads back what msg_format_login_proof writes. The key and signature are decoded straight into
// *out, so after a false return its content may be partly new and must not be used.
bool msg_read_login_proof(const char* text, LoginProof* out) {
    const char* id = nullptr;
    const char* key = nullptr;
    const char* signature = nullptr;
    size_t id_len = 0, key_len = 0, signature_len = 0;
    // The order matters: the signature's end is looked at only after field_at has set its pointer.
    // A fourth field makes the text invalid.
    if (!field_at(text, LOGIN_PROOF_FIELD_ID, &id, &id_len) || !field_at(text, LOGIN_PROOF_FIELD_KEY, &key, &key_len) ||
        !field_at(text, LOGIN_PROOF_FIELD_SIGNATURE, &signature, &signature_len) ||
        signature[signature_len] != '\0') {
        return false;
    }
    // Bounds the copy below, which writes up to NODE_ID_MAX characters and a zero byte.
    if (id_len == 0 || id_len > NODE_ID_MAX) return false;
    if (!hex_to_bytes(key, key_len, out->key, LOGIN_KEY_BYTES) ||
        !hex_to_bytes(signature, signature_len, out->signature, LOGIN_SIGNATURE_BYTES)) {
        return false;
    }
    std::memcpy(out->id, id, id_len);
    out->id[id_len] = '\0';
    return true;
}

// Puts the challenge, the id and the server's address and port into one text, so a change in any
// of them gives a different message.
int login_proof_message(char* out, int size, const uint8_t challenge[LOGIN_CHALLENGE_BYTES], const char* id,
                        const char* server_ipv4, uint16_t server_port) {
    char hex[2 * LOGIN_CHALLENGE_BYTES + 1];
    bytes_to_hex(challenge, LOGIN_CHALLENGE_BYTES, hex);
    int n = std::snprintf(out, size_t(size), "tessel login proof 1|%s|%s|%s:%u", hex, id, server_ipv4,
                          unsigned(server_port));
    // A cut text counts as failure, not as a shorter message. With size 64, an n of 64 already
    // gives -1, since the zero byte needs the last place.
    return n < 0 || n >= size ? -1 : n;
}
