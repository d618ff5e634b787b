// The four stream segment layouts: reception checks and writers.
#include "core/base/bytes.h"
#include "stream/internal.h"

#include <cstring>

namespace {

// The common four-byte prefix: marker, version (ignored), type.
int check_prefix(const uint8_t* dgram, int len, int fixed_size, uint16_t type) {
    // Checking the whole fixed size here lets the parsers read their header fields without further
    // bounds checks.
    if (dgram == nullptr || len < fixed_size) return SEG_CHECK_SHORT;
    if (dgram[0] != STREAM_MARKER || get_u16(dgram + 2) != type) return SEG_CHECK_NOT_STREAM;
    return SEG_CHECK_OK;
}

// A version of 0 is replaced by the current one, so a zero-initialised struct still yields a
// proper prefix.
void put_prefix(uint8_t* out, uint8_t version, uint16_t type) {
    out[0] = STREAM_MARKER;
    out[1] = version != 0 ? version : uint8_t(STREAM_VERSION);
    put_u16(out + 2, type);
}

}  // namespace

// 0 stands for anything that is not a stream datagram. Only the prefix is looked at, so the
// matching parser still has to check the length.
uint16_t seg_type(const uint8_t* dgram, int len) {
    if (dgram == nullptr || len < 4 || dgram[0] != STREAM_MARKER) return 0;
    return get_u16(dgram + 2);
}

// out is filled in only once every check has passed. Its payload points into dgram and is valid
// only as long as that memory; recv_stream_store copies the bytes for this reason.
int seg_parse_data(const uint8_t* dgram, int len, DataSegment* out) {
    int rc = check_prefix(dgram, len, SEG_DATA_HEADER_SIZE, SEG_DATA);
    if (rc != SEG_CHECK_OK) return rc;
    uint16_t payload_len = get_u16(dgram + DATA_OFF_LEN);
    if (payload_len > SEG_MAX_PAYLOAD) return SEG_CHECK_TOO_LONG;
    // The sum is done in int, so it cannot wrap at 16 bits. Bytes beyond the announced payload are
    // ignored: with a length field of 100, 110 bytes after the header pass and 90 do not.
    if (SEG_DATA_HEADER_SIZE + int(payload_len) > len) return SEG_CHECK_TRUNCATED;
    const uint8_t* payload = dgram + SEG_DATA_HEADER_SIZE;
    uint16_t checksum = get_u16(dgram + DATA_OFF_SUM);
    // The checksum covers the payload alone. That is why transmit_prepare can change the window
    // byte and the retransmission count in the header without computing a new sum.
    if (crc16(payload, payload_len) != checksum) return SEG_CHECK_BAD_SUM;
    out->version = dgram[1];
    out->payload_len = payload_len;
    out->checksum = checksum;
    out->seq = get_u32(dgram + DATA_OFF_SEQ);
    out->end_flag = dgram[DATA_OFF_END];
    out->retransmits = dgram[DATA_OFF_RETRANS];
    out->sender_window = dgram[DATA_OFF_WINDOW];
    out->channel = dgram[DATA_OFF_CHANNEL];
    out->payload = payload;
    return SEG_CHECK_OK;
}

int seg_parse_probe(const uint8_t* dgram, int len, ProbeSegment* out) {
    int rc = check_prefix(dgram, len, SEG_PROBE_SIZE, SEG_PROBE);
    if (rc != SEG_CHECK_OK) return rc;
    out->version = dgram[1];
    out->last_sent = get_u32(dgram + 4);
    out->echo = get_u32(dgram + 8);
    // The signed times travel as unsigned words, and the casts here undo those in seg_put_probe:
    // -1 goes out as 0xFFFFFFFF and comes back as -1.
    out->sec = int32_t(get_u32(dgram + 12));
    out->usec = int32_t(get_u32(dgram + 16));
    return SEG_CHECK_OK;
}

int seg_parse_ack(const uint8_t* dgram, int len, AckSegment* out) {
    int rc = check_prefix(dgram, len, SEG_ACK_HEADER_SIZE, SEG_ACK);
    if (rc != SEG_CHECK_OK) return rc;
    uint16_t missing_count = get_u16(dgram + 6);
    // Each listed number takes four bytes, so a count of 3 needs 12 bytes after the header. This
    // check is what lets ack_missing_at read any entry below missing_count.
    if (SEG_ACK_HEADER_SIZE + 4 * int(missing_count) > len) return SEG_CHECK_TRUNCATED;
    out->version = dgram[1];
    out->free_buffers = get_u16(dgram + 4);
    out->missing_count = missing_count;
    out->upto = get_u32(dgram + 8);
    out->echo = get_u32(dgram + 12);
    out->reserved = get_u32(dgram + 16);
    // The list stays in wire form inside the datagram, which must outlive out.
    out->missing = dgram + SEG_ACK_HEADER_SIZE;
    return SEG_CHECK_OK;
}

int seg_parse_direct(const uint8_t* dgram, int len, DirectMessage* out) {
    int rc = check_prefix(dgram, len, SEG_DIRECT_HEADER_SIZE, SEG_DIRECT);
    if (rc != SEG_CHECK_OK) return rc;
    uint16_t payload_len = get_u16(dgram + 4);
    // Unlike a data segment, a direct message has no payload limit of its own here; the datagram's
    // length is the only bound.
    if (SEG_DIRECT_HEADER_SIZE + int(payload_len) > len) return SEG_CHECK_TRUNCATED;
    const uint8_t* payload = dgram + SEG_DIRECT_HEADER_SIZE;
    uint16_t checksum = get_u16(dgram + 6);
    if (crc16(payload, payload_len) != checksum) return SEG_CHECK_BAD_SUM;
    out->version = dgram[1];
    out->payload_len = payload_len;
    out->checksum = checksum;
    out->payload = payload;
    return SEG_CHECK_OK;
}

// i must be from 0 to missing_count - 1, the range seg_parse_ack has checked.
uint32_t ack_missing_at(const AckSegment* ack, int i) {
    return get_u32(ack->missing + 4 * i);
}

// The checksum is written as given, not computed. recv_stream_store uses this to rebuild the
// header in its own buffer, where seg_buffer_seq and the reads later find the number, channel and
// end flag.
void seg_put_data_header(uint8_t* out, const DataSegment* seg) {
    put_prefix(out, seg->version, SEG_DATA);
    put_u16(out + DATA_OFF_LEN, seg->payload_len);
    put_u16(out + DATA_OFF_SUM, seg->checksum);
    put_u32(out + DATA_OFF_SEQ, seg->seq);
    out[DATA_OFF_END] = seg->end_flag;
    out[DATA_OFF_RETRANS] = seg->retransmits;
    out[DATA_OFF_WINDOW] = seg->sender_window;
    out[DATA_OFF_CHANNEL] = seg->channel;
}

void seg_put_probe(uint8_t* out, const ProbeSegment* probe) {
    put_prefix(out, probe->version, SEG_PROBE);
    put_u32(out + 4, probe->last_sent);
    put_u32(out + 8, probe->echo);
    put_u32(out + 12, uint32_t(probe->sec));
    put_u32(out + 16, uint32_t(probe->usec));
}

// Returns the length written, or 0 with out untouched when the ack does not fit or its list is
// absent. missing may be null only when missing_count is 0.
int seg_put_ack(uint8_t* out, int capacity, const AckSegment* ack, const uint32_t* missing) {
    int len = SEG_ACK_HEADER_SIZE + 4 * int(ack->missing_count);
    if (out == nullptr || len > capacity) return 0;
    if (ack->missing_count > 0 && missing == nullptr) return 0;
    put_prefix(out, ack->version, SEG_ACK);
    put_u16(out + 4, ack->free_buffers);
    put_u16(out + 6, ack->missing_count);
    put_u32(out + 8, ack->upto);
    put_u32(out + 12, ack->echo);
    put_u32(out + 16, ack->reserved);
    for (int i = 0; i < ack->missing_count; ++i) put_u32(out + SEG_ACK_HEADER_SIZE + 4 * i, missing[i]);
    return len;
}

int seg_put_direct(uint8_t* out, int capacity, const uint8_t* payload, uint16_t len) {
    int total = SEG_DIRECT_HEADER_SIZE + int(len);
    if (out == nullptr || total > capacity || (len > 0 && payload == nullptr)) return 0;
    put_prefix(out, STREAM_VERSION, SEG_DIRECT);
    put_u16(out + 4, len);
    put_u16(out + 6, crc16(payload, len));
    // An empty message may come with a null payload, which memcpy must not be given even for zero
    // bytes.
    if (len > 0) std::memcpy(out + SEG_DIRECT_HEADER_SIZE, payload, len);
    return total;
}
