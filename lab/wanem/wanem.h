// The lab's WAN emulator: what tessel-wanem is made of, apart from its poll
// loop. Packet classification, the impairment decisions and the endpoint
// parser are pure functions over bytes, text and a time passed in (no clock,
// no descriptor), so they are tested as tables and fuzzed; tun_open_in_netns
// is the one call that touches the system.
//
// Threads: single-threaded program; nothing here takes a lock. An EgressState
// belongs to whoever forwards that egress's packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum {
    WANEM_PACKET_MAX = 2048,        // bytes of one packet buffer; a TUN's MTU must stay below it
    WANEM_IFNAME_MAX = 15,          // characters of an interface name (IFNAMSIZ - 1)
    WANEM_BURST_MIN_BYTES = 3000,   // a rate's bucket holds at least two full-size packets
    WANEM_BURST_NS = 1000000,       // ... or 1 ms of the rate, whichever is larger
    WANEM_QUEUE_MS_DEFAULT = 100,   // milliseconds of rate a rate-limited egress queues before tail drop
    WANEM_TUN_QUEUE = 16384,        // packets a TUN holds for us to read (its txqueuelen)
};

// ---- Packet classification --------------------------------------------------

enum PacketKind {
    PACKET_IPV4,                    // a well-formed IPv4 header; destination is set
    PACKET_IPV6,                    // version 6: not forwarded
    PACKET_SHORT,                   // fewer bytes than an IPv4 header, or than its lengths say
    PACKET_BAD_HEADER,              // version other than 4 and 6, header length, total length or checksum wrong
};

struct PacketClass {
    PacketKind kind;
    uint32_t destination;           // host byte order; 0 unless kind == PACKET_IPV4
};

// What the len bytes at data are, as read from a TUN without packet info.
// Any bytes, any length (data may be null when len is 0).
PacketClass classify_packet(const uint8_t* data, size_t len);

// ---- Impairments ------------------------------------------------------------

// What one egress does to the packets it sends. Probabilities are 0..1.
struct Impairment {
    int64_t delay_ns = 0;           // added to every packet that is not reordered
    int64_t jitter_ns = 0;          // uniform in [-jitter, +jitter] on top of the delay
    double loss = 0;
    double duplicate = 0;           // share of packets sent twice (the copy is impaired on its own)
    double reorder = 0;             // share of packets that skip the delay line
    double rate_mbit = 0;           // 0: no rate limit
    int64_t queue_ns = int64_t(WANEM_QUEUE_MS_DEFAULT) * 1000000;  // rate queue bound, as waiting time
};

// Sets the impairment named key ("delay", "jitter", "loss", "duplicate",
// "reorder", "rate", "queue-ms") from its text (milliseconds, percent 0..100,
// Mbit/s; decimals allowed). False, with *error saying why, for an unknown
// key or a value out of range; *imp is then unchanged.
bool impairment_set(Impairment* imp, const std::string& key, const std::string& value, std::string* error);

// "delay 50 ms, jitter 5 ms, loss 1%" style text; "none" without any.
std::string impairment_describe(const Impairment& imp);

// A small seeded generator (xorshift64* over a splitmix64 seed): the same
// seed gives the same draws on every machine.
struct Rng {
    uint64_t state = 1;
};
void rng_seed(Rng* rng, uint64_t seed);
uint64_t rng_next(Rng* rng);
double rng_unit(Rng* rng);          // [0, 1)

// One egress's state between packets. Zero-initialised apart from the
// generator, which rng_seed sets.
struct EgressState {
    Rng rng;
    int64_t bucket_tat_ns = 0;      // when the token bucket would be full again (virtual time)
    int64_t last_release_ns = INT64_MIN;  // release time of the last packet on the delay line
};

// The first decision on a packet entering an egress: dropped for loss, or
// sent once, or twice.
struct Admission {
    bool lost;
    bool duplicated;
};
Admission impair_admit(EgressState* st, const Impairment& imp);

// When one copy of a packet of len bytes, entering at now_ns, leaves.
//
// Rate: a token bucket of rate_mbit with WANEM_BURST room; a packet that
// finds it empty waits behind the ones before it, and one that would wait
// longer than queue_ns is dropped (queue_full; nothing else changes).
// Delay: the packet then waits delay ± jitter, but never leaves before the
// packet that entered the delay line before it, so jitter alone keeps the
// order. A reordered packet skips the delay line: it leaves when the bucket
// lets it, ahead of packets still waiting out their delay.
struct Schedule {
    bool queue_full;
    bool reordered;
    int64_t release_ns;
};
Schedule impair_schedule(EgressState* st, const Impairment& imp, int64_t now_ns, size_t len);

// ---- Endpoints ----------------------------------------------------------------

struct EndpointSpec {
    std::string netns;              // a name under /run/netns
    std::string ifname;
    std::vector<uint32_t> addresses;   // host byte order
    // "key=value" impairments after "@", applied over the global ones.
    std::vector<std::pair<std::string, std::string>> overrides;
};

// Reads NETNS:IFNAME:ADDR[,ADDR...][@KEY=VALUE[,KEY=VALUE...]]. False, with
// *error saying what is wrong, otherwise (the override values are checked by
// impairment_set later).
bool parse_endpoint(const std::string& text, EndpointSpec* out, std::string* error);

// ---- Network namespaces --------------------------------------------------------

// Enters /run/netns/<netns> on the calling thread, calls make there, and
// comes back: make's descriptor, or -1 with *error saying why (make sets it
// for its own failures). The calling thread is in its own namespace again on
// return, or the result is -1.
int in_netns(const std::string& netns, const std::function<int(std::string*)>& make, std::string* error);

// An AF_INET socket of the type (SOCK_DGRAM, SOCK_STREAM) that lives in the
// namespace and is used from this one; close-on-exec.
int socket_in_netns(const std::string& netns, int type, std::string* error);

// ---- TUN devices --------------------------------------------------------------

// Creates the TUN device ifname (no packet info) inside the network namespace
// /run/netns/<netns> and returns its descriptor, non-blocking and
// close-on-exec; the device goes away with the descriptor. The calling thread
// is back in its own namespace on return. -1, with *error saying why, on
// failure.
int tun_open_in_netns(const std::string& netns, const std::string& ifname, std::string* error);
