// The core's clock, its test seam and the interruptible waits.
#include "core/base/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <time.h>

namespace {

std::atomic<int64_t> g_clock_offset_us{0};
// While a test holds the clock still: the real time it was frozen at, or 0.
std::atomic<int64_t> g_frozen_at_us{0};

// Every wait sleeps on this condition variable; wait_interrupt_all bumps the
// generation so that waits in progress return at once.
std::mutex g_wait_mutex;
std::condition_variable g_wait_cv;
uint64_t g_wait_generation = 0;

int64_t real_clock_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t wall_clock_us() {
    int64_t frozen = g_frozen_at_us.load();
    return (frozen != 0 ? frozen : real_clock_us()) + g_clock_offset_us.load();
}

// Waits up to ms milliseconds on the monotonic clock; returns false when the
// wait was interrupted.
bool wait_ms(uint32_t ms) {
    std::unique_lock<std::mutex> guard(g_wait_mutex);
    uint64_t generation = g_wait_generation;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return !g_wait_cv.wait_until(guard, deadline, [&] { return g_wait_generation != generation; });
}

}  // namespace

int get_time_of_day(TimeVal* tv) {
    if (tv == nullptr) return -1;
    int64_t us = wall_clock_us();
    tv->sec = int32_t(us / 1000000);
    tv->usec = int32_t(us % 1000000);
    return 0;
}

int64_t now_seconds() {
    return wall_clock_us() / 1000000;
}

uint32_t elapsed_us(const TimeVal* tv) {
    if (tv == nullptr || tv->sec <= 0) return 0;
    TimeVal now;
    get_time_of_day(&now);
    // A stamp later than now, even within the same second, reads as 0 rather
    // than as a wrapped interval of about 71 minutes.
    if (tv->sec > now.sec || (tv->sec == now.sec && tv->usec > now.usec)) return 0;
    return uint32_t(now.sec - tv->sec) * 1000000u + uint32_t(now.usec) - uint32_t(tv->usec);
}

void timed_wait_us(uint32_t us) {
    uint32_t ms = us / 1000;
    if (ms == 0) return;
    wait_ms(ms);
}

void sleep_seconds(int32_t seconds) {
    if (seconds <= 0) return;
    int64_t deadline = now_seconds() + seconds;
    while (now_seconds() < deadline) {
        if (!wait_ms(50)) return;
    }
}

void wait_interrupt_all() {
    {
        std::lock_guard<std::mutex> guard(g_wait_mutex);
        ++g_wait_generation;
    }
    g_wait_cv.notify_all();
}

void clock_advance_us(int64_t us) {
    g_clock_offset_us.fetch_add(us);
}

void clock_hold(bool held) {
    if (held) {
        g_frozen_at_us.store(real_clock_us());
        return;
    }
    // Thawing carries on from where the held clock stood, so the clock
    // never goes back.
    int64_t frozen = g_frozen_at_us.exchange(0);
    if (frozen != 0) g_clock_offset_us.fetch_sub(real_clock_us() - frozen);
}
