// Sending tunnel frames: the per-link order of outgoing frames, and the
// senders that build a frame and hand it over. The tool's tunnel and our
// gateway both send through here.
//
// Every frame goes through outbox_send. A frame that the link's stream cannot
// take whole now (its send buffers are full, or take only the front part)
// waits here, and every later frame for that link waits behind it, so control
// frames are never lost and no data frame overtakes the open frame of its
// connection. Waiting frames leave through outbox_flush / outbox_flush_all,
// which the sending threads call on each pass.
//
// Threads and locks: any thread. Every call takes the outbox lock, which
// comes after the caller's own locks (the tool's session_lock and conn_lock)
// and before the core's locks inside p2p_send; no call here waits for the
// link. The outbox is process-wide: outbox_init before the first frame,
// outbox_free_all after the last.
#pragma once

#include <cstdint>

enum {
    OUTBOX_SENT = 1,                // the whole frame is in the stream
    OUTBOX_QUEUED = 0,              // it waits here (in part or whole)
    // negative: the link is unknown or failed (p2p_send's code); nothing kept
};

void outbox_init();

// Drops every waiting frame (wiping its bytes); for stop.
void outbox_free_all();

// Sends the frame on the link behind any frame waiting there.
int outbox_send(int32_t link, const uint8_t* frame, int len);

// Moves waiting frames of the link into its stream while it has room. The
// number of frames still waiting, or negative when the link is gone (its
// frames are dropped).
int outbox_flush(int32_t link);

// outbox_flush for every link with waiting frames; the number still waiting.
int outbox_flush_all();

// Frames waiting for the link.
int outbox_pending(int32_t link);

// Drops the link's waiting frames and forgets its sealer; call before p2p_close.
void outbox_drop(int32_t link);

// ---- sealing ----------------------------------------------------------------
// A link whose frames are sealed (encrypted and numbered, see
// tunnel/secure/secure.h) must send them in the order of their numbers. The
// outbox is the one place that order is fixed, so a frame is sealed here,
// under the outbox lock, at the moment it enters the link's queue. The
// sealing itself lives above this floor (tunnel/secure); the tool's tunnel
// and our gateway register it per link as a function and its state, which
// keeps this library free of the crypto.
//
// The sealer writes the sealed frame for len bytes of frame into out
// (FRAME_MAX_SIZE bytes) and returns its size, or a negative number when it
// cannot (the frame is then not sent). It runs under the outbox lock and
// must not call back into the outbox.
using OutboxSealer = int (*)(void* state, const uint8_t* frame, int len, uint8_t* out);

// Every frame handed to the link's outbox after this call is sealed with
// seal(state, ...); frames already waiting stay as they were. state must
// live until outbox_drop(link) or outbox_set_sealer(link, nullptr, nullptr),
// which forgets it. Takes the outbox lock.
void outbox_set_sealer(int32_t link, OutboxSealer seal, void* state);

// Senders: each builds its frame in a buffer of its own and hands it to the
// link's outbox, which keeps frames whole and in order. Results as
// outbox_send: >= 0 sent or waiting for room, < 0 the link is unknown or
// failed. The login frame's buffer is wiped after it is handed over.
int send_login_frame(int32_t link, const char* password, uint32_t scramble_data);
int send_login_result_frame(int32_t link, int32_t result);
int send_open_frame(int32_t link, uint16_t id, const char* host, uint16_t port);
int send_close_frame(int32_t link, uint16_t id);
int send_data_frame_on(int32_t link, uint16_t id, int scramble, const uint8_t* data, int n);
