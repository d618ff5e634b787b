// Creating, binding, closing and waiting on sockets; raw datagram sends.
#include "core/base/clock.h"
#include "core/base/net.h"

#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

int new_socket(int type) {
    int sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Descriptor 0 reads as "no socket" everywhere; move it out of the way.
    if (sock == 0) {
        int moved = fcntl(sock, F_DUPFD_CLOEXEC, 1);
        ::close(sock);
        sock = moved;
    }
    return sock;
}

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
    if (rcvbuf > 0) set_socket_buffers(sock, 0, rcvbuf);
    if (!bind_ipv4(sock, port, address) || listen(sock, LISTEN_BACKLOG) != 0) {
        close_socket(&sock);
        return 0;
    }
    return sock;
}

int set_nonblocking(int sock) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

void set_socket_buffers(int sock, int send_size, int recv_size) {
    if (send_size > 0) setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_size, sizeof send_size);
    if (recv_size > 0) setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recv_size, sizeof recv_size);
}

int udp_send_raw(int sock, const void* bytes, int count, const sockaddr* to, socklen_t to_len) {
    return int(sendto(sock, bytes, size_t(count), MSG_NOSIGNAL, to, to_len));
}

int wait_readable(const int* socks, int count, int timeout_ms, uint8_t* ready) {
    if (count > MAX_SOCKETS) count = MAX_SOCKETS;
    pollfd fds[MAX_SOCKETS];
    int watched = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = 0;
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
