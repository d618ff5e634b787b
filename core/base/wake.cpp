// Wake-up descriptors over eventfd.
#include "core/base/wake.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

int wake_open() {
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void wake_signal(int fd) {
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;    // a full counter is still readable, which is all that counts
}

void wake_drain(int fd) {
    if (fd < 0) return;
    uint64_t count;
    ssize_t n = read(fd, &count, sizeof count);
    (void)n;
}

void wake_close(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}
