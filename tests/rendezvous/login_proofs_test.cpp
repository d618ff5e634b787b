// The service's check of key proofs, without a process: a proof counts only
// for the address and id its challenge went to, within its lifetime, once.
#include "rendezvous/login_proofs.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string>

using namespace rendezvous;

namespace {

// Drives the challenge and proof functions with made-up addresses and times, so lifetimes run
// without waiting. Each case issues a challenge into a fresh table, has a throwaway key sign an
// answer to it, and hands the proof to the check with one circumstance changed. A second check
// then shows whether the first used the challenge up. The last test overfills a table and finally
// empties it by moving the time forward.
sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(ip);
    return a;
}

struct Signer {
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    Signer() { crypto_sign_keypair(pk, sk); }

    LoginProof prove(const uint8_t* challenge, const char* id, const char* server = "127.0.0.1",
                     uint16_t port = 8888) const {
        LoginProof proof;
        std::snprintf(proof.id, sizeof proof.id, "%s", id);
        std::memcpy(proof.key, pk, sizeof proof.key);
        char message[LOGIN_PROOF_MESSAGE_MAX];
        // The signature covers the challenge, the id, and the server's address and port, so
        // changing any of them between signing and checking must break it. Exactly len bytes are
        // signed.
        int len = login_proof_message(message, sizeof message, challenge, id, server, port);
        crypto_sign_detached(proof.signature, nullptr, reinterpret_cast<const uint8_t*>(message), size_t(len), sk);
        return proof;
    }
};

TEST(LoginProofs, ACheckCountsOnlyForItsChallenge) {
    ASSERT_TRUE(login_proofs_init());
    const sockaddr_in node = addr("127.0.0.1", 40000), other = addr("127.0.0.1", 40001);
    Signer key;
    const int64_t t = 100;
    // Each row differs from the good one in a single respect. A wrong port, a wrong id or lateness
    // leaves no matching challenge, while a wrong server or a flipped bit finds it and fails on
    // the signature.
    const struct {
        const char* what;
        sockaddr_in from;
        const char* id;
        const char* server;
        int64_t at;
        bool tamper;
        int expected;
    } cases[] = {
        {"good", node, "gw", "127.0.0.1", t + 1, false, PROOF_OK},
        {"from another port", other, "gw", "127.0.0.1", t + 1, false, PROOF_NO_CHALLENGE},
        {"for another id", node, "gw2", "127.0.0.1", t + 1, false, PROOF_NO_CHALLENGE},
        {"late", node, "gw", "127.0.0.1", t + LOGIN_CHALLENGE_LIFETIME_S + 1, false, PROOF_NO_CHALLENGE},
        {"signed for another server", node, "gw", "127.0.0.2", t + 1, false, PROOF_BAD_SIGNATURE},
        {"a flipped bit", node, "gw", "127.0.0.1", t + 1, true, PROOF_BAD_SIGNATURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoginChallenges table;
        uint8_t challenge[LOGIN_CHALLENGE_BYTES];
        login_challenge_issue(&table, node, "gw", t, challenge);
        LoginProof proof = key.prove(challenge, c.id, c.server);
        if (c.tamper) proof.signature[5] ^= 1;
        EXPECT_EQ(login_proof_check(&table, proof, c.from, "127.0.0.1", 8888, c.at), c.expected);
        // Whatever the outcome, the same proof from the node counts no more.
        EXPECT_EQ(login_proof_check(&table, key.prove(challenge, "gw"), node, "127.0.0.1", 8888, t + 1),
                  c.from.sin_port == node.sin_port ? PROOF_NO_CHALLENGE : PROOF_OK);
    }
}

// The id of the i-th node.
std::string node_id(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "n%d", i);
    return text;
}

// Past the cap a new challenge still goes out, and the newest one counts.
TEST(LoginProofs, AFullTableStillTakesNewChallenges) {
    ASSERT_TRUE(login_proofs_init());
    LoginChallenges table;
    uint8_t challenge[LOGIN_CHALLENGE_BYTES];
    // All challenges carry time 5, so none has lapsed when the cap is reached and the last ten
    // must displace live ones. The buffer is overwritten each round and ends up holding the newest
    // challenge.
    for (int i = 0; i < LOGIN_CHALLENGES_MAX + 10; ++i) {
        login_challenge_issue(&table, addr("10.0.0.1", uint16_t(1000 + i)), node_id(i), 5, challenge);
    }
    EXPECT_EQ(table.by_address.size(), size_t(LOGIN_CHALLENGES_MAX));
    Signer key;
    const sockaddr_in last = addr("10.0.0.1", uint16_t(1000 + LOGIN_CHALLENGES_MAX + 9));
    std::string id = node_id(LOGIN_CHALLENGES_MAX + 9);
    EXPECT_EQ(login_proof_check(&table, key.prove(challenge, id.c_str()), last, "127.0.0.1", 8888, 6), PROOF_OK);
    login_challenges_expire(&table, 5 + LOGIN_CHALLENGE_LIFETIME_S + 1);
    EXPECT_TRUE(table.by_address.empty());
}

}  // namespace
