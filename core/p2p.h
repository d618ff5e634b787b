// The peer-to-peer core: what the layers above may call.
//
// The core keeps one UDP session with a family of rendezvous servers and
// builds links to peers through them. It is process-wide: p2p_init once at
// start, p2p_exit once at the end. Besides the calls below, upper layers use
// the time, thread and lock helpers of core/base.h and the socket helpers of
// core/net.h, both included here.
#pragma once

#include "core/base.h"
#include "core/net.h"

#include <cstddef>
#include <cstdint>

// ---- start and stop --------------------------------------------------------

// Callbacks an upper layer may register with p2p_init. on_direct_message is
// called on the link receive thread, with link_list_lock held, for every
// direct message a peer sends; the second is stored and never called.
struct CoreCallbacks {
    void (*on_direct_message)(int32_t link_id, const uint8_t* data, uint16_t len);
    void (*reserved)(void);
};

enum {
    P2P_INIT_OK = 0,
    P2P_INIT_BAD_ARGS = -1,     // host missing or port 0
    P2P_INIT_NO_PORT = -2,      // no UDP port could be bound in 1024 tries
};

// Starts the core: binds the main UDP socket on a random port from 2000 to
// 64999 and starts the four core threads. own_id null or empty makes the node
// anonymous (it makes its own id and never logs in). callbacks may be null.
// Must not be called again while the core runs.
int p2p_init(const char* server_host, uint16_t server_port, const char* own_id,
             const CoreCallbacks* callbacks);

// Stops the core: clears the running flag, ends every wait, closes the main
// socket, joins the four threads and frees links and servers. Returns
// promptly, also while the service loop pauses before a session reset.
void p2p_exit();

enum {
    SERVER_STATE_NO_SOCKET = -1,
    SERVER_STATE_REFUSED = -2,
    SERVER_STATE_DOWN = 0,
    SERVER_STATE_ALIVE = 1,
};

// Whether the rendezvous-server session is alive: -1 no main socket, -2 login
// refused, 0 not logged in or no keep-alive answer lately, 1 alive. Any thread.
int p2p_server_state();

// ---- settings of the core --------------------------------------------------
// Process-wide and kept across p2p_init / p2p_exit. Every node that exchanges
// datagrams or tunnel frames with another must use the same values.

enum { FRAME_KEY_TABLE_SIZE = 32 };

// The cipher's 32-bit round constant; default 0x7F4A7C15.
void p2p_set_round_constant(uint32_t value);
uint32_t p2p_round_constant();

// The 32-byte table from which tunnel frame keys are taken.
void p2p_set_frame_key_table(const uint8_t table[FRAME_KEY_TABLE_SIZE]);
const uint8_t* p2p_frame_key_table();

// ---- payload scrambling ----------------------------------------------------
// TEA reduced to 8 cycles, with the round constant above. Blocks and keys are
// read as big-endian 32-bit words.

void tea8_encrypt(uint8_t block[8], const uint8_t key[16]);
void tea8_decrypt(uint8_t block[8], const uint8_t key[16]);

// Scrambles len bytes in place, rounded up to whole 8-byte blocks (the caller
// provides room for the padding). Returns the rounded length.
int tea8_encrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]);

// Unscrambles every started 8-byte block of len bytes in place (the caller's
// buffer must hold the whole last block).
void tea8_decrypt_buffer(uint8_t* buf, int len, const uint8_t key[16]);
