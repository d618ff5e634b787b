// Frames the tool receives and the data frames it sends. Private to tunnel/.
#pragma once

#include "tunnel/state.h"

#include <cstdint>

// Handles the first count bytes of a frame (bytes is the session's rx_buf,
// or a buffer of the caller's): a whole frame is checked, unscrambled and
// handed to its handler; the front of a data frame is kept in rx_buf until
// the rest arrives; an oversized frame is marked to be discarded; anything
// else is dropped. Caller holds session_lock; the handlers take conn_lock.
void frame_dispatch(TunnelSession* session, uint8_t* bytes, int count);

// Where the next read from the session's link goes and how much it may
// take: the rest of a split data frame, the rest of an oversized frame to
// discard, or a whole new frame. Caller holds session_lock.
uint8_t* frame_receive_room(TunnelSession* session, int32_t* size);

// Accounts n bytes just read to frame_receive_room's place, dispatching a
// frame once it is whole. Caller holds session_lock.
void frame_receive(TunnelSession* session, int n);

// Sends n bytes (at most FRAME_MAX_DATA) of the connection as a data frame,
// scrambled when the connection's scramble is nonzero. Negative when the
// link is unknown or failed. Caller holds conn_lock.
int send_data_frame(TunnelConn* conn, const uint8_t* data, int n);
