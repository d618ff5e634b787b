// One exchange run through, a tool and a gateway each with its own view of
// the binding and the password, as the two programs would.
#pragma once

#include "tunnel/secure/secure.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct Side {
    std::string serial = "GW-0001";
    int32_t tool_link = 11;
    int32_t gateway_link = 22;
    std::string password = "correct horse";
    uint16_t flags = 0;             // SECURE_CAP_* in the offer (gateway) or the hello (tool)

    SecureBinding binding() const { return {serial.c_str(), tool_link, gateway_link}; }
};

struct Login {
    SecureExchange gateway = {};
    SecureExchange tool = {};
    SecureKeys gateway_keys = {};
    SecureKeys tool_keys = {};
    Bytes offer, hello, result;     // whole frames as sent
    int hello_rc = 0, check_rc = 0, tool_rc = 0;

    ~Login() {
        secure_keys_wipe(&gateway_keys);
        secure_keys_wipe(&tool_keys);
    }
    // The payload of a whole frame.
    static const uint8_t* payload(const Bytes& frame) { return frame.data() + FRAME_HEADER_SIZE; }
    static int payload_len(const Bytes& frame) { return int(frame.size()) - FRAME_HEADER_SIZE; }

    void make_offer(const Side& g);
    void make_hello(const Side& t);
    void check_hello();
    void check_result();
    // Everything in order.
    void all(const Side& g, const Side& t);
};

Bytes from_hex(const char* hex);
std::string to_hex(const uint8_t* bytes, size_t n);
