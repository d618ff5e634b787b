// Descriptors made inside another network namespace: a socket or a TUN
// device belongs to the namespace its thread was in when it was made, and
// stays there while this process uses it from its own.
#include "lab/wanem/wanem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

int in_netns(const std::string& netns, const std::function<int(std::string*)>& make, std::string* error) {
    auto fail = [error](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return -1;
    };
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) return fail("open /proc/thread-self/ns/net");
    std::string path = "/run/netns/" + netns;
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        fail("open " + path);
        close(home);
        return -1;
    }
    if (setns(target, CLONE_NEWNET) != 0) {
        fail("enter network namespace " + netns);
        close(target);
        close(home);
        return -1;
    }
    close(target);

    int fd = make(error);

    // Without the way back, everything this thread makes later would land in
    // the wrong place.
    if (setns(home, CLONE_NEWNET) != 0) {
        fail("return to our own network namespace");
        if (fd >= 0) close(fd);
        fd = -1;
    }
    close(home);
    return fd;
}

int socket_in_netns(const std::string& netns, int type, std::string* error) {
    return in_netns(
        netns,
        [type](std::string* why) {
            int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (fd < 0) *why = std::string("socket: ") + std::strerror(errno);
            return fd;
        },
        error);
}
