// Secure login between our own tool and our own gateway: a password
// exchange that never sends the password (CPace over ristretto255), and the
// sealing of every frame after it (ChaCha20-Poly1305, or AES-256-GCM when
// both ends announce it). The tool and the
// gateway both build and check their frames of it here, so the two ends
// read one description of the wire.
//
// The exchange rides in ordinary tunnel frames (key index 0, clear):
//   offer   gateway -> tool  TF_NOTICE, 56 bytes: code u32 SECURE_OFFER_CODE,
//                            version u16 1, flags u16, gateway nonce[16], Yg[32]
//   hello   tool -> gateway  TF_SECURE_HELLO, 84 bytes: version u16 1,
//                            flags u16, tool nonce[16], Yt[32], tool tag[32]
//   result  gateway -> tool  TF_SECURE_RESULT, 36 bytes: result i32 (1 accepted,
//                            0 refused), gateway tag[32] (zero when refused)
// The tool seals everything it sends after its hello, the gateway everything
// after its accepting result; from then on each side takes only TF_SEALED
// frames. A sealed frame's payload is a whole inner frame (header and
// payload) encrypted and authenticated under the direction's key and the
// agreed cipher (SECURE_CAP_AES_GCM below), with the
// 8 outer header bytes as associated data and the direction's frame count
// (from 0, implicit: the stream is ordered) as nonce; 16 tag bytes follow.
//
// Threads and locks: plain records and functions over the caller's bytes;
// no call takes a lock or keeps shared state, any thread may call, and a
// record belongs to whoever holds it (the tool's session_lock, the gateway's
// single thread). Sealing and opening under AES-256-GCM keep one cipher
// context per calling thread (tunnel/secure/aes_gcm.h), never shared.
// secure_init once at process start, before any other call.
#pragma once

#include "tunnel/frames/frames.h"

#include <cstdint>

enum {
    TF_SECURE_HELLO = 0x1021,       // tool to gateway: the tool's share and tag
    TF_SECURE_RESULT = 0x1022,      // gateway to tool: result i32, the gateway's tag
    TF_SEALED = 0x1023,             // both ways after the exchange: a sealed inner frame
};

// Capabilities in the offer's and the hello's flags. Both fields are in the
// exchange's transcript, so a changed bit fails the login. The gateway
// announces what it can do; the tool answers with what it takes of that. A
// capability is agreed when both carry its bit, and known to both ends once
// the result accepted the login. Unknown bits are ignored.
enum {
    SECURE_CAP_FAST = 0x0001,       // the fast stream and per-connection flow control (TF_CREDIT)
    SECURE_CAP_AES_GCM = 0x0002,    // seal with AES-256-GCM instead of ChaCha20-Poly1305
};

// The capabilities this machine's processor is worth announcing:
// SECURE_CAP_AES_GCM where it has AES and carry-less multiply instructions
// (there AES-GCM seals about three times as fast; without them ChaCha20 is
// the faster and the safer in software). Both programs add it to their flags.
uint16_t secure_cipher_caps();

// Which cipher seals a link's frames, fixed by the exchange: AES-256-GCM
// when the offer and the hello both carry SECURE_CAP_AES_GCM.
enum {
    SECURE_CIPHER_CHACHA20_POLY1305 = 0,
    SECURE_CIPHER_AES256_GCM = 1,
};

// The first u32 of a TF_NOTICE payload that is an offer (never 1, which
// would carry a text).
constexpr uint32_t SECURE_OFFER_CODE = 0x54570001;

enum {
    SECURE_VERSION = 1,
    SECURE_OFFER_PAYLOAD = 56,      // bytes
    SECURE_HELLO_PAYLOAD = 84,
    SECURE_RESULT_PAYLOAD = 36,
    SECURE_OFFER_FRAME = FRAME_HEADER_SIZE + SECURE_OFFER_PAYLOAD,      // 64: what out_frame must hold
    SECURE_HELLO_FRAME = FRAME_HEADER_SIZE + SECURE_HELLO_PAYLOAD,      // 92: more than SMALL_FRAME_SIZE
    SECURE_RESULT_FRAME = FRAME_HEADER_SIZE + SECURE_RESULT_PAYLOAD,    // 44
    SECURE_NONCE_SIZE = 16,
    SECURE_SHARE_SIZE = 32,         // a ristretto255 point
    SECURE_SCALAR_SIZE = 32,
    SECURE_TAG_SIZE = 32,           // a confirmation tag
    SECURE_KEY_SIZE = 32,
    SECURE_AEAD_TAG = 16,           // bytes after a sealed frame's ciphertext
    SECURE_SEAL_OVERHEAD = FRAME_HEADER_SIZE + SECURE_AEAD_TAG,         // 24: outer header and tag
    SECURE_MAX_INNER = FRAME_MAX_SIZE - SECURE_SEAL_OVERHEAD,           // 20456: largest inner frame
    SECURE_MAX_DATA = FRAME_MAX_DATA - SECURE_SEAL_OVERHEAD,            // 20444: data bytes per TF_DATA, both wires
    SECURE_PASSWORD_MAX = 31,       // password bytes the exchange uses (up to its NUL)
    SECURE_SERIAL_MAX = 127,        // serial bytes the exchange uses
};

// Result codes.
enum {
    SECURE_OK = 0,
    SECURE_REFUSED = -1,            // password refused, impostor, or a sealed frame failed authentication
    SECURE_MALFORMED = -2,          // not a well-formed message of the exchange, or called out of turn
};

// What both ends bind the exchange to: a password made for one gateway and
// one link does not fit another. Each side knows the other's link id from
// the link introduction.
struct SecureBinding {
    const char* serial;             // the gateway's serial, NUL-terminated
    int32_t tool_link;              // the tool's own link id
    int32_t gateway_link;           // the gateway's own link id
};

// One direction pair of a logged-in link. Wipe it with secure_keys_wipe when
// the link goes.
struct SecureKeys {
    uint8_t send_key[SECURE_KEY_SIZE];
    uint8_t recv_key[SECURE_KEY_SIZE];
    uint64_t send_counter;          // frames sealed so far: the next one's nonce
    uint64_t recv_counter;          // frames opened so far
    int32_t cipher;                 // SECURE_CIPHER_*, the same at both ends
};

enum {
    SECURE_ROLE_NONE = 0,
    SECURE_ROLE_GATEWAY = 1,
    SECURE_ROLE_TOOL = 2,
};

enum {
    SECURE_STAGE_NONE = 0,          // zero-filled, wiped, or finished
    SECURE_STAGE_OFFERED = 1,       // gateway: the offer is made, waiting for the hello
    SECURE_STAGE_HELLO_SENT = 2,    // tool: the hello is made, waiting for the result
};

// One side's state of the exchange on one link: a plain record, zero-filled
// it is empty. Holds a secret scalar between the offer and the hello check
// (gateway); the tool keeps only the tag it expects. Wipe it with
// secure_exchange_wipe when the link goes.
struct SecureExchange {
    int32_t role;                   // SECURE_ROLE_*
    int32_t stage;                  // SECURE_STAGE_*
    uint8_t scalar[SECURE_SCALAR_SIZE];         // gateway: its secret until the hello is checked
    uint8_t sid[SECURE_NONCE_SIZE];             // gateway: its nonce
    uint8_t offer_head[4];                      // gateway: offer bytes 4..7 (version, flags)
    uint8_t gateway_share[SECURE_SHARE_SIZE];   // gateway: Yg
    uint8_t expected_tag[SECURE_TAG_SIZE];      // tool: the tag an accepting result must carry
};

// Process start: initialises libsodium; false when it fails (no exchange
// can run then).
bool secure_init();

// Gateway: starts a new exchange for a link on ex (whatever it held is
// wiped) and writes the whole offer frame (SECURE_OFFER_FRAME bytes) into
// out_frame, with flags (SECURE_CAP_*) in its flags field. The password is
// used here only and not kept. SECURE_OK, or SECURE_MALFORMED for a missing
// serial or password.
int secure_gateway_offer(SecureExchange* ex, const SecureBinding* b, const char* password, uint8_t* out_frame,
                         uint16_t flags = 0);

// Tool: whether a TF_NOTICE payload is an offer (its code and length, version 1).
bool secure_is_offer(const uint8_t* payload, int len);

// The flags field of an offer payload (secure_is_offer checked) and of a
// hello payload (SECURE_HELLO_PAYLOAD bytes).
uint16_t secure_offer_flags(const uint8_t* offer_payload);
uint16_t secure_hello_flags(const uint8_t* hello_payload);

// Tool: answers an offer. Starts a new exchange on ex, writes the whole hello
// frame into out_frame (SECURE_HELLO_FRAME bytes, *out_len tells), with
// flags (SECURE_CAP_*) in its flags field, and the
// keys into *keys, used to seal from now on; the exchange then waits for the
// result. SECURE_MALFORMED for a bad offer (nothing written, no keys).
int secure_tool_hello(SecureExchange* ex, const SecureBinding* b, const char* password,
                      const uint8_t* offer_payload, int len, uint8_t* out_frame, int* out_len, SecureKeys* keys,
                      uint16_t flags = 0);

// Gateway: checks a hello payload against its offer and writes the result
// frame into out_frame (SECURE_RESULT_FRAME bytes, *out_len tells) in every
// case: SECURE_OK, accepted with its tag and *keys filled; SECURE_REFUSED,
// result 0 (wrong password, or not our tool); SECURE_MALFORMED, result 0 too
// (a bad hello, or no offer outstanding). The exchange is over either way
// and its secret wiped.
int secure_gateway_check(SecureExchange* ex, const uint8_t* hello_payload, int len,
                         uint8_t* out_frame, int* out_len, SecureKeys* keys);

// Tool: checks a result payload. SECURE_OK only for result 1 with the right
// tag; SECURE_REFUSED for a refusal or a wrong tag (the gateway is not the
// real one); SECURE_MALFORMED for a bad length or no hello outstanding. The
// exchange is over either way.
int secure_tool_check(SecureExchange* ex, const uint8_t* result_payload, int len);

// Wipes the secrets and empties the record.
void secure_exchange_wipe(SecureExchange* ex);
void secure_keys_wipe(SecureKeys* keys);

// Seals a whole inner frame of inner_len bytes (8..SECURE_MAX_INNER) into
// out, which holds inner_len + SECURE_SEAL_OVERHEAD bytes; inner may sit at
// out + 8 (sealing in place), no other overlap. Counts the frame. Returns
// the sealed frame's size, or SECURE_MALFORMED for a bad inner length (or
// the count run out) with nothing written.
int secure_seal(SecureKeys* keys, const uint8_t* inner, int inner_len, uint8_t* out);

// secure_seal in the outbox's sealer form (tunnel/frames/outbox.h), with
// the link's SecureKeys as its state: both ends register it once the
// exchange has given the link its keys.
int secure_seal_for_outbox(void* keys, const uint8_t* inner, int inner_len, uint8_t* out);

// Both use the keys' cipher, with the same nonce (4 zero bytes, then the
// count big-endian) and the same associated data (the outer header).
//
// Opens a whole sealed frame of len bytes in place: on SECURE_OK *inner /
// *inner_len point at the inner frame inside it (unchecked: frame_open it)
// and the frame is counted. SECURE_REFUSED when it fails authentication
// (forged, changed, replayed, out of order: the caller closes the link);
// SECURE_MALFORMED when it is not a sealed frame at all.
int secure_open(SecureKeys* keys, uint8_t* frame, int len, uint8_t** inner, int* inner_len);
