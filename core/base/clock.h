// The clock every timer reads, its test seam, and the interruptible waits.
//
// Free of shared state apart from the clock offset of the seam and the wait
// generation; any thread, no lock.
#pragma once

#include <cstdint>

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

// Test seam: while held, the clock read by get_time_of_day and now_seconds
// stands still apart from clock_advance_us, so a test that steps a timer to
// a microsecond is not overtaken by real time on a busy machine. Only for
// tests without waits on that clock (sleep_seconds would not end). Releasing
// it goes on from where the held clock stood.
void clock_hold(bool held);
