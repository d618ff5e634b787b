// The tool's side of the secure login (tunnel/secure/secure.h): answering
// the gateway's offer, checking its result, and opening the sealed frames
// that follow. Private to tunnel/; every call expects session_lock held.
#pragma once

#include "tunnel/state.h"

#include <cstdint>

// A TF_NOTICE from the gateway: an offer of the secure login is answered
// with the hello at once, while the session has sent no login on this link;
// the link's frames are sealed from then on. Anything else has no effect.
void secure_on_notice(TunnelSession* session, const uint8_t* payload, int len);

// The gateway's TF_SECURE_RESULT: the session is ready (secure) and takes
// only sealed frames from then on, or the link is closed with
// TUNNEL_STATUS_SECURE_REFUSED. Ignored unless a hello waits for it.
void secure_on_result(TunnelSession* session, const uint8_t* payload, int len);

// A whole frame from a link that takes only sealed frames: opened in place,
// *inner / *inner_len then tell the frame inside. False when it is not
// TF_SEALED or fails its authentication check: the link is then closed with
// TUNNEL_STATUS_FORGED_FRAME and nothing of it may be used.
bool secure_open_frame(TunnelSession* session, uint8_t* frame, int count, uint8_t** inner, int* inner_len);
