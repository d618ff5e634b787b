// Wake-up descriptors for the core's receive threads: they sleep in poll()
// on their sockets and on one of these, so they need not wake every few
// milliseconds just to notice that the core stops or that links changed.
#include "core/state.h"

#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
std::once_flag g_wake_once;
int g_wake_fds[CORE_WAKE_COUNT] = {};

void create_wake_fds() {
    for (int& fd : g_wake_fds) fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}
}  // namespace

int core_wake_fd(int which) {
    std::call_once(g_wake_once, create_wake_fds);
    return g_wake_fds[which];
}

void core_wake(int which) {
    uint64_t one = 1;
    ssize_t n = write(core_wake_fd(which), &one, sizeof one);
    (void)n;
}

void core_wake_drain(int which) {
    uint64_t count;
    ssize_t n = read(core_wake_fd(which), &count, sizeof count);
    (void)n;
}
