// Sealed frames between a tool and a gateway that completed the exchange:
// each side opens what the other sealed, in order, and nothing else: not a
// changed bit, not a frame replayed, reordered or sent back.
#include "tests/secure/run.h"

#include "core/base/bytes.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

// Both ends of a logged-in link, sealing with the cipher of the parameter.
class Sealed : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        Side s;
        s.flags = GetParam() == SECURE_CIPHER_AES256_GCM ? SECURE_CAP_AES_GCM : 0;
        run_.all(s, s);
        ASSERT_EQ(run_.tool_rc, SECURE_OK);
        ASSERT_EQ(run_.tool_keys.cipher, GetParam());
        ASSERT_EQ(run_.gateway_keys.cipher, GetParam());
    }

    // A clear data frame of n bytes of data, as the tunnel builds it.
    static Bytes inner(uint16_t id, int n) {
        Bytes data(size_t(n), 0);
        for (int i = 0; i < n; ++i) data[size_t(i)] = uint8_t(i * 7 + id);
        Bytes frame(FRAME_MAX_SIZE);
        frame.resize(size_t(frame_build_data(frame.data(), id, data.data(), n, 0)));
        return frame;
    }
    static Bytes seal(SecureKeys* keys, const Bytes& in) {
        Bytes out(in.size() + SECURE_SEAL_OVERHEAD);
        int n = secure_seal(keys, in.data(), int(in.size()), out.data());
        EXPECT_EQ(n, int(out.size()));
        return out;
    }
    // Opens a copy; the inner frame on success, else empty, with *rc.
    static Bytes open(SecureKeys* keys, Bytes frame, int* rc) {
        uint8_t* inner = nullptr;
        int len = 0;
        *rc = secure_open(keys, frame.data(), int(frame.size()), &inner, &len);
        return *rc == SECURE_OK ? Bytes(inner, inner + len) : Bytes();
    }

    Login run_;
};

TEST_P(Sealed, BothWaysInOrderAtEverySize) {
    // Data sizes up to the largest that still fits a sealed frame.
    const int sizes[] = {0, 1, 1000, SECURE_MAX_DATA, 5};
    uint64_t sent = 0;
    for (int n : sizes) {
        SCOPED_TRACE(n);
        for (bool from_tool : {true, false}) {
            SecureKeys* sender = from_tool ? &run_.tool_keys : &run_.gateway_keys;
            SecureKeys* receiver = from_tool ? &run_.gateway_keys : &run_.tool_keys;
            Bytes in = inner(uint16_t(n), n);
            Bytes sealed = seal(sender, in);
            TunnelFrameHeader h;
            frame_header_read(sealed.data(), &h);
            EXPECT_EQ(h.type, TF_SEALED);
            EXPECT_EQ(h.key_index, 0);
            EXPECT_EQ(h.payload_length, in.size() + SECURE_AEAD_TAG);
            EXPECT_EQ(h.wire_length, h.payload_length);
            int rc = 0;
            EXPECT_EQ(open(receiver, sealed, &rc), in);
            EXPECT_EQ(rc, SECURE_OK);
            EXPECT_EQ(sender->send_counter, sent + 1);
            EXPECT_EQ(receiver->recv_counter, sent + 1);
        }
        ++sent;
    }
}

TEST_P(Sealed, LargestFrameFillsTheFrameLimit) {
    Bytes in = inner(1, SECURE_MAX_DATA);
    ASSERT_EQ(in.size(), size_t(SECURE_MAX_INNER));
    ASSERT_EQ(SECURE_MAX_INNER, 20456);
    Bytes sealed = seal(&run_.tool_keys, in);
    EXPECT_EQ(sealed.size(), size_t(FRAME_MAX_SIZE));
    int total = 0;
    EXPECT_EQ(frame_measure(sealed.data(), int(sealed.size()), &total), FRAME_WHOLE);

    // One byte more is not sealed; nor less than a frame header.
    Bytes big(SECURE_MAX_INNER + 1, 0), out(FRAME_MAX_SIZE + 1);
    EXPECT_EQ(secure_seal(&run_.tool_keys, big.data(), int(big.size()), out.data()), SECURE_MALFORMED);
    EXPECT_EQ(secure_seal(&run_.tool_keys, big.data(), FRAME_HEADER_SIZE - 1, out.data()), SECURE_MALFORMED);
    EXPECT_EQ(run_.tool_keys.send_counter, 1u);
}

TEST_P(Sealed, SealsInPlace) {
    Bytes in = inner(9, 300);
    Bytes buf(in.size() + SECURE_SEAL_OVERHEAD);
    std::copy(in.begin(), in.end(), buf.begin() + FRAME_HEADER_SIZE);
    SecureKeys copy = run_.tool_keys;
    EXPECT_EQ(secure_seal(&run_.tool_keys, buf.data() + FRAME_HEADER_SIZE, int(in.size()), buf.data()),
              int(buf.size()));
    EXPECT_EQ(buf, seal(&copy, in));
}

TEST_P(Sealed, EveryChangedBitIsRefused) {
    Bytes sealed = seal(&run_.tool_keys, inner(3, 9));
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        Bytes changed = sealed;
        changed[bit / 8] ^= uint8_t(1 << (bit % 8));
        SecureKeys keys = run_.gateway_keys;
        int rc = 0;
        open(&keys, changed, &rc);
        // A changed type or wire length no longer says "a sealed frame of
        // this size"; any other change fails authentication.
        size_t byte = bit / 8;
        bool shape = byte < 2 || byte == 6 || byte == 7;
        EXPECT_EQ(rc, shape ? SECURE_MALFORMED : SECURE_REFUSED);
        EXPECT_EQ(keys.recv_counter, 0u);
    }
}

TEST_P(Sealed, ReplayedReorderedOrReflectedIsRefused) {
    Bytes first = seal(&run_.tool_keys, inner(1, 10));
    Bytes second = seal(&run_.tool_keys, inner(2, 10));
    int rc = 0;

    SecureKeys reordered = run_.gateway_keys;
    open(&reordered, second, &rc);
    EXPECT_EQ(rc, SECURE_REFUSED);

    SecureKeys replayed = run_.gateway_keys;
    open(&replayed, first, &rc);
    ASSERT_EQ(rc, SECURE_OK);
    open(&replayed, first, &rc);
    EXPECT_EQ(rc, SECURE_REFUSED);
    open(&replayed, second, &rc);
    EXPECT_EQ(rc, SECURE_OK);

    // Sent back to the tool, its own frame does not open.
    SecureKeys reflected = run_.tool_keys;
    open(&reflected, first, &rc);
    EXPECT_EQ(rc, SECURE_REFUSED);
}

TEST_P(Sealed, NotASealedFrameIsMalformed) {
    Bytes sealed = seal(&run_.tool_keys, inner(1, 10));
    struct {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"clear data frame", inner(1, 40)},
        {"shorter than a header and tag", Bytes(sealed.begin(), sealed.begin() + 31)},
        {"cut short", Bytes(sealed.begin(), sealed.end() - 1)},
        {"longer than its header says", [&] { Bytes b = sealed; b.push_back(0); return b; }()},
        {"larger than a frame may be", Bytes(FRAME_MAX_SIZE + 1, 0)},
        {"empty", Bytes()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecureKeys keys = run_.gateway_keys;
        int rc = 0;
        open(&keys, c.frame, &rc);
        EXPECT_EQ(rc, SECURE_MALFORMED);
    }
}

// The AES frames are plain AES-256-GCM as another implementation reads them
// (libsodium's, where the processor has the instructions it needs): the key,
// the count as nonce and the outer header as associated data.
TEST(SealedAes, OpensWithAnotherImplementation) {
    if (crypto_aead_aes256gcm_is_available() == 0) GTEST_SKIP() << "no AES instructions for libsodium's AES-GCM";
    Side s;
    s.flags = SECURE_CAP_AES_GCM;
    Login run;
    run.all(s, s);
    ASSERT_EQ(run.tool_keys.cipher, SECURE_CIPHER_AES256_GCM);
    run.tool_keys.send_counter = 0x0102030405060708ull;
    Bytes in(FRAME_HEADER_SIZE + 700, 0x5a);
    Bytes sealed(in.size() + SECURE_SEAL_OVERHEAD);
    ASSERT_EQ(secure_seal(&run.tool_keys, in.data(), int(in.size()), sealed.data()), int(sealed.size()));
    const uint8_t nonce[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes out(in.size());
    unsigned long long n = 0;
    ASSERT_EQ(crypto_aead_aes256gcm_decrypt(out.data(), &n, nullptr, sealed.data() + FRAME_HEADER_SIZE,
                                            sealed.size() - FRAME_HEADER_SIZE, sealed.data(), FRAME_HEADER_SIZE,
                                            nonce, run.gateway_keys.recv_key),
              0);
    EXPECT_EQ(out, in);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Sealed,
                         ::testing::Values(int(SECURE_CIPHER_CHACHA20_POLY1305), int(SECURE_CIPHER_AES256_GCM)),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == SECURE_CIPHER_AES256_GCM ? "Aes256Gcm" : "ChaCha20Poly1305";
                         });

}  // namespace
