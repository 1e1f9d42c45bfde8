#pragma once

// Seeded random floats for the randomized tests. They are built from the generator's raw output because
// the standard distributions differ between library implementations, and a failing seed must replay the
// same case everywhere.

#include <cmath>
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

/// Unit vector, uniform on the sphere (rejection from the cube). Needs the caller to include klVector3.h.
template <typename Vector>
inline Vector randomUnitVectorOf(std::mt19937& generator)
{
    for (;;)
    {
        const float x = rangeFloat(generator, -1.0f, 1.0f);
        const float y = rangeFloat(generator, -1.0f, 1.0f);
        const float z = rangeFloat(generator, -1.0f, 1.0f);
        const float lengthSquared = x * x + y * y + z * z;
        if (lengthSquared > 1e-4f && lengthSquared <= 1.0f)
        {
            const float k = 1.0f / std::sqrt(lengthSquared);
            return Vector(x * k, y * k, z * k);
        }
    }
}
