// Packet classification: is it an IPv4 packet we can route, and to whom.
#include "lab/wanem/wanem.h"

namespace {

enum {
    IPV4_HEADER_MIN = 20,           // bytes without options
};

// Reads a big-endian field byte by byte, so neither the host's byte order nor alignment matters.
uint16_t read16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

bool header_checksum_ok(const uint8_t* header, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += read16(header + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The sum includes the checksum field itself, so an intact header folds to 0xffff.
    return sum == 0xffff;
}

}  // namespace

// The order of the tests keeps reads in bounds: 20 bytes are assured before the length fields are
// read, and the whole header before it is summed.
PacketClass classify_packet(const uint8_t* data, size_t len) {
    PacketClass result{PACKET_SHORT, 0};
    if (len == 0 || data == nullptr) return result;
    unsigned version = data[0] >> 4;
    if (version == 6) {
        result.kind = PACKET_IPV6;
        return result;
    }
    if (version != 4) {
        result.kind = PACKET_BAD_HEADER;
        return result;
    }
    if (len < IPV4_HEADER_MIN) return result;
    // The low four bits count 4-byte words, so 5 means 20 bytes.
    size_t header_len = size_t(data[0] & 0x0f) * 4;
    size_t total_len = read16(data + 2);
    if (header_len < IPV4_HEADER_MIN || total_len < header_len) {
        result.kind = PACKET_BAD_HEADER;
        return result;
    }
    if (header_len > len || total_len > len) return result;
    if (!header_checksum_ok(data, header_len)) {
        result.kind = PACKET_BAD_HEADER;
        return result;
    }
    result.kind = PACKET_IPV4;
    // Built in host order: bytes 10, 0, 0, 2 give 0x0a000002.
    result.destination = uint32_t(data[16]) << 24 | uint32_t(data[17]) << 16 | uint32_t(data[18]) << 8 | data[19];
    return result;
}
