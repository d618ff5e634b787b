// Loopback UDP sockets that speak core datagrams, for tests that play a
// client or a server by hand.
#pragma once

#include "core/wire/dgram.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

struct TestSocket {
    int fd = -1;
    uint16_t port = 0;              // its local port

    TestSocket() = default;
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;
    ~TestSocket();
};

// A UDP socket bound to the address and port (0: any free port). False on failure.
bool test_socket_open(TestSocket* sock, const char* address = "127.0.0.1", uint16_t port = 0);

sockaddr_in test_addr(const char* address, uint16_t port);

// Sends a datagram of the type with the payload text (null: none).
void test_send(const TestSocket& sock, const sockaddr_in& to, uint16_t type, const char* payload);

// Sends the bytes as they are.
void test_send_raw(const TestSocket& sock, const sockaddr_in& to, const std::vector<uint8_t>& bytes);

struct TestDgram {
    DgramHeader header;
    std::string text;               // payload text up to its zero byte
    sockaddr_in from;
};

// The next well-formed datagram within timeout_ms (others are skipped), or false.
bool test_recv(const TestSocket& sock, int timeout_ms, TestDgram* out);

// The bytes of a datagram of the type with the payload text, as sent.
std::vector<uint8_t> test_dgram(uint16_t type, const char* payload);

struct TestRaw {
    std::vector<uint8_t> bytes;
    sockaddr_in from;
};

// The next datagram of any kind within timeout_ms, as it arrived, or false.
bool test_recv_raw(const TestSocket& sock, int timeout_ms, TestRaw* out);
