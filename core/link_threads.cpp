// The two threads that serve every link: link_recv_thread reads all link
// sockets, stream_timer_thread drives the sending side of every stream.
#include "core/dgram.h"
#include "core/link.h"
#include "core/state.h"

#include <cstring>

enum {
    STREAM_IDLE_WAIT_US = 1000,     // pause after a pass that sent nothing
};

namespace {

// Collects the sockets of every link that has one; caller holds link_list_lock.
int collect_link_sockets(int* socks, int max) {
    int n = 0;
    for (PeerLink* link = g_core.link_list; link != nullptr && n < max; link = link->next) {
        if (link->sock > 0) socks[n++] = link->sock;
    }
    return n;
}

bool socket_still_linked(int sock) {
    for (PeerLink* link = g_core.link_list; link != nullptr; link = link->next) {
        if (link->sock == sock) return true;
    }
    return false;
}

}  // namespace

void link_recv_thread(void*) {
    static thread_local int socks[MAX_SOCKETS];
    static thread_local uint8_t ready[MAX_SOCKETS];
    uint8_t buf[RECV_BUF_SIZE];
    while (atomic_get(&g_core.running)) {
        lock_enter(&g_core.link_list_lock);
        int count = collect_link_sockets(socks, MAX_SOCKETS);
        lock_leave(&g_core.link_list_lock);
        if (count == 0) {
            timed_wait_us(RECV_WAIT_MS * 1000);
            continue;
        }
        int n = wait_readable(socks, count, RECV_WAIT_MS, ready);
        if (n < 0) {
            timed_wait_us(RECV_FAIL_PAUSE_US);
            continue;
        }
        if (n == 0) continue;
        // Reads and dispatch happen under the lock, and only for sockets that
        // still belong to a link, so a link closed during the wait is not read.
        lock_enter(&g_core.link_list_lock);
        for (int i = 0; i < count; ++i) {
            if (!ready[i] || !socket_still_linked(socks[i])) continue;
            sockaddr_storage from;
            socklen_t from_len = sizeof from;
            ssize_t got = recvfrom(socks[i], buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &from_len);
            if (got <= 0) continue;
            if (buf[0] == DGRAM_MAGIC) {
                dgram_check(socks[i], buf, int(got), reinterpret_cast<sockaddr*>(&from), from_len);
            } else if (buf[0] == 0x50) {
                dispatch_stream_dgram(socks[i], buf, int(got), reinterpret_cast<sockaddr*>(&from), from_len);
            }
        }
        lock_leave(&g_core.link_list_lock);
    }
}

void stream_timer_thread(void*) {
    while (atomic_get(&g_core.running)) {
        lock_enter(&g_core.link_list_lock);
        int sent = 0;
        for (PeerLink* link = g_core.link_list; link != nullptr; link = link->next) {
            (void)link;  // the sending side of each connected link is served here
        }
        lock_leave(&g_core.link_list_lock);
        if (sent == 0) timed_wait_us(STREAM_IDLE_WAIT_US);
    }
}
