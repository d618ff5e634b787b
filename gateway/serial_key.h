// The gateway's serial key: an Ed25519 key pair, made at first start in the
// state directory and kept there, with which the gateway proves to our
// rendezvous service that it is the one its serial is bound to.
//
// The file DIR/serial-key (mode 0600, DIR 0700 when made here) is text:
//   tessel-gateway serial key 1
//   SEED
// SEED being the 32-byte Ed25519 seed as 64 lowercase hex digits; the key
// pair follows from it. A file that does not read so is an error, never
// replaced: a new key would lose the serial's binding.
//
// Plain functions, no shared state. Loading is for the main thread at
// start; the signer may run on any thread once loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace gateway {

struct SerialKey {
    uint8_t public_key[32];
    uint8_t secret_key[64];         // libsodium's: seed, then the public key
};

// The state directory when --state-dir is not given: $STATE_DIRECTORY (the
// first of its ":"-separated list) when systemd sets it, else
// $XDG_STATE_HOME/tessel-gateway, else ~/.local/state/tessel-gateway; ""
// when none of them is known.
std::string default_state_dir();

// Loads DIR/serial-key, or makes the directory and the key when there is
// none (*made then says so). Several gateways starting at once with the same
// directory end up with the same key. false with *error (which names the
// file and what to do) for a damaged file or one that cannot be made.
bool serial_key_load(const std::string& dir, SerialKey* key, bool* made, std::string* error);

// The key file's path in dir.
std::string serial_key_path(const std::string& dir);

// Signs message with the key (context: the SerialKey); the signer the core
// calls when it proves the key at login (p2p_set_login_proof).
bool serial_key_sign(void* context, const uint8_t* message, size_t len, uint8_t key[32], uint8_t signature[64]);

// The public key as 64 hex digits, for the log.
std::string serial_key_text(const SerialKey* key);

}  // namespace gateway
