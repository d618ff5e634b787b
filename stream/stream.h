// The reliable stream: an ordered, acknowledged, retransmitted message stream
// in each direction of a link, carried in stream-family datagrams (first byte
// 0x50, no core header, not scrambled).
//
// A link owns one SendStream and one RecvStream. Writers cut messages into
// numbered data segments; the link's timer thread sends them within the
// window and the peer's credit, retransmits what the peer reports missing and
// probes when acknowledgements stop. The receiving half files segments in
// sequence order, acknowledges them with a list of what is missing, answers
// probes, and hands the bytes to readers message by message.
//
// Locks. The caller's own locks come first, then the core's link_list_lock,
// then the locks of one stream. Each stream half has its own locks (listed
// with its record below); none is ever held while the stream waits, and the
// stream never calls out with one of them held, except the direct-message
// callback, which runs with the caller's locks only.
//
// Memory. Every buffer is allocated by the create calls; writing,
// transmitting, acknowledging, filing and reading allocate nothing.
//
// Wire integers are big-endian. Sizes are bytes, times microseconds unless a
// name says otherwise.
#pragma once

#include "core/base/clock.h"
#include "core/base/threads.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// ---- wire constants --------------------------------------------------------

enum {
    STREAM_MARKER = 0x50,           // first byte of every stream-family datagram
    STREAM_VERSION = 1,             // sent; ignored on reception

    SEG_DATA = 0x2007,
    SEG_PROBE = 0x2008,
    SEG_ACK = 0x2009,
    SEG_DIRECT = 0x2010,

    SEG_DATA_HEADER_SIZE = 16,
    SEG_PROBE_SIZE = 20,
    SEG_ACK_HEADER_SIZE = 20,
    SEG_DIRECT_HEADER_SIZE = 8,
    SEG_MAX_PAYLOAD = 1400,         // payload bytes of one data segment, at most
    ACK_MAX_MISSING = 370,          // missing-list entries of one acknowledgement
    STREAM_DGRAM_MAX = 1500,        // largest stream datagram (20 + 4 * 370)
};

// ---- tunables --------------------------------------------------------------

enum {
    STREAM_DEFAULT_BUFFERS = 40,    // buffers of a stream half created with count 0
    STREAM_DEFAULT_SEGMENT = 1024,  // payload bytes per segment while segment_size is 0
    STREAM_MAX_WINDOW = 20,         // segments in flight, at most
    PROBE_BASE_MIN_US = 5000,       // probe interval base: the round trip clamped to this range
    PROBE_BASE_MAX_US = 500000,
    PROBE_GAP_FULL = 1,             // bases before the first probe while the window is full
    PROBE_GAP_IDLE = 3,             // ... while the peer has no room or the tail awaits its ack
    MTU_PROBE_START_SIZE = 1400,    // first path-size probe (used by the core)
    STATS_SAMPLE_SECONDS = 2,       // rates are computed at most this often
    STATS_KILOBYTE = 1024,
    STREAM_FAST_BUFFERS = 4096,     // buffers of each half after stream_extend
    ACK_EVERY_MAX = 16,             // largest window byte: the receiver acks at least this often
    FAST_ACK_EVERY_MIN = 2,         // least window byte in the fast mode (but for a burst's last segment)
    SEND_BATCH_MAX = 64,            // datagrams gathered in one service pass before they go
    TAIL_PROBE_MIN_US = 2000,       // earliest tail-loss probe after the last activity
    SEND_QUEUE_TIME_US = 2000,      // fast mode: unsent segments a writer may keep, in time at the pace
    SEND_QUEUE_MIN = 64,            // ... but at least this many
};

// ---- result codes ----------------------------------------------------------

enum {
    SEG_CHECK_OK = 0,
    SEG_CHECK_SHORT = -1,           // shorter than the fixed header
    SEG_CHECK_NOT_STREAM = -2,      // marker is not 0x50 or the type is not the one checked for
    SEG_CHECK_TOO_LONG = -3,        // data payload length above 1400
    SEG_CHECK_TRUNCATED = -4,       // announced payload or missing list beyond the datagram
    SEG_CHECK_BAD_SUM = -5,         // checksum does not match the payload
};

enum {
    RECV_STORE_FILED = 1,           // filed now, already held, or already read out
    RECV_STORE_NO_BUFFER = 0,       // no buffer for it: dropped
    RECV_STORE_NO_STREAM = -1,      // stream or pool missing
};

enum {
    RECV_READ_NO_STREAM = -1,       // stream or pool missing
};

enum {
    RECV_ACK_SENT = 1,
};

// ---- segment layouts (decoded, host order) ---------------------------------
// The parse functions fill these from a datagram and leave the pointers into
// it; the datagram must outlive the record.

struct DataSegment {
    uint8_t version;
    uint16_t payload_len;           // 0 .. 1400
    uint16_t checksum;              // crc16 of the payload
    uint32_t seq;                   // first segment of a link is 1
    uint8_t end_flag;               // 1 on the segment that ends a write
    uint8_t retransmits;            // receivers ignore it
    uint8_t sender_window;          // the receiver acknowledges after this many segments
    uint8_t channel;                // tag of the write that made the segment
    const uint8_t* payload;
};

struct ProbeSegment {
    uint8_t version;
    uint32_t last_sent;             // newest sequence number in flight, 0 = none
    uint32_t echo;                  // copied into the answer's echo field
    int32_t sec;                    // sender's clock when sent; receivers ignore it
    int32_t usec;
};

struct AckSegment {
    uint8_t version;
    uint16_t free_buffers;          // the receiver's free segment buffers
    uint16_t missing_count;
    uint32_t upto;                  // highest sequence number this ack speaks for
    uint32_t echo;                  // echo of the probe answered, 0 when data triggered it
    uint32_t reserved;
    const uint8_t* missing;         // missing_count big-endian uint32, ascending
};

struct DirectMessage {
    uint8_t version;
    uint16_t payload_len;
    uint16_t checksum;
    const uint8_t* payload;
};

// ---- checksum and segment codecs (segments.cpp, crc16.cpp) ----------------
// Free of shared state; any thread.

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected, no final XOR)
// of length bytes; 0 for an empty range. "123456789" gives 0x31C3.
uint16_t crc16(const uint8_t* data, size_t length);

// Type field of a stream-family datagram, or 0 when it is shorter than 4
// bytes or its first byte is not 0x50.
uint16_t seg_type(const uint8_t* dgram, int len);

// The checks made on a received datagram before the stream acts on it. Each
// returns SEG_CHECK_OK and fills *out, or a negative SEG_CHECK_* code (the
// datagram is then to be dropped silently; *out is left unspecified). The
// version byte plays no part; bytes beyond what the header announces are
// ignored.
int seg_parse_data(const uint8_t* dgram, int len, DataSegment* out);
int seg_parse_probe(const uint8_t* dgram, int len, ProbeSegment* out);
int seg_parse_ack(const uint8_t* dgram, int len, AckSegment* out);
int seg_parse_direct(const uint8_t* dgram, int len, DirectMessage* out);

// Entry i (0-based, below missing_count) of a checked acknowledgement.
uint32_t ack_missing_at(const AckSegment* ack, int i);

// Writers. Each writes the marker, the given version (0 is written as 1) and
// its type. seg_put_data_header writes 16 bytes; the checksum is written as
// given. seg_put_probe writes 20 bytes. seg_put_ack writes the header and
// ack->missing_count entries of missing (host order) and returns the datagram
// length, or 0 when it does not fit in capacity. seg_put_direct writes a
// direct message (header and payload, with its checksum) and returns its
// length, or 0 when it does not fit.
void seg_put_data_header(uint8_t* out, const DataSegment* seg);
void seg_put_probe(uint8_t* out, const ProbeSegment* probe);
int seg_put_ack(uint8_t* out, int capacity, const AckSegment* ack, const uint32_t* missing);
int seg_put_direct(uint8_t* out, int capacity, const uint8_t* payload, uint16_t len);

// ---- segment buffers -------------------------------------------------------

// One buffer of a stream half's pool. The header is followed at once by the
// payload, so that header and payload go out as one datagram.
struct SegBuffer {
    // Sending side, set at each transmission (the receiving side leaves them
    // alone): when it left on the stream clock (stream_clock_us), and the
    // stream's delivered bytes and their time stamp then, for rate samples.
    uint64_t sent_us;
    uint64_t delivered_at_send;
    uint64_t delivered_stamp_at_send;
    uint64_t first_sent_at_send;    // the send time of the newest segment acknowledged by then
    uint16_t payload_len;
    union {
        uint16_t retransmit_pending; // sending side: 1 when reported missing and not sent again since
        uint16_t read_pos;           // receiving side: payload bytes already handed to readers
    };
    SegBuffer* prev;
    SegBuffer* next;
    uint8_t header[SEG_DATA_HEADER_SIZE];   // the DataSegment header as on the wire
    uint8_t payload[SEG_MAX_PAYLOAD];
};

// A doubly linked list of buffers.
struct SegList {
    SegBuffer* head;
    SegBuffer* tail;
};

// Sequence number held in a buffer's header.
uint32_t seg_buffer_seq(const SegBuffer* buf);

// ---- statistics records ----------------------------------------------------
// Counters change under the owning stream's stats_lock. Rates, percentages
// and the transmission counts are single 32-bit values that other threads
// may read without the lock through atomic_get; two of them may then come
// from different samples.

struct SendStats {
    int64_t created;                // now_seconds at creation
    int64_t last_sample;            // now_seconds at the last sample
    uint64_t total_bytes;           // payload bytes of segments sent for the first time
    float avg_rate;                 // KB/s over the stream's life, as of the last sample
    uint32_t interval_bytes;        // first-time payload bytes since the last sample
    float rate;                     // KB/s over the last sample interval
    uint32_t transmissions;         // data segments put on the wire, retransmissions included
    uint32_t retransmissions;       // data segments sent again after being reported missing
    float retrans_percent;          // retransmissions * 100 / transmissions, as of the last sample
};

struct RecvStats {
    int64_t created;
    int64_t last_sample;
    uint64_t total_bytes;           // payload bytes filed for the first time, plus whole direct messages
    float avg_rate;
    uint32_t interval_bytes;
    float rate;
    uint32_t peer_transmissions;    // the peer's counts from its last heartbeat
    uint32_t peer_retransmissions;
    float retrans_percent;          // peer retransmissions * 100 / peer transmissions
};

// ---- sending side (send_stream.cpp, send_service.cpp, stream_on.cpp) ------

// The sending half of a link's stream.
//
// Locks: spare_lock guards spare_list and free_count; queue_lock guards
// send_queue and queued_count; in_flight_lock guards in_flight and
// in_flight_count; stats_lock guards stats. No two of these are held at once:
// a buffer moves between lists by being unlinked under the first list's lock
// and linked under the second's. write_lock keeps each write's numbering and
// queuing together; only send_stream_write takes it, before the others.
//
// Threads: writers (send_stream_write) may run on any thread. The service
// pass, acknowledgements, the peer window, extending and sampling must never
// run at the same time; the core runs them all under link_list_lock. window,
// segment_size, buffer_count and the three counts are read by other threads
// without a lock and go through atomic_get / atomic_set; so must any writer
// of segment_size, and of fast and pace_rate (which send_stream_room reads).
struct SendStream {
    SegBuffer* pool;                // buffer_count buffers, one allocation
    uint32_t last_seq;              // number given to the newest segment; 0 = none yet
    TimeVal last_activity;          // last probe, transmission or accepted ack; unset at creation
    uint32_t probe_epoch;           // raised when a probe starts a new run of probes
    uint16_t probe_count;           // probes sent since the last accepted ack
    uint16_t window_limit;          // largest original window; 0 until the peer's window is known
    uint16_t window;                // segments allowed in flight; 1 at creation, never below 1;
                                    // in the fast mode set by the controller, up to buffer_count
    uint16_t credit;                // segments the peer can still take; 0 at creation
    uint16_t segment_size;          // payload bytes per segment; 0 = 1024; never above 1400
    uint16_t mtu_probe_size;        // the core's path-size probing; 1400 at creation
    TimeVal mtu_probe_time;         // the core's path-size probing
    SendStats stats;
    uint16_t buffer_count;
    uint16_t free_count;
    uint16_t queued_count;
    uint16_t in_flight_count;
    SegList spare_list;             // buffers that hold no segment
    SegList send_queue;             // written, not yet sent, ascending
    SegList in_flight;              // sent, not yet acknowledged, ascending
    Lock spare_lock;
    Lock queue_lock;
    Lock in_flight_lock;
    Lock stats_lock;
    Lock write_lock;
    uint16_t peer_buffers;          // the peer's receive buffers as first reported (fast mode: the
                                    // most it ever reported or showed free); 0 = unknown
    // The window policy (congestion.cpp) and pacing (pacing.cpp). All of it
    // belongs to the threads that drive the stream under link_list_lock (the
    // service pass, the ack handler, the peer window and send_stream_extend).
    uint8_t fast;                   // 1 once send_stream_extend has switched the stream
    uint8_t no_offload;             // 1 once the socket's path refused a run of datagrams at once
    SegBuffer* extra_pool;          // the block added by send_stream_extend; null before
    uint32_t srtt_us;               // smoothed round trip from acks; 0 = no sample yet
    uint32_t rttvar_us;
    uint32_t min_rtt_us;            // least sample of the current period; 0 = none
    uint32_t latest_rtt_us;         // newest sample
    uint64_t min_rtt_stamp_us;      // when the current min_rtt period began
    uint32_t recover_seq;           // losses up to this number belong to the last reduction
    uint64_t delivered;             // payload bytes acknowledged over the stream's life, less
                                    // those held beyond a cut list (stream_on.cpp)
    uint64_t delivered_stamp_us;    // when delivered last moved
    uint64_t first_sent_us;         // when the newest acknowledged segment was sent
    uint32_t cut_upto;              // the last ack's list was full and stopped here; 0 = it was not
    uint32_t round_end_seq;         // a round trip ends when an ack covers this number
    uint32_t round_count;
    uint64_t bw_max[10];            // fast mode: best delivery rate (bytes/s) of the last rounds
    uint64_t bw_full;               // fast mode: the rate that start-up last grew past by a quarter
    uint8_t bw_full_rounds;         // rounds since it did
    uint8_t phase;                  // fast mode: FAST_STARTUP, FAST_DRAIN, FAST_CRUISE
    uint8_t cycle;                  // fast mode: position in the cruising gain cycle
    uint64_t pace_rate;             // fast mode: bytes per second; 0 = not paced
    uint64_t pace_next_us;          // fast mode: monotonic time (pacing_clock_us) of the next send
    uint32_t round_losses;          // fast mode: holes marked in this round
    uint32_t round_released;        // fast mode: segments released in this round
    uint32_t loss_permille;         // fast mode: smoothed share of segments lost per round
};

// New sending half with buffer_count buffers (0 selects 40), all on
// spare_list; window 1, credit 0. Null when an allocation fails (nothing is
// left allocated). Takes no lock.
SendStream* send_stream_create(uint16_t buffer_count);

// Destroys the locks and frees the pool and the record; null is ignored. No
// other thread may be inside the stream.
void send_stream_destroy(SendStream* stream);

// Cuts one message (or its next part) into segments of segment_size bytes
// (1024 while it is 0) stamped with channel, numbers them and queues them.
// Returns the bytes taken: 0 for a null stream or data, a length of 0 or
// less, or no free buffer; less than length when the free buffers run out,
// and then the next write continues the same message. Takes write_lock, then
// spare_lock, then queue_lock, one at a time after write_lock. Any thread.
// *was_idle (may be null) is set to whether the write found send_queue empty:
// only then can the service thread be waiting without a reason to come back
// to this stream (a queued segment waits for an ack, the pace or the idle
// pause, each of which ends the service thread's wait).
int32_t send_stream_write(SendStream* stream, uint8_t channel, const uint8_t* data, int32_t length,
                          bool* was_idle = nullptr);

// Bytes writers may hand over now: free buffers x segment size (0 while
// the core has not set a segment size). In the fast mode also no more than
// keeps the unsent queue within SEND_QUEUE_TIME_US of the pacing rate (at
// least SEND_QUEUE_MIN segments). Any thread: it reads only counts and
// fields written through atomic_set.
int32_t send_stream_room(const SendStream* stream);

// One service pass: retransmits what the peer reported missing (at most
// window segments), sends new segments within window and credit (in the fast
// mode also within the pacing rate), and probes when acknowledgements are
// overdue: after the growing gaps of base intervals, or, once the stream has
// measured its round trip, when the newest segments' ack is overdue by about
// 1.25 round trips (a tail-loss probe). Due datagrams leave together
// (sendmmsg). The window byte of each segment asks the receiver to ack every
// quarter window (original mode) or eighth (fast mode; 2 to 16), and at once
// on the last segment that can go before an ack. A new segment never runs as many
// numbers as the peer has buffers ahead of the oldest unacknowledged one. rtt_us is the link's round trip (0 while
// unknown). Returns the payload bytes of new segments sent by this call.
// Caller holds link_list_lock (the core's stream timer thread); takes the
// queue, in-flight and stats locks one at a time.
int32_t send_stream_service(SendStream* stream, int sock, const sockaddr* to, socklen_t to_len,
                            uint32_t rtt_us);

// The peer's advertised receive window, from its heartbeat. Only the first
// call with the window still unknown sets credit = w and window_limit =
// min(w, buffer count, 20). In the fast mode (where credit, not
// window_limit, bounds the window) a larger w raises peer_buffers, the span
// new numbers may run ahead. Caller holds link_list_lock.
void send_stream_peer_window(SendStream* stream, uint16_t w);

// ---- fast mode (pool_grow.cpp) ------------------------------------------------

struct RecvStream;
// Between our own peers, once both ends agreed, each end grows its own pools
// and switches its own sender; the datagrams stay the same, only the numbers
// in them grow (free buffers, the heartbeat's buffer count, the window byte).

// A block of count zero-filled buffers, made without any lock held, for one
// of the extend calls below; null when out of memory. seg_block_free frees a
// block that an extend call did not take (null is ignored).
SegBuffer* seg_block_alloc(uint16_t count);
void seg_block_free(SegBuffer* block);

// Appends the block's count buffers to spare_list, raises the buffer and
// free counts (the receive side then advertises them in every ack and
// heartbeat) and, on the sending side, switches to the fast controller.
// Returns 1 when the block was taken, 0 when the stream was already extended
// or the counts would pass 65535 (the block stays the caller's). The stream
// frees a taken block when it is destroyed. Caller holds link_list_lock;
// takes spare_lock.
int send_stream_extend(SendStream* stream, SegBuffer* block, uint16_t count);
int recv_stream_extend(RecvStream* stream, SegBuffer* block, uint16_t count);

// Monotonic microseconds of the next moment the stream's pacing lets a
// segment go, when it has one to send and room for it; 0 when it is not
// waiting for pacing. The core's timer sleeps until the earliest of these.
// Caller holds link_list_lock.
uint64_t send_stream_next_due_us(const SendStream* stream);

// The clocks: pacing_clock_us is monotonic; stream_clock_us is the clock of
// get_time_of_day in microseconds (the one the probe timers and round trips
// use, so tests can step it). Any thread.
uint64_t pacing_clock_us();
uint64_t stream_clock_us();

// Puts one buffer on the wire (header and payload in one datagram), counts
// it, refreshes its window byte, lowers credit and restarts the probe timer.
// Returns its payload length. Used by the service pass; caller holds
// link_list_lock; takes stats_lock.
int32_t send_stream_transmit(SendStream* stream, SegBuffer* buf, int sock, const sockaddr* to,
                             socklen_t to_len);

// Sends one probe carrying the newest in-flight number and restarts the
// probe timer. Used by the service pass; caller holds link_list_lock.
void send_stream_probe(SendStream* stream, int sock, const sockaddr* to, socklen_t to_len);

// An acknowledgement for this stream arrived: checked, then applied (credit,
// releases, round trip, window, retransmission marks). A listed segment is
// marked for retransmission unless its last transmission is younger than
// half a round trip (a first one) or a round trip (a retransmission), so a
// hole is resent as soon as it is reported but not again while the resent
// copy may still be on its way. The original window: isolated losses at a
// steady round trip keep it; a burst of losses or a rising round trip halves
// it once per round trip; each ack that releases data without a new loss
// widens it by one up to window_limit. In the fast mode the window and the
// pacing rate come from the delivery-rate model (congestion.cpp) and credit
// bounds what is sent. Malformed ones are dropped.
// sock and from are not used. Caller holds link_list_lock (the link receive
// thread); takes the in-flight and spare locks one at a time.
void stream_on_ack(SendStream* stream, int sock, const uint8_t* dgram, int len,
                   const sockaddr* from, socklen_t from_len);

// ---- receiving side (recv_stream.cpp, stream_on.cpp) ----------------------

// The receiving half of a link's stream.
//
// Locks: spare_lock guards spare_list and free_count; recv_lock guards
// recv_list, received_count, last_delivered and the read positions;
// stats_lock guards stats. recv_lock is taken before spare_lock; nothing is
// taken while stats_lock is held.
//
// Threads: the handlers run on one receive thread (the core's, under
// link_list_lock); readers run on any thread. highest_received and
// unacked_count belong to the receive thread.
struct RecvStream {
    SegBuffer* pool;
    SegBuffer* extra_pool;          // the block added by recv_stream_extend; null before
    uint32_t highest_received;      // largest sequence number ever filed
    uint32_t last_delivered;        // every number up to this one has been read out
    uint16_t unacked_count;         // data segments handled since the last ack
    RecvStats stats;
    int32_t buffer_count;           // sent in every heartbeat as this end's receive window;
                                    // grows once (recv_stream_extend): read it with atomic_get
    uint16_t free_count;            // sent in every acknowledgement
    uint16_t received_count;
    SegList spare_list;
    SegList recv_list;              // filed, not yet read out, ascending, no number twice
    Lock spare_lock;
    Lock recv_lock;
    Lock stats_lock;
};

// New receiving half with buffer_count buffers (0 selects 40), all on
// spare_list. Null when an allocation fails (nothing is left allocated).
RecvStream* recv_stream_create(uint16_t buffer_count);

// Destroys the locks and frees the pool and the record; null is ignored. No
// other thread may be inside the stream.
void recv_stream_destroy(RecvStream* stream);

// Copies the bytes of at most one message into buffer: stops after the
// segment that ends a write, before a segment not yet arrived, before a
// change of channel, or when the buffer is full (the rest comes with the
// next read). Stores the channel of the first filed segment in *channel
// when channel is not null and any segment is filed. Returns the bytes copied, 0 when
// nothing can be read now (also for a null buffer or a length of 0 or less),
// RECV_READ_NO_STREAM. Takes recv_lock, and spare_lock inside it. Any thread.
int32_t recv_stream_read(RecvStream* stream, uint8_t* channel, uint8_t* buffer, int32_t length);

// As recv_stream_read, and *ends (may be null) tells where the bytes stand:
// 1 when they end a message (the last segment read carries the end flag), 0
// when more of the message follows. A message that ends in a segment of no
// bytes can give 0 bytes with *ends 1.
int32_t recv_stream_read_ends(RecvStream* stream, uint8_t* channel, uint8_t* buffer, int32_t length,
                              int32_t* ends);

// Files a checked data segment in sequence order. Returns RECV_STORE_FILED
// (also when already held or already read out), RECV_STORE_NO_BUFFER (dropped:
// no free buffer, or only the last one is left and it is kept for the segment
// readers wait for), RECV_STORE_NO_STREAM. Takes recv_lock, and spare_lock and
// stats_lock inside it. Receive thread.
int recv_stream_store(RecvStream* stream, const DataSegment* seg);

// Writes the sequence numbers the stream has not got, ascending: the holes
// before and between filed segments and, when upto is not 0, every number
// after highest_received up to and including upto. Stops at capacity. Returns
// the entries written. Takes recv_lock. Receive thread.
int recv_stream_missing(RecvStream* stream, uint32_t upto, uint32_t* list, int capacity);

// Sends an acknowledgement to dest on sock: free buffers, acknowledged-up-to
// = upto (highest_received when 0), echo, and the missing list. When the
// list does not fit one datagram, acknowledged-up-to is lowered so that the
// numbers left out are not taken as received. Clears the unacknowledged
// count. Returns RECV_ACK_SENT. Takes recv_lock. Receive thread.
int recv_stream_send_ack(RecvStream* stream, int sock, const sockaddr* dest, socklen_t dest_len,
                         uint32_t upto, uint32_t echo);

// A data segment arrived on sock from `from`: checked, filed unless already
// read out, and acknowledged once the segments handled since the last
// acknowledgement reach the segment's window byte. Caller holds
// link_list_lock (the link receive thread).
void stream_on_data(RecvStream* stream, int sock, const uint8_t* dgram, int len,
                    const sockaddr* from, socklen_t from_len);

// stream_on_data without the acknowledgement: returns 1 when one is due, to
// be sent by the caller (recv_stream_send_ack with upto and echo 0) once it
// has filed the rest of a batch of datagrams, 0 otherwise. One ack then
// answers every segment that arrived together. Caller holds link_list_lock.
int stream_file_data(RecvStream* stream, const uint8_t* dgram, int len);

// A probe arrived: answered with an acknowledgement up to the probe's newest
// number, carrying its echo, on sock to `from`. Caller holds link_list_lock.
void stream_on_probe(RecvStream* stream, int sock, const uint8_t* dgram, int len,
                     const sockaddr* from, socklen_t from_len);

// Receiver of direct messages: the link id, the payload and its length. It
// runs on the link receive thread with link_list_lock held and must not wait
// for a lock that another thread holds while calling into the link layer.
using DirectMessageFn = void (*)(int32_t link_id, const uint8_t* data, uint16_t len);

// A direct message arrived for link_id: checked, counted in the receive
// statistics (header included) and handed to on_direct when it is not null
// (the core passes its registered on_direct_message). Not sequenced, not
// acknowledged. sock and from are not used. Caller holds link_list_lock;
// takes stats_lock, and releases it before the callback.
void stream_on_direct(int32_t link_id, RecvStream* stream, int sock, const uint8_t* dgram,
                      int len, const sockaddr* from, socklen_t from_len,
                      DirectMessageFn on_direct);

// ---- statistics (stream_stats.cpp) -----------------------------------------

// Turns the counters into rates (KB/s) and the retransmission percentage, at
// most every 2 seconds of now_seconds; an earlier call, or one while the
// clock stands behind the last sample, changes nothing. Caller holds
// link_list_lock (the core's maintenance pass); takes stats_lock.
void send_stream_sample(SendStream* stream);
void recv_stream_sample(RecvStream* stream);

// Stores the peer's transmission and retransmission counts from its
// heartbeat. Takes stats_lock. Any thread.
void recv_stream_set_peer_counts(RecvStream* stream, uint32_t transmissions,
                                 uint32_t retransmissions);
