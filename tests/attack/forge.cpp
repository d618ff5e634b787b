/*
 * Plays the attacker's side of the tests with a loopback UDP socket and builders for the datagrams
 * it sends. A test opens an Attacker, passes what the forge functions or random_datagram return to
 * attacker_send, may collect replies with attacker_listen, and closes it at the end. The builders
 * need no socket and return plain bytes. Those that take a generator draw from the caller's, so a
 * fixed seed repeats the same choices.
 */
#include "tests/attack/forge.h"

#include "core/wire/dgram.h"
#include "core/wire/messages.h"
#include "stream/stream.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Core datagram types a node takes on its main socket or its link sockets.
const uint16_t kCoreTypes[] = {MSG_SERVER_PROBE_ANSWER, MSG_SERVER_LIST,  MSG_NAT_TEST_REPLY, MSG_LOGIN_ANSWER,
                               MSG_KEEPALIVE_ANSWER,    MSG_LINK_REQUEST, MSG_LINK_ANSWER,    MSG_PROBE,
                               MSG_PROBE_ANSWER,        MSG_HEARTBEAT,    MSG_HEARTBEAT_ANSWER, MSG_LINK_CLOSE,
                               MSG_RELAY_RELEASE,       MSG_LOGIN,        MSG_KEEPALIVE};

const uint16_t kStreamTypes[] = {SEG_DATA, SEG_PROBE, SEG_ACK, SEG_DIRECT, MSG_MTU_PROBE, MSG_MTU_ANSWER};

// A text of fields as payloads hold them: numbers, dotted addresses, ids.
std::string random_text(std::mt19937& gen) {
    // The modulus leaves out the array's closing zero byte, which would otherwise cut the text
    // short once it is passed on as a C string.
    static const char kChars[] = "0123456789|,.:-abcdef";
    std::string text(gen() % 64, ' ');
    for (char& c : text) c = kChars[gen() % (sizeof kChars - 1)];
    return text;
}

}  // namespace

// Any failure after the socket exists closes it again, so false leaves fd at -1. An attacker
// already open must be closed first, because fd is overwritten.
bool attacker_open(Attacker* a, const std::string& address) {
    a->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (a->fd < 0) return false;
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    // The port in sa is still 0, which lets bind choose a free one; getsockname then writes the
    // chosen port back into sa.
    socklen_t len = sizeof sa;
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        bind(a->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(a->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        attacker_close(a);
        return false;
    }
    a->address = address;
    a->port = ntohs(sa.sin_port);
    return true;
}

// Resetting fd makes a second close, or the close of an attacker that never opened, do nothing.
void attacker_close(Attacker* a) {
    if (a->fd >= 0) close(a->fd);
    a->fd = -1;
}

bool attacker_send(const Attacker* a, const std::string& to_address, int to_port, const Bytes& datagram) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(to_port));
    inet_pton(AF_INET, to_address.c_str(), &to.sin_addr);
    // A full send buffer is waited out briefly; the flood then goes on.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (sendto(a->fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
            return true;
        }
        if (errno != EAGAIN && errno != ENOBUFS) return false;
        // Waits at most 5 ms per attempt, so a blocked send gives up after about 15 ms.
        pollfd p{a->fd, POLLOUT, 0};
        poll(&p, 1, 5);
    }
    return false;
}

// Listens for the whole timeout even when something has arrived, so an empty result means silence
// over that time.
std::vector<Heard> attacker_listen(const Attacker* a, int timeout_ms) {
    std::vector<Heard> heard;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                           .count());
        // Also keeps a negative timeout from poll, which would wait without end.
        if (left <= 0) break;
        pollfd p{a->fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        uint8_t buf[2048];
        sockaddr_in from = {};
        socklen_t from_len = sizeof from;
        ssize_t n;
        // Empties the socket until the non-blocking read fails. A length of 0 counts too, since an
        // empty datagram is still one heard.
        while ((n = recvfrom(a->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len)) >= 0) {
            heard.push_back(Heard{ntohs(from.sin_port), Bytes(buf, buf + n)});
            from_len = sizeof from;
        }
    }
    return heard;
}

Bytes forge_core(uint16_t type, const char* text) {
    // Gives successive datagrams of a thread differing sequence values, repeatable from run to
    // run.
    thread_local std::mt19937 seqs(1);
    Bytes out(DGRAM_MAX_SIZE);
    int n = dgram_build(out.data(), type, text, seqs());
    out.resize(size_t(n));
    return out;
}

// Returns an empty vector when like does not parse as a data segment.
Bytes forge_data(const Bytes& like, uint32_t seq, std::mt19937& gen) {
    DataSegment seg = {};
    if (seg_parse_data(like.data(), int(like.size()), &seg) != SEG_CHECK_OK) return {};
    Bytes out(SEG_DATA_HEADER_SIZE + seg.payload_len);
    for (size_t i = SEG_DATA_HEADER_SIZE; i < out.size(); ++i) out[i] = uint8_t(gen());
    seg.seq = seq;
    // The checksum covers the payload alone, so it is taken after the random fill and before the
    // header is written.
    seg.checksum = crc16(out.data() + SEG_DATA_HEADER_SIZE, seg.payload_len);
    seg_put_data_header(out.data(), &seg);
    return out;
}

Bytes forge_stream_probe(uint32_t newest, uint32_t echo) {
    ProbeSegment probe = {};
    probe.last_sent = newest;
    probe.echo = echo;
    Bytes out(SEG_PROBE_SIZE);
    seg_put_probe(out.data(), &probe);
    return out;
}

Bytes forge_heartbeat() {
    char text[64];
    msg_format_heartbeat(text, sizeof text, STREAM_DEFAULT_BUFFERS, 1000, 0);
    return forge_core(MSG_HEARTBEAT, text);
}

// The size goes high byte first: 1000 becomes 0x03 0xE8 in a datagram of 1016 bytes.
Bytes forge_mtu_probe(int n) {
    Bytes out(16 + size_t(n), 0);
    out[0] = STREAM_MARKER;
    out[1] = STREAM_VERSION;
    out[2] = uint8_t(MSG_MTU_PROBE >> 8);
    out[3] = uint8_t(MSG_MTU_PROBE);
    out[4] = uint8_t(n >> 8);
    out[5] = uint8_t(n);
    return out;
}

Bytes random_datagram(std::mt19937& gen) {
    switch (gen() % 3) {
    case 0: {
        Bytes out(1 + gen() % 1600);
        for (uint8_t& b : out) b = uint8_t(gen());
        return out;
    }
    case 1: {
        uint16_t type = kCoreTypes[gen() % (sizeof kCoreTypes / sizeof kCoreTypes[0])];
        std::string text = random_text(gen);
        // About one in four goes out with no payload.
        return forge_core(type, gen() % 4 == 0 ? nullptr : text.c_str());
    }
    default: {
        uint16_t type = kStreamTypes[gen() % (sizeof kStreamTypes / sizeof kStreamTypes[0])];
        Bytes out(SEG_DATA_HEADER_SIZE + gen() % (SEG_MAX_PAYLOAD + 1));
        for (uint8_t& b : out) b = uint8_t(gen());
        out[0] = STREAM_MARKER;
        out[1] = STREAM_VERSION;
        out[2] = uint8_t(type >> 8);
        out[3] = uint8_t(type);
        if (type == SEG_DATA) {
            // Any sequence number, with a length and checksum that pass.
            uint16_t n = uint16_t(out.size() - SEG_DATA_HEADER_SIZE);
            uint16_t sum = crc16(out.data() + SEG_DATA_HEADER_SIZE, n);
            out[4] = uint8_t(n >> 8);
            out[5] = uint8_t(n);
            out[6] = uint8_t(sum >> 8);
            out[7] = uint8_t(sum);
        } else if (type == SEG_ACK) {
            // Byte 7 must match the length: 3 entries add 12 bytes to the header and store 3.
            out.resize(SEG_ACK_HEADER_SIZE + 4 * (gen() % 8));
            out[4] = 0;
            out[5] = uint8_t(gen() % 41);
            out[6] = 0;
            out[7] = uint8_t((out.size() - SEG_ACK_HEADER_SIZE) / 4);
        } else if (type == SEG_PROBE) {
            out.resize(SEG_PROBE_SIZE);
        }
        return out;
    }
    }
}

// A segment really numbered 0 looks the same as a datagram that does not parse.
uint32_t data_seq_of(const Bytes& datagram) {
    DataSegment seg = {};
    if (seg_parse_data(datagram.data(), int(datagram.size()), &seg) != SEG_CHECK_OK) return 0;
    return seg.seq;
}
