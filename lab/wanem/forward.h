// The forwarding loop of tessel-wanem, private to lab/wanem: TUN descriptors
// in, impaired packets out, until a stop signal. Main thread only.
#pragma once

#include "lab/wanem/wanem.h"

#include <cstdint>
#include <string>
#include <vector>

enum {
    FORWARD_READ_BATCH = 64,        // packets read from one TUN per pass before the others get a turn
    FORWARD_SLOTS_PER_CHUNK = 1024, // packet buffers allocated together when the pool grows
    FORWARD_SLOTS_MAX = 65536,      // packets held at once (128 MiB); beyond it arrivals are dropped
};

struct EndpointCounters {
    uint64_t in = 0;                // packets read from its TUN
    uint64_t out = 0;               // packets written to its TUN
    uint64_t lost = 0;              // dropped for loss on the way to it
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t queue_dropped = 0;     // tail drops of its rate queue, or no free buffer
    uint64_t unroutable = 0;        // read from it for an address no endpoint holds
    uint64_t not_ipv4 = 0;          // read from it: IPv6, short, bad header or too long
    uint64_t write_failed = 0;      // its TUN refused a packet (down, no buffer)
};

struct Endpoint {
    EndpointSpec spec;
    Impairment imp;                 // on packets sent to it
    int fd = -1;
    EndpointCounters counters;
};

// Forwards between the endpoints' open TUNs until stop_requested(). seed
// starts each egress's generator (one per endpoint, so each direction replays
// on its own). True on a stop, false with *error when polling failed.
bool forward_run(std::vector<Endpoint>* endpoints, uint64_t seed, std::string* error);

// One line of counters per endpoint, for the log at exit.
std::string forward_counters_line(const Endpoint& endpoint);
