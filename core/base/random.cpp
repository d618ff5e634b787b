// Pseudo-random draws.
#include "core/base/random.h"

#include "core/base/clock.h"

#include <mutex>

namespace {
std::mutex g_rand_mutex;
uint32_t g_rand_state = 1;

// A 15-bit draw (0..32767) from a linear congruential generator of our own,
// so results do not depend on the C library's RAND_MAX.
int32_t rand15() {
    std::lock_guard<std::mutex> guard(g_rand_mutex);
    g_rand_state = g_rand_state * 214013u + 2531011u;
    return int32_t((g_rand_state >> 16) & 0x7fff);
}
}  // namespace

int32_t rand_range(int32_t a, int32_t b) {
    uint32_t ua = uint32_t(a), ub = uint32_t(b);
    uint32_t lo = ua < ub ? ua : ub;
    uint32_t hi = ua < ub ? ub : ua;
    float span = float(hi - lo);
    uint32_t step = uint32_t(span * float(rand15()) / 32768.0f);
    // Single precision can round a large span up to hi itself; keep below hi.
    if (hi > lo && step >= hi - lo) step = hi - lo - 1;
    return int32_t(lo + step);
}

void seed_random() {
    TimeVal now;
    get_time_of_day(&now);
    std::lock_guard<std::mutex> guard(g_rand_mutex);
    g_rand_state = uint32_t(now.usec);
}
