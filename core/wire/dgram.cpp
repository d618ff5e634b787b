// Building and checking core datagrams.
#include "core/wire/dgram.h"

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/wire/tea.h"

#include <cstring>

// Fields go out one by one at fixed offsets, so neither struct padding nor host byte order reaches
// the wire.
void dgram_header_write(uint8_t out[DGRAM_HEADER_SIZE], const DgramHeader* h) {
    out[0] = h->magic;
    out[1] = h->version;
    put_u16(out + 2, h->type);
    put_u32(out + 4, h->time_sec);
    put_u32(out + 8, h->time_usec);
    put_u32(out + 12, h->seq);
    put_u16(out + 16, h->payload_len);
    put_u16(out + 18, h->reserved);
}

void dgram_header_read(const uint8_t in[DGRAM_HEADER_SIZE], DgramHeader* h) {
    h->magic = in[0];
    h->version = in[1];
    h->type = get_u16(in + 2);
    h->time_sec = get_u32(in + 4);
    h->time_usec = get_u32(in + 8);
    h->seq = get_u32(in + 12);
    h->payload_len = get_u16(in + 16);
    h->reserved = get_u16(in + 18);
}

int dgram_build(uint8_t* out, uint16_t type, const char* payload, uint32_t seq) {
    TimeVal now;
    get_time_of_day(&now);
    return dgram_build_at(out, type, payload, seq, uint32_t(now.sec), uint32_t(now.usec));
}

int dgram_build_at(uint8_t* out, uint16_t type, const char* payload, uint32_t seq, uint32_t time_sec,
                   uint32_t time_usec) {
    // Clears the full 1500 bytes, so out must be that large. The zeros also end the payload text
    // and pad its last cipher block.
    std::memset(out, 0, DGRAM_MAX_SIZE);
    // payload_len starts at 0 and is filled in once the scrambled size is known.
    DgramHeader h = {DGRAM_MAGIC, DGRAM_VERSION, type, time_sec, time_usec, seq, 0, 0};
    dgram_header_write(out, &h);
    if (payload != nullptr) {
        // At most 1479 characters plus the zero byte make 1480, which is exactly 185 blocks and
        // fills the datagram to 1500.
        size_t text_len = strnlen(payload, DGRAM_MAX_TEXT);
        std::memcpy(out + DGRAM_HEADER_SIZE, payload, text_len);
        // The text goes with its zero byte; the key is the header's first 16
        // bytes as they stand on the wire, so seq makes every key different.
        h.payload_len = uint16_t(tea8_encrypt_buffer(out + DGRAM_HEADER_SIZE, int(text_len) + 1, out));
        // The length sits at offset 16, just past the key bytes, so patching it leaves the key
        // intact. "hello" takes 6 bytes with its zero, is padded to 8 and gives a 28-byte
        // datagram.
        put_u16(out + 16, h.payload_len);
    }
    return DGRAM_HEADER_SIZE + h.payload_len;
}

int dgram_open(uint8_t* buf, int len, DgramHeader* h) {
    // The length is tested first, so no header byte is read from a shorter datagram.
    if (len < DGRAM_HEADER_SIZE || len > DGRAM_MAX_SIZE || buf[0] != DGRAM_MAGIC) return 0;
    dgram_header_read(buf, h);
    // A mismatch is rejected before anything is unscrambled, though *h is already filled by then.
    if (len != DGRAM_HEADER_SIZE + h->payload_len) return 0;
    // A payload_len that is not a multiple of 8 still unscrambles its whole
    // last block; that block ends within 1500 bytes, inside the buffer.
    if (h->payload_len != 0) tea8_decrypt_buffer(buf + DGRAM_HEADER_SIZE, h->payload_len, buf);
    return 1;
}

int dgram_payload_text(const uint8_t* buf, int len, char* out, int size) {
    if (size <= 0) return 0;
    int avail = len - DGRAM_HEADER_SIZE;
    if (avail < 0) avail = 0;
    int n = 0;
    while (n < avail && n < size - 1 && buf[DGRAM_HEADER_SIZE + n] != 0) {
        out[n] = char(buf[DGRAM_HEADER_SIZE + n]);
        ++n;
    }
    out[n] = '\0';
    return n;
}

// Empty fields are kept: "a||b" gives "a", "" and "b". With max_fields 2, "a|b|c" gives "a" and
// "b|c". The pointers point into text, so they live only as long as it does.
int split_fields(char* text, char** fields, int max_fields, char separator) {
    if (text == nullptr || text[0] == '\0' || max_fields <= 0) return 0;
    int count = 0;
    fields[count++] = text;
    for (char* p = text; *p != '\0' && count < max_fields; ++p) {
        if (*p == separator) {
            *p = '\0';
            fields[count++] = p + 1;
        }
    }
    return count;
}
