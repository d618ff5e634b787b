// tunnel_accept_thread: takes browser connections on the listeners of the
// sessions whose link is up.
#include "core/base/clock.h"
#include "core/base/net.h"
#include "core/base/threads.h"
#include "core/base/wake.h"
#include "tunnel/state.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

void tunnel_accept_thread(void*) {
    static thread_local int socks[MAX_SOCKETS];
    static thread_local uint8_t ready[MAX_SOCKETS];
    while (atomic_get(&tunnel_running)) {
        int count = 0;
        socks[count++] = g_tunnel.accept_wake;
        lock_enter(&g_tunnel.session_lock);
        for (TunnelSession* s = g_tunnel.session_list; s != nullptr && count < MAX_SOCKETS; s = s->next) {
            // Until the gateway has accepted the login, browsers wait in the
            // listen backlog: an open frame sent earlier would be refused.
            if (s->link > 0 && s->code > 0 && s->login == LOGIN_ACCEPTED && s->listener > 0) {
                socks[count++] = s->listener;
            }
        }
        lock_leave(&g_tunnel.session_lock);
        // Sessions that become ready or go away end the wait through
        // accept_wake, so an idle service wakes rarely.
        int n = wait_readable(socks, count, SOCKET_IDLE_WAIT_MS, ready);
        if (n < 0) {
            timed_wait_us(WAIT_FAIL_PAUSE_US);
            continue;
        }
        if (ready[0]) {
            wake_drain(g_tunnel.accept_wake);
            --n;
        }
        if (n <= 0) continue;
        bool added = false;
        bool no_descriptor = false;
        lock_enter(&g_tunnel.session_lock);
        for (TunnelSession* s = g_tunnel.session_list; s != nullptr; s = s->next) {
            bool is_ready = false;
            for (int i = 1; i < count && !is_ready; ++i) is_ready = ready[i] && socks[i] == s->listener;
            if (!is_ready || s->link <= 0) continue;
            for (int k = 0; k < ACCEPTS_PER_PASS; ++k) {
                int sock = accept4(s->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (sock < 0) {
                    // Out of descriptors, the listener stays readable: rest
                    // instead of spinning; the browsers wait in the backlog.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        no_descriptor = true;
                    }
                    break;
                }
                // Answers reach the browser in several frames; without this,
                // a short last write waits for the browser's delayed ack.
                int one = 1;
                setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // The kernel would grow a send buffer to megabytes for a
                // browser that stopped reading, and its connection would look
                // as if it kept up; a fixed one stays ample on loopback.
                int send_buffer = BROWSER_SNDBUF;
                setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
                int created = conn_create(s, sock);
                if (created == CONN_CREATE_OK) {
                    added = true;
                    continue;
                }
                if (created == CONN_CREATE_FULL) turned_away_note_full();
                close_socket(&sock);
            }
        }
        lock_leave(&g_tunnel.session_lock);
        if (added) pump_wake();
        if (no_descriptor) {
            turned_away_note_no_descriptor();
            timed_wait_us(NO_DESCRIPTOR_PAUSE_US);
        }
    }
}
