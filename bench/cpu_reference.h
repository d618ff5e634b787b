// The plain forms that the checksum and the cipher's buffer functions had
// before they were made fast: one table step per byte here, and the cipher's
// one call per block from the wire test's reference. The benchmark times
// them against the current ones and checks that both give the same bytes.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/wire/plain_tea.h"

uint16_t reference_crc16(const uint8_t* data, size_t length);
