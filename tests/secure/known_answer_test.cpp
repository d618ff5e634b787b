// The whole exchange and the first sealed frame each way from fixed
// secrets: if any step of the derivation changes (an input, its order, a
// label, the nonce layout), a tool and a gateway built apart no longer log
// in, and these bytes show it. They were checked against a separate
// derivation written from the message formats alone.
#include "tests/secure/run.h"
#include "tunnel/secure/cpace.h"

#include <gtest/gtest.h>

namespace {

// Scalars below the group order, little-endian.
Bytes scalar(uint8_t first) {
    Bytes s(SECURE_SCALAR_SIZE);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(first + i);
    s[31] = 0x07;
    return s;
}

Bytes nonce(uint8_t fill) {
    return Bytes(SECURE_NONCE_SIZE, fill);
}

std::string hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}

}  // namespace

TEST(SecureKnownAnswer, ExchangeAndFirstSealedFrames) {
    Side s;                         // serial "GW-0001", tool link 11, gateway link 22, "correct horse"
    SecureBinding b = s.binding();
    Login run;
    run.offer.assign(SECURE_OFFER_FRAME, 0);
    ASSERT_EQ(secure_gateway_offer_with(&run.gateway, &b, s.password.c_str(), scalar(1).data(), nonce(0xa5).data(),
                                        run.offer.data()),
              SECURE_OK);
    run.hello.assign(SECURE_HELLO_FRAME, 0);
    int len = 0;
    ASSERT_EQ(secure_tool_hello_with(&run.tool, &b, s.password.c_str(), Login::payload(run.offer),
                                     SECURE_OFFER_PAYLOAD, scalar(0x41).data(), nonce(0x5a).data(),
                                     run.hello.data(), &len, &run.tool_keys),
              SECURE_OK);
    run.check_hello();
    run.check_result();
    ASSERT_EQ(run.check_rc, SECURE_OK);
    ASSERT_EQ(run.tool_rc, SECURE_OK);

    // An inner data frame each way: id 1, "GET /", clear.
    Bytes inner = from_hex("100700000009000900010005474554202f");
    Bytes to_gateway(inner.size() + SECURE_SEAL_OVERHEAD), to_tool(inner.size() + SECURE_SEAL_OVERHEAD);
    secure_seal(&run.tool_keys, inner.data(), int(inner.size()), to_gateway.data());
    secure_seal(&run.gateway_keys, inner.data(), int(inner.size()), to_tool.data());

    EXPECT_EQ(hex(run.offer),
              "1009" "0000" "0038" "0038"           // TF_NOTICE, clear, 56 bytes
              "54570001" "0001" "0000"              // offer code, version 1, flags
              "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"    // gateway nonce
              "68dc6265ef3b95c9dec9ed5bd5f018a87099a28edf5fd5066d053d15ac88fd3a");   // Yg
    EXPECT_EQ(hex(run.hello),
              "1021" "0000" "0054" "0054"           // TF_SECURE_HELLO, clear, 84 bytes
              "0001" "0000"                         // version 1, flags
              "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"    // tool nonce
              "5a762f690f28ff834091438ab5a861c9575430c4ddfd4d66a45a39246ef7680c"     // Yt
              "7a995f44975cfd07d15dd20b55187048eb75b9aed3aa45a9391c9140c3ccf7c2");   // tool tag
    EXPECT_EQ(hex(run.result),
              "1022" "0000" "0024" "0024"           // TF_SECURE_RESULT, clear, 36 bytes
              "00000001"                            // accepted
              "4d43edaf5fb23a4f1ee2fb66ec1fe00b096e58e36ce1c78af0850e4e9ec6a07c");   // gateway tag
    EXPECT_EQ(hex(to_gateway),
              "1023" "0000" "0021" "0021"           // TF_SEALED, clear, 17 + 16 bytes
              "5c3ee92b4c4cbc8cc29c3ebb352167ac0d"  // the inner frame under the tool's key, count 0
              "0cf5b4fe61c84220ead4d7e5d5cc983c");  // its tag
    EXPECT_EQ(hex(to_tool),
              "1023" "0000" "0021" "0021"
              "a26f06d93cfaf7631f399a0584d1795519"  // under the gateway's key, count 0
              "9b012ebef545d8490a61928f384dbb5b");
}
