// The datagrams the code under test sent while fuzzed (see
// loopback_guard.cpp): none of them reaches the network.
#pragma once

#include "fuzz/records.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

enum {
    SENT_KEEP_MAX = 4096,           // datagrams kept; later ones are dropped until the target clears the list
};

struct SentDgram {
    int sock;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

// Oldest first; the target clears it as it likes.
std::vector<SentDgram>& sent_dgrams();

// A dotted IPv4 address and a port as the sockets see them.
inline sockaddr_in ipv4(const char* text, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(text);
    return a;
}
