// A TUN device made inside another network namespace: the device belongs to
// the namespace the thread is in when TUNSETIFF creates it, and stays there.
#include "lab/wanem/wanem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs inside the target namespace.
int tun_make(const std::string& netns, const std::string& ifname, std::string* error) {
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("open /dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(req.ifr_name, ifname.c_str(), ifname.size());
    if (ioctl(fd, TUNSETIFF, &req) != 0) {
        *error = "create " + ifname + " in " + netns + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // A TUN drops what its queue cannot hold. A sender's burst after a long
    // round trip is thousands of packets; the default 500 would turn it into
    // loss nobody asked for.
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    req.ifr_qlen = WANEM_TUN_QUEUE;
    if (control >= 0) {
        ioctl(control, SIOCSIFTXQLEN, &req);
        close(control);
    }
    return fd;
}

}  // namespace

int tun_open_in_netns(const std::string& netns, const std::string& ifname, std::string* error) {
    if (ifname.empty() || ifname.size() > WANEM_IFNAME_MAX) {
        *error = "bad interface name '" + ifname + "'";
        return -1;
    }
    return in_netns(netns, [&](std::string* why) { return tun_make(netns, ifname, why); }, error);
}
