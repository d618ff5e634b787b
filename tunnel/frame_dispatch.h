// Frames the tool receives and the data frames it sends. Private to tunnel/.
#pragma once

#include "tunnel/state.h"

#include <cstdint>

// Handles a whole frame from the session's link, as its FrameReader hands
// it over: checked, unscrambled in place and given to the handler of its
// type; a frame that does not check out, or of a type the tool does not
// take, has no effect. A refused or failed login closes the link and resets
// the session's reader. True when it is a data frame whose connection's
// buffer cannot take it yet: the session holds it (session->held, pointing
// into the frame) and its link is not read until frames_retry_held places
// it. Caller holds session_lock; the handlers take conn_lock.
bool frame_dispatch(TunnelSession* session, uint8_t* frame, int count);

// The held data frame's turn: placed in its connection's buffer once there
// is room, dropped when the connection or the link is gone or the
// connection was closed for taking nothing for CONN_WRITE_STALL_MS. True
// while it is still held. Caller holds session_lock.
bool frames_retry_held(TunnelSession* session);

// Takes n bytes that a read placed in the session's FrameReader room
// (message_end: the read said they end their message) and dispatches every
// frame they complete. A frame that does not fit its message, or is longer
// than FRAME_MAX_SIZE, ends the link (TUNNEL_STATUS_BAD_FRAME); nothing after
// it is dispatched, nor after a frame that is held. Caller holds session_lock.
void frames_received(TunnelSession* session, int n, int message_end);

// Sends n bytes (at most FRAME_MAX_DATA) of the connection as a data frame,
// scrambled when the connection's scramble is nonzero, and counts them
// against its credit. Negative when the link is unknown or failed. Caller
// holds conn_lock.
int send_data_frame(TunnelConn* conn, const uint8_t* data, int n);
