// SOCKS 4, 4a and 5 request parsing and replies.
#include "tunnel/socks.h"

#include "core/base/net.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// The zero-terminated text that starts at bytes[at]: its length, or -1 when
// its zero is not among the n bytes yet.
int text_at(const uint8_t* bytes, int n, int at) {
    // at equals n when the previous field's zero was the last byte received, so the next text has
    // not begun.
    if (at >= n) return -1;
    const void* zero = std::memchr(bytes + at, 0, size_t(n - at));
    return zero == nullptr ? -1 : int(static_cast<const uint8_t*>(zero) - (bytes + at));
}

// Accepts 1 to 255 bytes. A version 5 name carries its own length and could hold a zero: 'a', 0,
// 'b' has length 3 but strlen 1, and is refused rather than cut short.
bool set_name(SocksRequest* out, const uint8_t* name, int len) {
    if (len <= 0 || len > SOCKS_NAME_MAX) return false;
    std::memcpy(out->host, name, size_t(len));
    out->host[len] = 0;
    return std::strlen(out->host) == size_t(len);      // no zero byte inside
}

}  // namespace

// Parses from the front on every call, so the caller passes all bytes gathered so far, not just
// the new ones.
int socks4_parse(const uint8_t* b, int n, SocksRequest* out) {
    std::memset(out, 0, sizeof *out);
    out->refusal = SOCKS4_REFUSED;
    if (n < 8) return SOCKS_MORE;
    if (b[0] != 4 || b[1] != 1) return SOCKS_REFUSED;
    // The port is big-endian: bytes 0x01 0xBB give 443.
    out->port = uint16_t(b[2] << 8 | b[3]);
    int user = text_at(b, n, 8);
    // An unfinished user id may grow to 255 bytes; the 256th without a zero ends the wait, so the
    // request cannot grow forever.
    if (user < 0) return n - 8 > SOCKS_NAME_MAX ? SOCKS_REFUSED : SOCKS_MORE;
    int end = 8 + user + 1;
    if (b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] != 0) {
        int name = text_at(b, n, end);
        if (name < 0) return n - end > SOCKS_NAME_MAX ? SOCKS_REFUSED : SOCKS_MORE;
        if (!set_name(out, b + end, name)) return SOCKS_REFUSED;
        end += name + 1;
    } else {
        uint32_t addr;
        // The four bytes keep their network order, and memcpy avoids an unaligned read.
        std::memcpy(&addr, b + 4, 4);
        ipv4_to_text(addr, out->host, sizeof out->host);
    }
    if (out->port == 0) return SOCKS_REFUSED;
    out->length = end;
    return SOCKS_OK;
}

int socks5_greeting(const uint8_t* b, int n, int32_t* length) {
    if (n < 2) return SOCKS_MORE;
    if (b[0] != 5 || b[1] == 0) return SOCKS_REFUSED;
    if (n < 2 + b[1]) return SOCKS_MORE;
    *length = 2 + b[1];
    return std::memchr(b + 2, SOCKS5_NO_AUTH, b[1]) != nullptr ? SOCKS_OK : SOCKS_REFUSED;
}

int socks5_parse(const uint8_t* b, int n, SocksRequest* out) {
    std::memset(out, 0, sizeof *out);
    out->refusal = SOCKS5_GENERAL_FAILURE;
    // Version and command are judged as soon as their bytes arrive, so a wrong one is refused
    // without waiting for the rest.
    if (n >= 1 && b[0] != 5) return SOCKS_REFUSED;
    if (n >= 2 && b[1] != 1) {
        out->refusal = SOCKS5_COMMAND_NOT_SUPPORTED;
        return SOCKS_REFUSED;
    }
    if (n < 4) return SOCKS_MORE;
    int end;
    if (b[3] == 1) {
        end = 4 + 4;
        if (n < end + 2) return SOCKS_MORE;
        uint32_t addr;
        std::memcpy(&addr, b + 4, 4);
        ipv4_to_text(addr, out->host, sizeof out->host);
    } else if (b[3] == 3) {
        if (n < 5) return SOCKS_MORE;
        // end is the offset of the port. A name of 11 characters gives 16, so 18 bytes are needed.
        end = 5 + b[4];
        if (n < end + 2) return SOCKS_MORE;
        if (!set_name(out, b + 5, b[4])) return SOCKS_REFUSED;
    } else {
        out->refusal = SOCKS5_ADDRESS_NOT_SUPPORTED;
        return SOCKS_REFUSED;
    }
    out->port = uint16_t(b[end] << 8 | b[end + 1]);
    if (out->port == 0) return SOCKS_REFUSED;
    out->length = end + 2;
    return SOCKS_OK;
}

void socks4_reply(const uint8_t* request, uint8_t code, uint8_t* out) {
    out[0] = 0;
    out[1] = code;
    // Copies port and address, so request must hold at least 8 bytes.
    std::memcpy(out + 2, request + 2, 6);
}

void socks5_reply(uint8_t code, uint8_t* out) {
    // Version, code, reserved, address type 1, four address bytes and two port bytes; only the
    // code varies.
    static const uint8_t reply[SOCKS5_REPLY_SIZE] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::memcpy(out, reply, sizeof reply);
    out[1] = code;
}
