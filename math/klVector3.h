#pragma once

#include "math/klScalar.h"

#include <cassert>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

/// Snapshot record of a vector: the four lanes as written.
struct klVector3FloatData
{
    float m_floats[4];
};

/// Double-precision snapshot record of a vector (read side only; this library writes float records).
struct klVector3DoubleData
{
    double m_floats[4];
};

/// Writes (x, y, z, 0) into four lanes with one 16-byte store where the target has one. A vector written
/// lane by lane and then read whole (as every copy does) cannot take the load from the store buffer and
/// stalls; on the renderer's per-ray path that stall was the largest single cost.
inline void klStoreLanes(float* lanes, float x, float y, float z)
{
#if defined(__SSE__)
    _mm_storeu_ps(lanes, _mm_set_ps(0.0f, z, y, x));
#else
    lanes[0] = x;
    lanes[1] = y;
    lanes[2] = z;
    lanes[3] = 0.0f;
#endif
}

/// 3D single-precision vector with a spare fourth lane; every producing operation writes 0 into that lane.
class alignas(16) klVector3
{
public:
    /// Zero vector.
    klVector3()
    {
        m_floats[0] = 0.0f;
        m_floats[1] = 0.0f;
        m_floats[2] = 0.0f;
        m_floats[3] = 0.0f;
    }

    klVector3(float x, float y, float z) { setValue(x, y, z); }

    float x() const { return m_floats[0]; }

    float y() const { return m_floats[1]; }

    float z() const { return m_floats[2]; }

    /// The spare lane (0 unless written directly).
    float w() const { return m_floats[3]; }

    void setX(float x) { m_floats[0] = x; }

    void setY(float y) { m_floats[1] = y; }

    void setZ(float z) { m_floats[2] = z; }

    float& operator[](int i)
    {
        assert(i >= 0 && i < 4);
        return m_floats[i];
    }

    const float& operator[](int i) const
    {
        assert(i >= 0 && i < 4);
        return m_floats[i];
    }

    void setValue(float x, float y, float z) { klStoreLanes(m_floats, x, y, z); }

    void setZero() { setValue(0.0f, 0.0f, 0.0f); }

    bool isZero() const { return m_floats[0] == 0.0f && m_floats[1] == 0.0f && m_floats[2] == 0.0f; }

    klVector3& operator+=(const klVector3& v)
    {
        m_floats[0] += v.m_floats[0];
        m_floats[1] += v.m_floats[1];
        m_floats[2] += v.m_floats[2];
        m_floats[3] = 0.0f;
        return *this;
    }

    klVector3& operator-=(const klVector3& v)
    {
        m_floats[0] -= v.m_floats[0];
        m_floats[1] -= v.m_floats[1];
        m_floats[2] -= v.m_floats[2];
        m_floats[3] = 0.0f;
        return *this;
    }

    klVector3& operator*=(float s)
    {
        m_floats[0] *= s;
        m_floats[1] *= s;
        m_floats[2] *= s;
        m_floats[3] = 0.0f;
        return *this;
    }

    /// Multiplies by 1/s (one division, three products).
    klVector3& operator/=(float s) { return *this *= 1.0f / s; }

    /// Component-wise product.
    klVector3& operator*=(const klVector3& v)
    {
        m_floats[0] *= v.m_floats[0];
        m_floats[1] *= v.m_floats[1];
        m_floats[2] *= v.m_floats[2];
        m_floats[3] = 0.0f;
        return *this;
    }

    float dot(const klVector3& v) const
    {
        return m_floats[0] * v.m_floats[0] + m_floats[1] * v.m_floats[1] + m_floats[2] * v.m_floats[2];
    }

    float lengthSquared() const { return dot(*this); }

    float length2() const { return dot(*this); }

    float length() const { return klSqrt(length2()); }

    float distance2(const klVector3& v) const;

    float distanceSquared(const klVector3& v) const { return distance2(v); }

    float distance(const klVector3& v) const { return klSqrt(distance2(v)); }

    /// Divides in place by length(); unguarded: a zero vector becomes NaN. Use safeNormalize for directions
    /// that may vanish.
    klVector3& normalize() { return *this /= length(); }

    klVector3 normalized() const;

    /// Guarded normalisation: a direction whose squared length is below KL_EPSILON_SQUARED is replaced by
    /// (-1, -1, -1) first, so the result is always a unit vector.
    klVector3& safeNormalize()
    {
        if (length2() < KL_EPSILON_SQUARED)
        {
            setValue(-1.0f, -1.0f, -1.0f);
        }
        return normalize();
    }

    klVector3 safeNormalized() const
    {
        klVector3 v = *this;
        return v.safeNormalize();
    }

    klVector3 cross(const klVector3& v) const
    {
        return klVector3(m_floats[1] * v.m_floats[2] - m_floats[2] * v.m_floats[1],
                         m_floats[2] * v.m_floats[0] - m_floats[0] * v.m_floats[2],
                         m_floats[0] * v.m_floats[1] - m_floats[1] * v.m_floats[0]);
    }

    /// Scalar triple product this . (v1 x v2).
    float triple(const klVector3& v1, const klVector3& v2) const { return dot(v1.cross(v2)); }

    /// Angle in radians between this and v (0 when either is zero); both need not be unit length.
    float angle(const klVector3& v) const
    {
        const float s = klSqrt(length2() * v.length2());
        if (s == 0.0f)
        {
            return 0.0f;
        }
        return klAcos(dot(v) / s);
    }

    /// This vector rotated by angle (radians, right-handed) about the unit axis wAxis.
    klVector3 rotate(const klVector3& wAxis, float angle) const;

    klVector3 absolute() const
    {
        return klVector3(klFabs(m_floats[0]), klFabs(m_floats[1]), klFabs(m_floats[2]));
    }

    /// Index (0..2) of the largest component; ties go to the later axis.
    int maxAxis() const
    {
        return m_floats[0] < m_floats[1] ? (m_floats[1] < m_floats[2] ? 2 : 1)
                                         : (m_floats[0] < m_floats[2] ? 2 : 0);
    }

    /// Index (0..2) of the smallest component.
    int minAxis() const
    {
        return m_floats[0] < m_floats[1] ? (m_floats[0] < m_floats[2] ? 0 : 2)
                                         : (m_floats[1] < m_floats[2] ? 1 : 2);
    }

    /// Axis of the largest absolute component.
    int furthestAxis() const { return absolute().maxAxis(); }

    /// a * (1 - t) + b * t component-wise, computed in that form.
    void setInterpolate(const klVector3& a, const klVector3& b, float t)
    {
        const float s = 1.0f - t;
        setValue(a.m_floats[0] * s + b.m_floats[0] * t, a.m_floats[1] * s + b.m_floats[1] * t,
                 a.m_floats[2] * s + b.m_floats[2] * t);
    }

    /// this + (v - this) * t.
    klVector3 lerp(const klVector3& v, float t) const
    {
        return klVector3(m_floats[0] + (v.m_floats[0] - m_floats[0]) * t,
                         m_floats[1] + (v.m_floats[1] - m_floats[1]) * t,
                         m_floats[2] + (v.m_floats[2] - m_floats[2]) * t);
    }

    /// Component-wise minimum with v, in place (AABB growth).
    void setMin(const klVector3& v)
    {
        klSetMin(m_floats[0], v.m_floats[0]);
        klSetMin(m_floats[1], v.m_floats[1]);
        klSetMin(m_floats[2], v.m_floats[2]);
        m_floats[3] = 0.0f;
    }

    /// Component-wise maximum with v, in place (AABB growth).
    void setMax(const klVector3& v)
    {
        klSetMax(m_floats[0], v.m_floats[0]);
        klSetMax(m_floats[1], v.m_floats[1]);
        klSetMax(m_floats[2], v.m_floats[2]);
        m_floats[3] = 0.0f;
    }

    /// The three dot products with v0, v1, v2 (the rows of a matrix times this).
    klVector3 dot3(const klVector3& v0, const klVector3& v1, const klVector3& v2) const
    {
        return klVector3(dot(v0), dot(v1), dot(v2));
    }

    /// Copies all four lanes into the record (out-parameter).
    void serialize(klVector3FloatData& data) const
    {
        for (int i = 0; i < 4; ++i)
        {
            data.m_floats[i] = m_floats[i];
        }
    }

    void serializeDouble(klVector3DoubleData& data) const
    {
        for (int i = 0; i < 4; ++i)
        {
            data.m_floats[i] = double(m_floats[i]);
        }
    }

    /// Reads all four lanes back from the record.
    void deSerialize(const klVector3FloatData& data)
    {
        for (int i = 0; i < 4; ++i)
        {
            m_floats[i] = data.m_floats[i];
        }
    }

    void deSerializeDouble(const klVector3DoubleData& data)
    {
        for (int i = 0; i < 4; ++i)
        {
            m_floats[i] = float(data.m_floats[i]);
        }
    }

    bool operator==(const klVector3& v) const
    {
        return m_floats[0] == v.m_floats[0] && m_floats[1] == v.m_floats[1] && m_floats[2] == v.m_floats[2];
    }

    bool operator!=(const klVector3& v) const { return !(*this == v); }

    /// x, y, z and the spare lane, in that order.
    float m_floats[4];
};

inline klVector3 operator+(const klVector3& a, const klVector3& b)
{
    return klVector3(a.m_floats[0] + b.m_floats[0], a.m_floats[1] + b.m_floats[1],
                     a.m_floats[2] + b.m_floats[2]);
}

inline klVector3 operator-(const klVector3& a, const klVector3& b)
{
    return klVector3(a.m_floats[0] - b.m_floats[0], a.m_floats[1] - b.m_floats[1],
                     a.m_floats[2] - b.m_floats[2]);
}

inline klVector3 operator-(const klVector3& v)
{
    return klVector3(-v.m_floats[0], -v.m_floats[1], -v.m_floats[2]);
}

/// Component-wise product.
inline klVector3 operator*(const klVector3& a, const klVector3& b)
{
    return klVector3(a.m_floats[0] * b.m_floats[0], a.m_floats[1] * b.m_floats[1],
                     a.m_floats[2] * b.m_floats[2]);
}

/// Component-wise quotient.
inline klVector3 operator/(const klVector3& a, const klVector3& b)
{
    return klVector3(a.m_floats[0] / b.m_floats[0], a.m_floats[1] / b.m_floats[1],
                     a.m_floats[2] / b.m_floats[2]);
}

inline klVector3 operator*(const klVector3& v, float s)
{
    return klVector3(v.m_floats[0] * s, v.m_floats[1] * s, v.m_floats[2] * s);
}

inline klVector3 operator*(float s, const klVector3& v)
{
    return v * s;
}

/// Multiplies by 1/s.
inline klVector3 operator/(const klVector3& v, float s)
{
    return v * (1.0f / s);
}

inline float klVector3::distance2(const klVector3& v) const
{
    return (v - *this).length2();
}

inline klVector3 klVector3::normalized() const
{
    klVector3 v = *this;
    return v.normalize();
}

inline klVector3 klVector3::rotate(const klVector3& wAxis, float angle) const
{
    // Rodrigues: split into the part along the axis and the part perpendicular to it.
    const klVector3 o = wAxis * wAxis.dot(*this);
    const klVector3 xAxis = *this - o;
    const klVector3 yAxis = wAxis.cross(*this);
    return o + xAxis * klCos(angle) + yAxis * klSin(angle);
}

/// Given a unit normal n, writes unit vectors p and q with n, p, q mutually orthogonal (out-parameters).
inline void perpendicularBasis(const klVector3& n, klVector3& p, klVector3& q)
{
    if (klFabs(n[2]) > KL_SQRT12)
    {
        // p in the y-z plane; q = n x p.
        const float a = n[1] * n[1] + n[2] * n[2];
        const float k = klRecipSqrt(a);
        p.setValue(0.0f, -n[2] * k, n[1] * k);
        q.setValue(a * k, -n[0] * p[2], n[0] * p[1]);
    }
    else
    {
        // p in the x-y plane; q = n x p.
        const float a = n[0] * n[0] + n[1] * n[1];
        const float k = klRecipSqrt(a);
        p.setValue(-n[1] * k, n[0] * k, 0.0f);
        q.setValue(-n[2] * p[1], n[2] * p[0], a * k);
    }
}
