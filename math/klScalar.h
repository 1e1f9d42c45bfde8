#pragma once

#include <cfloat>
#include <cmath>

/// Shared single-precision constants and small float helpers used by every subsystem.

/// Stands for an infinite distance; maximum searches start at -KL_LARGE_FLOAT, minimum searches at
/// +KL_LARGE_FLOAT.
constexpr float KL_LARGE_FLOAT = 1e18f;
/// Single-precision machine epsilon: relative tolerances and degenerate-length tests.
constexpr float KL_EPSILON = 1.1920929e-7f;
/// Square of KL_EPSILON: a direction whose squared length is below this counts as zero.
constexpr float KL_EPSILON_SQUARED = 1.4210855e-14f;
/// Stands in for the reciprocal of a zero ray-direction component.
constexpr float KL_ZERO_RECIPROCAL = 1e30f;
/// Largest finite float: open limits and not-yet-set minima.
constexpr float KL_MAX_FLOAT = FLT_MAX;
/// Square root of one half: branch threshold of perpendicularBasis.
constexpr float KL_SQRT12 = 0.70710677f;

constexpr float KL_PI = 3.14159265358979323846f;
constexpr float KL_2_PI = 6.28318530717958647692f;
constexpr float KL_HALF_PI = 1.57079632679489661923f;
constexpr float KL_RADS_PER_DEG = KL_PI / 180.0f;

inline float klSqrt(float x)
{
    return std::sqrt(x);
}

inline float klFabs(float x)
{
    return std::fabs(x);
}

inline float klSin(float x)
{
    return std::sin(x);
}

inline float klCos(float x)
{
    return std::cos(x);
}

inline float klTan(float x)
{
    return std::tan(x);
}

inline float klAtan(float x)
{
    return std::atan(x);
}

inline float klAtan2(float y, float x)
{
    return std::atan2(y, x);
}

inline float klFmod(float x, float y)
{
    return std::fmod(x, y);
}

inline float klRecipSqrt(float x)
{
    return 1.0f / std::sqrt(x);
}

inline float klRadians(float degrees)
{
    return degrees * KL_RADS_PER_DEG;
}

inline bool klIsFinite(float x)
{
    return std::isfinite(x);
}

/// Angle wrapped into [-pi, pi].
inline float klNormalizeAngle(float angle)
{
    angle = std::fmod(angle, KL_2_PI);
    if (angle < -KL_PI)
    {
        return angle + KL_2_PI;
    }
    if (angle > KL_PI)
    {
        return angle - KL_2_PI;
    }
    return angle;
}

template <typename T>
inline const T& klMin(const T& a, const T& b)
{
    return a < b ? a : b;
}

template <typename T>
inline const T& klMax(const T& a, const T& b)
{
    return a > b ? a : b;
}

template <typename T>
inline const T& klClamped(const T& a, const T& lo, const T& hi)
{
    return a < lo ? lo : (hi < a ? hi : a);
}

/// Lowers a to b when b is smaller (in place).
template <typename T>
inline void klSetMin(T& a, const T& b)
{
    if (b < a)
    {
        a = b;
    }
}

/// Raises a to b when b is larger (in place).
template <typename T>
inline void klSetMax(T& a, const T& b)
{
    if (a < b)
    {
        a = b;
    }
}

/// Clamps a into [lo, hi] in place.
template <typename T>
inline void klClamp(T& a, const T& lo, const T& hi)
{
    if (a < lo)
    {
        a = lo;
    }
    else if (hi < a)
    {
        a = hi;
    }
}

template <typename T>
inline void klSwap(T& a, T& b)
{
    T tmp = a;
    a = b;
    b = tmp;
}

/// Arc sine with the argument clamped to [-1, 1], so rounding just outside the domain gives +-pi/2, not NaN.
inline float klAsin(float x)
{
    return std::asin(klClamped(x, -1.0f, 1.0f));
}

/// Arc cosine with the argument clamped to [-1, 1].
inline float klAcos(float x)
{
    return std::acos(klClamped(x, -1.0f, 1.0f));
}
