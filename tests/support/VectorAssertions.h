#pragma once

// Component-wise comparison of library vectors for the math, shape and simplex tests.

#include "math/klVector3.h"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

/// Every one of x, y, z within tolerance of expected; a NaN component fails.
inline ::testing::AssertionResult vec3Near(const klVector3& actual, const klVector3& expected,
                                           float tolerance)
{
    for (int i = 0; i < 3; ++i)
    {
        if (!(std::fabs(actual[i] - expected[i]) <= tolerance))
        {
            std::ostringstream text;
            text << "(" << actual[0] << ", " << actual[1] << ", " << actual[2] << ") differs from ("
                 << expected[0] << ", " << expected[1] << ", " << expected[2] << ") beyond " << tolerance;
            return ::testing::AssertionFailure() << text.str();
        }
    }
    return ::testing::AssertionSuccess();
}
