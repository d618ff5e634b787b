// Two UDP sockets on 127.0.0.1 for single-threaded stream tests: the stream
// sends from `near` to `far`, and the test reads at `far` what went out.
#pragma once

#include "core/base/net.h"
#include "stream/stream.h"

#include <cstdint>
#include <netinet/in.h>
#include <vector>

struct Loopback {
    int near_sock = 0;
    int far_sock = 0;
    sockaddr_in near_addr{};
    sockaddr_in far_addr{};

    Loopback();
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    const sockaddr* far() const { return reinterpret_cast<const sockaddr*>(&far_addr); }
    const sockaddr* near() const { return reinterpret_cast<const sockaddr*>(&near_addr); }
    socklen_t len() const { return sizeof(sockaddr_in); }

    // Every datagram waiting at far (or near), oldest first.
    std::vector<std::vector<uint8_t>> take_far();
    std::vector<std::vector<uint8_t>> take_near();
};

// Decoded views of what a test captured.
std::vector<DataSegment> data_segments(const std::vector<std::vector<uint8_t>>& dgrams);
std::vector<ProbeSegment> probes(const std::vector<std::vector<uint8_t>>& dgrams);
std::vector<AckSegment> acks(const std::vector<std::vector<uint8_t>>& dgrams);
std::vector<uint32_t> missing_of(const AckSegment& ack);

// An acknowledgement datagram.
std::vector<uint8_t> ack_dgram(uint16_t free_buffers, uint32_t upto,
                               const std::vector<uint32_t>& missing, uint32_t echo = 0);
// A data segment datagram with a correct checksum.
std::vector<uint8_t> data_dgram(uint32_t seq, const std::vector<uint8_t>& payload, uint8_t end_flag,
                                uint8_t sender_window = 1, uint8_t channel = 0);
std::vector<uint8_t> probe_dgram(uint32_t last_sent, uint32_t echo = 0);
