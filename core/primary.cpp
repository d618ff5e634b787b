// The primary server's address, shared between the session and the links.
#include "core/base/text.h"
#include "core/state.h"

#include <cstring>
#include <mutex>

namespace {
// One mutex covers the primary's address bytes, length and text, so core_get_primary cannot pair
// the bytes of one address with the length of another. A stored length of 0 tells callers that no
// primary is known.
std::mutex g_primary_mutex;
}

void core_set_primary(const sockaddr* addr, socklen_t len, const char* text) {
    std::lock_guard<std::mutex> guard(g_primary_mutex);
    if (len > sizeof g_core.primary_addr) len = sizeof g_core.primary_addr;
    std::memcpy(&g_core.primary_addr, addr, len);
    g_core.primary_addr_len = int32_t(len);
    text_copy(g_core.primary_text, sizeof g_core.primary_text, text);
}

// Copies the whole storage, so only the returned length says how much of it counts.
socklen_t core_get_primary(sockaddr_storage* out) {
    std::lock_guard<std::mutex> guard(g_primary_mutex);
    std::memcpy(out, &g_core.primary_addr, sizeof *out);
    return socklen_t(g_core.primary_addr_len);
}

// Compares IPv4 endpoints only: null, too short or another family gives 0, so an unset primary of
// length 0 matches nothing.
int sockaddr_same(const sockaddr* a, socklen_t a_len, const sockaddr* b, socklen_t b_len) {
    if (a == nullptr || b == nullptr || a_len < socklen_t(sizeof(sockaddr_in)) ||
        b_len < socklen_t(sizeof(sockaddr_in)) || a->sa_family != AF_INET || b->sa_family != AF_INET) {
        return 0;
    }
    const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(a);
    const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
}
