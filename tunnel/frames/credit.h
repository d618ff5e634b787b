// Per-connection flow control between our own tool and gateway: each end
// may have at most a window of a connection's bytes on their way to the
// other end, or waiting in the other end's buffer for its socket. The
// receiver hands bytes to its socket and grants them back with TF_CREDIT;
// the sender reads no more from its own socket than its credit allows. So
// a slow or stopped browser or web server fills only its own connection's
// buffer, and the link's stream is never held for it.
//
// Both ends start every connection with CREDIT_START bytes of credit for
// the other, so nothing is announced when a connection opens. A receiver
// widens a connection's window, up to CREDIT_WINDOW, by granting more than
// was drained, while its other end keeps up with it and its budget for the
// link allows (CreditBudget). Keeping up counts what still waits for the
// other end in its socket too: at first the kernel's buffers take a few
// hundred KiB for a browser that reads slowly or not at all, and windows
// doubled on that alone used up the budget the connections that do read
// need. So a connection that stalls early holds a few starting windows at
// most, and all the link's connections together at most CREDIT_LINK_BUDGET
// beyond their start. TF_CREDIT (frames.h) travels only sealed, only on
// links whose two ends agreed on it in the secure login's flags.
//
// A plain record, zero-filled it is off (no limit). Its owner's lock guards
// it: the tool's conn_lock, the gateway's single thread. No call takes a lock.
#pragma once

#include <cstdint>

enum {
    // The widest window per connection and direction, and the receiving
    // buffer's largest size: enough for one connection to fill 100 Mbit/s
    // at 100 ms round trip with 1 % loss, where each hole holds the bytes
    // behind it for a round trip more (2 MiB gave 0.7 of TCP there).
    CREDIT_WINDOW = 8 << 20,
    // A connection's buffer on a link without flow control: there it only
    // smooths a browser's or web server's pace, while a full one holds the
    // link's stream.
    UNCREDITED_BUFFER = 2 << 20,
    // Every connection's window when it opens: a small page needs no grant.
    CREDIT_START = 64 << 10,
    // What a receiver's windows of a link may together grow beyond their
    // start: four connections at the widest window.
    CREDIT_LINK_BUDGET = 32 << 20,
};

// Whether the agreed capability also switches the link's stream to its fast
// mode (p2p_stream_extend): bigger pools, a paced rate model and wide
// windows. One switch, so a build can keep flow control without it.
constexpr bool CREDIT_SWITCHES_FAST_STREAM = true;

struct ConnCredit {
    uint32_t on;                    // the link agreed on flow control
    uint32_t send;                  // bytes this end may still send
    uint32_t owed;                  // bytes handed to our socket, not yet granted back
    uint32_t window;                // the window this end gives the other: CREDIT_START..CREDIT_WINDOW
};

// A receiver's windows of one link beyond their start. Its owner's lock.
struct CreditBudget {
    uint32_t grown;                 // sum of (window - CREDIT_START) over the link's connections
};

// Turns flow control on with a window of CREDIT_START each way.
void credit_start(ConnCredit* c);

// The connection ends: its widening goes back to the budget. Once.
void credit_end(ConnCredit* c, CreditBudget* budget);

// How many of want bytes may be sent now (want itself when off).
int credit_allowed(const ConnCredit* c, int want);

// n bytes were sent.
void credit_spend(ConnCredit* c, int n);

// The other end granted n bytes back. Grants beyond a window are cut: a
// peer cannot make this end send more than a window ahead of its reading.
void credit_take_grant(ConnCredit* c, uint32_t n);

// Whether draining n more bytes may widen the window (credit_drained would
// grant, and there is room to widen): only then does the caller need to ask
// its socket how much of what it took still waits (socket_unsent).
bool credit_may_widen(const ConnCredit* c, int n, const CreditBudget* budget);

// n received bytes went to our socket, and waiting bytes still wait for the
// other end, in our buffer or unsent in the socket; the bytes to grant back
// now (a TF_CREDIT to send), or 0 while fewer than a quarter of the window
// are owed. A batch drained with less than a quarter window left waiting
// doubles the window, as far as CREDIT_WINDOW and the budget allow.
uint32_t credit_drained(ConnCredit* c, int n, uint32_t waiting, CreditBudget* budget);

// The frame payload's fields.
void credit_read(const uint8_t* payload, uint16_t* id, uint32_t* bytes);

// Builds and sends a TF_CREDIT through the link's outbox; as the other senders.
int send_credit_frame(int32_t link, uint16_t id, uint32_t bytes);
