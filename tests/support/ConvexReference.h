#pragma once

// Double-precision reference geometry for the convex narrow-phase tests and benchmarks: closest points of a
// point and a solid cylinder or box, the exact first hit of a segment on a cylinder or box rounded by a
// margin, and seeded sphere and cylinder pairs with known distances. Independent of the library's support
// mappings and simplex code.

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "math/klVector3.h"
#include "support/SeededRandom.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <utility>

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

    RefVec toLocal(const RefVec& p) const { return directionToLocal(p - origin); }

    RefVec directionToLocal(const RefVec& d) const
    {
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

    /// The support value max over the solid cylinder of dot(d, x), for a world direction d.
    double supportValue(const RefVec& d) const
    {
        RefVec local;
        for (int c = 0; c < 3; ++c)
        {
            local[c] = pose.basis[0][c] * d.x + pose.basis[1][c] * d.y + pose.basis[2][c] * d.z;
        }
        const int r = upAxis == 0 ? 1 : 0;
        const int t = upAxis == 2 ? 1 : 2;
        return d.dot(pose.origin) + radius * std::sqrt(local[r] * local[r] + local[t] * local[t]) +
               halfHeight * std::fabs(local[upAxis]);
    }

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

/// Solid box (the margin-free core) of half extents h, placed by pose.
struct RefBox
{
    RefPose pose;
    RefVec h;

    /// Distance to the box's boundary, negative inside.
    double signedDistance(const RefVec& p) const
    {
        const RefVec local = pose.toLocal(p);
        double outsideSquared = 0.0;
        double deepest = -1e300;
        for (int k = 0; k < 3; ++k)
        {
            const double excess = std::fabs(local[k]) - h[k];
            outsideSquared += excess > 0.0 ? excess * excess : 0.0;
            deepest = std::max(deepest, excess);
        }
        return outsideSquared > 0.0 ? std::sqrt(outsideSquared) : deepest;
    }

    double distance(const RefVec& p) const { return std::max(signedDistance(p), 0.0); }

    /// Unit direction from the closest box point to world point p outside the box, computed in the local
    /// frame.
    RefVec outwardDirection(const RefVec& p) const
    {
        const RefVec local = pose.toLocal(p);
        RefVec offset;
        for (int k = 0; k < 3; ++k)
        {
            offset[k] = local[k] - std::max(-h[k], std::min(h[k], local[k]));
        }
        RefVec world;
        for (int row = 0; row < 3; ++row)
        {
            world[row] =
                pose.basis[row][0] * offset.x + pose.basis[row][1] * offset.y + pose.basis[row][2] * offset.z;
        }
        return world.normalized();
    }
};

/// First contact of the segment from + t (to - from), t in [0, 1], with the set of points within margin of
/// the core, a RefCylinder or RefBox (the core grown by a ball of radius margin).
struct RefRayHit
{
    bool startsInside = false;
    bool hit = false;
    double fraction = 0.0;
    RefVec normal;
    /// Smallest distance of the segment to the core, minus margin: how far a miss passes outside.
    double clearance = 0.0;
};

template <class Core>
RefRayHit refRayCastRounded(const Core& core, double margin, const RefVec& from, const RefVec& to)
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

// Seeded pairs of spheres, cylinders and boxes at a given scale, for the tables over scales. The margin-free
// cores' contact is built from a direction n and one point of each core's support set along n, so that the
// exact distance and normal are known; the float rounding of the placement is bounded by the support planes
// along n, which the builder reports.

enum RefCoreKind
{
    REF_CORE_SPHERE,
    REF_CORE_CYLINDER,
    REF_CORE_BOX
};

/// A sphere (radius, margin = radius), a cylinder along x or y (outer radius and half height, margin) or a
/// box (outer half extents, margin).
struct RefShapeParams
{
    bool isSphere = true;
    int upAxis = 1;
    float radius = 1.0f;
    float halfHeight = 0.0f;
    float margin = 1.0f;
    bool isBox = false;
    klVector3 boxHalfExtents;

    std::unique_ptr<klConvexShape> make() const
    {
        if (isSphere)
        {
            return std::unique_ptr<klConvexShape>(new klSphereShape(radius));
        }
        if (isBox)
        {
            klBoxShape* box = new klBoxShape(boxHalfExtents);
            box->setMargin(margin);
            return std::unique_ptr<klConvexShape>(box);
        }
        klCylinderShape* cylinder = upAxis == 0 ? new klCylinderShapeX(klVector3(halfHeight, radius, radius))
                                                : new klCylinderShape(klVector3(radius, halfHeight, radius));
        cylinder->setMargin(margin);
        return std::unique_ptr<klConvexShape>(cylinder);
    }

    /// The margin-free core of a sphere or cylinder placed by pose (a sphere's is its centre).
    RefCylinder core(const klTransform& pose) const
    {
        if (isSphere)
        {
            return RefCylinder{RefPose(pose), 1, 0.0, 0.0};
        }
        return RefCylinder{RefPose(pose), upAxis, double(radius) - double(margin),
                           double(halfHeight) - double(margin)};
    }

    /// The first contact of the segment from to to with the shape placed by pose, grown by grownBy.
    RefRayHit castRounded(const klTransform& pose, double grownBy, const RefVec& from, const RefVec& to) const
    {
        const double radius = double(margin) + grownBy;
        if (isBox)
        {
            return refRayCastRounded(RefBox{RefPose(pose), boxCore()}, radius, from, to);
        }
        return refRayCastRounded(core(pose), radius, from, to);
    }

    /// Distance of world point p from the core placed by pose (0 inside).
    double coreDistance(const klTransform& pose, const RefVec& p) const
    {
        return isBox ? RefBox{RefPose(pose), boxCore()}.distance(p) : core(pose).distance(p);
    }

    /// Half extents of a box's core.
    RefVec boxCore() const
    {
        return RefVec(double(boxHalfExtents.x()) - double(margin),
                      double(boxHalfExtents.y()) - double(margin),
                      double(boxHalfExtents.z()) - double(margin));
    }

    /// Local up axis of a cylinder (or z of a box).
    klVector3 localUp() const
    {
        klVector3 up(0.0f, 0.0f, 0.0f);
        up[isBox ? 2 : upAxis] = 1.0f;
        return up;
    }

    /// A point of the core's support set along the local direction d: the rim point or corner, or where d
    /// lies along or across an axis within rounding, a point of that cap, side, edge or face chosen by
    /// along in [-1, 1].
    RefVec localCoreSupport(const RefVec& d, double along) const
    {
        const double length = d.length();
        RefVec p;
        if (isSphere)
        {
            return p;
        }
        if (isBox)
        {
            const RefVec h = boxCore();
            const double choice[3] = {along, -0.7 * along, 0.3 - 0.6 * along};
            for (int i = 0; i < 3; ++i)
            {
                p[i] = std::fabs(d[i]) < 1e-5 * length ? choice[i] * h[i] : (d[i] > 0.0 ? h[i] : -h[i]);
            }
            return p;
        }
        const RefCylinder c = core(klTransform::getIdentity());
        const int r = upAxis == 0 ? 1 : 0;
        const int t = upAxis == 2 ? 1 : 2;
        const double radial = std::sqrt(d[r] * d[r] + d[t] * d[t]);
        if (radial < 1e-5 * length)
        {
            p[r] = along * c.radius;
        }
        else
        {
            p[r] = d[r] / radial * c.radius;
            p[t] = d[t] / radial * c.radius;
        }
        const double axial = d[upAxis];
        p[upAxis] = std::fabs(axial) < 1e-5 * length ? along * c.halfHeight
                                                     : (axial > 0.0 ? c.halfHeight : -c.halfHeight);
        return p;
    }

    /// max over the core placed by pose of dot(d, x), for a world direction d.
    double coreSupportValue(const klTransform& pose, const RefVec& d) const
    {
        const RefPose refPose(pose);
        const RefVec local = refPose.directionToLocal(d);
        if (isBox)
        {
            const RefVec h = boxCore();
            return d.dot(refPose.origin) + h.x * std::fabs(local.x) + h.y * std::fabs(local.y) +
                   h.z * std::fabs(local.z);
        }
        return core(pose).supportValue(d);
    }

    /// Half the smallest core extent: a point this close to the centre lies inside the core.
    double coreReach() const
    {
        if (isSphere)
        {
            return 0.0;
        }
        if (isBox)
        {
            const RefVec h = boxCore();
            return 0.5 * std::min(h.x, std::min(h.y, h.z));
        }
        const RefCylinder c = core(klTransform::getIdentity());
        return 0.5 * std::min(c.radius, c.halfHeight);
    }
};

struct RefPair
{
    RefShapeParams a;
    RefShapeParams b;
    klTransform ta;
    klTransform tb;
    bool coresOverlap = false;
    /// Exact distance of the margin-rounded shapes and unit normal from B towards A (separated pairs).
    double distance = 0.0;
    RefVec normal;
    /// How the pair touches, for failure messages.
    const char* feature = "";
    /// Width of the bounds the distance was built between: the float rounding of the placement.
    double referenceError = 0.0;
};

inline klVector3 refRandomUnit(std::mt19937& g)
{
    for (;;)
    {
        const klVector3 v(rangeFloat(g, -1.0f, 1.0f), rangeFloat(g, -1.0f, 1.0f), rangeFloat(g, -1.0f, 1.0f));
        const float lengthSquared = v.length2();
        if (lengthSquared > 0.01f && lengthSquared <= 1.0f)
        {
            return v / std::sqrt(lengthSquared);
        }
    }
}

inline klQuaternion refRandomRotation(std::mt19937& g)
{
    return klQuaternion(refRandomUnit(g), rangeFloat(g, 0.0f, 6.2831853f));
}

/// Rotation taking the local unit axis from onto the world unit direction to (shortest arc).
inline klQuaternion refRotationOnto(const klVector3& from, const klVector3& to)
{
    const klVector3 axis = from.cross(to);
    const float sine = axis.length();
    if (sine < 1e-6f)
    {
        return to.dot(from) > 0.0f
                   ? klQuaternion(0.0f, 0.0f, 0.0f, 1.0f)
                   : klQuaternion(from.cross(klVector3(0.3f, 0.5f, 0.8f)).normalized(), 3.1415927f);
    }
    return klQuaternion(axis / sine, std::atan2(sine, from.dot(to)));
}

/// A shape of size 0.25..2 times scale; the margin of a cylinder or box is margin times scale.
inline RefShapeParams refRandomSpec(std::mt19937& g, RefCoreKind kind, float scale, float margin = 0.04f)
{
    RefShapeParams params;
    params.isSphere = kind == REF_CORE_SPHERE;
    params.isBox = kind == REF_CORE_BOX;
    if (params.isSphere)
    {
        params.radius = rangeFloat(g, 0.25f, 1.5f) * scale;
        params.margin = params.radius;
        return params;
    }
    params.margin = margin * scale;
    if (params.isBox)
    {
        params.boxHalfExtents =
            klVector3(rangeFloat(g, 0.25f, 2.0f), rangeFloat(g, 0.25f, 2.0f), rangeFloat(g, 0.25f, 2.0f)) *
            scale;
        return params;
    }
    params.upAxis = (g() & 1) != 0 ? 1 : 0;
    params.radius = rangeFloat(g, 0.5f, 2.0f) * scale;
    params.halfHeight = rangeFloat(g, 0.5f, 2.0f) * scale;
    return params;
}

/// One seeded pair at scale: shapes of size 0.25..2 times scale, B's centre up to 100 times scale from the
/// origin, gaps from 0.001 to 1 times scale, and one pair in ten with overlapping cores. Cylinders touch on
/// rims, sides and caps, boxes on corners, edges and faces, parallel sides and faces included; the margin of
/// cylinders and boxes is margin times scale.
inline RefPair refRandomPair(std::mt19937& g, RefCoreKind kindA, RefCoreKind kindB, float scale,
                             float margin = 0.04f)
{
    RefPair pair;
    pair.a = refRandomSpec(g, kindA, scale, margin);
    pair.b = refRandomSpec(g, kindB, scale, margin);
    const klVector3 originB = refRandomUnit(g) * (rangeFloat(g, 0.0f, 100.0f) * scale);
    const klQuaternion rotationB = refRandomRotation(g);
    pair.tb = klTransform(rotationB, originB);
    klQuaternion rotationA = refRandomRotation(g);

    if (g() % 10 == 0)
    {
        // Both origins inside both cores.
        pair.coresOverlap = true;
        const double reach = std::min(pair.b.coreReach(), pair.a.isSphere ? 1e30 : pair.a.coreReach());
        pair.ta = klTransform(rotationA, originB + refRandomUnit(g) * float(reach));
        return pair;
    }

    // The normal n from B towards A, in world space, and the feature it selects on B and on A.
    const klMatrix3x3 basisB(rotationB);
    const klVector3 upB = basisB * pair.b.localUp();
    klVector3 n = refRandomUnit(g);
    pair.feature = "corners or rims";
    const unsigned mode = pair.b.isSphere ? 0u : g() % 6;
    if (mode == 1 || mode == 4 || mode == 5)
    {
        n = (n - upB * n.dot(upB)).normalized();
        pair.feature = "side or edge of B";
    }
    else if (mode == 2)
    {
        n = upB * ((g() & 1) != 0 ? 1.0f : -1.0f);
        pair.feature = "cap or face of B";
    }
    if (!pair.a.isSphere && mode == 4)
    {
        // A parallel to B: sides along sides, or boxes in the same orientation.
        if (pair.a.isBox || pair.b.isBox)
        {
            rotationA = rotationB;
        }
        else
        {
            pair.a.upAxis = pair.b.upAxis;
            rotationA = rotationB * klQuaternion(pair.b.localUp(), rangeFloat(g, 0.0f, 6.2831853f));
        }
        pair.feature = "parallel sides or faces";
    }
    else if (!pair.a.isSphere && mode == 5)
    {
        rotationA = refRotationOnto(pair.a.localUp(), -n);
        pair.feature = "cap or face of A on side or edge of B";
    }

    const RefVec normal(n);
    const RefPose poseB(pair.tb);
    const RefVec pointOnB = poseB.toWorld(
        pair.b.localCoreSupport(poseB.directionToLocal(normal), double(rangeFloat(g, -1.0f, 1.0f))));
    const double gap = double(scale) * std::pow(10.0, double(rangeFloat(g, -3.0f, 0.0f)));
    const double coreDistance = gap + double(pair.a.margin) + double(pair.b.margin);
    // A's support point along -n, in A's rotated frame with the origin at 0.
    const RefPose rotatedA(klTransform(rotationA, klVector3(0.0f, 0.0f, 0.0f)));
    const RefVec pointOnALocal =
        pair.a.localCoreSupport(rotatedA.directionToLocal(normal * -1.0), double(rangeFloat(g, -1.0f, 1.0f)));
    const RefVec originA = pointOnB + normal * coreDistance - rotatedA.toWorld(pointOnALocal);
    pair.ta = klTransform(rotationA, originA.toFloat());

    // The float placement moved A a little: the distance lies between the support planes along n and the
    // distance of the two chosen points.
    const double lower =
        -pair.a.coreSupportValue(pair.ta, normal * -1.0) - pair.b.coreSupportValue(pair.tb, normal);
    const double upper = (RefPose(pair.ta).toWorld(pointOnALocal) - pointOnB).length();
    pair.referenceError = upper - lower;
    pair.distance = 0.5 * (lower + upper) - double(pair.a.margin) - double(pair.b.margin);
    pair.normal = normal;
    return pair;
}
