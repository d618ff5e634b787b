// Creating, binding, closing and waiting on sockets; raw datagram sends.
#include "core/base/clock.h"
#include "core/base/net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/sockios.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Returns a descriptor above 0, or -1 when the system gives none, so callers test for <= 0 rather
// than < 0.
int new_socket(int type) {
    int sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Descriptor 0 reads as "no socket" everywhere; move it out of the way.
    if (sock == 0) {
        // F_DUPFD_CLOEXEC with 1 picks the lowest free descriptor from 1 up and keeps
        // close-on-exec, which a plain dup would lose. If it fails, -1 is returned and descriptor
        // 0 is still closed.
        int moved = fcntl(sock, F_DUPFD_CLOEXEC, 1);
        ::close(sock);
        sock = moved;
    }
    return sock;
}

// Zeroing the caller's variable makes a second call harmless: it cannot close a descriptor number
// the system has since given to something else.
void close_socket(int* sock) {
    if (sock == nullptr) return;
    if (*sock > 0) ::close(*sock);
    *sock = 0;
}

int bind_ipv4(int sock, uint16_t port, const char* address) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // The address must be numeric dotted text, since no name is looked up here; null binds to
    // every local interface.
    sa.sin_addr.s_addr = address != nullptr ? inet_addr(address) : htonl(INADDR_ANY);
    return bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 1 : 0;
}

int open_udp_socket(uint16_t port, const char* address) {
    int sock = new_socket(SOCK_DGRAM);
    if (sock <= 0) return 0;
    if (!bind_ipv4(sock, port, address)) {
        close_socket(&sock);
        return 0;
    }
    return sock;
}

int open_tcp_listener(uint16_t port, const char* address, int rcvbuf) {
    int sock = new_socket(SOCK_STREAM);
    if (sock <= 0) return 0;
    // Set before listen, because accepted connections inherit the buffer size and TCP settles its
    // window scale during the handshake.
    if (rcvbuf > 0) set_socket_buffers(sock, 0, rcvbuf);
    if (!bind_ipv4(sock, port, address) || listen(sock, LISTEN_BACKLOG) != 0) {
        close_socket(&sock);
        return 0;
    }
    return sock;
}

int set_nonblocking(int sock) {
    // The current flags are read first so that adding O_NONBLOCK leaves the others as they were.
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

void set_socket_buffers(int sock, int send_size, int recv_size) {
    if (send_size > 0) setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_size, sizeof send_size);
    if (recv_size > 0) setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recv_size, sizeof recv_size);
}

// Counts the bytes in a TCP send queue that have not gone out yet; bytes sent but not acknowledged
// are left out. A failed query also gives 0.
int socket_unsent(int sock) {
    int unsent = 0;
    return ioctl(sock, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 ? unsent : 0;
}

int udp_send_raw(int sock, const void* bytes, int count, const sockaddr* to, socklen_t to_len) {
    return int(sendto(sock, bytes, size_t(count), MSG_NOSIGNAL, to, to_len));
}

// With IP_RECVERR on, the kernel queues the ICMP errors that a socket's datagrams cause, and
// take_socket_error reads them from that queue.
void set_recv_errors(int sock) {
    int on = 1;
    setsockopt(sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

namespace {

// What an ICMP destination-unreachable code says, or null for others.
const char* unreachable_text(uint8_t code) {
    switch (code) {
    case ICMP_NET_UNREACH: return "network unreachable";
    case ICMP_HOST_UNREACH: return "host unreachable";
    case ICMP_PROT_UNREACH: return "protocol unreachable";
    case ICMP_PORT_UNREACH: return "port unreachable";
    case ICMP_FRAG_NEEDED: return "fragmentation needed";
    case ICMP_NET_ANO:
    case ICMP_HOST_ANO:
    case ICMP_PKT_FILTERED: return "administratively prohibited";
    default: return nullptr;
    }
}

}  // namespace

// Takes one entry off the socket's error queue without waiting: 1 when there was one, 0 when the
// read failed or nothing was queued. A caller that wants the queue empty repeats the call until it
// gives 0.
int take_socket_error(int sock, char* why, size_t why_size, sockaddr_in* to) {
    sockaddr_in dest;
    std::memset(&dest, 0, sizeof dest);
    char data[64];
    // Aligned for the cmsghdr records the kernel writes into it.
    union {
        cmsghdr align;
        char bytes[512];
    } control;
    iovec iov = {data, sizeof data};
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    // For a read of the error queue the kernel fills this with the destination of the datagram
    // that failed, not with a sender. That is what *to receives.
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    if (recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return 0;
    if (why != nullptr && why_size > 0) why[0] = '\0';
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err err;
        // Copied out rather than read through a cast pointer, so the record's alignment and type
        // do not matter.
        std::memcpy(&err, CMSG_DATA(c), sizeof err);
        if (why == nullptr) break;
        const char* sys = std::strerror(int(err.ee_errno));
        const char* icmp = err.ee_origin == SO_EE_ORIGIN_ICMP && err.ee_type == ICMP_DEST_UNREACH
                               ? unreachable_text(err.ee_code)
                               : nullptr;
        if (icmp != nullptr) {
            // A closed port on the peer, for example, reads "Connection refused (ICMP port
            // unreachable)".
            std::snprintf(why, why_size, "%s (ICMP %s)", sys, icmp);
        } else if (err.ee_origin == SO_EE_ORIGIN_ICMP) {
            std::snprintf(why, why_size, "%s (ICMP type %u code %u)", sys, unsigned(err.ee_type), unsigned(err.ee_code));
        } else {
            std::snprintf(why, why_size, "%s", sys);
        }
        break;
    }
    if (to != nullptr) *to = dest;
    return 1;
}

// Returns how many sockets are ready, 0 on timeout and -1 when poll fails, which includes a signal
// interrupting it. A negative timeout waits without limit. Entries past MAX_SOCKETS are neither
// watched nor written in ready.
int wait_readable(const int* socks, int count, int timeout_ms, uint8_t* ready) {
    if (count > MAX_SOCKETS) count = MAX_SOCKETS;
    pollfd fds[MAX_SOCKETS];
    int watched = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = 0;
        // Empty slots are left out, so fds is denser than socks: {5, 0, 7} gives fds {5, 7}. The
        // loop after poll must skip by the same test to keep w in step, so that fds[1] is matched
        // to socks[2].
        if (socks[i] <= 0) continue;
        fds[watched].fd = socks[i];
        fds[watched].events = POLLIN;
        fds[watched].revents = 0;
        ++watched;
    }
    int n = poll(fds, nfds_t(watched), timeout_ms);
    if (n <= 0) return n < 0 ? -1 : 0;
    int readable = 0;
    for (int i = 0, w = 0; i < count; ++i) {
        if (socks[i] <= 0) continue;
        // An error or hang-up also makes the socket "readable": the receive
        // then reports it and the caller moves on.
        if (fds[w].revents & (POLLIN | POLLERR | POLLHUP)) {
            ready[i] = 1;
            ++readable;
        }
        ++w;
    }
    return readable;
}
