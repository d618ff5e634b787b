// Per-connection flow control between our own tool and gateway: each end
// may have at most a window of a connection's bytes on their way to the
// other end, or waiting in the other end's buffer for its socket. The
// receiver hands bytes to its socket and grants them back with TF_CREDIT;
// the sender reads no more from its own socket than its credit allows. So
// a slow or stopped browser or web server fills only its own connection's
// buffer, and the link's stream is never held for it.
//
// Both ends start every connection with CREDIT_WINDOW bytes of credit for
// the other, so nothing is announced when a connection opens. TF_CREDIT
// (frames.h) travels only sealed, only on links whose two ends agreed on it
// in the secure login's flags.
//
// A plain record, zero-filled it is off (no limit). Its owner's lock guards
// it: the tool's conn_lock, the gateway's single thread. No call takes a lock.
#pragma once

#include <cstdint>

enum {
    // Bytes in flight per connection and direction, and the receiving
    // buffer's size: as ssh's channel window, enough for one connection to
    // fill 100 Mbit/s at 100 ms round trip.
    CREDIT_WINDOW = 2 << 20,
    CREDIT_GRANT_BATCH = CREDIT_WINDOW / 4,     // drained bytes are granted back once this many are owed
};

// Whether the agreed capability also switches the link's stream to its fast
// mode (p2p_stream_extend): bigger pools, a paced rate model and wide
// windows. One switch, so a build can keep flow control without it.
constexpr bool CREDIT_SWITCHES_FAST_STREAM = true;

struct ConnCredit {
    uint32_t on;                    // the link agreed on flow control
    uint32_t send;                  // bytes this end may still send
    uint32_t owed;                  // bytes handed to our socket, not yet granted back
};

// Turns flow control on with a full window each way.
void credit_start(ConnCredit* c);

// How many of want bytes may be sent now (want itself when off).
int credit_allowed(const ConnCredit* c, int want);

// n bytes were sent.
void credit_spend(ConnCredit* c, int n);

// The other end granted n bytes back. Grants beyond a window are cut: a
// peer cannot make this end send more than a window ahead of its reading.
void credit_take_grant(ConnCredit* c, uint32_t n);

// n received bytes went to our socket; the bytes to grant back now (a
// TF_CREDIT to send), or 0 while fewer than CREDIT_GRANT_BATCH are owed.
uint32_t credit_drained(ConnCredit* c, int n);

// The frame payload's fields.
void credit_read(const uint8_t* payload, uint16_t* id, uint32_t* bytes);

// Builds and sends a TF_CREDIT through the link's outbox; as the other senders.
int send_credit_frame(int32_t link, uint16_t id, uint32_t bytes);
