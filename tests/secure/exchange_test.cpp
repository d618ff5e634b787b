// The exchange between a tool and a gateway: both accept only when they hold
// the same password for the same gateway and link; a gateway that does not
// hold the password (an impostor registered under the serial) learns
// nothing that checks a password offline, and bad shares never crash.
#include "tests/secure/run.h"
#include "tunnel/secure/cpace.h"

#include "core/base/bytes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sodium.h>

namespace {

struct BindingCase {
    const char* name;
    void (*change)(Side* tool);     // how the tool's view differs from the gateway's
    int gateway_rc;
    int tool_rc;
};

const BindingCase kBindingCases[] = {
    {"same", [](Side*) {}, SECURE_OK, SECURE_OK},
    {"wrong password", [](Side* t) { t->password = "correct horsf"; }, SECURE_REFUSED, SECURE_REFUSED},
    {"empty password", [](Side* t) { t->password = ""; }, SECURE_REFUSED, SECURE_REFUSED},
    {"other serial", [](Side* t) { t->serial = "GW-0002"; }, SECURE_REFUSED, SECURE_REFUSED},
    {"other tool link", [](Side* t) { t->tool_link = 12; }, SECURE_REFUSED, SECURE_REFUSED},
    {"other gateway link", [](Side* t) { t->gateway_link = 23; }, SECURE_REFUSED, SECURE_REFUSED},
    {"link ids swapped", [](Side* t) { std::swap(t->tool_link, t->gateway_link); }, SECURE_REFUSED,
     SECURE_REFUSED},
};

TEST(SecureExchange, AcceptsOnlyTheSamePasswordForTheSameGatewayAndLink) {
    for (const BindingCase& c : kBindingCases) {
        SCOPED_TRACE(c.name);
        Side g, t;
        c.change(&t);
        Login run;
        run.all(g, t);
        EXPECT_EQ(run.check_rc, c.gateway_rc);
        EXPECT_EQ(run.tool_rc, c.tool_rc);
        const uint8_t* result = Login::payload(run.result);
        EXPECT_EQ(get_u32(result), c.gateway_rc == SECURE_OK ? 1u : 0u);
        if (c.gateway_rc == SECURE_OK) {
            EXPECT_EQ(to_hex(run.tool_keys.send_key, 32), to_hex(run.gateway_keys.recv_key, 32));
            EXPECT_EQ(to_hex(run.tool_keys.recv_key, 32), to_hex(run.gateway_keys.send_key, 32));
            EXPECT_NE(to_hex(run.tool_keys.send_key, 32), to_hex(run.tool_keys.recv_key, 32));
        } else {
            EXPECT_TRUE(sodium_is_zero(result + 4, SECURE_TAG_SIZE));
        }
        // The exchange's secrets are gone on both sides.
        EXPECT_TRUE(sodium_is_zero(reinterpret_cast<uint8_t*>(&run.gateway), sizeof run.gateway));
        EXPECT_TRUE(sodium_is_zero(reinterpret_cast<uint8_t*>(&run.tool), sizeof run.tool));
    }
}

// The cipher is AES-256-GCM only when the offer and the hello both carry its
// bit; both ends come to the same one, and each opens what the other seals.
TEST(SecureExchange, BothEndsSealWithTheCipherBothAnnounce) {
    struct {
        uint16_t gateway, tool;
        int cipher;
    } cases[] = {
        {0, 0, SECURE_CIPHER_CHACHA20_POLY1305},
        {SECURE_CAP_AES_GCM, 0, SECURE_CIPHER_CHACHA20_POLY1305},
        {0, SECURE_CAP_AES_GCM, SECURE_CIPHER_CHACHA20_POLY1305},
        {SECURE_CAP_AES_GCM, SECURE_CAP_AES_GCM, SECURE_CIPHER_AES256_GCM},
        {SECURE_CAP_AES_GCM | SECURE_CAP_FAST, SECURE_CAP_AES_GCM, SECURE_CIPHER_AES256_GCM},
        {0xffff, 0xffff, SECURE_CIPHER_AES256_GCM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "gateway " << c.gateway << ", tool " << c.tool);
        Side g, t;
        g.flags = c.gateway;
        t.flags = c.tool;
        Login run;
        run.all(g, t);
        ASSERT_EQ(run.tool_rc, SECURE_OK);
        EXPECT_EQ(run.gateway_keys.cipher, c.cipher);
        EXPECT_EQ(run.tool_keys.cipher, c.cipher);
        for (bool from_tool : {true, false}) {
            SecureKeys* sender = from_tool ? &run.tool_keys : &run.gateway_keys;
            SecureKeys* receiver = from_tool ? &run.gateway_keys : &run.tool_keys;
            uint8_t inner[FRAME_HEADER_SIZE + 5] = {0, 1, 0, 0, 0, 5, 0, 5, 'h', 'e', 'l', 'l', 'o'};
            uint8_t frame[sizeof inner + SECURE_AEAD_TAG + FRAME_HEADER_SIZE];
            ASSERT_EQ(secure_seal(sender, inner, int(sizeof inner), frame), int(sizeof frame));
            uint8_t* opened = nullptr;
            int opened_len = 0;
            ASSERT_EQ(secure_open(receiver, frame, int(sizeof frame), &opened, &opened_len), SECURE_OK);
            EXPECT_EQ(to_hex(opened, size_t(opened_len)), to_hex(inner, sizeof inner));
        }
    }
}

TEST(SecureExchange, FramesAreClearAndSized) {
    Side s;
    Login run;
    run.all(s, s);
    struct {
        const Bytes& frame;
        uint16_t type;
        int payload;
    } frames[] = {
        {run.offer, TF_NOTICE, SECURE_OFFER_PAYLOAD},
        {run.hello, TF_SECURE_HELLO, SECURE_HELLO_PAYLOAD},
        {run.result, TF_SECURE_RESULT, SECURE_RESULT_PAYLOAD},
    };
    for (const auto& f : frames) {
        ASSERT_EQ(f.frame.size(), size_t(FRAME_HEADER_SIZE + f.payload));
        TunnelFrameHeader h;
        frame_header_read(f.frame.data(), &h);
        EXPECT_EQ(h.type, f.type);
        EXPECT_EQ(h.key_index, 0);
        EXPECT_EQ(h.payload_length, f.payload);
        EXPECT_EQ(h.wire_length, f.payload);
    }
    EXPECT_TRUE(secure_is_offer(Login::payload(run.offer), SECURE_OFFER_PAYLOAD));
    // A second run draws new nonces and shares.
    Login again;
    again.all(s, s);
    EXPECT_NE(again.offer, run.offer);
    EXPECT_NE(again.hello, run.hello);
}

// A result the tool must not take: made by something that is not the real
// gateway, or changed on the way.
struct ResultCase {
    const char* name;
    void (*change)(Bytes* result);
    int tool_rc;
};

const ResultCase kResultCases[] = {
    {"as sent", [](Bytes*) {}, SECURE_OK},
    {"accepting with a wrong tag", [](Bytes* r) { (*r)[FRAME_HEADER_SIZE + 4 + 31] ^= 1; }, SECURE_REFUSED},
    {"accepting with a zero tag",
     [](Bytes* r) { std::memset(r->data() + FRAME_HEADER_SIZE + 4, 0, SECURE_TAG_SIZE); }, SECURE_REFUSED},
    {"refusing with the right tag", [](Bytes* r) { put_u32(r->data() + FRAME_HEADER_SIZE, 0); }, SECURE_REFUSED},
    {"result 2 with the right tag", [](Bytes* r) { put_u32(r->data() + FRAME_HEADER_SIZE, 2); }, SECURE_REFUSED},
    {"one byte short", [](Bytes* r) { r->pop_back(); }, SECURE_MALFORMED},
    {"one byte long", [](Bytes* r) { r->push_back(0); }, SECURE_MALFORMED},
};

TEST(SecureExchange, ToolTakesOnlyTheRealGatewaysAcceptance) {
    Side s;
    for (const ResultCase& c : kResultCases) {
        SCOPED_TRACE(c.name);
        Login run;
        run.all(s, s);
        ASSERT_EQ(run.check_rc, SECURE_OK);
        Login forged;
        forged.make_offer(s);
        forged.make_hello(s);
        forged.check_hello();
        c.change(&forged.result);
        forged.check_result();
        EXPECT_EQ(forged.tool_rc, c.tool_rc);
        // Once checked, the exchange is over: a result again is out of turn.
        forged.check_result();
        EXPECT_EQ(forged.tool_rc, SECURE_MALFORMED);
    }
}

TEST(SecureExchange, AnotherExchangesAcceptanceDoesNotFit) {
    // The same offer answered twice (replayed to a second tool): each hello
    // has its own nonce and share, so the first one's result does not fit
    // the second.
    Side s;
    Login first;
    first.all(s, s);
    ASSERT_EQ(first.tool_rc, SECURE_OK);
    Login second;
    second.offer = first.offer;
    second.make_hello(s);
    ASSERT_EQ(second.hello_rc, SECURE_OK);
    second.result = first.result;
    second.check_result();
    EXPECT_EQ(second.tool_rc, SECURE_REFUSED);
}

// An offer the tool does not answer: not an offer, or a share that is no
// point, or the identity (whose K anyone knows).
struct OfferCase {
    const char* name;
    void (*change)(uint8_t* offer);
    int hello_rc;
};

const OfferCase kOfferCases[] = {
    {"as sent", [](uint8_t*) {}, SECURE_OK},
    {"reserved flags set", [](uint8_t* o) { put_u16(o + 6, 0xffff); }, SECURE_OK},
    {"code 1 (a text notice)", [](uint8_t* o) { put_u32(o, 1); }, SECURE_MALFORMED},
    {"version 2", [](uint8_t* o) { put_u16(o + 4, 2); }, SECURE_MALFORMED},
    {"identity share", [](uint8_t* o) { std::memset(o + 24, 0, 32); }, SECURE_MALFORMED},
    {"share not a point", [](uint8_t* o) { std::memset(o + 24, 0xff, 32); }, SECURE_MALFORMED},
    {"share with its top bit set", [](uint8_t* o) { o[24 + 31] |= 0x80; }, SECURE_MALFORMED},
    {"share of the wrong sign", [](uint8_t* o) { o[24] |= 1; }, SECURE_MALFORMED},
};

TEST(SecureExchange, ToolAnswersOnlyAGoodOffer) {
    Side s;
    for (const OfferCase& c : kOfferCases) {
        SCOPED_TRACE(c.name);
        Login run;
        run.make_offer(s);
        c.change(run.offer.data() + FRAME_HEADER_SIZE);
        run.make_hello(s);
        EXPECT_EQ(run.hello_rc, c.hello_rc);
        EXPECT_EQ(run.tool.stage, c.hello_rc == SECURE_OK ? SECURE_STAGE_HELLO_SENT : SECURE_STAGE_NONE);
    }
    // Lengths other than 56, and nothing at all.
    Login run;
    run.make_offer(s);
    for (int len : {0, 55, 57}) {
        SCOPED_TRACE(len);
        Bytes offer(run.offer.begin() + FRAME_HEADER_SIZE, run.offer.end());
        offer.resize(size_t(len), 0);
        EXPECT_FALSE(secure_is_offer(offer.data(), len));
    }
    EXPECT_FALSE(secure_is_offer(nullptr, SECURE_OFFER_PAYLOAD));
}

// A hello the gateway does not accept. Every one ends the exchange with a
// refusing result: one guess per offer.
struct HelloCase {
    const char* name;
    void (*change)(Login* run);
    int check_rc;
};

uint8_t* hello_payload(Login* run) {
    return run->hello.data() + FRAME_HEADER_SIZE;
}

const HelloCase kHelloCases[] = {
    {"version 2", [](Login* r) { put_u16(hello_payload(r), 2); }, SECURE_MALFORMED},
    {"one byte short", [](Login* r) { r->hello.pop_back(); }, SECURE_MALFORMED},
    {"identity share", [](Login* r) { std::memset(hello_payload(r) + 20, 0, 32); }, SECURE_MALFORMED},
    {"share not a point", [](Login* r) { std::memset(hello_payload(r) + 20, 0xff, 32); }, SECURE_MALFORMED},
    {"share with its top bit set", [](Login* r) { hello_payload(r)[20 + 31] |= 0x80; }, SECURE_MALFORMED},
    {"flags changed", [](Login* r) { put_u16(hello_payload(r) + 2, 1); }, SECURE_REFUSED},
    {"tool nonce changed", [](Login* r) { hello_payload(r)[4] ^= 1; }, SECURE_REFUSED},
    {"tag changed", [](Login* r) { hello_payload(r)[83] ^= 0x80; }, SECURE_REFUSED},
    {"the gateway's own share reflected",
     [](Login* r) { std::memcpy(hello_payload(r) + 20, r->offer.data() + FRAME_HEADER_SIZE + 24, 32); },
     SECURE_REFUSED},
    {"offer flags changed on the way",
     [](Login* r) {
         // The tool answered an offer whose flags differ from the sent one.
         Side s;
         put_u16(r->offer.data() + FRAME_HEADER_SIZE + 6, 1);
         r->make_hello(s);
     },
     SECURE_REFUSED},
};

TEST(SecureExchange, GatewayRefusesABadHelloOnceAndForAll) {
    Side s;
    for (const HelloCase& c : kHelloCases) {
        SCOPED_TRACE(c.name);
        Login run;
        run.make_offer(s);
        run.make_hello(s);
        Bytes good = run.hello;
        c.change(&run);
        run.check_hello();
        EXPECT_EQ(run.check_rc, c.check_rc);
        const uint8_t* result = Login::payload(run.result);
        EXPECT_EQ(get_u32(result), 0u);
        EXPECT_TRUE(sodium_is_zero(result + 4, SECURE_TAG_SIZE));
        // The right hello after a wrong one finds no offer.
        run.hello = good;
        run.check_hello();
        EXPECT_EQ(run.check_rc, SECURE_MALFORMED);
    }
    // A hello with no offer made.
    Login run;
    run.hello.assign(SECURE_HELLO_FRAME, 0);
    run.check_hello();
    EXPECT_EQ(run.check_rc, SECURE_MALFORMED);
}

TEST(SecureExchange, ImpostorLearnsNothingThatChecksThePassword) {
    // An impostor registered under the serial offers under its guess, with a
    // scalar it keeps. The tool answers with the true password; afterwards
    // the impostor is handed the true password too, and tries every way to
    // rebuild the tool's tag from what it holds.
    Side truth;
    Side impostor = truth;
    impostor.password = "wrong guess";
    uint8_t yi[SECURE_SCALAR_SIZE], yt[SECURE_SCALAR_SIZE], gateway_nonce[16], tool_nonce[16];
    crypto_core_ristretto255_scalar_random(yi);
    crypto_core_ristretto255_scalar_random(yt);
    randombytes_buf(gateway_nonce, sizeof gateway_nonce);
    randombytes_buf(tool_nonce, sizeof tool_nonce);
    SecureBinding b = truth.binding();

    Login run;
    run.offer.assign(SECURE_OFFER_FRAME, 0);
    ASSERT_EQ(secure_gateway_offer_with(&run.gateway, &b, impostor.password.c_str(), yi, gateway_nonce,
                                        run.offer.data()),
              SECURE_OK);
    const uint8_t* offer = Login::payload(run.offer);
    run.hello.assign(SECURE_HELLO_FRAME, 0);
    int len = 0;
    ASSERT_EQ(secure_tool_hello_with(&run.tool, &b, truth.password.c_str(), offer, SECURE_OFFER_PAYLOAD, yt,
                                     tool_nonce, run.hello.data(), &len, &run.tool_keys),
              SECURE_OK);
    const uint8_t* hello = Login::payload(run.hello);
    const uint8_t* tool_share = hello + 20;
    const uint8_t* tool_tag = hello + 52;
    run.check_hello();
    EXPECT_EQ(run.check_rc, SECURE_REFUSED);

    auto tag_from = [&](const uint8_t* scalar, const uint8_t* other, const uint8_t* gateway_share) {
        uint8_t isk[CPACE_ISK_SIZE];
        EXPECT_TRUE(cpace_isk(scalar, other, gateway_nonce, gateway_share, offer + 4, tool_share, hello, isk));
        CpaceOutputs out;
        cpace_outputs(isk, &out);
        return to_hex(out.tool_tag, SECURE_TAG_SIZE);
    };
    // The check itself: with the tool's scalar the tag comes out.
    EXPECT_EQ(tag_from(yt, offer + 24, offer + 24), to_hex(tool_tag, SECURE_TAG_SIZE));

    // The impostor's own scalar against the tool's share, with its offer as
    // sent, or as if it had offered under the true password.
    uint8_t g_true[SECURE_SHARE_SIZE], share_true[SECURE_SHARE_SIZE];
    ASSERT_TRUE(cpace_generator(&b, truth.password.c_str(), gateway_nonce, g_true));
    ASSERT_TRUE(cpace_share(yi, g_true, share_true));
    EXPECT_NE(tag_from(yi, tool_share, offer + 24), to_hex(tool_tag, SECURE_TAG_SIZE));
    EXPECT_NE(tag_from(yi, tool_share, share_true), to_hex(tool_tag, SECURE_TAG_SIZE));
    // Nor the true generator as K, nor its own share.
    EXPECT_NE(tag_from(yi, g_true, offer + 24), to_hex(tool_tag, SECURE_TAG_SIZE));
}

}  // namespace
