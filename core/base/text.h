// Fixed-size text fields and decimal numbers in text. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 for null or empty text, else the decimal value (leading blanks and a
// sign accepted, stops at the first non-digit), cut to 32 bits.
int32_t text_to_int(const char* text);

// Copies text into a fixed-size field, cut to size - 1 characters, and fills
// the rest of the field with zero bytes (null text gives an empty field).
void text_copy(char* field, size_t size, const char* text);
