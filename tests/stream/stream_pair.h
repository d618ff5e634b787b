// Two stream ends over real UDP sockets on 127.0.0.1 with an impairment shim
// between them, each driven the way the core drives a link: a timer thread
// that runs the service pass (and, like the link maintenance pass, delivers
// the peer's heartbeat figures every 200 ms and samples the rates), and a
// receive thread that waits on the socket and dispatches each datagram by
// type. Both hold the end's link lock, which stands in for link_list_lock,
// while they act on the streams. Writers and readers use the streams from
// threads of their own.
#pragma once

#include "core/base/threads.h"
#include "impair_shim.h"
#include "stream/stream.h"

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <random>
#include <vector>

enum {
    PAIR_HEARTBEAT_US = 200000,
    PAIR_SAMPLE_US = 50000,
    PAIR_IDLE_WAIT_US = 1000,       // timer pause after a pass that sent nothing ...
    PAIR_IDLE_SLICES = 10,          // ... in slices, ended by an acknowledgement
    PAIR_RECV_BATCH = 64,           // datagrams read per wake-up
    PAIR_RECV_WAIT_MS = 20,
};

struct StreamEnd {
    int32_t id = 0;
    int sock = 0;
    sockaddr_in addr{};             // this end's own address
    sockaddr_in peer_addr{};        // the shim side it talks to
    SendStream* tx = nullptr;
    RecvStream* rx = nullptr;
    Lock link_lock{};
    uint32_t rtt_us = 0;            // given to every service pass
    int32_t running = 0;
    ThreadHandle timer = nullptr;
    ThreadHandle receiver = nullptr;
    StreamEnd* peer = nullptr;
    std::atomic<bool> ack_arrived{false};   // set by the receive thread, taken by the timer
    std::atomic<uint64_t> overruns{0};      // new segments that found no free buffer here
};

struct PairConfig {
    uint64_t seed = 1;
    uint32_t delay_us = 0;          // one-way
    ShimDirection a_to_b;
    ShimDirection b_to_a;
    uint16_t segment_size = 1400;
    uint32_t rtt_us = 0;
};

struct StreamPair {
    StreamEnd a;
    StreamEnd b;
    ImpairShim shim;
};

// Opens the sockets, makes the streams, starts the shim and the four
// threads. Returns 0, or -1 when a socket or stream could not be made.
int pair_start(StreamPair* pair, const PairConfig& config);

// The fast mode for one end, as the core's p2p_stream_extend does it: both
// pools grow and the sender switches. pair_extend_sender grows only the
// sending side, for a fast sender facing a receiver that never grew. Any
// thread, while the pair runs; 1 when switched.
int pair_extend(StreamEnd* end);
int pair_extend_sender(StreamEnd* end);

// Stops and joins every thread, then frees the streams and sockets.
void pair_stop(StreamPair* pair);

// Messages of random sizes and contents from a seed: a writer and a checker
// made with the same seed see the same messages.
struct MessageSource {
    std::mt19937_64 gen;
    uint32_t min_size = 1;
    uint32_t max_size = 20480;
    std::vector<uint8_t> message;
    uint64_t count = 0;             // messages made so far

    MessageSource(uint64_t seed, uint32_t min_size, uint32_t max_size);
    void next();
};

// Writes messages whole (a message cut short by full buffers is continued
// by the next call). Returns the bytes taken by this call.
struct MessageWriter {
    MessageSource source;
    size_t offset = 0;
    uint64_t messages_done = 0;
    uint64_t bytes_done = 0;
    uint64_t limit = UINT64_MAX;    // messages to write in all

    MessageWriter(uint64_t seed, uint32_t min_size, uint32_t max_size);
    int32_t pump(SendStream* tx);
};

// Reads with buffers of random sizes and checks every byte, and that no read
// runs across the end of a message. Returns the bytes read by this call, or
// -1 at the first fault (described in error).
struct MessageChecker {
    MessageSource source;
    std::mt19937 sizes;
    size_t offset = 0;
    uint64_t messages_done = 0;
    uint64_t bytes_done = 0;
    std::vector<uint8_t> buffer;
    char error[200] = {0};

    MessageChecker(uint64_t seed, uint32_t min_size, uint32_t max_size);
    int32_t pump(RecvStream* rx);
};

// Seed for a test run: from TESSEL_STREAM_SEED when set, else from the clock.
uint64_t test_seed();
