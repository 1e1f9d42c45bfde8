#pragma once

// Seeded random floats for the randomized tests. They are built from the generator's raw output because
// the standard distributions differ between library implementations, and a failing seed must replay the
// same case everywhere.

#include <random>

/// Uniform float in [0, 1) with 24 random bits.
inline float unitFloat(std::mt19937& generator)
{
    return float(generator() >> 8) * (1.0f / 16777216.0f);
}

/// Uniform float in [lo, hi).
inline float rangeFloat(std::mt19937& generator, float lo, float hi)
{
    return lo + (hi - lo) * unitFloat(generator);
}
