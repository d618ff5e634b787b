// UDP_SEGMENT and UDP_GRO.
#include "core/base/udp_offload.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>

int udp_enable_coalescing(int sock) {
    int on = 1;
    return setsockopt(sock, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0 ? 1 : 0;
}

int udp_send_segments(int sock, const iovec* iov, int count, uint16_t segment, const sockaddr* to,
                      socklen_t to_len) {
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_len;
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = size_t(count);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
    if (count > 1) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    if (sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 1;
    // A kernel or a device without the offload says so with these; a full
    // buffer, an unreachable address and the like lose the datagrams as they
    // would lose them one by one.
    if (count > 1 && (errno == EIO || errno == EINVAL || errno == EMSGSIZE || errno == EOPNOTSUPP ||
                      errno == ENOPROTOOPT)) return -1;
    return 1;
}
