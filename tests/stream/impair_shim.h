// A UDP forwarder on 127.0.0.1 that stands between two endpoints and drops,
// duplicates, reorders and delays their datagrams, driven by a seeded
// generator so that a failing run can be replayed with the same seed.
//
// Endpoint A sends to side_a, endpoint B to side_b; what arrives at one side
// leaves from the other, towards the endpoint that side does not face.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <vector>

enum { SHIM_A_TO_B = 0, SHIM_B_TO_A = 1 };

// Impairments of one direction; probabilities in parts per million.
struct ShimDirection {
    uint32_t loss_ppm = 0;
    uint32_t dup_ppm = 0;
    uint32_t reorder_ppm = 0;       // held back 1..3 ms longer, so later ones overtake it
};

struct ShimCounts {
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
};

// Called on the shim's thread for every datagram that arrives, before any
// impairment; a true result drops the datagram.
using ShimObserver = bool (*)(void* ctx, int direction, const uint8_t* data, int len);

struct ImpairShim {
    int side_a = 0;                 // socket that endpoint A sends to
    int side_b = 0;
    sockaddr_in side_a_addr{};
    sockaddr_in side_b_addr{};
    sockaddr_in endpoint_a{};
    sockaddr_in endpoint_b{};
    uint64_t seed = 0;
    uint32_t delay_us = 0;          // fixed one-way delay, both directions
    ShimObserver observer = nullptr;
    void* observer_ctx = nullptr;

    // Changed at any time by the test; read by the shim's thread.
    std::atomic<uint32_t> loss_ppm[2]{};
    std::atomic<uint32_t> dup_ppm[2]{};
    std::atomic<uint32_t> reorder_ppm[2]{};

    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex counts_mutex;
    ShimCounts counts[2];
};

// Binds the two sides on 127.0.0.1 and starts forwarding between the two
// endpoint addresses. Returns 0, or -1 when a socket could not be opened.
int shim_start(ImpairShim* shim, const sockaddr_in& endpoint_a, const sockaddr_in& endpoint_b,
               uint64_t seed, uint32_t delay_us, ShimDirection a_to_b, ShimDirection b_to_a);

void shim_set(ImpairShim* shim, int direction, ShimDirection impairments);

// Stops the thread and closes the sockets; datagrams still held are dropped.
void shim_stop(ImpairShim* shim);

ShimCounts shim_counts(ImpairShim* shim, int direction);

// Native handle of the shim's thread, for measuring its CPU time.
pthread_t shim_thread_handle(ImpairShim* shim);
