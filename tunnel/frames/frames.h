// Tunnel frames: the protocol the tool and the gateway speak over a link's
// stream, one frame per stream message. The tool's tunnel and our gateway
// both build and read their frames here.
//
// A frame is an 8-byte TunnelFrameHeader, then wire_length payload bytes.
// Every field is big-endian. A scrambled payload is TEA-8 over the 16-byte
// key window that starts at byte key_index - 1 of frame_key_table, padded
// with zero bytes to a multiple of 8; key_index 0 (or 19 and above) means
// clear.
//
// Threads and locks: every call here works on the caller's bytes only and
// takes no lock; any thread may call it. Sending a frame is in
// tunnel/frames/outbox.h.
#pragma once

#include <cstdint>

enum {
    TF_LOGIN = 0x1003,              // tool to gateway: password[32], scramble_data u32
    TF_LOGIN_RESULT = 0x1004,       // gateway to tool: result i32 (> 0 accepted, 0 refused)
    TF_OPEN = 0x1005,               // tool to gateway: id u16, port u16, host[20]
    TF_CLOSE = 0x1006,              // both ways: id u16, 22 zero bytes
    TF_DATA = 0x1007,               // both ways: id u16, length u16, data
    TF_NOTICE = 0x1009,             // gateway to tool: code u32 ...; ignored
    // Both ways, only sealed and only between our own peers that agreed on
    // per-connection flow control (tunnel/frames/credit.h): id u16, zero u16,
    // bytes u32 granted back to the other end.
    TF_CREDIT = 0x1024,
};

enum {
    FRAME_HEADER_SIZE = 8,
    FRAME_MAX_SIZE = 20480,         // bytes, header included; no end sends or takes more
    FRAME_DATA_PREFIX = 4,          // id and length before the data of TF_DATA
    FRAME_MAX_DATA = FRAME_MAX_SIZE - FRAME_HEADER_SIZE - FRAME_DATA_PREFIX,
    FRAME_KEY_SIZE = 16,
    FRAME_KEY_INDEX_LOW = 1,        // senders draw key_index from 1..17
    FRAME_KEY_INDEX_HIGH = 18,      // rand_range bound (not included)
    FRAME_KEY_INDEX_CLEAR = 19,     // received key_index 0 or >= 19: the payload is clear
    FRAME_PASSWORD_FIELD = 32,      // bytes of the password text in TF_LOGIN
    FRAME_HOST_FIELD = 20,          // bytes of the host text in TF_OPEN
    LOGIN_PAYLOAD = 36,
    LOGIN_RESULT_PAYLOAD = 4,
    OPEN_PAYLOAD = 24,
    CLOSE_PAYLOAD = 24,
    CREDIT_PAYLOAD = 8,
    LOGIN_FRAME_SIZE = FRAME_HEADER_SIZE + 40,
    SMALL_FRAME_SIZE = 64,          // room for any frame but TF_DATA
};

// Key material of the frame scrambling.
enum { FRAME_KEY_TABLE_SIZE = 32 };
extern const uint8_t FRAME_KEY_TABLE[FRAME_KEY_TABLE_SIZE];

struct TunnelFrameHeader {
    uint16_t type;
    uint16_t key_index;
    uint16_t payload_length;        // before padding
    uint16_t wire_length;           // payload bytes that follow the header
};

// Reads the header at the front of at least 8 bytes.
void frame_header_read(const uint8_t* frame, TunnelFrameHeader* header);

// Finishes a frame whose payload_length payload bytes are already at
// frame + 8: zero padding, header, and (scramble nonzero) scrambling under a
// freshly drawn key window. The buffer must hold 8 + payload_length rounded
// up to 8. Returns the frame's size.
int frame_seal(uint8_t* frame, uint16_t type, int payload_length, int scramble);

// As frame_seal under the given key index: 1..17 scrambles with that
// window, anything else leaves the payload clear (key index 0).
int frame_seal_with_key(uint8_t* frame, uint16_t type, int payload_length, int key_index);

// Builders; each returns the frame's size. out holds SMALL_FRAME_SIZE bytes,
// or FRAME_MAX_SIZE for a data frame (n at most FRAME_MAX_DATA).
int frame_build_login(uint8_t* out, const char* password, uint32_t scramble_data);
int frame_build_login_result(uint8_t* out, int32_t result);
int frame_build_open(uint8_t* out, uint16_t id, const char* host, uint16_t port);
int frame_build_close(uint8_t* out, uint16_t id);
int frame_build_data(uint8_t* out, uint16_t id, const uint8_t* data, int n, int scramble);
int frame_build_credit(uint8_t* out, uint16_t id, uint32_t bytes);

// How the first count bytes of a received message stand as a frame.
enum {
    FRAME_WHOLE = 1,                // exactly one frame
    FRAME_INCOMPLETE = 0,           // the front of a data frame; *total tells its size
    FRAME_MALFORMED = -1,           // shorter than a header, or its length does not match
    FRAME_OVERSIZED = -2,           // announces more than FRAME_MAX_SIZE; *total tells how much
};
int frame_measure(const uint8_t* bytes, int count, int* total);

// Checks a whole frame and unscrambles its payload in place. On FRAME_OK,
// *header is filled and the payload (payload_length bytes) is at frame + 8.
enum {
    FRAME_OK = 0,
    FRAME_BAD_LENGTH = -1,          // count is not 8 + wire_length, or payload_length > wire_length
    FRAME_BAD_KEY = -2,             // key_index 18, or a scrambled payload not in whole blocks
    FRAME_SHORT = -3,               // the payload is too short for the fields of its type
};
int frame_open(uint8_t* frame, int count, TunnelFrameHeader* header);

// ---- reassembly ------------------------------------------------------------
// One link's incoming frames, from the pieces its stream hands over. A read
// from the stream never passes the end of a message but may stop anywhere
// inside one (the room is full, or the rest has not arrived yet), and says
// whether its bytes end their message. A message carries one frame, which
// may come in any number of pieces; it is handed out once its message has
// ended.
//
// A message longer than its frame is read to its end and dropped, and the
// link stays. A frame that announces more bytes than its message holds (or
// a message that ends inside a frame header), or more than FRAME_MAX_SIZE,
// breaks the reader: the caller closes the link, and nothing after such a
// frame is handed out.
//
// A plain record: zero-filled it is ready, it allocates nothing and takes no
// lock. Its owner's lock guards it (the tool's session_lock, the gateway's
// single thread), and every call below expects that lock held.
struct FrameReader {
    uint8_t buf[FRAME_MAX_SIZE + 1];    // the frame being collected, and one byte past it that tells a longer message
    int32_t have;                   // bytes in buf
    int32_t message_open;           // the bytes read last did not end their message
    int32_t handed;                 // the frame in buf was handed out; the next read starts anew
    int32_t skipping;               // the rest of a message longer than its frame is read and dropped
    int32_t fault;                  // FRAME_FAULT_*: why the reader broke; 0 while it is sound
    int32_t claimed;                // of the faulty frame: bytes its header announces (0: the header was cut)
    int32_t held;                   // of the faulty frame: bytes its message held
};

enum {
    FRAME_FAULT_NONE = 0,
    FRAME_FAULT_OVERSIZED = 1,      // a frame announces more than FRAME_MAX_SIZE
    FRAME_FAULT_PAST_MESSAGE = 2,   // a frame announces more than its message holds, or its header is cut
};

// Where the next read from the link goes, and *size, how much it may take:
// the rest of the frame being collected and one byte more (a longer message
// shows in it), or room for a new frame. 0 once the reader is broken.
uint8_t* frame_reader_room(FrameReader* reader, int32_t* size);

// Accounts n bytes read into frame_reader_room's place; message_end nonzero
// when the read said they end their message (also with n 0: a message may
// end in a segment of no bytes). n < 0, or 0 without an end: nothing
// happened.
void frame_reader_take(FrameReader* reader, int n, int message_end);

// What the reader holds now; call it until it gives no frame (one at most
// per message).
enum {
    FRAME_READ_WHOLE = 1,           // *frame holds a whole frame of *count bytes
    FRAME_READ_MORE = 0,            // nothing whole until more is read
    FRAME_READ_BROKEN = -1,         // a frame did not fit (see fault); close the link
};

// Hands over the next whole frame. On FRAME_READ_WHOLE, *frame and *count
// tell it, in the reader's buffer: the caller may change it in place
// (frame_open does), and it stays valid until the next call on this reader.
int frame_reader_next(FrameReader* reader, uint8_t** frame, int* count);

// The reader's fault in words, for a log line; "" while it is sound.
void frame_reader_fault_text(const FrameReader* reader, char* out, int size);

// Forgets everything read, and a fault: for a new link, whose stream starts
// with a new message.
void frame_reader_reset(FrameReader* reader);
