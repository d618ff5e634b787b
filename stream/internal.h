// Byte order and buffer-list helpers shared by the stream's own files.
// Private to stream/.
#pragma once

#include "stream/stream.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/uio.h>

// Header and payload leave as one datagram from the header's first byte.
static_assert(offsetof(SegBuffer, payload) == offsetof(SegBuffer, header) + SEG_DATA_HEADER_SIZE);

// Offsets within a data segment's header.
enum {
    DATA_OFF_LEN = 4,
    DATA_OFF_SUM = 6,
    DATA_OFF_SEQ = 8,
    DATA_OFF_END = 12,
    DATA_OFF_RETRANS = 13,
    DATA_OFF_WINDOW = 14,
    DATA_OFF_CHANNEL = 15,
};

// List operations. The caller holds the lock that guards the list.
void seg_list_push_tail(SegList* list, SegBuffer* buf);
void seg_list_unlink(SegList* list, SegBuffer* buf);
// Inserts buf just before `before`, or at the tail when before is null.
void seg_list_insert_before(SegList* list, SegBuffer* before, SegBuffer* buf);
// Detaches the run from the head up to and including last; returns its head.
SegBuffer* seg_list_cut_head(SegList* list, SegBuffer* last);
// Appends a detached run (first .. last, linked through next) at the tail.
void seg_list_append_run(SegList* list, SegBuffer* first, SegBuffer* last);
// Puts every buffer of the pool on the list in pool order.
void seg_list_fill(SegList* list, SegBuffer* pool, int count);

// Allocates a stream half's pool of count zero-filled buffers in one block
// and puts them all on spare in pool order; null when out of memory.
SegBuffer* seg_pool_create(uint16_t count, SegList* spare);

// ---- sending in batches (send_batch.cpp) -------------------------------------

// Datagrams gathered for the kernel; they point into the buffers and must
// stay put until the flush. Lives on the service pass's stack.
struct SendBatch {
    int sock;
    const sockaddr* to;
    socklen_t to_len;
    uint8_t* no_offload;            // the stream's mark: runs of equal datagrams go one by one
    int count;
    mmsghdr msgs[SEND_BATCH_MAX];
    iovec iov[SEND_BATCH_MAX];
};

void batch_init(SendBatch* batch, int sock, const sockaddr* to, socklen_t to_len, uint8_t* no_offload);
// Adds one datagram; a full batch goes out first.
void batch_add(SendBatch* batch, const uint8_t* bytes, int len);
// Hands everything gathered to the kernel; a datagram it refuses counts as
// lost on the way, like any other.
void batch_flush(SendBatch* batch);

// ---- one transmission's bookkeeping (send_service.cpp) -------------------------

// Everything send_stream_transmit does but the sending itself: window byte,
// counts, retransmission mark, credit, time stamps. Returns the payload length.
int32_t transmit_prepare(SendStream* stream, SegBuffer* buf, uint8_t window_byte);

// ---- the window policy (congestion.cpp) ----------------------------------------

// What one accepted acknowledgement did, for the window policy.
struct AckEvent {
    uint32_t released;              // segments released from in_flight
    uint64_t released_bytes;        // their payload bytes
    uint32_t rtt_sample_us;         // round trip of a released, never resent segment; 0 = none
    const SegBuffer* newest;        // the released segment sent last, for the rate; null = none
    uint32_t new_losses;            // holes newly marked for retransmission
    uint32_t first_loss_seq;        // the lowest of them
    uint32_t upto;
};

// Updates the round trip estimates, then the window (and in the fast mode
// the delivery rate model and the pacing rate).
void cc_on_ack(SendStream* stream, const AckEvent* ev, uint64_t now_us);

// The window byte for a segment: how many segments the receiver lets pass
// before it acks. 1 on the last segment of a burst (nothing more can go
// until an ack comes), so that the ack comes at once.
uint8_t cc_window_byte(const SendStream* stream, bool last_of_burst);

// How long after its last transmission a segment an ack lists as missing is
// taken to be lost: earlier, the listing may only mean it is still on its
// way (a probe's answer lists everything after the receiver's newest), or
// its retransmission is. 0 while no round trip is known.
uint32_t cc_hole_age_us(const SendStream* stream, bool resent);

// When a tail-loss probe is due after the last activity, for the probe
// count so far; 0 while no round trip is known.
uint32_t cc_tail_probe_us(const SendStream* stream);

// Switches the stream to the fast controller (window, rates, phase).
void cc_start_fast(SendStream* stream);

// ---- pacing (pacing.cpp) -------------------------------------------------------

// Whether the fast mode's pacing lets a segment go at monotonic time now
// (always in the original mode). pace_spend charges a segment's bytes.
bool pace_ready(SendStream* stream, uint64_t now);
void pace_spend(SendStream* stream, uint32_t bytes, uint64_t now);

// Phases of the fast controller.
enum { FAST_STARTUP = 0, FAST_DRAIN = 1, FAST_CRUISE = 2 };
