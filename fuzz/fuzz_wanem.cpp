// The lab's WAN emulator: its packet classifier over whatever a TUN hands
// it, and the endpoint and impairment texts of its command line. The first
// input byte picks the parser; the rest is its input.
#include "fuzz/records.h"
#include "lab/wanem/wanem.h"

#include <cstring>
#include <string>

namespace {

void packet(const uint8_t* data, size_t size) {
    // An empty packet is passed as a null pointer with size 0, so the classifier has to look at
    // the size before it reads a byte.
    PacketClass c = classify_packet(size == 0 ? nullptr : data, size);
    switch (c.kind) {
    case PACKET_IPV4: {
        FUZZ_CHECK(size >= 20 && (data[0] >> 4) == 4);
        uint32_t dest = uint32_t(data[16]) << 24 | uint32_t(data[17]) << 16 | uint32_t(data[18]) << 8 | data[19];
        FUZZ_CHECK(c.destination == dest);
        break;
    }
    case PACKET_IPV6: FUZZ_CHECK(size >= 1 && (data[0] >> 4) == 6 && c.destination == 0); break;
    case PACKET_SHORT:
    case PACKET_BAD_HEADER: FUZZ_CHECK(c.destination == 0); break;
    default: FUZZ_CHECK(false);
    }
}

void endpoint(const uint8_t* data, size_t size) {
    EndpointSpec spec;
    std::string error;
    if (!parse_endpoint(std::string(reinterpret_cast<const char*>(data), size), &spec, &error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(!spec.addresses.empty());
    // Parsing leaves the overrides as key and value texts. Whether impairment_set takes or refuses
    // one is open here, so its result isn't checked.
    for (const auto& [key, value] : spec.overrides) {
        Impairment imp;
        impairment_set(&imp, key, value, &error);
    }
}

void impairment(uint8_t which, const uint8_t* data, size_t size) {
    static const char* const kKeys[] = {"delay", "jitter", "loss", "duplicate", "reorder", "rate", "queue-ms", "other"};
    Impairment imp;
    Impairment before = imp;
    std::string error;
    if (impairment_set(&imp, kKeys[which % 8], std::string(reinterpret_cast<const char*>(data), size), &error)) {
        FUZZ_CHECK(imp.loss >= 0 && imp.loss <= 1 && imp.duplicate >= 0 && imp.duplicate <= 1);
        FUZZ_CHECK(imp.reorder >= 0 && imp.reorder <= 1 && imp.rate_mbit >= 0);
        FUZZ_CHECK(imp.delay_ns >= 0 && imp.jitter_ns >= 0 && imp.queue_ns >= 0);
        impairment_describe(imp);
    } else {
        FUZZ_CHECK(!error.empty());
        // A refused text must leave the settings byte for byte as they were.
        FUZZ_CHECK(std::memcmp(&imp, &before, sizeof imp) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t which = data[0];
    switch (which % 3) {
    case 0: packet(data + 1, size - 1); break;
    case 1: endpoint(data + 1, size - 1); break;
    // The quotient carries the key: byte 8 gives 8 % 3 = 2 for this parser and 8 / 3 = 2 for
    // "loss".
    default: impairment(uint8_t(which / 3), data + 1, size - 1); break;
    }
    return 0;
}
