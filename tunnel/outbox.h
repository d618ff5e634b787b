// Per-link order of outgoing frames. Private to tunnel/; our gateway shares it.
//
// Every frame goes through outbox_send. A frame that the link's stream cannot
// take whole now (its send buffers are full, or take only the front part)
// waits here, and every later frame for that link waits behind it, so control
// frames are never lost and no data frame overtakes the open frame of its
// connection. Waiting frames leave through outbox_flush / outbox_flush_all,
// which the tunnel's threads call on each pass.
//
// The outbox lock comes after session_lock and conn_lock and before the
// core's locks; every call takes it.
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

// Drops the link's waiting frames; call before p2p_close.
void outbox_drop(int32_t link);
