// Loopback UDP sockets that speak core datagrams.
#include "tests/rendezvous/test_udp.h"

#include "core/base/net.h"
#include "core/wire/dgram.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

// Opens IPv4 UDP sockets and exchanges datagrams over them, either built and parsed by the dgram
// functions or as bare bytes. A socket has to be opened before it sends or receives, and its
// descriptor is closed with the object. Both receive functions wait in a loop against a fixed
// deadline, so whatever they skip uses up the same timeout. Built datagrams draw their sequence
// numbers from one counter shared by all sockets.
TestSocket::~TestSocket() {
    if (fd > 0) close(fd);
}

bool test_socket_open(TestSocket* sock, const char* address, uint16_t port) {
    sock->fd = open_udp_socket(port, address);
    if (sock->fd <= 0) return false;
    sockaddr_in local;
    socklen_t len = sizeof local;
    // Reads back the bound address, so that with port 0 the caller learns which port the system
    // picked.
    getsockname(sock->fd, reinterpret_cast<sockaddr*>(&local), &len);
    sock->port = ntohs(local.sin_port);
    return true;
}

sockaddr_in test_addr(const char* address, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address);
    return a;
}

namespace {

// Incremented before use, so the first datagram built gets 1. Atomic, so threads building at once
// get different numbers.
std::atomic<uint32_t> g_seq{0};

}  // namespace

void test_send(const TestSocket& sock, const sockaddr_in& to, uint16_t type, const char* payload) {
    uint8_t buf[DGRAM_MAX_SIZE];
    int len = dgram_build(buf, type, payload, ++g_seq);
    udp_send_raw(sock.fd, buf, len, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> test_dgram(uint16_t type, const char* payload) {
    std::vector<uint8_t> bytes(DGRAM_MAX_SIZE);
    // Building already takes a sequence number; sending the returned bytes twice repeats that
    // number.
    bytes.resize(size_t(dgram_build(bytes.data(), type, payload, ++g_seq)));
    return bytes;
}

void test_send_raw(const TestSocket& sock, const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
    sendto(sock.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

bool test_recv(const TestSocket& sock, int timeout_ms, TestDgram* out) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // At least one look, also with no time left: a timeout of 0 asks
        // whether something is waiting now.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {sock.fd, POLLIN, 0};
        // Clamped at 0 because a negative timeout makes poll wait without limit: 5 ms past the
        // deadline, left is -5 and poll gets 0.
        if (poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) {
            if (left.count() <= 0) return false;
            continue;
        }
        uint8_t buf[DGRAM_MAX_SIZE];
        socklen_t from_len = sizeof out->from;
        // Readiness may be just a pending socket error; MSG_DONTWAIT keeps the read from blocking
        // past the deadline.
        ssize_t got = recvfrom(sock.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&out->from),
                               &from_len);
        // A skipped datagram has already overwritten out->from, so that field means something only
        // when true is returned.
        if (got <= 0 || !dgram_open(buf, int(got), &out->header)) continue;
        char text[DGRAM_MAX_TEXT + 1];
        dgram_payload_text(buf, int(got), text, sizeof text);
        out->text = text;
        return true;
    }
}

bool test_recv_raw(const TestSocket& sock, int timeout_ms, TestRaw* out) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // At least one look, also with no time left: a timeout of 0 asks
        // whether something is waiting now.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {sock.fd, POLLIN, 0};
        if (poll(&p, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) {
            if (left.count() <= 0) return false;
            continue;
        }
        uint8_t buf[2 * DGRAM_MAX_SIZE];
        socklen_t from_len = sizeof out->from;
        // A refused earlier send shows up here as an error; it is no datagram.
        ssize_t got = recvfrom(sock.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&out->from),
                               &from_len);
        if (got < 0) continue;
        // An empty datagram (got 0) counts here and gives empty bytes, whereas test_recv skips it.
        out->bytes.assign(buf, buf + got);
        return true;
    }
}
