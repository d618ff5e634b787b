// Proving a node's key when it logs in to our rendezvous service.
//
// Our service ends every login answer with one more field, a fresh random
// challenge: "...|link allowance b|CHALLENGE" (32 lowercase hex digits).
// Nodes that do not know it read seven fields and never see it. A node that
// holds a key answers a challenge with one more login whose text is
// "ID|KEY|SIGNATURE": its Ed25519 public key (64 hex digits) and its
// signature (128 hex digits) over the text login_proof_message builds from
// the challenge, the id and the server's address. A service that never sent
// a challenge is never sent a proof.
//
// Only text here: the signing is the gateway's and the checking the
// service's. Plain functions, no state, any thread.
#pragma once

#include "core/wire/messages.h"

#include <cstddef>
#include <cstdint>

enum {
    LOGIN_CHALLENGE_BYTES = 16,
    LOGIN_KEY_BYTES = 32,           // Ed25519 public key
    LOGIN_SIGNATURE_BYTES = 64,     // Ed25519 signature
    LOGIN_ANSWER_FIELD_CHALLENGE = 7,   // after the seven fields every node reads
    LOGIN_PROOF_FIELD_ID = 0,
    LOGIN_PROOF_FIELD_KEY = 1,
    LOGIN_PROOF_FIELD_SIGNATURE = 2,
    LOGIN_PROOF_FIELD_COUNT = 3,
    LOGIN_PROOF_TEXT_MAX = NODE_ID_MAX + 2 + 2 * (LOGIN_KEY_BYTES + LOGIN_SIGNATURE_BYTES),
    LOGIN_PROOF_MESSAGE_MAX = 64 + 2 * LOGIN_CHALLENGE_BYTES + NODE_ID_MAX + 24,
};

// The login answer of msg_format_login_answer with the challenge after it.
int msg_format_login_answer_challenge(char* out, int size, int result, int allowance_a, int relogin_s,
                                      int allowance_b, const uint8_t challenge[LOGIN_CHALLENGE_BYTES]);

// The challenge of a login answer text: true when its eighth field is
// exactly 32 lowercase hex digits.
bool msg_read_login_challenge(const char* text, uint8_t challenge[LOGIN_CHALLENGE_BYTES]);

struct LoginProof {
    char id[NODE_ID_MAX + 1];
    uint8_t key[LOGIN_KEY_BYTES];
    uint8_t signature[LOGIN_SIGNATURE_BYTES];
};

// "ID|KEY|SIGNATURE".
int msg_format_login_proof(char* out, int size, const LoginProof* proof);

// Reads a login text as a proof: false for a plain id and for anything
// malformed (an id that is empty or too long, a key or signature that is
// not exactly its number of lowercase hex digits, more or fewer fields).
// Whether the id is usable is the caller's to check.
bool msg_read_login_proof(const char* text, LoginProof* out);

// What the key signs: "tessel login proof 1|CHALLENGE|ID|A.B.C.D:PORT", the
// last being the server's address the login went to. The length, or -1
// when it does not fit.
int login_proof_message(char* out, int size, const uint8_t challenge[LOGIN_CHALLENGE_BYTES], const char* id,
                        const char* server_ipv4, uint16_t server_port);

// Lowercase hex of len bytes into out (2 * len + 1 bytes).
void bytes_to_hex(const uint8_t* bytes, size_t len, char* out);

// Exactly 2 * len lowercase hex digits into bytes; false otherwise.
bool hex_to_bytes(const char* text, size_t text_len, uint8_t* bytes, size_t len);
