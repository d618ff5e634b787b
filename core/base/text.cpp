// Fixed-size text fields and decimal numbers in text.
#include "core/base/text.h"

#include <cstdlib>
#include <cstring>

void text_copy(char* field, size_t size, const char* text) {
    if (size == 0) return;
    // Reads at most size - 1 characters, leaving room for the zero byte: with size 4, "abcdef" is
    // stored as "abc" and one zero.
    size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0) std::memcpy(field, text, n);
    std::memset(field + n, 0, size - n);
}

int32_t text_to_int(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    return int32_t(std::strtol(text, nullptr, 10));
}
