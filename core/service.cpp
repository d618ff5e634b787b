// The core threads that drive the rendezvous-server side, and the one that
// keeps the links' timers.
#include "core/base/net.h"
#include "core/datagrams.h"
#include "core/link/link.h"
#include "core/session/session.h"
#include "core/state.h"

void core_service_thread(void*) {
    while (atomic_get(&g_core.running)) {
        server_session_step();
        timed_wait_us(SERVICE_PASS_US);
    }
}

void link_maintain_thread(void*) {
    while (atomic_get(&g_core.running)) {
        link_maintain();
        timed_wait_us(SERVICE_PASS_US);
    }
}

void server_recv_thread(void*) {
    uint8_t buf[RECV_BUF_SIZE];
    while (atomic_get(&g_core.running)) {
        // A session reset replaces the main socket; take it anew every round.
        int sock = atomic_get(&g_core.main_socket);
        int socks[2] = {core_wake_fd(CORE_WAKE_SERVER), sock};
        uint8_t ready[2] = {0, 0};
        int n = wait_readable(socks, 2, RECV_WAIT_MS, ready);
        if (n < 0 || (n == 0 && sock <= 0)) {
            timed_wait_us(RECV_FAIL_PAUSE_US);
            continue;
        }
        if (ready[0]) core_wake_drain(CORE_WAKE_SERVER);
        if (!ready[1]) continue;
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        // MSG_TRUNC gives the real length: a datagram longer than any message
        // is dropped rather than taken cut short.
        ssize_t got = recvfrom(sock, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got > ssize_t(sizeof buf)) continue;
        if (got > 0) {
            // Only the servers speak on this socket: what anyone else sends
            // is dropped before it is read.
            const sockaddr* source = reinterpret_cast<sockaddr*>(&from);
            if (server_sources_take(source, from_len)) dgram_check(sock, buf, int(got), source, from_len);
            continue;
        }
        // ICMP errors for what the session sent (the main socket queues them):
        // each is taken, or the socket would stay readable.
        char why[SERVER_CAUSE_SIZE];
        for (int i = 0; i < ERROR_QUEUE_TAKE_MAX && take_socket_error(sock, why, sizeof why, nullptr); ++i) {
            server_reach_refused(why);
        }
    }
}
