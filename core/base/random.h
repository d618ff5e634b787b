// Pseudo-random draws. One generator for the process, behind its own lock;
// any thread.
#pragma once

#include <cstdint>

// Pseudo-random value from the smaller bound up to, not including, the larger
// (both compared as unsigned); the bound itself when both are equal. The draw
// is 15 bits wide (0..32767), scaled in single precision.
int32_t rand_range(int32_t a, int32_t b);

// Seeds the generator from the microseconds of the clock.
void seed_random();
