// The texts of the key proof at login: what is written reads back, and
// anything malformed reads as nothing.
#include "core/wire/login_proof.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Writes login challenges and proofs as text, reads them back, and feeds the readers texts that
// each break the format in some way. The hex constants are the valid parts from which the
// malformed texts are put together, so a row usually differs from a good text in one place. The
// last test pins the exact message that gets signed. No state is shared between the tests beyond
// these constants.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 128 digits for 64 bytes, with kKey as the first half. It has to stay below kKey, since strings
// at namespace scope are constructed in the order they are defined.
const std::string kSignature = kKey + "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kChallenge = "00112233445566778899aabbccddeeff";

TEST(LoginProof, WrittenTextsReadBack) {
    uint8_t challenge[LOGIN_CHALLENGE_BYTES];
    // Multiples of 17 are bytes with two equal hex digits: 0, 17, 34 up to 255 are written 00, 11,
    // 22 up to ff, which is kChallenge.
    for (int i = 0; i < LOGIN_CHALLENGE_BYTES; ++i) challenge[i] = uint8_t(i * 17);
    char answer[128];
    msg_format_login_answer_challenge(answer, sizeof answer, 1, 5, 300, 0, challenge);
    EXPECT_EQ(std::string(answer), "1|5|300|0|0|0|0|" + kChallenge);
    // Nodes of the original protocol read the first seven fields as before.
    int result = 0, a = 0, relogin = 0, u5 = 0, u6 = 0, b = -1;
    char u4[64];
    // The scan ends with the seventh number and leaves the separator and the challenge unread. The
    // width 63 leaves room for the zero byte in u4.
    EXPECT_EQ(std::sscanf(answer, "%d|%d|%d|%63[0-9,-]|%d|%d|%d", &result, &a, &relogin, u4, &u5, &u6, &b), 7);
    uint8_t read[LOGIN_CHALLENGE_BYTES];
    ASSERT_TRUE(msg_read_login_challenge(answer, read));
    EXPECT_EQ(std::memcmp(read, challenge, sizeof read), 0);

    LoginProof proof;
    std::strcpy(proof.id, "GW0001");
    for (int i = 0; i < LOGIN_KEY_BYTES; ++i) proof.key[i] = uint8_t(i);
    // Counts down from 255 while the key counts up from 0, so a mix-up of the two fields would
    // show.
    for (int i = 0; i < LOGIN_SIGNATURE_BYTES; ++i) proof.signature[i] = uint8_t(255 - i);
    char text[LOGIN_PROOF_TEXT_MAX + 1];
    msg_format_login_proof(text, sizeof text, &proof);
    LoginProof back;
    ASSERT_TRUE(msg_read_login_proof(text, &back));
    EXPECT_STREQ(back.id, "GW0001");
    EXPECT_EQ(std::memcmp(back.key, proof.key, sizeof back.key), 0);
    EXPECT_EQ(std::memcmp(back.signature, proof.signature, sizeof back.signature), 0);

    // The longest id still fits.
    std::memset(proof.id, 'x', NODE_ID_MAX);
    proof.id[NODE_ID_MAX] = '\0';
    // A result below the buffer size means that the text was not cut short.
    EXPECT_LT(msg_format_login_proof(text, sizeof text, &proof), int(sizeof text));
    EXPECT_TRUE(msg_read_login_proof(text, &back));
}

TEST(LoginProof, MalformedTextsReadAsNothing) {
    const struct {
        const char* what;
        std::string text;
    } proofs[] = {
        {"a plain id", "GW0001"},
        {"empty", ""},
        {"no signature", "GW0001|" + kKey},
        {"an empty id", "|" + kKey + "|" + kSignature},
        {"an id too long", std::string(NODE_ID_MAX + 1, 'x') + "|" + kKey + "|" + kSignature},
        {"a short key", "GW0001|" + kKey.substr(2) + "|" + kSignature},
        {"a long signature", "GW0001|" + kKey + "|" + kSignature + "00"},
        {"upper-case digits", "GW0001|" + std::string(64, 'A') + "|" + kSignature},
        {"a sign in the key", "GW0001|-" + kKey.substr(1) + "|" + kSignature},
        {"a field too many", "GW0001|" + kKey + "|" + kSignature + "|"},
        {"separators only", "||"},
    };
    // The row with a sign replaces the first digit, so the key keeps its 64 characters and only
    // the sign can be the reason for refusal. The short key lacks two digits, one whole byte.
    for (const auto& c : proofs) {
        SCOPED_TRACE(c.what);
        LoginProof proof;
        EXPECT_FALSE(msg_read_login_proof(c.text.c_str(), &proof));
    }
    const struct {
        const char* what;
        std::string text;
    } answers[] = {
        {"the original answer", "1|5|300|0|0|0|0"},
        {"an empty challenge", "1|5|300|0|0|0|0|"},
        {"a short challenge", "1|5|300|0|0|0|0|" + kChallenge.substr(1)},
        {"a field after it", "1|5|300|0|0|0|0|" + kChallenge + "|"},
        {"not hex", "1|5|300|0|0|0|0|" + std::string(32, 'z')},
        {"too few fields before it", "1|5|300|0|" + kChallenge},
    };
    // The first row is a well-formed answer that carries no challenge, and it reads as false just
    // like a damaged one. The short challenge has 31 digits, an odd number. In the last row the
    // challenge itself is good but follows four fields instead of seven.
    for (const auto& c : answers) {
        SCOPED_TRACE(c.what);
        uint8_t challenge[LOGIN_CHALLENGE_BYTES];
        EXPECT_FALSE(msg_read_login_challenge(c.text.c_str(), challenge));
    }
}

// The signed message names the challenge, the id and the server, so a proof
// made for one of them is worth nothing for another.
TEST(LoginProof, TheSignedMessageNamesChallengeIdAndServer) {
    uint8_t challenge[LOGIN_CHALLENGE_BYTES] = {};
    char message[LOGIN_PROOF_MESSAGE_MAX];
    ASSERT_GT(login_proof_message(message, sizeof message, challenge, "GW0001", "127.0.0.1", 8888), 0);
    EXPECT_STREQ(message, "tessel login proof 1|00000000000000000000000000000000|GW0001|127.0.0.1:8888");
    std::string longest(NODE_ID_MAX, 'x');
    // Id, address and port are each at their longest here, so a positive result shows that
    // LOGIN_PROOF_MESSAGE_MAX has room for them.
    EXPECT_GT(login_proof_message(message, sizeof message, challenge, longest.c_str(), "255.255.255.255", 65535), 0);
}

}  // namespace
