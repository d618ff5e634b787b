// What an attacker on the same host sees: the UDP datagrams on the loopback
// interface, read through a packet socket (root or CAP_NET_RAW only). It
// keeps the newest data segment sent to each watched port, so forged
// segments can aim just ahead of the receiver, and the newest datagrams
// between watched ports, for replay.
#pragma once

#include "tests/attack/forge.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

struct Sniffed {
    std::string to_address;
    int to_port = 0;
    Bytes bytes;
};

struct LoopbackSniffer {
    int fd = -1;
    std::set<int> ports;            // datagrams to these ports are looked at
    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex mutex;               // guards what follows
    std::map<int, Bytes> newest_data;   // by receiving port: the data segment with the highest number
    std::deque<Sniffed> kept;       // the newest datagrams between watched ports
    size_t keep_max = 4096;
    uint64_t seen = 0;              // datagrams to watched ports
};

// Opens the packet socket on "lo" and starts reading on a thread of its own;
// false when the socket cannot be opened (not root).
bool sniffer_start(LoopbackSniffer* s, const std::set<int>& ports);
void sniffer_stop(LoopbackSniffer* s);

// The data segment with the highest sequence number seen going to the port;
// empty when none was seen.
Bytes sniffer_newest_data(LoopbackSniffer* s, int to_port);

// A copy of the kept datagrams, oldest first.
std::deque<Sniffed> sniffer_kept(LoopbackSniffer* s);
