// Frames as bytes for the tests: made by the real builders, or written field
// by field to say what a sender must not.
#pragma once

#include "tunnel/frames/frames.h"

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The key window of a scrambling key index (1..17).
const uint8_t* key_window(int key_index);

TunnelFrameHeader header_of(const Bytes& frame);

Bytes data_frame(uint16_t id, const std::string& data, int scramble);
Bytes login_result(int32_t result);
Bytes close_frame(uint16_t id);

// A frame written field by field, the payload as given (clear, or scrambled
// under key_index when that is 1..17).
Bytes raw_frame(uint16_t type, uint16_t key_index, uint16_t payload_length, Bytes payload);

// The payload of a data frame: id, length, data.
Bytes data_payload(uint16_t id, const std::string& data);
