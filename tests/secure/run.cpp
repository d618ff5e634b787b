/*
 * Plays a login between two ends inside one object: each step writes a whole frame into it, and
 * the next step reads that frame's payload, so the order is offer, hello, check_hello,
 * check_result. Return codes after the offer are stored, which lets a test expect a refusal.
 */
#include "tests/secure/run.h"

#include <gtest/gtest.h>

void Login::make_offer(const Side& g) {
    SecureBinding b = g.binding();
    offer.assign(SECURE_OFFER_FRAME, 0);
    ASSERT_EQ(secure_gateway_offer(&gateway, &b, g.password.c_str(), offer.data(), g.flags), SECURE_OK);
}

void Login::make_hello(const Side& t) {
    SecureBinding b = t.binding();
    hello.assign(SECURE_HELLO_FRAME, 0);
    int len = 0;
    hello_rc = secure_tool_hello(&tool, &b, t.password.c_str(), payload(offer), payload_len(offer), hello.data(),
                                 &len, &tool_keys, t.flags);
    // A failed hello leaves an empty frame.
    hello.resize(hello_rc == SECURE_OK ? size_t(len) : 0);
}

void Login::check_hello() {
    result.assign(SECURE_RESULT_FRAME, 0);
    int len = 0;
    check_rc = secure_gateway_check(&gateway, payload(hello), payload_len(hello), result.data(), &len,
                                    &gateway_keys);
    // The result frame must be full length even when the hello is refused.
    EXPECT_EQ(len, SECURE_RESULT_FRAME);
}

void Login::check_result() {
    tool_rc = secure_tool_check(&tool, payload(result), payload_len(result));
}

void Login::all(const Side& g, const Side& t) {
    make_offer(g);
    make_hello(t);
    // Going on with an empty hello would give payload_len a negative size.
    ASSERT_EQ(hello_rc, SECURE_OK);
    check_hello();
    check_result();
}

Bytes from_hex(const char* hex) {
    Bytes out;
    // An odd last digit is dropped: "10a" gives the single byte 0x10.
    for (const char* p = hex; p[0] != 0 && p[1] != 0; p += 2) {
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const uint8_t* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

namespace {

// libsodium picks its implementations once, before any test.
struct SodiumReady : ::testing::Environment {
    void SetUp() override { ASSERT_TRUE(secure_init()); }
};
// GoogleTest owns and deletes the environment.
const auto* const kSodium = ::testing::AddGlobalTestEnvironment(new SodiumReady);

}  // namespace
