// Core datagrams as they come off any socket: the header checks, the
// unscrambling, the payload text and its fields, and the key proof's texts
// (a login answer's challenge, a proof login). Whatever opens must build
// again into a datagram that opens to the same header and text.
#include "core/wire/dgram.h"
#include "core/wire/login_proof.h"
#include "core/wire/messages.h"
#include "fuzz/records.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A socket never hands over more than this: longer datagrams are dropped.
    uint8_t buf[DGRAM_MAX_SIZE];
    int len = size > DGRAM_MAX_SIZE ? int(DGRAM_MAX_SIZE) : int(size);
    std::memcpy(buf, data, size_t(len));

    // The header codec is a plain byte order round trip.
    if (len >= DGRAM_HEADER_SIZE) {
        DgramHeader plain;
        dgram_header_read(buf, &plain);
        uint8_t again[DGRAM_HEADER_SIZE];
        dgram_header_write(again, &plain);
        FUZZ_CHECK(std::memcmp(again, buf, DGRAM_HEADER_SIZE) == 0);
    }

    DgramHeader h;
    if (!dgram_open(buf, len, &h)) return 0;
    FUZZ_CHECK(h.magic == DGRAM_MAGIC);
    FUZZ_CHECK(DGRAM_HEADER_SIZE + h.payload_len == len);

    char text[DGRAM_MAX_TEXT + 1];
    int n = dgram_payload_text(buf, len, text, sizeof text);
    FUZZ_CHECK(n >= 0 && n <= h.payload_len && n <= DGRAM_MAX_TEXT);
    FUZZ_CHECK(std::strlen(text) == size_t(n));

    // Any text taken in goes out again as the same text.
    uint8_t built[DGRAM_MAX_SIZE];
    int built_len = dgram_build_at(built, h.type, text, h.seq, h.time_sec, h.time_usec);
    FUZZ_CHECK(built_len >= DGRAM_HEADER_SIZE && built_len <= DGRAM_MAX_SIZE);
    DgramHeader h2;
    FUZZ_CHECK(dgram_open(built, built_len, &h2) == 1);
    FUZZ_CHECK(h2.type == h.type && h2.seq == h.seq && h2.time_sec == h.time_sec && h2.time_usec == h.time_usec);
    char text2[DGRAM_MAX_TEXT + 1];
    FUZZ_CHECK(dgram_payload_text(built, built_len, text2, sizeof text2) == n);
    FUZZ_CHECK(std::strcmp(text, text2) == 0);

    // The key proof's texts: what reads as one writes back as the same text.
    uint8_t challenge[LOGIN_CHALLENGE_BYTES];
    if (msg_read_login_challenge(text, challenge)) {
        char hex[2 * LOGIN_CHALLENGE_BYTES + 1];
        bytes_to_hex(challenge, sizeof challenge, hex);
        FUZZ_CHECK(std::strcmp(std::strrchr(text, FIELD_SEPARATOR) + 1, hex) == 0);
    }
    LoginProof proof;
    if (msg_read_login_proof(text, &proof)) {
        char again[LOGIN_PROOF_TEXT_MAX + 1];
        FUZZ_CHECK(msg_format_login_proof(again, sizeof again, &proof) == n);
        FUZZ_CHECK(std::strcmp(again, text) == 0);
    }

    // Fields as every receiver splits them: none but the last holds a
    // separator, and together they are the text.
    char* f[PROBE_ANSWER_FIELD_COUNT + 1];
    int fields = split_fields(text, f, PROBE_ANSWER_FIELD_COUNT + 1, FIELD_SEPARATOR);
    FUZZ_CHECK(fields >= 0 && fields <= PROBE_ANSWER_FIELD_COUNT + 1);
    FUZZ_CHECK((fields == 0) == (n == 0));
    size_t total = 0;
    for (int i = 0; i < fields; ++i) {
        if (i + 1 < fields) FUZZ_CHECK(std::strchr(f[i], FIELD_SEPARATOR) == nullptr);
        total += std::strlen(f[i]) + (i + 1 < fields ? 1 : 0);
    }
    FUZZ_CHECK(total == size_t(n));
    return 0;
}
