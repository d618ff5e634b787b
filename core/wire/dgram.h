// Core datagrams: the 20-byte header, its codec, and the scrambled text
// payload. Spoken by every node: the client core, our rendezvous service and
// our gateway. Pure functions; any thread, no lock.
#pragma once

#include <cstdint>

enum {
    DGRAM_MAGIC = 0x56,
    DGRAM_VERSION = 1,
    DGRAM_HEADER_SIZE = 20,
    DGRAM_MAX_SIZE = 1500,
    DGRAM_MAX_PAYLOAD = 1480,   // scrambled bytes after the header
    DGRAM_MAX_TEXT = 1479,      // payload text characters before its zero byte
    DGRAM_KEY_SIZE = 16,        // the key is the datagram's own first 16 header bytes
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
// 1479 characters) into out (at least DGRAM_MAX_SIZE bytes): stamped with the
// clock and seq, the payload scrambled with the header's own first 16 bytes.
// Returns its length.
int dgram_build(uint8_t* out, uint16_t type, const char* payload, uint32_t seq);

// As dgram_build with the given time fields instead of the clock's: an
// answer that carries the request's own time lets the requester measure the
// round trip from its own clock.
int dgram_build_at(uint8_t* out, uint16_t type, const char* payload, uint32_t seq, uint32_t time_sec,
                   uint32_t time_usec);

// The checks every received datagram passes: magic 0x56 and a length of
// exactly 20 + payload_len. On success fills *header, unscrambles the payload
// in place (buf must hold DGRAM_MAX_SIZE bytes) and returns 1; else 0.
int dgram_open(uint8_t* buf, int len, DgramHeader* header);

// The payload text of a checked datagram: the unscrambled bytes up to the
// first zero byte, never beyond payload_len. Writes at most size - 1
// characters and a zero byte into out; returns the text's length.
int dgram_payload_text(const uint8_t* buf, int len, char* out, int size);

// Cuts text in place at every separator and stores the field pointers. With
// more fields than max_fields, the last stored field keeps the rest of the
// text uncut. Returns the number of fields stored (0 for null or empty text).
int split_fields(char* text, char** fields, int max_fields, char separator);
