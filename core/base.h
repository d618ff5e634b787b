// Time, random, thread and lock helpers shared by every networking module.
//
// All of these are free of shared state apart from the clock seam and the
// random generator, and may be called from any thread without holding a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <thread>

// ---- time ------------------------------------------------------------------

// Wall-clock time stamp: seconds since 1970-01-01 UTC and the microseconds
// within that second. Seconds of 0 mean "unset".
struct TimeVal {
    int32_t sec;
    int32_t usec;   // 0..999999
};

// Fills *tv with the wall-clock time (plus the test offset, see below).
// Returns 0, or -1 for a null pointer (nothing stored).
int get_time_of_day(TimeVal* tv);

// Whole seconds since 1970 on the same clock as get_time_of_day.
int64_t now_seconds();

// Microseconds from *tv to now, unsigned 32-bit (intervals beyond ~71 minutes
// wrap). 0 for a null or unset stamp and for any stamp later than now, also
// one later within the same second.
uint32_t elapsed_us(const TimeVal* tv);

// Blocks for us / 1000 whole milliseconds on the monotonic clock (a value
// below 1000 returns at once). Ends early when wait_interrupt_all() is called.
void timed_wait_us(uint32_t us);

// Blocks until the clock has moved on by the given seconds, in short slices,
// so that wait_interrupt_all() or a moved test clock ends it early.
void sleep_seconds(int32_t seconds);

// Ends every wait now in progress in timed_wait_us and sleep_seconds. Stopping
// code clears its running flag first, then calls this, so that no thread has
// to wait out a long pause.
void wait_interrupt_all();

// Test seam: moves the clock read by get_time_of_day and now_seconds forward
// by the given microseconds (process-wide, cumulative). Real waits are not
// shortened; timers measured against the clock expire sooner.
void clock_advance_us(int64_t us);

// ---- random ----------------------------------------------------------------

// Pseudo-random value from the smaller bound up to, not including, the larger
// (both compared as unsigned); the bound itself when both are equal. The draw
// is 15 bits wide (0..32767), scaled in single precision.
int32_t rand_range(int32_t a, int32_t b);

// Seeds the generator from the microseconds of the clock.
void seed_random();

// 0 for null or empty text, else the decimal value (leading blanks and a
// sign accepted, stops at the first non-digit), cut to 32 bits.
int32_t text_to_int(const char* text);

// Copies text into a fixed-size field, cut to size - 1 characters, and fills
// the rest of the field with zero bytes (null text gives an empty field).
void text_copy(char* field, size_t size, const char* text);

// ---- big-endian fields -----------------------------------------------------
// Everything on the wire is big-endian.

inline uint16_t get_u16(const uint8_t* p) {
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t get_u32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_u32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// ---- threads ---------------------------------------------------------------

using ThreadHandle = std::thread*;
using ThreadFunc = void (*)(void* arg);

// Starts fn(arg) on a new thread, stores the handle in *place (null when the
// thread could not be started) and returns it.
ThreadHandle thread_start(ThreadHandle* place, ThreadFunc fn, void* arg);

// Waits for the thread to end and releases the handle; a null handle is
// skipped. Our threads end promptly once their running flag is cleared and
// waits are interrupted, so this joins fully rather than abandoning a thread
// that may still touch shared lists. Returns 0.
int thread_join(ThreadHandle handle);

// ---- locks -----------------------------------------------------------------

// A recursive mutual-exclusion lock. It may live in a record filled with zero
// bytes; lock_init must run before first use and lock_destroy after last use.
struct Lock {
    pthread_mutex_t mutex;
};

int lock_init(Lock* lock);
int lock_enter(Lock* lock);
int lock_leave(Lock* lock);
int lock_destroy(Lock* lock);

// ---- atomic access to plain fields -----------------------------------------

// Fields of plain records that several threads read and write as a whole go
// through these, so the records stay plain data that can be zero-filled.
template <typename T>
inline T atomic_get(const T* field) {
    return std::atomic_ref<T>(*const_cast<T*>(field)).load(std::memory_order_acquire);
}
template <typename T>
inline void atomic_set(T* field, T value) {
    std::atomic_ref<T>(*field).store(value, std::memory_order_release);
}
template <typename T>
inline T atomic_add(T* field, T delta) {
    return std::atomic_ref<T>(*field).fetch_add(delta, std::memory_order_acq_rel) + delta;
}
