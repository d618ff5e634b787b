// The attacker: a UDP socket of its own on a loopback address it chooses
// (the peer's address with another port, or another 127.x address), and the
// datagrams it forges: core datagrams built as every node builds them,
// stream segments with valid checksums, and random bytes.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Attacker {
    int fd = -1;
    std::string address;
    int port = 0;
};

// Binds a non-blocking UDP socket to address with a port the system picks.
bool attacker_open(Attacker* a, const std::string& address);
void attacker_close(Attacker* a);

// Sends one datagram to to_address:to_port; false when the send failed.
bool attacker_send(const Attacker* a, const std::string& to_address, int to_port, const Bytes& datagram);

// Every datagram that reaches the attacker's socket within timeout_ms, with
// the port it came from.
struct Heard {
    int from_port = 0;
    Bytes bytes;
};
std::vector<Heard> attacker_listen(const Attacker* a, int timeout_ms);

// A core datagram of the type with the payload text (null for none),
// stamped and scrambled as dgram_send does.
Bytes forge_core(uint16_t type, const char* text);

// A data segment built like the real one `like` (its version, flags,
// window byte and channel) with another sequence number and payload bytes
// of the same length drawn from gen, under a valid checksum.
Bytes forge_data(const Bytes& like, uint32_t seq, std::mt19937& gen);

// A stream probe that claims newest as the newest segment in flight.
Bytes forge_stream_probe(uint32_t newest, uint32_t echo);

// A heartbeat with a well-formed payload, and a path-size probe of size n.
Bytes forge_heartbeat();
Bytes forge_mtu_probe(int n);

// A datagram for a flood: random bytes of 1..1600 bytes (some longer than
// any datagram may be), or well-formed core datagrams and stream segments
// with random fields and texts, so that they pass the first checks.
Bytes random_datagram(std::mt19937& gen);

// A sequence number of a data segment, or 0 when the datagram is none.
uint32_t data_seq_of(const Bytes& datagram);
