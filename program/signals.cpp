// Stop signals as a signalfd.
#include "program/program.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace {

// Turns SIGINT and SIGTERM into a descriptor that can be polled. Installing blocks both and opens
// the signalfd; it has to come before other threads start, since the mask reaches only the calling
// thread and those it creates later. Reading the descriptor consumes the signal, so the first full
// read sets g_stopped and later queries answer from that flag.
std::atomic<int> g_stop_fd{-1};
std::atomic<bool> g_stopped{false};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

bool stop_signals_install() {
    if (g_stop_fd.load() >= 0) return true;
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = stop_set();
    // Left unblocked, a signal would take its default action and end the process instead of
    // waiting to be read.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        // Blocked with nothing to read them, they could never stop us.
        int saved = errno;
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        errno = saved;
        return false;
    }
    g_stop_fd.store(fd);
    return true;
}

int stop_fd() {
    return g_stop_fd.load();
}

bool stop_requested() {
    if (g_stopped.load()) return true;
    int fd = g_stop_fd.load();
    if (fd < 0) return false;
    signalfd_siginfo info;
    // Non-blocking: with no signal pending the read fails at once and the flag stays false.
    if (read(fd, &info, sizeof info) == ssize_t(sizeof info)) g_stopped.store(true);
    return g_stopped.load();
}

bool stop_wait_ms(int ms) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int fd = g_stop_fd.load();
    if (fd < 0) {
        std::this_thread::sleep_until(deadline);
        return false;
    }
    while (!stop_requested()) {
        // Recomputed each round, so an early wake does not lengthen the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, int(left));     // EINTR from another signal: go round again
    }
    return true;
}

void stop_signals_spawn_defaults(posix_spawnattr_t* attr) {
    // The blocked mask and the ignored SIGPIPE would otherwise survive exec into the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attr, &none);
    sigset_t defaults = stop_set();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(attr, &defaults);
    short flags = 0;
    posix_spawnattr_getflags(attr, &flags);
    posix_spawnattr_setflags(attr, short(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}
