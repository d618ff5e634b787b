// A TUN device made inside another network namespace: the device belongs to
// the namespace the thread is in when TUNSETIFF creates it, and stays there.
#include "lab/wanem/wanem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

int tun_open_in_netns(const std::string& netns, const std::string& ifname, std::string* error) {
    if (ifname.empty() || ifname.size() > WANEM_IFNAME_MAX) {
        *error = "bad interface name '" + ifname + "'";
        return -1;
    }
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) {
        *error = system_error("open /proc/thread-self/ns/net");
        return -1;
    }
    std::string path = "/run/netns/" + netns;
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        *error = system_error("open " + path);
        close(home);
        return -1;
    }
    if (setns(target, CLONE_NEWNET) != 0) {
        *error = system_error("enter network namespace " + netns);
        close(target);
        close(home);
        return -1;
    }
    close(target);

    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = system_error("open /dev/net/tun");
    } else {
        ifreq req{};
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::memcpy(req.ifr_name, ifname.c_str(), ifname.size());
        if (ioctl(fd, TUNSETIFF, &req) != 0) {
            *error = system_error("create " + ifname + " in " + netns);
            close(fd);
            fd = -1;
        } else {
            // A TUN drops what its queue cannot hold. A sender's burst after a
            // long round trip is thousands of packets; the default 500 would
            // turn it into loss nobody asked for.
            int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            req.ifr_qlen = WANEM_TUN_QUEUE;
            if (control >= 0) {
                ioctl(control, SIOCSIFTXQLEN, &req);
                close(control);
            }
        }
    }

    // Without the way back, every later device would land in the wrong place.
    if (setns(home, CLONE_NEWNET) != 0) {
        *error = system_error("return to our own network namespace");
        if (fd >= 0) close(fd);
        fd = -1;
    }
    close(home);
    return fd;
}
