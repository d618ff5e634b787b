/*
 * Checks that rand_range takes its bounds in either order, leaves out the larger, and returns the
 * bound when both are equal.
 */
#include "core/base.h"

#include <gtest/gtest.h>

TEST(RandRange, StaysWithinBoundsInEitherOrder) {
    seed_random();
    for (int i = 0; i < 2000; ++i) {
        int32_t a = rand_range(5, 60);
        int32_t b = rand_range(60, 5);
        EXPECT_GE(a, 5);
        EXPECT_LT(a, 60);
        EXPECT_GE(b, 5);
        EXPECT_LT(b, 60);
    }
    EXPECT_EQ(rand_range(7, 7), 7);
}
