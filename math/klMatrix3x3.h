#pragma once

#include "math/klQuaternion.h"
#include "math/klScalar.h"
#include "math/klVector3.h"

#include <cassert>

/// Snapshot record of a matrix: its three rows.
struct klMatrix3x3FloatData
{
    klVector3FloatData m_el[3];
};

struct klMatrix3x3DoubleData
{
    klVector3DoubleData m_el[3];
};

/// 3x3 single-precision matrix stored as three rows; M * v multiplies a column vector from the left.
class alignas(16) klMatrix3x3
{
public:
    /// Zero matrix.
    klMatrix3x3() {}

    klMatrix3x3(float xx, float xy, float xz, float yx, float yy, float yz, float zx, float zy, float zz)
    {
        setValue(xx, xy, xz, yx, yy, yz, zx, zy, zz);
    }

    /// Rotation matrix of q (q need not be unit length).
    explicit klMatrix3x3(const klQuaternion& q) { setRotation(q); }

    klMatrix3x3(const klVector3& row0, const klVector3& row1, const klVector3& row2)
    {
        m_el[0] = row0;
        m_el[1] = row1;
        m_el[2] = row2;
        m_el[0][3] = 0.0f;
        m_el[1][3] = 0.0f;
        m_el[2][3] = 0.0f;
    }

    klVector3& operator[](int row)
    {
        assert(row >= 0 && row < 3);
        return m_el[row];
    }

    const klVector3& operator[](int row) const
    {
        assert(row >= 0 && row < 3);
        return m_el[row];
    }

    klVector3 getColumn(int c) const { return klVector3(m_el[0][c], m_el[1][c], m_el[2][c]); }

    void setValue(float xx, float xy, float xz, float yx, float yy, float yz, float zx, float zy, float zz)
    {
        m_el[0].setValue(xx, xy, xz);
        m_el[1].setValue(yx, yy, yz);
        m_el[2].setValue(zx, zy, zz);
    }

    void setIdentity() { setValue(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f); }

    void setZero() { setValue(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f); }

    /// Process-wide identity, created on first use and never changed.
    static const klMatrix3x3& getIdentity()
    {
        static const klMatrix3x3 s_identity(1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f);
        return s_identity;
    }

    /// Rotation matrix of q; scaling by 2 / |q|^2 makes a non-unit quaternion still give a pure rotation.
    /// A zero (or non-finite) quaternion gives the identity instead of NaNs.
    void setRotation(const klQuaternion& q)
    {
        const float d = q.length2();
        if (!(d > 0.0f) || !klIsFinite(d))
        {
            setIdentity();
            return;
        }
        const float s = 2.0f / d;
        const float xs = q.x() * s, ys = q.y() * s, zs = q.z() * s;
        const float wx = q.w() * xs, wy = q.w() * ys, wz = q.w() * zs;
        const float xx = q.x() * xs, xy = q.x() * ys, xz = q.x() * zs;
        const float yy = q.y() * ys, yz = q.y() * zs, zz = q.z() * zs;
        setValue(1.0f - (yy + zz), xy - wz, xz + wy, xy + wz, 1.0f - (xx + zz), yz - wx, xz - wy, yz + wx,
                 1.0f - (xx + yy));
    }

    /// Unit quaternion of this rotation matrix (out-parameter).
    void getRotation(klQuaternion& q) const
    {
        // Shepperd's method: pivot on the largest of the trace and the diagonal to keep the square root
        // argument well away from zero.
        const float trace = m_el[0][0] + m_el[1][1] + m_el[2][2];
        if (trace > 0.0f)
        {
            float s = klSqrt(trace + 1.0f);
            const float w = s * 0.5f;
            s = 0.5f / s;
            q.setValue((m_el[2][1] - m_el[1][2]) * s, (m_el[0][2] - m_el[2][0]) * s,
                       (m_el[1][0] - m_el[0][1]) * s, w);
            return;
        }
        const int i =
            m_el[0][0] < m_el[1][1] ? (m_el[1][1] < m_el[2][2] ? 2 : 1) : (m_el[0][0] < m_el[2][2] ? 2 : 0);
        const int j = (i + 1) % 3;
        const int k = (i + 2) % 3;
        float s = klSqrt(m_el[i][i] - m_el[j][j] - m_el[k][k] + 1.0f);
        float temp[4];
        temp[i] = s * 0.5f;
        s = 0.5f / s;
        temp[3] = (m_el[k][j] - m_el[j][k]) * s;
        temp[j] = (m_el[j][i] + m_el[i][j]) * s;
        temp[k] = (m_el[k][i] + m_el[i][k]) * s;
        q.setValue(temp[0], temp[1], temp[2], temp[3]);
    }

    klQuaternion getRotation() const
    {
        klQuaternion q;
        getRotation(q);
        return q;
    }

    /// Rotation Rz(eulerZ) * Ry(eulerY) * Rx(eulerX): first about x, then y, then z (radians).
    void setEulerZYX(float eulerX, float eulerY, float eulerZ)
    {
        const float ci = klCos(eulerX), cj = klCos(eulerY), ch = klCos(eulerZ);
        const float si = klSin(eulerX), sj = klSin(eulerY), sh = klSin(eulerZ);
        const float cc = ci * ch, cs = ci * sh, sc = si * ch, ss = si * sh;
        setValue(cj * ch, sj * sc - cs, sj * cc + ss, cj * sh, sj * ss + cc, sj * cs - sc, -sj, cj * si,
                 cj * ci);
    }

    /// Rows 0..2 into the first three of each four floats of a column-major OpenGL 4x4 (upper-left 3x3).
    void getOpenGLSubMatrix(float* m) const
    {
        m[0] = m_el[0][0];
        m[1] = m_el[1][0];
        m[2] = m_el[2][0];
        m[3] = 0.0f;
        m[4] = m_el[0][1];
        m[5] = m_el[1][1];
        m[6] = m_el[2][1];
        m[7] = 0.0f;
        m[8] = m_el[0][2];
        m[9] = m_el[1][2];
        m[10] = m_el[2][2];
        m[11] = 0.0f;
    }

    void setFromOpenGLSubMatrix(const float* m)
    {
        setValue(m[0], m[4], m[8], m[1], m[5], m[9], m[2], m[6], m[10]);
    }

    /// Column dot products: (transpose(M) * v)[0..2].
    float tdotx(const klVector3& v) const
    {
        return m_el[0][0] * v[0] + m_el[1][0] * v[1] + m_el[2][0] * v[2];
    }

    float tdoty(const klVector3& v) const
    {
        return m_el[0][1] * v[0] + m_el[1][1] * v[1] + m_el[2][1] * v[2];
    }

    float tdotz(const klVector3& v) const
    {
        return m_el[0][2] * v[0] + m_el[1][2] * v[1] + m_el[2][2] * v[2];
    }

    /// Cofactor of element (r1, c1) built from rows r1, r2 and columns c1, c2.
    float cofac(int r1, int c1, int r2, int c2) const
    {
        return m_el[r1][c1] * m_el[r2][c2] - m_el[r1][c2] * m_el[r2][c1];
    }

    float determinant() const { return m_el[0].triple(m_el[1], m_el[2]); }

    klMatrix3x3 transpose() const
    {
        return klMatrix3x3(m_el[0][0], m_el[1][0], m_el[2][0], m_el[0][1], m_el[1][1], m_el[2][1], m_el[0][2],
                           m_el[1][2], m_el[2][2]);
    }

    /// Transposed cofactor matrix: adjoint() * M = determinant() * I.
    klMatrix3x3 adjoint() const
    {
        return klMatrix3x3(cofac(1, 1, 2, 2), cofac(0, 2, 2, 1), cofac(0, 1, 1, 2), cofac(1, 2, 2, 0),
                           cofac(0, 0, 2, 2), cofac(0, 2, 1, 0), cofac(1, 0, 2, 1), cofac(0, 1, 2, 0),
                           cofac(0, 0, 1, 1));
    }

    /// General inverse by the adjoint; a singular matrix (determinant 0) gives non-finite elements.
    klMatrix3x3 inverse() const
    {
        const float det = determinant();
        const float s = 1.0f / det;
        const klMatrix3x3 a = adjoint();
        return klMatrix3x3(a.m_el[0] * s, a.m_el[1] * s, a.m_el[2] * s);
    }

    klMatrix3x3 absolute() const
    {
        return klMatrix3x3(m_el[0].absolute(), m_el[1].absolute(), m_el[2].absolute());
    }

    /// M * diag(s): column c multiplied by s[c].
    klMatrix3x3 scaled(const klVector3& s) const
    {
        return klMatrix3x3(m_el[0] * s, m_el[1] * s, m_el[2] * s);
    }

    /// transpose(M) * b without forming the transpose.
    klMatrix3x3 transposedProduct(const klMatrix3x3& b) const;

    /// M * transpose(b).
    klMatrix3x3 productWithTransposed(const klMatrix3x3& b) const
    {
        return klMatrix3x3(m_el[0].dot3(b.m_el[0], b.m_el[1], b.m_el[2]),
                           m_el[1].dot3(b.m_el[0], b.m_el[1], b.m_el[2]),
                           m_el[2].dot3(b.m_el[0], b.m_el[1], b.m_el[2]));
    }

    klMatrix3x3& operator*=(const klMatrix3x3& b);

    klMatrix3x3& operator+=(const klMatrix3x3& b)
    {
        m_el[0] += b.m_el[0];
        m_el[1] += b.m_el[1];
        m_el[2] += b.m_el[2];
        return *this;
    }

    klMatrix3x3& operator-=(const klMatrix3x3& b)
    {
        m_el[0] -= b.m_el[0];
        m_el[1] -= b.m_el[1];
        m_el[2] -= b.m_el[2];
        return *this;
    }

    /// Writes the three rows into the record (out-parameter).
    void serialize(klMatrix3x3FloatData& data) const
    {
        for (int i = 0; i < 3; ++i)
        {
            m_el[i].serialize(data.m_el[i]);
        }
    }

    void serializeDouble(klMatrix3x3DoubleData& data) const
    {
        for (int i = 0; i < 3; ++i)
        {
            m_el[i].serializeDouble(data.m_el[i]);
        }
    }

    void deSerialize(const klMatrix3x3FloatData& data)
    {
        for (int i = 0; i < 3; ++i)
        {
            m_el[i].deSerialize(data.m_el[i]);
        }
    }

    void deSerializeDouble(const klMatrix3x3DoubleData& data)
    {
        for (int i = 0; i < 3; ++i)
        {
            m_el[i].deSerializeDouble(data.m_el[i]);
        }
    }

    bool operator==(const klMatrix3x3& b) const
    {
        return m_el[0] == b.m_el[0] && m_el[1] == b.m_el[1] && m_el[2] == b.m_el[2];
    }

    bool operator!=(const klMatrix3x3& b) const { return !(*this == b); }

    /// Rows; each row's fourth lane stays 0.
    klVector3 m_el[3];
};

/// Row dot products: M * v for a column vector v.
inline klVector3 operator*(const klMatrix3x3& m, const klVector3& v)
{
    return v.dot3(m.m_el[0], m.m_el[1], m.m_el[2]);
}

/// Column dot products: transpose(M) * v (takes a world direction into M's local frame).
inline klVector3 operator*(const klVector3& v, const klMatrix3x3& m)
{
    return klVector3(m.tdotx(v), m.tdoty(v), m.tdotz(v));
}

inline klMatrix3x3 operator*(const klMatrix3x3& a, const klMatrix3x3& b)
{
    return klMatrix3x3(b.tdotx(a.m_el[0]), b.tdoty(a.m_el[0]), b.tdotz(a.m_el[0]), b.tdotx(a.m_el[1]),
                       b.tdoty(a.m_el[1]), b.tdotz(a.m_el[1]), b.tdotx(a.m_el[2]), b.tdoty(a.m_el[2]),
                       b.tdotz(a.m_el[2]));
}

inline klMatrix3x3 operator*(const klMatrix3x3& m, float s)
{
    return klMatrix3x3(m.m_el[0] * s, m.m_el[1] * s, m.m_el[2] * s);
}

inline klMatrix3x3 operator+(const klMatrix3x3& a, const klMatrix3x3& b)
{
    return klMatrix3x3(a.m_el[0] + b.m_el[0], a.m_el[1] + b.m_el[1], a.m_el[2] + b.m_el[2]);
}

inline klMatrix3x3 operator-(const klMatrix3x3& a, const klMatrix3x3& b)
{
    return klMatrix3x3(a.m_el[0] - b.m_el[0], a.m_el[1] - b.m_el[1], a.m_el[2] - b.m_el[2]);
}

inline klMatrix3x3& klMatrix3x3::operator*=(const klMatrix3x3& b)
{
    *this = *this * b;
    return *this;
}

inline klMatrix3x3 klMatrix3x3::transposedProduct(const klMatrix3x3& b) const
{
    // Element (r, c) = dot(column r of this, column c of b).
    klMatrix3x3 r;
    for (int row = 0; row < 3; ++row)
    {
        for (int col = 0; col < 3; ++col)
        {
            r.m_el[row][col] =
                m_el[0][row] * b.m_el[0][col] + m_el[1][row] * b.m_el[1][col] + m_el[2][row] * b.m_el[2][col];
        }
    }
    return r;
}
