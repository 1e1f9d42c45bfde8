#pragma once

#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klVector3.h"

/// Snapshot record of a transform: basis, then origin.
struct klTransformFloatData
{
    klMatrix3x3FloatData m_basis;
    klVector3FloatData m_origin;
};

struct klTransformDoubleData
{
    klMatrix3x3DoubleData m_basis;
    klVector3DoubleData m_origin;
};

/// Rigid transform: rotation basis followed by translation origin; a point p maps to basis * p + origin.
class alignas(16) klTransform
{
public:
    /// Identity transform.
    klTransform() { m_basis.setIdentity(); }

    explicit klTransform(const klQuaternion& q, const klVector3& origin = klVector3())
        : m_basis(q)
        , m_origin(origin)
    {
    }

    explicit klTransform(const klMatrix3x3& basis, const klVector3& origin = klVector3())
        : m_basis(basis)
        , m_origin(origin)
    {
    }

    klMatrix3x3& getBasis() { return m_basis; }

    const klMatrix3x3& getBasis() const { return m_basis; }

    klVector3& getOrigin() { return m_origin; }

    const klVector3& getOrigin() const { return m_origin; }

    klQuaternion getRotation() const { return m_basis.getRotation(); }

    void setBasis(const klMatrix3x3& basis) { m_basis = basis; }

    void setOrigin(const klVector3& origin) { m_origin = origin; }

    /// Basis from q (need not be unit length); the origin is kept.
    void setRotation(const klQuaternion& q) { m_basis.setRotation(q); }

    void setIdentity()
    {
        m_basis.setIdentity();
        m_origin.setZero();
    }

    /// Process-wide identity, created on first use and never changed.
    static const klTransform& getIdentity()
    {
        static const klTransform s_identity;
        return s_identity;
    }

    /// The point p in this transform's parent frame: basis * p + origin.
    klVector3 operator()(const klVector3& p) const { return m_basis * p + m_origin; }

    /// Same as operator().
    klVector3 operator*(const klVector3& p) const { return (*this)(p); }

    /// Rotation of q by this basis: getRotation() * q.
    klQuaternion operator*(const klQuaternion& q) const { return getRotation() * q; }

    /// Composition: applying the result equals applying b, then this.
    klTransform operator*(const klTransform& b) const
    {
        return klTransform(m_basis * b.m_basis, (*this)(b.m_origin));
    }

    klTransform& operator*=(const klTransform& b)
    {
        m_origin += m_basis * b.m_origin;
        m_basis *= b.m_basis;
        return *this;
    }

    /// Inverse of a rigid transform: transposed basis, origin transpose(basis) * (-origin).
    klTransform inverse() const
    {
        const klMatrix3x3 inv = m_basis.transpose();
        return klTransform(inv, inv * -m_origin);
    }

    /// inverse() * b without forming the inverse: b expressed in this transform's local frame.
    klTransform inverseTimes(const klTransform& b) const
    {
        const klVector3 v = b.m_origin - m_origin;
        return klTransform(m_basis.transposedProduct(b.m_basis), v * m_basis);
    }

    /// The world point p in this transform's local frame: transpose(basis) * (p - origin).
    klVector3 invXform(const klVector3& p) const { return (p - m_origin) * m_basis; }

    /// Column-major OpenGL 4x4: basis columns (fourth element 0), then the origin and 1.
    void getOpenGLMatrix(float* m) const
    {
        m_basis.getOpenGLSubMatrix(m);
        m[12] = m_origin.x();
        m[13] = m_origin.y();
        m[14] = m_origin.z();
        m[15] = 1.0f;
    }

    void setFromOpenGLMatrix(const float* m)
    {
        m_basis.setFromOpenGLSubMatrix(m);
        m_origin.setValue(m[12], m[13], m[14]);
    }

    /// Writes the basis, then the origin, into the record (out-parameter).
    void serialize(klTransformFloatData& data) const
    {
        m_basis.serialize(data.m_basis);
        m_origin.serialize(data.m_origin);
    }

    void serializeDouble(klTransformDoubleData& data) const
    {
        m_basis.serializeDouble(data.m_basis);
        m_origin.serializeDouble(data.m_origin);
    }

    void deSerialize(const klTransformFloatData& data)
    {
        m_basis.deSerialize(data.m_basis);
        m_origin.deSerialize(data.m_origin);
    }

    void deSerializeDouble(const klTransformDoubleData& data)
    {
        m_basis.deSerializeDouble(data.m_basis);
        m_origin.deSerializeDouble(data.m_origin);
    }

    bool operator==(const klTransform& b) const { return m_basis == b.m_basis && m_origin == b.m_origin; }

    bool operator!=(const klTransform& b) const { return !(*this == b); }

    klMatrix3x3 m_basis;
    klVector3 m_origin;
};
