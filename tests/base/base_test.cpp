// Time, random and conversion helpers.
#include "core/base/clock.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/base/threads.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

TEST(RandRange, StaysWithinBoundsInEitherOrder) {
    seed_random();
    bool saw_low = false, saw_high = false;
    for (int i = 0; i < 5000; ++i) {
        int32_t a = rand_range(5, 60);
        int32_t b = rand_range(60, 5);
        EXPECT_GE(a, 5);
        EXPECT_LT(a, 60);
        EXPECT_GE(b, 5);
        EXPECT_LT(b, 60);
        saw_low |= a == 5;
        saw_high |= a == 59;
    }
    EXPECT_TRUE(saw_low);
    EXPECT_TRUE(saw_high);
    EXPECT_EQ(rand_range(7, 7), 7);
    // The port range of the main socket: 2000 to 64999, never 65000.
    for (int i = 0; i < 5000; ++i) {
        int32_t port = rand_range(2000, 65000);
        EXPECT_GE(port, 2000);
        EXPECT_LT(port, 65000);
    }
}

TEST(TextToInt, ReadsLikeTheCLibrary) {
    struct Case {
        const char* text;
        int32_t expected;
    } cases[] = {
        {nullptr, 0}, {"", 0}, {"42", 42}, {"  -17", -17}, {"+8x9", 8}, {"abc", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(text_to_int(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(ElapsedUs, ZeroForUnsetOrFutureStamps) {
    TimeVal now;
    ASSERT_EQ(get_time_of_day(&now), 0);
    EXPECT_EQ(get_time_of_day(nullptr), -1);
    TimeVal unset = {0, 0};
    EXPECT_EQ(elapsed_us(&unset), 0u);
    EXPECT_EQ(elapsed_us(nullptr), 0u);
    TimeVal later = {now.sec + 5, now.usec};
    EXPECT_EQ(elapsed_us(&later), 0u);
    // Later within the same second must not wrap to about 71 minutes.
    TimeVal same_second_later = {now.sec, 999999};
    EXPECT_LT(elapsed_us(&same_second_later), 1000000u);
    TimeVal earlier = {now.sec - 2, now.usec};
    uint32_t e = elapsed_us(&earlier);
    EXPECT_GE(e, 2000000u);
    EXPECT_LT(e, 3000000u);
}

TEST(ClockSeam, AdvancesTheClockButNotRealWaits) {
    int64_t before = now_seconds();
    TimeVal stamp;
    get_time_of_day(&stamp);
    clock_advance_us(120 * 1000000LL);
    EXPECT_GE(now_seconds(), before + 120);
    EXPECT_GE(elapsed_us(&stamp), 120000000u);
}

TEST(ClockSeam, HeldStandsStillAndGoesOnWithoutGoingBack) {
    clock_hold(true);
    TimeVal first, second;
    get_time_of_day(&first);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    get_time_of_day(&second);
    EXPECT_EQ(first.sec, second.sec);
    EXPECT_EQ(first.usec, second.usec);
    clock_advance_us(1500);
    EXPECT_EQ(elapsed_us(&first), 1500u);

    clock_hold(false);
    get_time_of_day(&second);
    uint32_t after = elapsed_us(&first);
    EXPECT_GE(after, 1500u);
    EXPECT_LT(after, 1000000u);   // went on from the held time, not from real time
}

TEST(TimedWait, MillisecondResolutionAndInterruptible) {
    auto t0 = std::chrono::steady_clock::now();
    timed_wait_us(500);  // below a millisecond: returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));

    t0 = std::chrono::steady_clock::now();
    timed_wait_us(20000);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));

    // A long pause ends as soon as waits are interrupted. Interrupts only
    // reach waits already in progress, so stopping code repeats them (after
    // clearing its running flag) until the thread is gone.
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        sleep_seconds(30);
        done = true;
    });
    t0 = std::chrono::steady_clock::now();
    while (!done && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wait_interrupt_all();
    }
    sleeper.join();
    EXPECT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(Locks, AreRecursive) {
    Lock lock = {};
    lock_init(&lock);
    lock_enter(&lock);
    lock_enter(&lock);
    int counter = 0;
    std::thread other([&] {
        lock_enter(&lock);
        ++counter;
        lock_leave(&lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(counter, 0);  // still held twice by this thread
    lock_leave(&lock);
    lock_leave(&lock);
    other.join();
    EXPECT_EQ(counter, 1);
    lock_destroy(&lock);
}
