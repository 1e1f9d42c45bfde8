#pragma once

// A rotation written out by hand, for tests that check the library's matrices and frames against it.

#include "math/klMatrix3x3.h"

#include <cmath>

/// Rotation by angle (radians, right-handed) about the x, y or z axis (axis 0, 1, 2).
inline klMatrix3x3 axisRotation(int axis, float angle)
{
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    switch (axis)
    {
        case 0:
            return klMatrix3x3(1.0f, 0.0f, 0.0f, 0.0f, c, -s, 0.0f, s, c);
        case 1:
            return klMatrix3x3(c, 0.0f, s, 0.0f, 1.0f, 0.0f, -s, 0.0f, c);
        default:
            return klMatrix3x3(c, -s, 0.0f, s, c, 0.0f, 0.0f, 0.0f, 1.0f);
    }
}
