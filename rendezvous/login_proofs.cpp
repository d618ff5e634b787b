// Challenges handed out with login answers, and the check of proofs.
#include "rendezvous/login_proofs.h"

#include <sodium.h>

namespace rendezvous {

namespace {

uint64_t address_key(const sockaddr_in& addr) {
    return uint64_t(addr.sin_addr.s_addr) << 16 | addr.sin_port;
}

bool lapsed(const PendingChallenge& p, int64_t now_s) {
    return now_s < p.issued_s || now_s - p.issued_s > LOGIN_CHALLENGE_LIFETIME_S;
}

}  // namespace

bool login_proofs_init() {
    return sodium_init() >= 0;
}

void login_challenge_issue(LoginChallenges* table, const sockaddr_in& addr, const std::string& id, int64_t now_s,
                           uint8_t challenge[LOGIN_CHALLENGE_BYTES]) {
    randombytes_buf(challenge, LOGIN_CHALLENGE_BYTES);
    uint64_t key = address_key(addr);
    if (table->by_address.size() >= LOGIN_CHALLENGES_MAX && table->by_address.count(key) == 0) {
        // A flood of logins from new addresses: one pending challenge makes
        // room, in constant time (lapsed ones go in the sweep each second).
        // An honest node answers within a round trip, and logs in again on
        // its own rhythm if its challenge was the one dropped.
        table->by_address.erase(table->by_address.begin());
    }
    PendingChallenge& p = table->by_address[key];
    std::copy(challenge, challenge + LOGIN_CHALLENGE_BYTES, p.challenge);
    p.id = id;
    p.issued_s = now_s;
}

int login_proof_check(LoginChallenges* table, const LoginProof& proof, const sockaddr_in& addr,
                      const char* server_ipv4, uint16_t server_port, int64_t now_s) {
    auto it = table->by_address.find(address_key(addr));
    if (it == table->by_address.end()) return PROOF_NO_CHALLENGE;
    PendingChallenge pending = it->second;
    table->by_address.erase(it);
    if (lapsed(pending, now_s) || pending.id != proof.id) return PROOF_NO_CHALLENGE;
    char message[LOGIN_PROOF_MESSAGE_MAX];
    int len = login_proof_message(message, sizeof message, pending.challenge, proof.id, server_ipv4, server_port);
    if (len < 0) return PROOF_BAD_SIGNATURE;
    if (crypto_sign_verify_detached(proof.signature, reinterpret_cast<const unsigned char*>(message),
                                    size_t(len), proof.key) != 0) {
        return PROOF_BAD_SIGNATURE;
    }
    return PROOF_OK;
}

void login_challenges_expire(LoginChallenges* table, int64_t now_s) {
    for (auto it = table->by_address.begin(); it != table->by_address.end();) {
        if (lapsed(it->second, now_s)) it = table->by_address.erase(it);
        else ++it;
    }
}

}  // namespace rendezvous
