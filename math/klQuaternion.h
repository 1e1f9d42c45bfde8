#pragma once

#include "math/klScalar.h"
#include "math/klVector3.h"

#include <cassert>

/// Rotation quaternion (x, y, z, w), w last; a rotation of angle a about unit axis n is (n sin(a/2),
/// cos(a/2)).
class alignas(16) klQuaternion
{
public:
    /// Identity rotation (0, 0, 0, 1).
    klQuaternion() { setValue(0.0f, 0.0f, 0.0f, 1.0f); }

    klQuaternion(float x, float y, float z, float w) { setValue(x, y, z, w); }

    /// Rotation of angle (radians) about axis; see setRotation.
    klQuaternion(const klVector3& axis, float angle) { setRotation(axis, angle); }

    float x() const { return m_floats[0]; }

    float y() const { return m_floats[1]; }

    float z() const { return m_floats[2]; }

    float w() const { return m_floats[3]; }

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

    void setValue(float x, float y, float z, float w)
    {
        m_floats[0] = x;
        m_floats[1] = y;
        m_floats[2] = z;
        m_floats[3] = w;
    }

    /// Rotation of angle (radians) about axis; the axis need not be unit length. A zero axis (or a non-finite
    /// length) gives the identity instead of NaNs.
    void setRotation(const klVector3& axis, float angle)
    {
        const float d = axis.length();
        if (!(d > 0.0f) || !klIsFinite(d))
        {
            setValue(0.0f, 0.0f, 0.0f, 1.0f);
            return;
        }
        const float s = klSin(angle * 0.5f) / d;
        setValue(axis.x() * s, axis.y() * s, axis.z() * s, klCos(angle * 0.5f));
    }

    /// Rotation Rz(yawZ) * Ry(pitchY) * Rx(rollX), angles in radians.
    void setEulerZYX(float yawZ, float pitchY, float rollX)
    {
        const float halfYaw = yawZ * 0.5f;
        const float halfPitch = pitchY * 0.5f;
        const float halfRoll = rollX * 0.5f;
        const float cosYaw = klCos(halfYaw);
        const float sinYaw = klSin(halfYaw);
        const float cosPitch = klCos(halfPitch);
        const float sinPitch = klSin(halfPitch);
        const float cosRoll = klCos(halfRoll);
        const float sinRoll = klSin(halfRoll);
        setValue(sinRoll * cosPitch * cosYaw - cosRoll * sinPitch * sinYaw,
                 cosRoll * sinPitch * cosYaw + sinRoll * cosPitch * sinYaw,
                 cosRoll * cosPitch * sinYaw - sinRoll * sinPitch * cosYaw,
                 cosRoll * cosPitch * cosYaw + sinRoll * sinPitch * sinYaw);
    }

    klQuaternion& operator+=(const klQuaternion& q)
    {
        setValue(x() + q.x(), y() + q.y(), z() + q.z(), w() + q.w());
        return *this;
    }

    klQuaternion& operator-=(const klQuaternion& q)
    {
        setValue(x() - q.x(), y() - q.y(), z() - q.z(), w() - q.w());
        return *this;
    }

    klQuaternion& operator*=(float s)
    {
        setValue(x() * s, y() * s, z() * s, w() * s);
        return *this;
    }

    klQuaternion& operator/=(float s) { return *this *= 1.0f / s; }

    /// Hamilton product this * q (apply q first, then this).
    klQuaternion& operator*=(const klQuaternion& q)
    {
        setValue(w() * q.x() + x() * q.w() + y() * q.z() - z() * q.y(),
                 w() * q.y() + y() * q.w() + z() * q.x() - x() * q.z(),
                 w() * q.z() + z() * q.w() + x() * q.y() - y() * q.x(),
                 w() * q.w() - x() * q.x() - y() * q.y() - z() * q.z());
        return *this;
    }

    float dot(const klQuaternion& q) const { return x() * q.x() + y() * q.y() + z() * q.z() + w() * q.w(); }

    float length2() const { return dot(*this); }

    float lengthSquared() const { return dot(*this); }

    float length() const { return klSqrt(length2()); }

    /// Divides by length(); a zero quaternion becomes NaN (unguarded).
    klQuaternion& normalize() { return *this /= length(); }

    klQuaternion normalized() const
    {
        klQuaternion q = *this;
        return q.normalize();
    }

    /// Rotation angle in radians, in [0, 2 pi]; expects a unit quaternion.
    float getAngle() const { return 2.0f * klAcos(w()); }

    /// Unit rotation axis; (1, 0, 0) when the rotation is (nearly) the identity.
    klVector3 getAxis() const
    {
        const float s2 = 1.0f - w() * w();
        if (s2 < 10.0f * KL_EPSILON)
        {
            return klVector3(1.0f, 0.0f, 0.0f);
        }
        const float s = klRecipSqrt(s2);
        return klVector3(x() * s, y() * s, z() * s);
    }

    /// The conjugate, which is the inverse of a unit quaternion.
    klQuaternion inverse() const { return klQuaternion(-x(), -y(), -z(), w()); }

    klQuaternion conjugate() const { return inverse(); }

    /// Spherical interpolation from this (t = 0) to q (t = 1) along the shorter arc; unit quaternions.
    klQuaternion slerp(const klQuaternion& q, float t) const;

    static const klQuaternion& getIdentity()
    {
        static const klQuaternion s_identity(0.0f, 0.0f, 0.0f, 1.0f);
        return s_identity;
    }

    bool operator==(const klQuaternion& q) const
    {
        return x() == q.x() && y() == q.y() && z() == q.z() && w() == q.w();
    }

    bool operator!=(const klQuaternion& q) const { return !(*this == q); }

    /// x, y, z, w.
    float m_floats[4];
};

inline klQuaternion operator*(const klQuaternion& a, const klQuaternion& b)
{
    klQuaternion r = a;
    return r *= b;
}

inline klQuaternion operator+(const klQuaternion& a, const klQuaternion& b)
{
    klQuaternion r = a;
    return r += b;
}

inline klQuaternion operator-(const klQuaternion& a, const klQuaternion& b)
{
    klQuaternion r = a;
    return r -= b;
}

inline klQuaternion operator-(const klQuaternion& q)
{
    return klQuaternion(-q.x(), -q.y(), -q.z(), -q.w());
}

inline klQuaternion operator*(const klQuaternion& q, float s)
{
    klQuaternion r = q;
    return r *= s;
}

inline klQuaternion klQuaternion::slerp(const klQuaternion& q, float t) const
{
    klQuaternion target = q;
    float cosTheta = dot(q);
    if (cosTheta < 0.0f)
    {
        target = -q;
        cosTheta = -cosTheta;
    }
    // Nearly parallel: the sine below vanishes, so blend linearly and renormalise.
    if (cosTheta > 1.0f - 1e-6f)
    {
        klQuaternion r = *this * (1.0f - t) + target * t;
        return r.normalize();
    }
    const float theta = klAcos(cosTheta);
    const float invSin = 1.0f / klSin(theta);
    return *this * (klSin((1.0f - t) * theta) * invSin) + target * (klSin(t * theta) * invSin);
}

/// Vector v rotated by the unit quaternion q (q v q*); fourth lane 0.
inline klVector3 quatRotate(const klQuaternion& q, const klVector3& v)
{
    // v' = v + 2 w (u x v) + 2 u x (u x v), with u the vector part of q.
    const klVector3 u(q.x(), q.y(), q.z());
    const klVector3 t = u.cross(v) * 2.0f;
    return v + t * q.w() + u.cross(t);
}
