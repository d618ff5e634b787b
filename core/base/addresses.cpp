// IPv4 address texts, name resolution and this host's own addresses.
#include "core/base/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <string>

namespace {
// Converts between IPv4 texts and socket addresses, resolves host names, and lists the addresses
// this host can offer. The list comes from a pinned text when one is set, otherwise from the
// interfaces, and is_local_address searches that same list. The pinned text and its flag are the
// only shared state, and g_local_mutex guards both.
std::mutex g_local_mutex;
// Kept apart from the text because a pinned empty list means "offer none", which differs from no
// pin.
bool g_local_pinned = false;
std::string g_local_list;

bool is_loopback_net(uint32_t addr_net) {
    return (ntohl(addr_net) >> 24) == 127;
}

// Appends text to the comma-joined list in buf when it fits; false when not.
bool append_address(char* buf, size_t size, const char* text) {
    size_t used = std::strlen(buf);
    if (used + std::strlen(text) + 1 >= size) return false;
    if (used > 0) std::strcat(buf, ",");
    std::strcat(buf, text);
    return true;
}
}  // namespace

int is_ipv4_text(const char* text) {
    if (text == nullptr) return 0;
    int a, b, c, d;
    if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return 0;
    if (a < 1 || a > 255) return 0;
    if (b < 0 || b > 255 || c < 0 || c > 255 || d < 0 || d > 255) return 0;
    return 1;
}

int resolve_ipv4(const char* text, uint16_t port, sockaddr_in* out) {
    return resolve_ipv4_why(text, port, out, nullptr, 0);
}

// Tries the text as a dotted address first, which needs no lookup, then asks the resolver. *out
// gets its values only on success, so after a failure it keeps the zeros written at the start.
int resolve_ipv4_why(const char* text, uint16_t port, sockaddr_in* out, char* why, size_t why_size) {
    std::memset(out, 0, sizeof *out);
    if (why != nullptr && why_size > 0) why[0] = '\0';
    if (text == nullptr || text[0] == '\0') {
        if (why != nullptr) std::snprintf(why, why_size, "no host name");
        return 0;
    }
    if (is_ipv4_text(text)) {
        in_addr_t addr = inet_addr(text);
        if (addr != INADDR_NONE) {
            out->sin_family = AF_INET;
            out->sin_port = htons(port);
            out->sin_addr.s_addr = addr;
            return 1;
        }
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing each address once per type; only the
    // first result is used.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    int r = getaddrinfo(text, nullptr, &hints, &result);
    if (r != 0 || result == nullptr) {
        if (why != nullptr) {
            // With EAI_SYSTEM the cause is in errno, so it is read before freeaddrinfo or another
            // call can change it.
            const char* text_why = r == 0 ? "no IPv4 address" : r == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(r);
            std::snprintf(why, why_size, "%s", text_why);
        }
        if (result != nullptr) freeaddrinfo(result);
        return 0;
    }
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    out->sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return 1;
}

char* ipv4_to_text(uint32_t addr_net, char* buf, size_t size) {
    if (buf == nullptr || size < IPV4_TEXT_SIZE) {
        errno = ENOSPC;
        return nullptr;
    }
    // Network order puts the first number at the lowest address, so the bytes print in order on
    // any host without ntohl.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr_net);
    std::snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

void addr_to_text(const sockaddr* addr, char* buf, size_t size, uint16_t* port) {
    if (addr == nullptr || addr->sa_family != AF_INET) return;
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(addr);
    if (port != nullptr) *port = ntohs(sin->sin_port);
    ipv4_to_text(sin->sin_addr.s_addr, buf, size);
}

void pin_local_addresses(const char* list) {
    std::lock_guard<std::mutex> guard(g_local_mutex);
    g_local_pinned = list != nullptr;
    g_local_list = list != nullptr ? list : "";
}

int local_addresses(char* buf, size_t size) {
    int count = local_addresses_checked(buf, size);
    // Callers of this form cannot tell unreadable interfaces from a host without addresses; both
    // give 0.
    return count < 0 ? 0 : count;
}

int local_addresses_checked(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    std::memset(buf, 0, size);
    int count = 0;
    {
        // The block ends the lock before the interfaces are read, so pin_local_addresses never
        // waits for that.
        std::lock_guard<std::mutex> guard(g_local_mutex);
        if (g_local_pinned) {
            std::string list = g_local_list;
            size_t start = 0;
            while (start <= list.size()) {
                size_t end = list.find(',', start);
                if (end == std::string::npos) end = list.size();
                std::string item = list.substr(start, end - start);
                start = end + 1;
                if (item.empty() || !is_ipv4_text(item.c_str())) continue;
                // A pinned list may name other 127.x addresses (tests do), but
                // never the loopback address every host shares.
                if (item == "127.0.0.1") continue;
                if (!append_address(buf, size, item.c_str())) break;
                ++count;
            }
            return count;
        }
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface can be listed without an address, so the null test must come before the
        // family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if (!(it->ifa_flags & IFF_UP)) continue;
        uint32_t addr = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        if (is_loopback_net(addr)) continue;
        char text[IPV4_TEXT_SIZE];
        ipv4_to_text(addr, text, sizeof text);
        if (!append_address(buf, size, text)) break;
        ++count;
    }
    freeifaddrs(list);
    return count;
}

int is_local_address(const char* text) {
    if (text == nullptr) return 0;
    char list[1024];
    if (local_addresses(list, sizeof list) == 0) return 0;
    // Every entry is compared, however many the host has.
    char* save = nullptr;
    // strtok_r keeps its position in save, so threads calling this at once do not disturb each
    // other.
    for (char* item = strtok_r(list, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
        if (std::strcmp(item, text) == 0) return 1;
    }
    return 0;
}
