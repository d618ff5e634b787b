// Core datagrams: the 20-byte header, the message types and the scrambled
// text payload. Private to core/.
#pragma once

#include <cstdint>
#include <sys/socket.h>

enum {
    DGRAM_MAGIC = 0x56,
    DGRAM_VERSION = 1,
    DGRAM_HEADER_SIZE = 20,
    DGRAM_MAX_SIZE = 1500,
    DGRAM_MAX_PAYLOAD = 1480,   // scrambled bytes after the header
    DGRAM_MAX_TEXT = 1479,      // payload text characters before its zero byte
    DGRAM_KEY_SIZE = 16,        // the key is the datagram's own first 16 header bytes
};

enum : uint16_t {
    MSG_NAT_OPENER = 0x0000,
    MSG_SERVER_PROBE = 0x1000,
    MSG_SERVER_PROBE_ANSWER = 0x1001,
    MSG_SERVER_LIST_REQUEST = 0x1002,
    MSG_SERVER_LIST = 0x1003,
    MSG_NAT_TEST_REQUEST = 0x1004,
    MSG_NAT_TEST_REPLY = 0x1006,
    MSG_LOGIN = 0x1007,
    MSG_LOGIN_ANSWER = 0x1008,
    MSG_KEEPALIVE = 0x1009,
    MSG_KEEPALIVE_ANSWER = 0x1010,
    MSG_LINK_REQUEST = 0x1013,
    MSG_LINK_ANSWER = 0x1015,
    MSG_PROBE = 0x2000,
    MSG_PROBE_ANSWER = 0x2001,
    MSG_HEARTBEAT = 0x2002,
    MSG_HEARTBEAT_ANSWER = 0x2003,
    MSG_LINK_CLOSE = 0x2004,
    MSG_RELAY_RELEASE = 0x3005,
};

// The header as plain values (host order). On the wire every field is
// big-endian, in this order.
struct DgramHeader {
    uint8_t magic;
    uint8_t version;
    uint16_t type;
    uint32_t time_sec;
    uint32_t time_usec;
    uint32_t seq;
    uint16_t payload_len;
    uint16_t reserved;
};

void dgram_header_write(uint8_t out[DGRAM_HEADER_SIZE], const DgramHeader* header);
void dgram_header_read(const uint8_t in[DGRAM_HEADER_SIZE], DgramHeader* header);

// Builds a datagram of the type with the payload text (null for none; cut to
// 1479 characters), scrambled with the header's own first 16 bytes, stamped
// with the clock and the next sequence number, and sends it. Returns the
// send result: bytes sent, or negative. Any thread.
int dgram_send(int sock, const sockaddr* to, socklen_t to_len, uint16_t type, const char* payload);

// As dgram_send to an IPv4 text or host name; -1 when it does not resolve.
int dgram_send_to_text(int sock, const char* host, uint16_t port, uint16_t type, const char* payload);

// Builds the datagram into out (at least DGRAM_MAX_SIZE bytes) without
// sending it; returns its length. seq is the sequence number to stamp.
int dgram_build(uint8_t* out, uint16_t type, const char* payload, uint32_t seq);

// The checks every received datagram passes: magic 0x56 and a length of
// exactly 20 + payload_len. On success fills *header, unscrambles the payload
// in place (buf must hold DGRAM_MAX_SIZE bytes) and returns 1; else 0.
int dgram_open(uint8_t* buf, int len, DgramHeader* header);

// Checks a datagram received on the main socket and hands it, unscrambled in
// place, to the handler of its type; drops it silently when the magic or the
// length is wrong. buf must hold DGRAM_MAX_SIZE bytes. server_recv_thread,
// no lock held. (Link sockets go through dispatch_link_dgram.)
void dgram_check(int sock, uint8_t* buf, int len, const sockaddr* from, socklen_t from_len);

// The payload text of a checked datagram: the unscrambled bytes up to the
// first zero byte, never beyond payload_len. Writes at most size - 1
// characters and a zero byte into out; returns the text's length.
int dgram_payload_text(const uint8_t* buf, int len, char* out, int size);

// Cuts text in place at every separator and stores the field pointers. With
// more fields than max_fields, the last stored field keeps the rest of the
// text uncut. Returns the number of fields stored (0 for null or empty text).
int split_fields(char* text, char** fields, int max_fields, char separator);

// The number of datagrams this process has stamped.
uint32_t dgram_last_seq();
