#pragma once

// Double-precision reference geometry for the convex narrow-phase tests: closest points of a point and a
// solid cylinder, and the exact first hit of a segment on a cylinder rounded by a margin. Independent of
// the library's support mappings and simplex code.

#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

struct RefVec
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    RefVec() = default;

    RefVec(double xv, double yv, double zv)
        : x(xv)
        , y(yv)
        , z(zv)
    {
    }

    explicit RefVec(const klVector3& v)
        : x(double(v.x()))
        , y(double(v.y()))
        , z(double(v.z()))
    {
    }

    double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

    double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }

    RefVec operator+(const RefVec& b) const { return RefVec(x + b.x, y + b.y, z + b.z); }

    RefVec operator-(const RefVec& b) const { return RefVec(x - b.x, y - b.y, z - b.z); }

    RefVec operator*(double s) const { return RefVec(x * s, y * s, z * s); }

    double dot(const RefVec& b) const { return x * b.x + y * b.y + z * b.z; }

    double length() const { return std::sqrt(dot(*this)); }

    RefVec normalized() const { return *this * (1.0 / length()); }

    klVector3 toFloat() const { return klVector3(float(x), float(y), float(z)); }
};

/// A rigid pose in double precision, built from a library transform.
struct RefPose
{
    double basis[3][3];
    RefVec origin;

    explicit RefPose(const klTransform& t)
        : origin(t.getOrigin())
    {
        for (int r = 0; r < 3; ++r)
        {
            for (int c = 0; c < 3; ++c)
            {
                basis[r][c] = double(t.getBasis()[r][c]);
            }
        }
    }

    RefVec toWorld(const RefVec& p) const
    {
        RefVec w;
        for (int r = 0; r < 3; ++r)
        {
            w[r] = basis[r][0] * p.x + basis[r][1] * p.y + basis[r][2] * p.z + origin[r];
        }
        return w;
    }

    RefVec toLocal(const RefVec& p) const
    {
        const RefVec d = p - origin;
        RefVec l;
        for (int c = 0; c < 3; ++c)
        {
            l[c] = basis[0][c] * d.x + basis[1][c] * d.y + basis[2][c] * d.z;
        }
        return l;
    }
};

/// Solid cylinder (the margin-free core) along local axis upAxis, placed by pose.
struct RefCylinder
{
    RefPose pose;
    int upAxis;
    double radius;
    double halfHeight;

    /// The point of the solid cylinder closest to world point p (p itself when inside).
    RefVec closestPoint(const RefVec& p) const
    {
        const RefVec local = pose.toLocal(p);
        const int r = upAxis == 0 ? 1 : 0;
        const int t = upAxis == 2 ? 1 : 2;
        RefVec c = local;
        const double radial = std::sqrt(local[r] * local[r] + local[t] * local[t]);
        if (radial > radius)
        {
            c[r] = local[r] * radius / radial;
            c[t] = local[t] * radius / radial;
        }
        c[upAxis] = std::max(-halfHeight, std::min(halfHeight, local[upAxis]));
        return pose.toWorld(c);
    }

    double distance(const RefVec& p) const { return (p - closestPoint(p)).length(); }

    /// Unit direction from the closest core point to world point p outside the core, computed in the local
    /// frame (a float basis is orthonormal only to about 1e-7, too coarse for points very near the core).
    RefVec outwardDirection(const RefVec& p) const
    {
        const RefVec local = pose.toLocal(p);
        const int r = upAxis == 0 ? 1 : 0;
        const int t = upAxis == 2 ? 1 : 2;
        RefVec offset;
        const double radial = std::sqrt(local[r] * local[r] + local[t] * local[t]);
        if (radial > radius)
        {
            offset[r] = local[r] * (1.0 - radius / radial);
            offset[t] = local[t] * (1.0 - radius / radial);
        }
        if (std::fabs(local[upAxis]) > halfHeight)
        {
            offset[upAxis] = local[upAxis] - (local[upAxis] > 0.0 ? halfHeight : -halfHeight);
        }
        RefVec world;
        for (int row = 0; row < 3; ++row)
        {
            world[row] =
                pose.basis[row][0] * offset.x + pose.basis[row][1] * offset.y + pose.basis[row][2] * offset.z;
        }
        return world.normalized();
    }

    /// Distance to the cylinder's boundary, negative inside.
    double signedDistance(const RefVec& p) const
    {
        const RefVec local = pose.toLocal(p);
        const int r = upAxis == 0 ? 1 : 0;
        const int t = upAxis == 2 ? 1 : 2;
        const double radialGap = std::sqrt(local[r] * local[r] + local[t] * local[t]) - radius;
        const double axialGap = std::fabs(local[upAxis]) - halfHeight;
        if (radialGap <= 0.0 && axialGap <= 0.0)
        {
            return std::max(radialGap, axialGap);
        }
        const double a = std::max(radialGap, 0.0);
        const double b = std::max(axialGap, 0.0);
        return std::sqrt(a * a + b * b);
    }
};

/// First contact of the segment from + t (to - from), t in [0, 1], with the set of points within margin of
/// the cylinder core (the core grown by a ball of radius margin).
struct RefRayHit
{
    bool startsInside = false;
    bool hit = false;
    double fraction = 0.0;
    RefVec normal;
    /// Smallest distance of the segment to the core, minus margin: how far a miss passes outside.
    double clearance = 0.0;
};

inline RefRayHit refRayCastRounded(const RefCylinder& core, double margin, const RefVec& from,
                                   const RefVec& to)
{
    RefRayHit out;
    const RefVec dir = to - from;
    auto gap = [&](double t) { return core.signedDistance(from + dir * t) - margin; };

    // The signed distance to a convex set is convex along a line: golden-section search finds its minimum on
    // [0, 1].
    const double invPhi = (std::sqrt(5.0) - 1.0) * 0.5;
    double lo = 0.0;
    double hi = 1.0;
    for (int i = 0; i < 90; ++i)
    {
        const double a = hi - (hi - lo) * invPhi;
        const double b = lo + (hi - lo) * invPhi;
        if (gap(a) < gap(b))
        {
            hi = b;
        }
        else
        {
            lo = a;
        }
    }
    const double tMin = 0.5 * (lo + hi);
    out.clearance = std::min(gap(tMin), std::min(gap(0.0), gap(1.0)));
    if (gap(0.0) <= 0.0)
    {
        out.startsInside = true;
        return out;
    }
    const double tClosest = gap(1.0) < gap(tMin) ? 1.0 : tMin;
    if (gap(tClosest) > 0.0)
    {
        return out;
    }
    // The gap decreases monotonically on [0, tClosest]: bisect for its zero.
    lo = 0.0;
    hi = tClosest;
    for (int i = 0; i < 90; ++i)
    {
        const double mid = 0.5 * (lo + hi);
        if (gap(mid) > 0.0)
        {
            lo = mid;
        }
        else
        {
            hi = mid;
        }
    }
    out.hit = true;
    out.fraction = hi;
    // The normal is the direction from the core to a point just before the hit: the gradient of the
    // distance, which on a sharp core (margin 0) is the normal of the face the segment enters.
    const RefVec p = from + dir * (lo - 1e-9 * (hi - lo + 1.0));
    out.normal = core.outwardDirection(p);
    return out;
}

/// Pose rotated by degrees about axis (any length but zero), placed at origin.
inline klTransform makePose(const klVector3& axis, float degrees, const klVector3& origin)
{
    return klTransform(klQuaternion(axis, degrees * 0.017453292f), origin);
}

/// Distance of actual from expected within tolerance.
inline ::testing::AssertionResult vecNear(const RefVec& actual, const RefVec& expected, double tolerance)
{
    const double error = (actual - expected).length();
    if (error <= tolerance)
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "(" << actual.x << ", " << actual.y << ", " << actual.z << ") vs expected (" << expected.x
           << ", " << expected.y << ", " << expected.z << "), error " << error << " > " << tolerance;
}

/// Angle in radians between two directions.
inline double refAngle(const RefVec& a, const RefVec& b)
{
    const double c = a.dot(b) / (a.length() * b.length());
    return std::acos(std::max(-1.0, std::min(1.0, c)));
}
