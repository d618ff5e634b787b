// Wake-up descriptors for the core's receive threads: they sleep in poll()
// on their sockets and on one of these, so they need not wake every few
// milliseconds just to notice that the core stops or that links changed.
#include "core/base/wake.h"
#include "core/state.h"

#include <mutex>

namespace {
std::once_flag g_wake_once;
int g_wake_fds[CORE_WAKE_COUNT] = {};

void create_wake_fds() {
    for (int& fd : g_wake_fds) fd = wake_open();
}
}  // namespace

int core_wake_fd(int which) {
    std::call_once(g_wake_once, create_wake_fds);
    return g_wake_fds[which];
}

void core_wake(int which) {
    wake_signal(core_wake_fd(which));
}

void core_wake_drain(int which) {
    wake_drain(core_wake_fd(which));
}
