// The datagrams the code under test sent while fuzzed (see
// loopback_guard.cpp): none of them reaches the network.
#pragma once

#include "fuzz/records.h"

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
