// The secure login's messages from the other end, each against a side
// waiting for it (fuzz/secure_pair.h): an offer to the tool, a hello to the
// gateway, a result to the tool, a sealed frame to either. Whatever comes,
// no call reads past it, and a forged message is never taken: only the
// exact hello and result of the pair are accepted, and a sealed frame opens
// only as the other side sealed it.
//
// The first input byte picks (% 4): 0 an offer payload, 1 a hello payload,
// 2 a result payload, 3 a sealed frame (to the gateway when byte 0 & 4 is
// clear, else to the tool), also sealed whole as an inner frame for the
// round trip, under AES-256-GCM when byte 0 & 8 is set, else ChaCha20-
// Poly1305. The rest is the message, copied to a block of its own size.
#include "fuzz/records.h"
#include "fuzz/secure_pair.h"

#include <cstring>
#include <vector>

namespace {

const SecurePair& pair() {
    static const SecurePair p;
    return p;
}

void round_trip(const std::vector<uint8_t>& inner, bool from_tool, int cipher) {
    if (inner.size() < FRAME_HEADER_SIZE || inner.size() > SECURE_MAX_INNER) return;
    SecureKeys tool = pair().tool_keys, gateway = pair().gateway_keys;
    tool.cipher = gateway.cipher = cipher;
    SecureKeys* sender = from_tool ? &tool : &gateway;
    SecureKeys* receiver = from_tool ? &gateway : &tool;
    std::vector<uint8_t> sealed(inner.size() + SECURE_SEAL_OVERHEAD);
    int n = secure_seal(sender, inner.data(), int(inner.size()), sealed.data());
    FUZZ_CHECK(n == int(sealed.size()));
    uint8_t* opened = nullptr;
    int len = 0;
    FUZZ_CHECK(secure_open(receiver, sealed.data(), n, &opened, &len) == SECURE_OK);
    FUZZ_CHECK(size_t(len) == inner.size() && std::memcmp(opened, inner.data(), inner.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!secure_init() || !pair().ok) fuzz_fail("the fixed exchange did not complete");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const SecurePair& p = pair();
    std::vector<uint8_t> msg(data + 1, data + size);
    int len = int(msg.size());
    switch (data[0] % 4) {
    case 0: {
        SecureExchange tool = {};
        SecureKeys keys = {};
        uint8_t hello[SECURE_HELLO_FRAME];
        int out = 0;
        int rc = secure_tool_hello(&tool, &p.binding, "fuzz-password", msg.data(), len, hello, &out, &keys);
        FUZZ_CHECK(rc == SECURE_OK || rc == SECURE_MALFORMED);
        FUZZ_CHECK(rc != SECURE_OK || out == SECURE_HELLO_FRAME);
        FUZZ_CHECK(rc == SECURE_OK || tool.stage == SECURE_STAGE_NONE);
        break;
    }
    case 1: {
        SecureExchange gateway = p.gateway;
        SecureKeys keys = {};
        uint8_t result[SECURE_RESULT_FRAME];
        int out = 0;
        int rc = secure_gateway_check(&gateway, msg.data(), len, result, &out, &keys);
        FUZZ_CHECK(out == SECURE_RESULT_FRAME && gateway.stage == SECURE_STAGE_NONE);
        bool exact = len == SECURE_HELLO_PAYLOAD &&
                     std::memcmp(msg.data(), p.hello + FRAME_HEADER_SIZE, SECURE_HELLO_PAYLOAD) == 0;
        FUZZ_CHECK((rc == SECURE_OK) == exact);
        break;
    }
    case 2: {
        SecureExchange tool = p.tool;
        int rc = secure_tool_check(&tool, msg.data(), len);
        bool exact = len == SECURE_RESULT_PAYLOAD &&
                     std::memcmp(msg.data(), p.result + FRAME_HEADER_SIZE, SECURE_RESULT_PAYLOAD) == 0;
        FUZZ_CHECK((rc == SECURE_OK) == exact);
        break;
    }
    default: {
        bool to_tool = data[0] & 4;
        int cipher = data[0] & 8 ? SECURE_CIPHER_AES256_GCM : SECURE_CIPHER_CHACHA20_POLY1305;
        round_trip(msg, !to_tool, cipher);
        SecureKeys keys = to_tool ? p.tool_keys : p.gateway_keys;
        keys.cipher = cipher;
        uint8_t* inner = nullptr;
        int inner_len = 0;
        int rc = secure_open(&keys, msg.data(), len, &inner, &inner_len);
        FUZZ_CHECK(rc == SECURE_OK || rc == SECURE_REFUSED || rc == SECURE_MALFORMED);
        if (rc == SECURE_OK) {
            FUZZ_CHECK(inner == msg.data() + FRAME_HEADER_SIZE && inner_len == len - SECURE_SEAL_OVERHEAD);
            FUZZ_CHECK(keys.recv_counter == 1);
        }
        break;
    }
    }
    return 0;
}
