#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/narrowphase/klConvexCast.h"
#include "collision/narrowphase/klExactSphereCast.h"
#include "collision/narrowphase/klGjkConvexCast.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klPointCollector.h"
#include "collision/narrowphase/klSubsimplexConvexCast.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "support/ConvexReference.h"
#include "support/klCountingAllocator.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace
{

// A point or sphere cast against a sphere or cylinder is exact up to float rounding. Positions are
// measured along the motion; grazing motions are ill-conditioned there, so segments that pass within
// CAST_GRAZE_BAND of the surface are left to the dedicated grazing cases.
const double CAST_POSITION_TOLERANCE = 5e-4;
const double CAST_NORMAL_TOLERANCE = 5e-3; // radians
const double CAST_GRAZE_BAND = 1e-3;
// The general iteration stops once its simplex is within 0.01 of the origin, and its simplex keeps
// vertices from before each advancement, so it ends up to about twice that outside the surface; it never
// passes the exact time of impact. Its normal is the last separating axis, which on curved surfaces is a
// few degrees off.
const double ITERATION_GAP_TOLERANCE = 0.025;
const double ITERATION_NORMAL_TOLERANCE = 0.15;
// Distances measured by the GJK detector on curved surfaces.
const double GJK_CAST_DISTANCE_TOLERANCE = 1e-3;
// The GJK cast stops below a gap of 0.001 of the pair's size (up to twice the scale in the tables over
// scales), measured by GJK to about its distance tolerance.
const double GJK_CAST_GAP_TOLERANCE = 0.002 + GJK_CAST_DISTANCE_TOLERANCE;
const float CAST_NAN = std::numeric_limits<float>::quiet_NaN();

const klVector3 X_AXIS(1.0f, 0.0f, 0.0f);
const klVector3 Y_AXIS(0.0f, 1.0f, 0.0f);
const klVector3 Z_AXIS(0.0f, 0.0f, 1.0f);

klTransform at(const klVector3& origin)
{
    return klTransform(klMatrix3x3::getIdentity(), origin);
}

struct CastOutcome
{
    bool hit = false;
    klConvexCast::CastResult result;
};

/// A cast the way the world's ray test runs one: fresh solver, fraction bound 1, no allowance.
template <typename Cast>
CastOutcome runCast(const klConvexShape& a, const klTransform& fromA, const klTransform& toA,
                    const klConvexShape& b, const klTransform& fromB, const klTransform& toB)
{
    klVoronoiSimplexSolver simplex;
    Cast cast(&a, &b, &simplex);
    CastOutcome out;
    out.result.m_hitFraction = 1.0f;
    out.hit = cast.computeTimeOfImpact(fromA, toA, fromB, toB, out.result);
    return out;
}

CastOutcome castPoint(const klVector3& from, const klVector3& to, const klConvexShape& shape,
                      const klTransform& pose)
{
    const klSphereShape point(0.0f);
    return runCast<klSubsimplexConvexCast>(point, at(from), at(to), shape, pose, pose);
}

/// A cylinder (outer half extents, margin) and the reference of its core.
struct CylinderDesc
{
    const char* name;
    bool alongX;
    klVector3 outerHalfExtents;
    float margin;
};

std::unique_ptr<klCylinderShape> makeCylinder(const CylinderDesc& d)
{
    klCylinderShape* c =
        d.alongX ? new klCylinderShapeX(d.outerHalfExtents) : new klCylinderShape(d.outerHalfExtents);
    c->setMargin(d.margin);
    return std::unique_ptr<klCylinderShape>(c);
}

RefCylinder coreOf(const CylinderDesc& d, const klTransform& pose)
{
    const double m = double(d.margin);
    if (d.outerHalfExtents.isZero())
    {
        // A sphere: its core is its centre.
        return RefCylinder{RefPose(pose), 1, 0.0, 0.0};
    }
    if (d.alongX)
    {
        return RefCylinder{RefPose(pose), 0, double(d.outerHalfExtents.y()) - m,
                           double(d.outerHalfExtents.x()) - m};
    }
    return RefCylinder{RefPose(pose), 1, double(d.outerHalfExtents.x()) - m,
                       double(d.outerHalfExtents.y()) - m};
}

/// A seeded motion of a sphere centre (or a point) past a resting sphere or cylinder B at one scale: B up to
/// 100 times the scale from the origin, the motion 4 to 12 times the scale long and aimed near B, so that
/// hits and misses mix. ref is the exact first contact of the centre with B's core grown by grownBy.
struct ScaleCast
{
    RefShapeParams b;
    klTransform poseB;
    klVector3 from;
    klVector3 to;
    RefRayHit ref;
};

ScaleCast randomScaleCast(std::mt19937& generator, RefCoreKind kindB, float grownBy, float scale)
{
    ScaleCast c;
    c.b = refRandomSpec(generator, kindB, scale);
    c.poseB = klTransform(refRandomRotation(generator),
                          refRandomUnit(generator) * (rangeFloat(generator, 0.0f, 100.0f) * scale));
    const klVector3 aim =
        c.poseB.getOrigin() + refRandomUnit(generator) * (rangeFloat(generator, 0.0f, 3.0f) * scale);
    const klVector3 direction = refRandomUnit(generator);
    c.from = aim - direction * (rangeFloat(generator, 3.0f, 6.0f) * scale);
    c.to = aim + direction * (rangeFloat(generator, -1.0f, 6.0f) * scale);
    c.ref = c.b.castRounded(c.poseB, double(grownBy), RefVec(c.from), RefVec(c.to));
    return c;
}

const float CAST_SCALES[] = {0.01f, 0.1f, 1.0f, 10.0f, 100.0f, 1000.0f};

/// Runs check on count seeded casts past a resting cylinder, sphere and box at every scale, with the
/// moving sphere's radius from radiusA (0 for a point), and expects hits and misses to mix. check(c, radius,
/// scale) returns 1 for a hit, 0 for a miss and -1 for a case it leaves out.
template <typename RadiusOf, typename Check>
void forEveryScaleCast(unsigned seed, int count, RadiusOf radiusA, Check check)
{
    for (const float scale : CAST_SCALES)
    {
        for (const RefCoreKind kindB : {REF_CORE_CYLINDER, REF_CORE_SPHERE, REF_CORE_BOX})
        {
            const char* names[] = {"sphere", "cylinder", "box"};
            SCOPED_TRACE(::testing::Message() << names[kindB] << " at scale " << scale);
            std::mt19937 generator(seed);
            int tally[2] = {0, 0};
            for (int i = 0; i < count; ++i)
            {
                SCOPED_TRACE(::testing::Message() << "case " << i);
                const float radius = radiusA(i, generator) * scale;
                const int outcome = check(randomScaleCast(generator, kindB, radius, scale), radius, scale);
                if (outcome >= 0)
                {
                    ++tally[outcome];
                }
                if (::testing::Test::HasFatalFailure())
                {
                    return;
                }
            }
            EXPECT_GT(tally[1], 50);
            EXPECT_GT(tally[0], 50);
        }
    }
}

TEST(SubsimplexConvexCast, PointAgainstUnitSphere)
{
    const klSphereShape sphere(1.0f);
    const klTransform origin = klTransform::getIdentity();

    struct Case
    {
        const char* name;
        klVector3 from, to;
        bool hit;
        float fraction;
        klVector3 normal, point;
    };

    const Case cases[] = {
        {"head on", klVector3(0.0f, 0.0f, -10.0f), klVector3(0.0f, 0.0f, 10.0f), true, 0.45f, -Z_AXIS,
         klVector3(0.0f, 0.0f, -1.0f)},
        {"off centre", klVector3(0.6f, -10.0f, 0.0f), klVector3(0.6f, 10.0f, 0.0f), true, 0.46f,
         klVector3(0.6f, -0.8f, 0.0f), klVector3(0.6f, -0.8f, 0.0f)},
        {"passes by", klVector3(0.0f, 5.0f, -10.0f), klVector3(0.0f, 5.0f, 10.0f), false, 0.0f, klVector3(),
         klVector3()},
        {"stops short", klVector3(0.0f, 0.0f, -10.0f), klVector3(0.0f, 0.0f, -1.5f), false, 0.0f, klVector3(),
         klVector3()},
        {"moving away", klVector3(0.0f, 0.0f, -2.0f), klVector3(0.0f, 0.0f, -12.0f), false, 0.0f, klVector3(),
         klVector3()},
        {"starts at the centre", klVector3(0.0f, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 10.0f), false, 0.0f,
         klVector3(), klVector3()},
        {"starts on the surface", klVector3(-1.0f, 0.0f, 0.0f), klVector3(1.0f, 0.0f, 0.0f), false, 0.0f,
         klVector3(), klVector3()},
        {"zero length outside", klVector3(0.0f, 3.0f, 0.0f), klVector3(0.0f, 3.0f, 0.0f), false, 0.0f,
         klVector3(), klVector3()},
        {"zero length inside", klVector3(0.0f, 0.5f, 0.0f), klVector3(0.0f, 0.5f, 0.0f), false, 0.0f,
         klVector3(), klVector3()},
        {"NaN end", klVector3(0.0f, 0.0f, -10.0f), klVector3(0.0f, CAST_NAN, 10.0f), false, 0.0f, klVector3(),
         klVector3()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CastOutcome out = castPoint(c.from, c.to, sphere, origin);
        ASSERT_EQ(out.hit, c.hit);
        if (c.hit)
        {
            EXPECT_NEAR(out.result.m_hitFraction, c.fraction, 1e-5f);
            EXPECT_TRUE(vecNear(RefVec(out.result.m_hitNormal), RefVec(c.normal), 1e-5));
            EXPECT_TRUE(vecNear(RefVec(out.result.m_hitPoint), RefVec(c.point), 1e-5));
        }
    }
}

const klTransform GRID_POSES[] = {
    klTransform::getIdentity(),
    makePose(klVector3(1.0f, 2.0f, 3.0f), 37.0f, klVector3(2.0f, -1.0f, 0.5f)),
    makePose(Z_AXIS, 90.0f, klVector3(-3.0f, 0.0f, 1.0f)),
    makePose(klVector3(0.0f, 1.0f, 1.0f), -60.0f, klVector3(100.0f, -40.0f, 30.0f)),
};

/// Point casts on a grid of parallel rays 6 extents long across the shape at pose, along each axis both ways
/// and along two diagonals, against the exact first hit refCast(from, to): the same hits and misses, the hit
/// points and normals to float rounding. Counts the hits and misses.
template <typename RefCast>
void expectGridRaysMatch(const klConvexShape& shape, const klTransform& pose, float extent, RefCast refCast,
                         int& hits, int& misses)
{
    const klVector3 diagonal = klVector3(1.0f, 1.0f, 1.0f).normalized();
    const klVector3 across = klVector3(1.0f, -1.0f, 0.0f).normalized();

    struct Family
    {
        klVector3 direction, u, v;
    };

    const Family families[] = {
        {X_AXIS, Y_AXIS, Z_AXIS},
        {X_AXIS * -1.0f, Y_AXIS, Z_AXIS},
        {Y_AXIS, Z_AXIS, X_AXIS},
        {Y_AXIS * -1.0f, Z_AXIS, X_AXIS},
        {Z_AXIS, X_AXIS, Y_AXIS},
        {Z_AXIS * -1.0f, X_AXIS, Y_AXIS},
        {diagonal, across, diagonal.cross(across)},
        {across, diagonal, across.cross(diagonal)},
    };
    for (size_t family = 0; family < sizeof(families) / sizeof(families[0]); ++family)
    {
        const Family& f = families[family];
        for (int i = -12; i <= 12; ++i)
        {
            for (int j = -12; j <= 12; ++j)
            {
                const klVector3 from = pose.getOrigin() + f.u * (extent * 1.3f * float(i) / 12.0f) +
                                       f.v * (extent * 1.3f * float(j) / 12.0f) -
                                       f.direction * (3.0f * extent);
                const klVector3 to = from + f.direction * (6.0f * extent);
                const RefRayHit ref = refCast(RefVec(from), RefVec(to));
                if (!ref.startsInside && std::fabs(ref.clearance) < CAST_GRAZE_BAND)
                {
                    continue;
                }
                const CastOutcome out = castPoint(from, to, shape, pose);
                SCOPED_TRACE(::testing::Message() << "direction " << family << ", offset " << i << " " << j);
                ASSERT_EQ(out.hit, ref.hit);
                if (!ref.hit)
                {
                    ++misses;
                    continue;
                }
                ++hits;
                const double length = 6.0 * double(extent);
                EXPECT_NEAR(double(out.result.m_hitFraction) * length, ref.fraction * length,
                            CAST_POSITION_TOLERANCE);
                EXPECT_LE(refAngle(RefVec(out.result.m_hitNormal), ref.normal), CAST_NORMAL_TOLERANCE);
                const RefVec point = RefVec(from) + (RefVec(to) - RefVec(from)) * ref.fraction;
                EXPECT_TRUE(vecNear(RefVec(out.result.m_hitPoint), point, CAST_POSITION_TOLERANCE));
            }
        }
    }
}

TEST(SubsimplexConvexCast, PointRaysMatchTheExactRoundedSurface)
{
    const CylinderDesc cylinders[] = {
        {"demo x cylinder", true, klVector3(6.0f, 4.0f, 4.0f), 0.04f},
        {"y cylinder", false, klVector3(1.0f, 2.0f, 1.0f), 0.04f},
        {"y cylinder, sharp", false, klVector3(1.0f, 2.0f, 1.0f), 0.0f},
        {"x cylinder, margin 0.3", true, klVector3(1.5f, 1.0f, 1.0f), 0.3f},
        // A sphere is a cylinder of zero core size grown by its radius.
        {"sphere", false, klVector3(), 1.5f},
    };
    for (const CylinderDesc& desc : cylinders)
    {
        SCOPED_TRACE(desc.name);
        const bool isSphere = desc.outerHalfExtents.isZero();
        const std::unique_ptr<klConvexShape> shape =
            isSphere ? std::unique_ptr<klConvexShape>(new klSphereShape(desc.margin))
                     : std::unique_ptr<klConvexShape>(makeCylinder(desc).release());
        const float extent =
            std::max(desc.outerHalfExtents.x(), std::max(desc.outerHalfExtents.y(), desc.margin));
        int hits = 0;
        int misses = 0;
        for (size_t poseIndex = 0; poseIndex < sizeof(GRID_POSES) / sizeof(GRID_POSES[0]); ++poseIndex)
        {
            SCOPED_TRACE(::testing::Message() << "pose " << poseIndex);
            const RefCylinder core = coreOf(desc, GRID_POSES[poseIndex]);
            expectGridRaysMatch(
                *shape, GRID_POSES[poseIndex], extent,
                [&](const RefVec& from, const RefVec& to)
                { return refRayCastRounded(core, double(desc.margin), from, to); },
                hits, misses);
        }
        EXPECT_GT(hits, 200);
        EXPECT_GT(misses, 200);
    }
}

TEST(SubsimplexConvexCast, PointRaysMatchTheExactRoundedBox)
{
    // Faces, edges rounded into quarter cylinders and corners into eighth spheres by the margin; rays along
    // the box's axes (poses 0 and 2) run parallel to its faces and along its edges.
    struct BoxDesc
    {
        const char* name;
        klVector3 outerHalfExtents;
        float margin;
    };

    const BoxDesc boxes[] = {
        {"box", klVector3(1.0f, 2.0f, 0.5f), 0.04f},
        {"box, sharp", klVector3(1.0f, 2.0f, 0.5f), 0.0f},
        {"box, margin 0.3", klVector3(1.5f, 0.6f, 1.0f), 0.3f},
        {"cube, margin half its size", klVector3(1.0f, 1.0f, 1.0f), 0.5f},
        {"flat slab", klVector3(3.0f, 0.05f, 2.0f), 0.04f},
    };
    for (const BoxDesc& desc : boxes)
    {
        SCOPED_TRACE(desc.name);
        klBoxShape box(desc.outerHalfExtents);
        box.setMargin(desc.margin);
        const double m = double(desc.margin);
        const RefVec core = RefVec(desc.outerHalfExtents) - RefVec(m, m, m);
        const float extent = std::max(desc.outerHalfExtents.x(),
                                      std::max(desc.outerHalfExtents.y(), desc.outerHalfExtents.z()));
        int hits = 0;
        int misses = 0;
        for (size_t poseIndex = 0; poseIndex < sizeof(GRID_POSES) / sizeof(GRID_POSES[0]); ++poseIndex)
        {
            SCOPED_TRACE(::testing::Message() << "pose " << poseIndex);
            const RefBox reference{RefPose(GRID_POSES[poseIndex]), core};
            expectGridRaysMatch(
                box, GRID_POSES[poseIndex], extent,
                [&](const RefVec& from, const RefVec& to)
                { return refRayCastRounded(reference, m, from, to); },
                hits, misses);
        }
        EXPECT_GT(hits, 1000);
        EXPECT_GT(misses, 1000);
    }
}

TEST(SubsimplexConvexCast, GrazingRays)
{
    // y cylinder: core radius 0.96, core half height 1.96, margin 0.04 (outer radius 1, outer half height 2).
    const klCylinderShape cylinder(klVector3(1.0f, 2.0f, 1.0f));
    const klTransform origin = klTransform::getIdentity();
    const float m = 0.04f;
    const float e = 0.001f;

    struct Case
    {
        const char* name;
        klVector3 from, to;
        bool hit;
        klVector3 point; // hit point, exact
        klVector3 normal;
    };

    // Over the top rim at height 1.96 + (m - e): the rim's cross-section there reaches radius
    // 0.96 + sqrt(m^2 - (m - e)^2).
    const float rimReach = 0.96f + std::sqrt(m * m - (m - e) * (m - e));
    const float sideZ = std::sqrt(1.0f - (1.0f - e) * (1.0f - e));
    const Case cases[] = {
        {"side, just inside", klVector3(1.0f - e, 0.0f, -10.0f), klVector3(1.0f - e, 0.0f, 10.0f), true,
         klVector3(1.0f - e, 0.0f, -sideZ), klVector3(1.0f - e, 0.0f, -sideZ)},
        {"side, just outside", klVector3(1.0f + e, 0.0f, -10.0f), klVector3(1.0f + e, 0.0f, 10.0f), false,
         klVector3(), klVector3()},
        {"over the rim, just inside", klVector3(0.0f, 1.96f + m - e, -10.0f),
         klVector3(0.0f, 1.96f + m - e, 10.0f), true, klVector3(0.0f, 1.96f + m - e, -rimReach),
         klVector3(0.0f, m - e, -(rimReach - 0.96f))},
        {"over the cap, just outside", klVector3(0.0f, 2.0f + e, -10.0f), klVector3(0.0f, 2.0f + e, 10.0f),
         false, klVector3(), klVector3()},
        {"zero length beside the side", klVector3(1.0f + e, 0.0f, 0.0f), klVector3(1.0f + e, 0.0f, 0.0f),
         false, klVector3(), klVector3()},
        {"zero length in the rim corner", klVector3(0.99f, 1.99f, 0.0f), klVector3(0.99f, 1.99f, 0.0f), false,
         klVector3(), klVector3()},
        {"starting inside", klVector3(0.5f, 1.0f, 0.0f), klVector3(5.0f, 1.0f, 0.0f), false, klVector3(),
         klVector3()},
        {"starting in the rim corner, leaving", klVector3(0.99f, 1.99f, 0.0f), klVector3(3.0f, 4.0f, 0.0f),
         false, klVector3(), klVector3()},
        {"along the side, just outside", klVector3(1.0f + e, -10.0f, 0.0f), klVector3(1.0f + e, 10.0f, 0.0f),
         false, klVector3(), klVector3()},
        {"along the side, just inside", klVector3(1.0f - e, -10.0f, 0.0f), klVector3(1.0f - e, 10.0f, 0.0f),
         true, klVector3(1.0f - e, -1.96f - std::sqrt(m * m - (m - e) * (m - e)), 0.0f),
         klVector3(m - e, -std::sqrt(m * m - (m - e) * (m - e)), 0.0f)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CastOutcome out = castPoint(c.from, c.to, cylinder, origin);
        ASSERT_EQ(out.hit, c.hit);
        if (c.hit)
        {
            // Along a grazing ray a gap error of delta moves the hit by about sqrt(2 R delta).
            EXPECT_TRUE(vecNear(RefVec(out.result.m_hitPoint), RefVec(c.point), 2e-3));
            EXPECT_LE(refAngle(RefVec(out.result.m_hitNormal), RefVec(c.normal)), 2e-2);
        }
    }
}

TEST(SubsimplexConvexCast, BoxEdgesCornersAndBadInput)
{
    // Outer half extents (1, 2, 0.5), margin 0.1: core half extents (0.9, 1.9, 0.4). The rounded edge along z
    // at (x, y) = (0.9, 1.9) and the corner sphere at (0.9, 1.9, 0.4), both of radius 0.1.
    klBoxShape box(klVector3(1.0f, 2.0f, 0.5f));
    box.setMargin(0.1f);
    klBoxShape sharp(klVector3(1.0f, 2.0f, 0.5f));
    sharp.setMargin(0.0f);
    const klVector3 corner(0.9f, 1.9f, 0.4f);
    const float m = 0.1f;
    const klVector3 diagonal = klVector3(1.0f, 1.0f, 1.0f).normalized();
    const klVector3 across = klVector3(1.0f, -1.0f, 0.0f).normalized();
    // Along the edge inside its rounding, 0.05 out on both axes: the corner sphere meets it first.
    const float alongEdgeZ = 0.4f + std::sqrt(m * m - 2.0f * 0.05f * 0.05f);
    // Across the edge at height 1.95 and just inside the rounding of the top face's edge at 1.999.
    const float acrossX = 0.9f + std::sqrt(m * m - 0.05f * 0.05f);
    const float grazeX = 0.9f + std::sqrt(m * m - 0.099f * 0.099f);
    // Past the corner at 0.099 from its centre, across the diagonal: the chord's half length.
    const float chord = std::sqrt(m * m - 0.099f * 0.099f);
    const float NaN = CAST_NAN;
    const float inf = std::numeric_limits<float>::infinity();

    struct Case
    {
        const char* name;
        const klBoxShape* shape;
        klVector3 from, to;
        bool hit;
        klVector3 point; // hit point, exact
        klVector3 normal;
    };

    const Case cases[] = {
        {"face", &box, klVector3(-5.0f, 0.3f, 0.1f), klVector3(5.0f, 0.3f, 0.1f), true,
         klVector3(-1.0f, 0.3f, 0.1f), X_AXIS * -1.0f},
        {"edge, across", &box, klVector3(5.0f, 1.95f, 0.0f), klVector3(-5.0f, 1.95f, 0.0f), true,
         klVector3(acrossX, 1.95f, 0.0f), klVector3(acrossX - 0.9f, 0.05f, 0.0f)},
        {"edge, grazing along the top face", &box, klVector3(5.0f, 1.999f, 0.0f),
         klVector3(-5.0f, 1.999f, 0.0f), true, klVector3(grazeX, 1.999f, 0.0f),
         klVector3(grazeX - 0.9f, 0.099f, 0.0f)},
        {"along the top face, just outside", &box, klVector3(5.0f, 2.001f, 0.0f),
         klVector3(-5.0f, 2.001f, 0.0f), false, klVector3(), klVector3()},
        {"along an edge, inside its rounding", &box, klVector3(0.95f, 1.95f, -5.0f),
         klVector3(0.95f, 1.95f, 5.0f), true, klVector3(0.95f, 1.95f, -alongEdgeZ),
         klVector3(0.05f, 0.05f, 0.4f - alongEdgeZ)},
        {"corner, head on", &box, corner + diagonal * 5.0f, corner - diagonal, true, corner + diagonal * m,
         diagonal},
        {"past the corner, just inside", &box, corner + diagonal * 0.099f - across * 3.0f,
         corner + diagonal * 0.099f + across * 3.0f, true, corner + diagonal * 0.099f - across * chord,
         diagonal * 0.099f - across * chord},
        {"past the corner, just outside", &box, corner + diagonal * 0.101f - across * 3.0f,
         corner + diagonal * 0.101f + across * 3.0f, false, klVector3(), klVector3()},
        {"starting inside", &box, klVector3(0.5f, 0.5f, 0.0f), klVector3(5.0f, 0.5f, 0.0f), false,
         klVector3(), klVector3()},
        // 0.113 from the rounded edge along x, inside the outer box on y and z; the ray's length must not
        // widen the face's rounding allowance on the other axes.
        {"long ray past an edge, outside its rounding", &box, klVector3(-1e5f, 1.98f, 0.48f),
         klVector3(1e5f, 1.98f, 0.48f), false, klVector3(), klVector3()},
        {"starting on the face, leaving", &box, klVector3(1.0f, 0.5f, 0.0f), klVector3(5.0f, 0.5f, 0.0f),
         false, klVector3(), klVector3()},
        {"starting beside the corner in its box, leaving", &box, corner + klVector3(0.09f, 0.09f, 0.09f),
         corner + klVector3(3.0f, 3.0f, 3.0f), false, klVector3(), klVector3()},
        {"starting beside the corner in its box, approaching", &box, corner + diagonal * 0.15f,
         corner - diagonal, true, corner + diagonal * m, diagonal},
        {"zero length beside the face", &box, klVector3(1.01f, 0.0f, 0.0f), klVector3(1.01f, 0.0f, 0.0f),
         false, klVector3(), klVector3()},
        {"sharp, face", &sharp, klVector3(0.3f, 0.2f, 4.0f), klVector3(0.3f, 0.2f, -4.0f), true,
         klVector3(0.3f, 0.2f, 0.5f), Z_AXIS},
        {"sharp, along the top face, just inside", &sharp, klVector3(-5.0f, 1.999f, 0.0f),
         klVector3(5.0f, 1.999f, 0.0f), true, klVector3(-1.0f, 1.999f, 0.0f), X_AXIS * -1.0f},
        {"sharp, along the top face, just outside", &sharp, klVector3(-5.0f, 2.001f, 0.0f),
         klVector3(5.0f, 2.001f, 0.0f), false, klVector3(), klVector3()},
        {"NaN start", &box, klVector3(NaN, 0.0f, 0.0f), klVector3(-5.0f, 0.0f, 0.0f), false, klVector3(),
         klVector3()},
        {"NaN end", &box, klVector3(5.0f, 0.0f, 0.0f), klVector3(0.0f, NaN, 0.0f), false, klVector3(),
         klVector3()},
        {"infinite end", &box, klVector3(5.0f, 0.0f, 0.0f), klVector3(-inf, 0.0f, 0.0f), false, klVector3(),
         klVector3()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const klTransform pose =
            makePose(klVector3(1.0f, -2.0f, 0.5f), 50.0f, klVector3(300.0f, -200.0f, 100.0f));
        // Cast in the box's frame and, placed by pose, far from the origin.
        const CastOutcome local = castPoint(c.from, c.to, *c.shape, klTransform::getIdentity());
        const CastOutcome placed = castPoint(pose(c.from), pose(c.to), *c.shape, pose);
        ASSERT_EQ(local.hit, c.hit);
        ASSERT_EQ(placed.hit, c.hit);
        if (c.hit)
        {
            EXPECT_TRUE(vecNear(RefVec(local.result.m_hitPoint), RefVec(c.point), 2e-5));
            EXPECT_LE(refAngle(RefVec(local.result.m_hitNormal), RefVec(c.normal)), 1e-3);
            EXPECT_TRUE(vecNear(RefVec(placed.result.m_hitPoint), RefVec(pose(c.point)), 2e-4));
            EXPECT_LE(refAngle(RefVec(placed.result.m_hitNormal), RefVec(pose.getBasis() * c.normal)), 5e-3);
        }
    }

    // Degenerate boxes: NaN half extents, and zero size (a point, whose margin drops to 0).
    klBoxShape nanBox(klVector3(NaN, 1.0f, 1.0f));
    klBoxShape point(klVector3(0.0f, 0.0f, 0.0f));
    for (const klBoxShape* degenerate : {&nanBox, &point})
    {
        EXPECT_FALSE(castPoint(klVector3(-5.0f, 0.0f, 0.0f), klVector3(5.0f, 0.0f, 0.0f), *degenerate,
                               klTransform::getIdentity())
                         .hit);
    }
}

TEST(SubsimplexConvexCast, SphereCastIsAPointCastAgainstTheGrownShape)
{
    const CylinderDesc desc{"y cylinder", false, klVector3(1.0f, 2.0f, 1.0f), 0.04f};
    const std::unique_ptr<klCylinderShape> cylinder = makeCylinder(desc);
    const klTransform pose = makePose(klVector3(1.0f, 0.0f, 1.0f), 25.0f, klVector3(0.5f, 0.0f, 0.0f));
    const klSphereShape ball(0.5f);

    struct Case
    {
        const char* name;
        klVector3 from, to;
    };

    const Case cases[] = {
        {"side", klVector3(-6.0f, 0.3f, 0.2f), klVector3(4.0f, 0.1f, 0.0f)},
        {"cap", klVector3(0.2f, 7.0f, 0.4f), klVector3(0.3f, -3.0f, 0.0f)},
        {"rim", klVector3(-4.0f, 6.0f, 0.0f), klVector3(2.0f, 0.0f, 0.0f)},
        {"miss", klVector3(-6.0f, 0.3f, 3.0f), klVector3(4.0f, 0.1f, 3.0f)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cylinder moves as well; only the relative motion counts.
        const klVector3 shift(0.0f, 0.0f, 1.0f);
        const klTransform fromB = pose;
        const klTransform toB(pose.getBasis(), pose.getOrigin() + shift);
        const RefRayHit ref = refRayCastRounded(coreOf(desc, pose), double(desc.margin) + 0.5, RefVec(c.from),
                                                RefVec(c.to - shift));
        const CastOutcome out =
            runCast<klSubsimplexConvexCast>(ball, at(c.from), at(c.to), *cylinder, fromB, toB);
        ASSERT_EQ(out.hit, ref.hit);
        if (ref.hit)
        {
            EXPECT_NEAR(out.result.m_hitFraction, ref.fraction, 1e-5);
            EXPECT_LE(refAngle(RefVec(out.result.m_hitNormal), ref.normal), CAST_NORMAL_TOLERANCE);
            // The point on B: the ball's centre at impact, one radius back along the normal.
            const RefVec centre = RefVec(c.from) + RefVec(c.to - c.from) * ref.fraction;
            EXPECT_TRUE(vecNear(RefVec(out.result.m_hitPoint), centre - ref.normal * 0.5, 1e-4));
        }
    }
}

TEST(ExactSphereCast, RayShortcutGivesTheBitsOfThePointCast)
{
    // The ray query's shortcut (castPoint) must give the very fraction and normal of the point cast it stands
    // for, for every cylinder axis (each has its own code), for boxes and for rotated poses, hits and misses
    // alike.
    const klSphereShape point(0.0f);
    klCylinderShapeX alongX(klVector3(2.0f, 0.7f, 0.7f));
    klCylinderShape alongY(klVector3(0.7f, 2.0f, 0.7f));
    klCylinderShapeZ alongZ(klVector3(0.7f, 0.7f, 2.0f));
    klCylinderShapeZ sharp(klVector3(1.0f, 1.0f, 0.5f));
    sharp.setMargin(0.0f);
    const klSphereShape ball(1.2f);
    klBoxShape box(klVector3(1.5f, 0.4f, 0.9f));
    klBoxShape sharpBox(klVector3(0.5f, 1.0f, 0.7f));
    sharpBox.setMargin(0.0f);
    klBoxShape roundBox(klVector3(0.6f, 0.8f, 0.7f));
    roundBox.setMargin(0.3f);
    const klConvexShape* shapes[] = {&alongX, &alongY, &alongZ, &sharp, &ball, &box, &sharpBox, &roundBox};
    std::mt19937 generator(29u);
    for (const klConvexShape* shape : shapes)
    {
        SCOPED_TRACE(::testing::Message()
                     << "shape type " << shape->getShapeType() << ", margin " << shape->getMargin());
        int hits = 0;
        int misses = 0;
        for (int i = 0; i < 2000; ++i)
        {
            const float scale = CAST_SCALES[i % 6];
            const klTransform pose(refRandomRotation(generator),
                                   refRandomUnit(generator) * (rangeFloat(generator, 0.0f, 50.0f) * scale));
            const klVector3 aim =
                pose.getOrigin() + refRandomUnit(generator) * (rangeFloat(generator, 0.0f, 3.0f) * scale);
            const klVector3 direction = refRandomUnit(generator);
            klTransform from;
            klTransform to;
            from.setOrigin(aim - direction * (rangeFloat(generator, 3.0f, 100.0f) * scale));
            to.setOrigin(aim + direction * (rangeFloat(generator, -1.0f, 6.0f) * scale));
            klConvexCast::CastResult expected;
            const bool expectedHit =
                klExactSphereCast::computeTimeOfImpact(&point, shape, from, to, pose, pose, expected);
            float fraction = -1.0f;
            klVector3 normal;
            const bool hit =
                klExactSphereCast::castPoint(shape, pose, from.getOrigin(), to.getOrigin(), fraction, normal);
            ASSERT_EQ(hit, expectedHit) << "ray " << i;
            if (!hit)
            {
                ++misses;
                continue;
            }
            ++hits;
            EXPECT_EQ(fraction, expected.m_hitFraction) << "ray " << i;
            for (int k = 0; k < 3; ++k)
            {
                EXPECT_EQ(normal[k], expected.m_hitNormal[k]) << "ray " << i << ", component " << k;
                EXPECT_EQ(std::signbit(normal[k]), std::signbit(expected.m_hitNormal[k])) << "ray " << i;
            }
        }
        EXPECT_GT(hits, 300);
        EXPECT_GT(misses, 300);
    }
}

TEST(SubsimplexConvexCast, IterationIsConservativeForOtherShapes)
{
    // A moving cylinder against a resting sphere has no closed form and runs the simplex iteration. In the
    // cylinder's frame this is the sphere's centre moving back along the motion towards the cylinder grown
    // by both margins.
    const CylinderDesc desc{"y cylinder", false, klVector3(1.0f, 2.0f, 1.0f), 0.04f};
    const std::unique_ptr<klCylinderShape> cylinder = makeCylinder(desc);
    const klSphereShape ball(0.5f);
    const klQuaternion tilt(klVector3(1.0f, 2.0f, 3.0f), 0.6f);

    struct Case
    {
        const char* name;
        klVector3 fromA, toA, centreB;
    };

    const Case cases[] = {
        {"side", klVector3(-6.0f, 0.3f, 0.2f), klVector3(4.0f, 0.1f, 0.0f), klVector3()},
        {"cap", klVector3(0.2f, 7.0f, 0.4f), klVector3(0.3f, -3.0f, 0.0f), klVector3(0.5f, 0.0f, 0.0f)},
        {"rim", klVector3(-4.0f, 6.0f, 0.0f), klVector3(2.0f, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 0.3f)},
        {"miss", klVector3(-6.0f, 0.3f, 3.0f), klVector3(4.0f, 0.1f, 3.0f), klVector3()},
        {"moving apart", klVector3(3.0f, 0.0f, 0.0f), klVector3(9.0f, 0.0f, 0.0f), klVector3()},
        {"starting inside", klVector3(0.5f, 0.0f, 0.0f), klVector3(9.0f, 0.0f, 0.0f), klVector3()},
    };
    int hits = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const klTransform fromA(tilt, c.fromA);
        const klTransform toA(tilt, c.toA);
        const RefCylinder core = coreOf(desc, fromA);
        const RefVec motion = RefVec(c.toA) - RefVec(c.fromA);
        const RefRayHit ref =
            refRayCastRounded(core, double(desc.margin) + 0.5, RefVec(c.centreB), RefVec(c.centreB) - motion);
        const CastOutcome out =
            runCast<klSubsimplexConvexCast>(*cylinder, fromA, toA, ball, at(c.centreB), at(c.centreB));
        ASSERT_EQ(out.hit, ref.hit);
        if (!ref.hit)
        {
            continue;
        }
        ++hits;
        const double fraction = double(out.result.m_hitFraction);
        EXPECT_LE(fraction, ref.fraction + 1e-5);
        const RefVec centreInA = RefVec(c.centreB) - motion * fraction;
        const double gap = core.distance(centreInA) - (double(desc.margin) + 0.5);
        EXPECT_GE(gap, -1e-4);
        EXPECT_LE(gap, ITERATION_GAP_TOLERANCE);
        // Normal from B (the sphere) towards A.
        EXPECT_LE(refAngle(RefVec(out.result.m_hitNormal), ref.normal * -1.0), ITERATION_NORMAL_TOLERANCE);
    }
    EXPECT_EQ(hits, 3);

    // The last advancement can pass the end of the motion in the same pass in which the simplex converges;
    // the impact then lies beyond the motion and is no hit. This motion stops 0.004 short of contact.
    const klVector3 fromA(-6.0f, 1.9f, 0.2f);
    const klVector3 toA = fromA + klVector3(4.46f + 246.0f * 1e-5f - 0.0075f, 0.0f, 0.0f);
    const klQuaternion turn(klVector3(1.0f, 2.0f, 3.0f), 0.034f);
    const RefRayHit beyond =
        refRayCastRounded(coreOf(desc, klTransform(turn, fromA)), double(desc.margin) + 0.5, RefVec(),
                          RefVec(fromA) - RefVec(toA));
    EXPECT_FALSE(beyond.hit);
    EXPECT_FALSE(runCast<klSubsimplexConvexCast>(*cylinder, klTransform(turn, fromA), klTransform(turn, toA),
                                                 ball, at(klVector3()), at(klVector3()))
                     .hit);
}

TEST(SubsimplexConvexCast, ExactCastHoldsAtEveryScale)
{
    // Points and spheres cast against spheres, cylinders and boxes, scaled alike from 0.01 to 1000, turned at
    // random and placed up to 100 times the scale from the origin: the same answers as at unit scale, scaled.
    const auto pointOrSphere = [](int i, std::mt19937& g)
    { return (i & 1) != 0 ? rangeFloat(g, 0.25f, 1.0f) : 0.0f; };
    forEveryScaleCast(
        7u, 400, pointOrSphere,
        [](const ScaleCast& c, float radiusA, float scale)
        {
            if (!c.ref.startsInside && std::fabs(c.ref.clearance) < CAST_GRAZE_BAND * double(scale))
            {
                return -1;
            }
            const klSphereShape a(radiusA);
            const std::unique_ptr<klConvexShape> b = c.b.make();
            const CastOutcome out =
                runCast<klSubsimplexConvexCast>(a, at(c.from), at(c.to), *b, c.poseB, c.poseB);
            EXPECT_EQ(out.hit, c.ref.hit);
            if (!out.hit || !c.ref.hit)
            {
                return 0;
            }
            const double length = (RefVec(c.to) - RefVec(c.from)).length();
            EXPECT_NEAR(double(out.result.m_hitFraction) * length, c.ref.fraction * length,
                        CAST_POSITION_TOLERANCE * double(scale));
            EXPECT_LE(refAngle(RefVec(out.result.m_hitNormal), c.ref.normal), CAST_NORMAL_TOLERANCE);
            return 1;
        });
}

TEST(SubsimplexConvexCast, LongRaysHitUnitShapesExactly)
{
    // Rays through the world from 10 to 1e5 units away, ending as far on the other side, against a unit
    // sphere, a unit cylinder and a box at the origin: the hit point stays within 1e-3 + 1e-6 of the distance
    // of the exact surface point.
    const RefShapeParams shapes[] = {
        {true, 1, 1.0f, 0.0f, 1.0f, false, klVector3()},
        {false, 0, 1.0f, 1.0f, 0.04f, false, klVector3()},
        {false, 0, 0.0f, 0.0f, 0.04f, true, klVector3(1.0f, 0.9f, 0.8f)},
    };
    for (const RefShapeParams& params : shapes)
    {
        klDefaultCollisionConfiguration configuration;
        klCollisionDispatcher dispatcher(&configuration);
        klDbvtBroadphase broadphase;
        klCollisionWorld world(&dispatcher, &broadphase, &configuration);
        const std::unique_ptr<klConvexShape> shape = params.make();
        klCollisionObject object;
        object.setShape(shape.get());
        world.addObject(&object);
        std::mt19937 generator(11u);
        for (const float distance : {10.0f, 100.0f, 1e3f, 1e4f, 1e5f})
        {
            for (int i = 0; i < 50; ++i)
            {
                SCOPED_TRACE(::testing::Message()
                             << (params.isSphere ? "sphere" : (params.isBox ? "box" : "cylinder")) << " from "
                             << distance << ", ray " << i);
                const klVector3 direction = refRandomUnit(generator);
                const klVector3 aim = refRandomUnit(generator) * rangeFloat(generator, 0.0f, 0.7f);
                const klVector3 from = aim - direction * distance;
                const klVector3 to = aim + direction * distance;
                const RefRayHit ref =
                    params.castRounded(klTransform::getIdentity(), 0.0, RefVec(from), RefVec(to));
                ASSERT_TRUE(ref.hit);
                klCollisionWorld::ClosestRayResultCallback result(from, to);
                world.castRay(from, to, result);
                ASSERT_TRUE(result.foundHit());
                const RefVec exact = RefVec(from) + (RefVec(to) - RefVec(from)) * ref.fraction;
                EXPECT_TRUE(vecNear(RefVec(result.m_hitPoint), exact, 1e-3 + 1e-6 * double(distance)));
            }
        }
        world.removeObject(&object);
    }
}

TEST(SubsimplexConvexCast, IterationHoldsAtEveryScale)
{
    // A moving cylinder against a resting sphere runs the iteration. At every scale it finds every impact,
    // never later than the exact one, and stops within its tolerance of the surface: 1% of the pair's size,
    // about twice that on curved surfaces. Motions that miss by more than that report nothing.
    for (const float scale : CAST_SCALES)
    {
        SCOPED_TRACE(::testing::Message() << "scale " << scale);
        std::mt19937 generator(5u);
        int hits = 0;
        int misses = 0;
        for (int i = 0; i < 300; ++i)
        {
            const float radiusB = rangeFloat(generator, 0.25f, 1.0f) * scale;
            // In A's frame B's centre moves back along the motion towards A's core grown by both margins.
            const ScaleCast c = randomScaleCast(generator, REF_CORE_CYLINDER, radiusB, scale);
            const std::unique_ptr<klConvexShape> a = c.b.make();
            const klSphereShape b(radiusB);
            const klVector3 centreB = c.poseB.getOrigin();
            const klTransform fromA(c.poseB.getBasis(), centreB * 2.0f - c.from);
            const klTransform toA(c.poseB.getBasis(), centreB * 2.0f - c.to);
            const RefCylinder coreA = c.b.core(fromA);
            const RefVec motion = RefVec(toA.getOrigin()) - RefVec(fromA.getOrigin());
            const double grown = double(c.b.margin) + double(radiusB);
            const RefRayHit ref = refRayCastRounded(coreA, grown, RefVec(centreB), RefVec(centreB) - motion);
            if (!ref.startsInside && std::fabs(ref.clearance) < ITERATION_GAP_TOLERANCE * double(scale))
            {
                continue;
            }
            const CastOutcome out =
                runCast<klSubsimplexConvexCast>(*a, fromA, toA, b, at(centreB), at(centreB));
            ASSERT_EQ(out.hit, ref.hit) << "case " << i;
            if (!out.hit)
            {
                ++misses;
                continue;
            }
            ++hits;
            const double fraction = double(out.result.m_hitFraction);
            EXPECT_LE(fraction, ref.fraction + 1e-3) << "case " << i;
            const double gap = coreA.distance(RefVec(centreB) - motion * fraction) - grown;
            EXPECT_GE(gap, -1e-4 * double(scale)) << "case " << i;
            EXPECT_LE(gap, ITERATION_GAP_TOLERANCE * double(scale)) << "case " << i;
        }
        EXPECT_GT(hits, 50);
        EXPECT_GT(misses, 20);
    }
}

TEST(SubsimplexConvexCast, TouchingStartAcceptedByNegativeAllowanceReportsThePointOnB)
{
    // Shapes that touch at the start need no iteration: fraction 0 and no normal. A negative allowance
    // accepts that hit, and its point is still where the two shapes touch, whatever the solver held before.
    const CylinderDesc desc{"y cylinder", false, klVector3(1.0f, 2.0f, 1.0f), 0.04f};
    const std::unique_ptr<klCylinderShape> cylinder = makeCylinder(desc);
    const klSphereShape ball(0.5f);
    klVoronoiSimplexSolver simplex;
    {
        // Leave other closest points behind in the solver.
        klSubsimplexConvexCast earlier(cylinder.get(), &ball, &simplex);
        klConvexCast::CastResult result;
        ASSERT_TRUE(earlier.computeTimeOfImpact(at(klVector3(-6.0f, 0.3f, 0.2f)),
                                                at(klVector3(4.0f, 0.1f, 0.0f)), at(klVector3()),
                                                at(klVector3()), result));
    }
    klSubsimplexConvexCast cast(cylinder.get(), &ball, &simplex);
    klConvexCast::CastResult result;
    result.m_penetrationAllowance = -1.0f;
    // The rim point of the cylinder's bottom cap that its support picks along -y touches the top of the ball,
    // and the cylinder moves on along +y.
    ASSERT_TRUE(cast.computeTimeOfImpact(at(klVector3(-0.96f, 2.5f, 0.0f)), at(klVector3(-0.96f, 5.5f, 0.0f)),
                                         at(klVector3()), at(klVector3()), result));
    EXPECT_EQ(result.m_hitFraction, 0.0f);
    EXPECT_TRUE(result.m_hitNormal.isZero());
    EXPECT_NEAR(double(result.m_hitPoint.distance(klVector3(0.0f, 0.5f, 0.0f))), 0.0, 1e-5);
}

TEST(GjkConvexCast, ApproachingSpheresStopWithinTheTouchingGap)
{
    const klSphereShape a(1.0f);
    const klSphereShape b(2.0f);

    struct Case
    {
        const char* name;
        klVector3 fromA, toA, fromB, toB;
        bool hit;
        float fraction; // where the gap closes exactly
    };

    const Case cases[] = {
        {"B resting", klVector3(-10.0f, 0.0f, 0.0f), klVector3(10.0f, 0.0f, 0.0f),
         klVector3(5.0f, 0.0f, 0.0f), klVector3(5.0f, 0.0f, 0.0f), true, 0.6f},
        {"both moving", klVector3(-10.0f, 0.0f, 0.0f), klVector3(10.0f, 0.0f, 0.0f),
         klVector3(10.0f, 0.0f, 0.0f), klVector3(-10.0f, 0.0f, 0.0f), true, 17.0f / 40.0f},
        {"separating", klVector3(-10.0f, 0.0f, 0.0f), klVector3(-20.0f, 0.0f, 0.0f),
         klVector3(5.0f, 0.0f, 0.0f), klVector3(5.0f, 0.0f, 0.0f), false, 0.0f},
        {"passing by", klVector3(-10.0f, 4.0f, 0.0f), klVector3(10.0f, 4.0f, 0.0f),
         klVector3(0.0f, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 0.0f), false, 0.0f},
        {"stopping short", klVector3(-10.0f, 0.0f, 0.0f), klVector3(1.0f, 0.0f, 0.0f),
         klVector3(5.0f, 0.0f, 0.0f), klVector3(5.0f, 0.0f, 0.0f), false, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CastOutcome out =
            runCast<klGjkConvexCast>(a, at(c.fromA), at(c.toA), b, at(c.fromB), at(c.toB));
        ASSERT_EQ(out.hit, c.hit);
        if (c.hit)
        {
            const float speed = (c.toA - c.fromA - (c.toB - c.fromB)).length();
            EXPECT_LE(out.result.m_hitFraction, c.fraction + 1e-6f);
            EXPECT_GE(out.result.m_hitFraction, c.fraction - 0.001f / speed - 1e-6f);
            EXPECT_TRUE(vecNear(RefVec(out.result.m_hitNormal), RefVec(-X_AXIS), 1e-5));
            klVector3 centreB;
            centreB.setInterpolate(c.fromB, c.toB, out.result.m_hitFraction);
            EXPECT_TRUE(vecNear(RefVec(out.result.m_hitPoint), RefVec(centreB - X_AXIS * 2.0f), 1e-4));
        }
    }
}

TEST(GjkConvexCast, SphereAgainstCylinderMatchesTheExactImpact)
{
    const CylinderDesc desc{"x cylinder", true, klVector3(3.0f, 1.0f, 1.0f), 0.04f};
    const std::unique_ptr<klCylinderShape> cylinder = makeCylinder(desc);
    const klTransform pose = makePose(Y_AXIS, 30.0f, klVector3(1.0f, 0.0f, 0.0f));
    const klSphereShape ball(0.25f);
    const klVector3 froms[] = {klVector3(1.0f, 6.0f, 0.5f), klVector3(-6.0f, 0.5f, 2.0f),
                               klVector3(8.0f, 2.0f, 0.0f)};
    for (const klVector3& from : froms)
    {
        SCOPED_TRACE(from.x());
        const klVector3 to = pose.getOrigin() - (from - pose.getOrigin()) * 0.5f;
        const RefRayHit ref =
            refRayCastRounded(coreOf(desc, pose), double(desc.margin) + 0.25, RefVec(from), RefVec(to));
        ASSERT_TRUE(ref.hit);
        const CastOutcome out = runCast<klGjkConvexCast>(ball, at(from), at(to), *cylinder, pose, pose);
        ASSERT_TRUE(out.hit);
        // Stops once the measured gap is below 0.001; the measured gap itself is accurate to GJK's
        // resolution. Compare the remaining gap along the normal at the reported fraction.
        const RefVec motion = RefVec(to) - RefVec(from);
        const double approach = -ref.normal.dot(motion);
        const double gapAlongNormal = (ref.fraction - double(out.result.m_hitFraction)) * approach;
        EXPECT_GE(gapAlongNormal, -GJK_CAST_DISTANCE_TOLERANCE);
        EXPECT_LE(gapAlongNormal, 0.001 + GJK_CAST_DISTANCE_TOLERANCE);
        EXPECT_LE(refAngle(RefVec(out.result.m_hitNormal), ref.normal), 0.02);
    }
}

TEST(GjkConvexCast, FindsEveryImpactAtEveryScale)
{
    // A sphere moving past a resting cylinder, sphere or box, scaled alike from 0.01 to 1000: every impact is
    // found, never later than the exact one by more than 1e-3 of the motion, and at the reported fraction
    // the shapes are apart by no more than the touching gap (0.001 of the pair's size) plus GJK's accuracy.
    // Motions that miss by more than that report nothing.
    const auto sphere = [](int, std::mt19937& g) { return rangeFloat(g, 0.25f, 1.0f); };
    forEveryScaleCast(
        3u, 300, sphere,
        [](const ScaleCast& c, float radiusA, float scale)
        {
            if (c.ref.startsInside || std::fabs(c.ref.clearance) < GJK_CAST_GAP_TOLERANCE * double(scale))
            {
                return -1;
            }
            const klSphereShape a(radiusA);
            const std::unique_ptr<klConvexShape> b = c.b.make();
            const CastOutcome out = runCast<klGjkConvexCast>(a, at(c.from), at(c.to), *b, c.poseB, c.poseB);
            EXPECT_EQ(out.hit, c.ref.hit);
            if (!out.hit || !c.ref.hit)
            {
                return 0;
            }
            const double fraction = double(out.result.m_hitFraction);
            EXPECT_LE(fraction, c.ref.fraction + 1e-3);
            const RefVec centre = RefVec(c.from) + (RefVec(c.to) - RefVec(c.from)) * fraction;
            const double gap = c.b.coreDistance(c.poseB, centre) - double(c.b.margin) - double(radiusA);
            EXPECT_GE(gap, -GJK_CAST_DISTANCE_TOLERANCE * double(scale));
            EXPECT_LE(gap, GJK_CAST_GAP_TOLERANCE * double(scale));
            return 1;
        });
}

TEST(ConvexQueries, MakeNoHeapAllocations)
{
    klCylinderShapeX cylinder(klVector3(6.0f, 4.0f, 4.0f));
    const klSphereShape point(0.0f);
    const klSphereShape ball(1.0f);
    klCountingAllocator counter;
    for (int i = 0; i < 64; ++i)
    {
        const float s = float(i) * 0.25f - 8.0f;
        const klVector3 from(s, 20.0f, 0.5f * s);
        const klVector3 to(-0.5f * s, -20.0f, s);
        castPoint(from, to, cylinder, klTransform::getIdentity());
        runCast<klSubsimplexConvexCast>(cylinder, at(from), at(to), ball, at(klVector3()), at(klVector3()));
        runCast<klGjkConvexCast>(ball, at(from), at(to), cylinder, klTransform::getIdentity(),
                                 klTransform::getIdentity());
        klVoronoiSimplexSolver simplex;
        klGjkPairDetector detector(&ball, &cylinder, &simplex, nullptr);
        klDiscreteCollisionDetectorInterface::QueryInput input;
        input.m_transformA = at(from);
        klPointCollector collector;
        detector.findClosestPoints(input, collector, nullptr);
    }
    EXPECT_EQ(counter.total(), 0);
}

} // namespace
