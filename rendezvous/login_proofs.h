// The key proof at login, as the service checks it (core/wire/login_proof.h
// has the texts).
//
// Every login answer carries a fresh challenge, kept here for the address
// it went to and the id that logged in, for LOGIN_CHALLENGE_LIFETIME_S. A
// proof counts only from that address, for that id, within that time and
// once: the challenge is taken away by the first proof that names it, good
// or bad, so a proof copied off the wire is worth nothing from anywhere.
//
// The service's poll thread only, like the rest of its state.
#pragma once

#include "core/wire/login_proof.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <unordered_map>

namespace rendezvous {

enum {
    LOGIN_CHALLENGE_LIFETIME_S = 30,
    LOGIN_CHALLENGES_MAX = 16384,   // pending at once; beyond, one is dropped for each new one
};

struct PendingChallenge {
    uint8_t challenge[LOGIN_CHALLENGE_BYTES];
    std::string id;
    int64_t issued_s = 0;
};

struct LoginChallenges {
    std::unordered_map<uint64_t, PendingChallenge> by_address;  // key: address and port
};

// Results of login_proof_check.
enum {
    PROOF_OK = 0,
    PROOF_NO_CHALLENGE = -1,        // none pending for this address and id: replayed, late or made up
    PROOF_BAD_SIGNATURE = -2,
};

// A fresh challenge for a login of id from addr, into challenge.
void login_challenge_issue(LoginChallenges* table, const sockaddr_in& addr, const std::string& id, int64_t now_s,
                           uint8_t challenge[LOGIN_CHALLENGE_BYTES]);

// Checks a proof that came from addr to the server at server_ipv4:server_port
// against the challenge pending for addr, which it takes away.
int login_proof_check(LoginChallenges* table, const LoginProof& proof, const sockaddr_in& addr,
                      const char* server_ipv4, uint16_t server_port, int64_t now_s);

// Drops challenges older than their lifetime.
void login_challenges_expire(LoginChallenges* table, int64_t now_s);

// Starts libsodium; false when it cannot.
bool login_proofs_init();

}  // namespace rendezvous
