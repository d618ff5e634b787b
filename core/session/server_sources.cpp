// Whom the session takes server datagrams from: the servers of its list at
// the server port, and the configured server, the only one a first list can
// come from. Everything else is dropped and counted.
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/session/session.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>

namespace {

// Guards g_configured, which is replaced whole, so a reader cannot pair a new address with an old
// port. It is never held together with server_list_lock: is_listed has released that one before
// is_configured takes this.
std::mutex g_configured_mutex;
sockaddr_in g_configured = {};      // sin_family 0 until a list request went out
std::atomic<uint32_t> g_dropped{0};

// Relaxed order is enough because no other data is published through the count.
void count_dropped() {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
}

// Null for a missing, too short or non-IPv4 address; the length is checked before sa_family is
// read. Both checks below count null as a drop.
const sockaddr_in* ipv4_of(const sockaddr* addr, socklen_t len) {
    if (addr == nullptr || len < socklen_t(sizeof(sockaddr_in)) || addr->sa_family != AF_INET) return nullptr;
    return reinterpret_cast<const sockaddr_in*>(addr);
}

bool is_configured(const sockaddr_in& from) {
    std::lock_guard<std::mutex> guard(g_configured_mutex);
    // Both sides are in network byte order, so they compare without conversion. The family test
    // keeps the zeroed initial value from matching.
    return g_configured.sin_family == AF_INET && g_configured.sin_addr.s_addr == from.sin_addr.s_addr &&
           g_configured.sin_port == from.sin_port;
}

bool is_listed(const sockaddr* from) {
    char text[IPV4_TEXT_SIZE] = "";
    addr_to_text(from, text, sizeof text, nullptr);
    if (text[0] == '\0') return false;
    bool found = false;
    lock_enter(&g_core.server_list_lock);
    for (ServerEntry* entry = g_core.server_list; entry != nullptr && !found; entry = entry->next) {
        found = std::strcmp(entry->ipv4_text, text) == 0;
    }
    lock_leave(&g_core.server_list_lock);
    return found;
}

}  // namespace

void server_sources_clear() {
    {
        std::lock_guard<std::mutex> guard(g_configured_mutex);
        g_configured = sockaddr_in();
    }
    g_dropped = 0;
}

void server_sources_configured(const sockaddr_in& addr) {
    std::lock_guard<std::mutex> guard(g_configured_mutex);
    g_configured = addr;
}

bool server_sources_take(const sockaddr* from, socklen_t from_len) {
    const sockaddr_in* in = ipv4_of(from, from_len);
    // The null test must come first, as the port is read through in. The port test binds the
    // configured server too, and spares a datagram from another port both locks.
    if (in == nullptr || ntohs(in->sin_port) != g_core.server_port || !(is_listed(from) || is_configured(*in))) {
        count_dropped();
        return false;
    }
    return true;
}

// Looks at neither the list nor the configured server, so it needs no lock.
bool server_sources_is(const sockaddr* from, socklen_t from_len, const char* ipv4_text, uint16_t port) {
    const sockaddr_in* in = ipv4_of(from, from_len);
    char text[IPV4_TEXT_SIZE] = "";
    if (in != nullptr) addr_to_text(from, text, sizeof text, nullptr);
    if (in == nullptr || ntohs(in->sin_port) != port || std::strcmp(text, ipv4_text) != 0) {
        count_dropped();
        return false;
    }
    return true;
}

uint32_t server_sources_drop_count() {
    return g_dropped.load(std::memory_order_relaxed);
}
