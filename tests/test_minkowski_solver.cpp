// The sampling penetration solver against exact depths: box pairs, spheres and cylinders sunk into boxes
// (exact: the boxes' own axes are tried), concentric spheres, spheres whose centre lies in a cylinder's core
// (exact where the least-overlap direction is a sampled one, bounded otherwise), and the cases where it
// must answer false and leave its outputs alone.

#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klMinkowskiPenetrationDepthSolver.h"
#include "collision/narrowphase/klPointCollector.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionConfigurationInfo.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klQuaternion.h"
#include "support/ConvexReference.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"
#include "support/klCountingAllocator.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace
{

// Largest angle between any unit vector and the nearest of the 42 sampled directions (20.9 degrees,
// measured over 200,000 random directions).
const double SAMPLING_ANGLE = 20.9 * 3.14159265358979 / 180.0;
// The solver moves A this far beyond the sampled overlap and lets GJK find the contact point.
const double SAFE_DISTANCE = 0.5;
// Accuracy of that GJK query relative to the shapes' size plus the gap: it ends up to 0.15 percent long
// on a cylinder's side (it stops on a failed simplex step or at its relative accuracy).
const double GJK_RELATIVE_ACCURACY = 3e-3;

struct SolverOutput
{
    bool found = false;
    klVector3 v;
    klVector3 pointOnA;
    klVector3 pointOnB;
};

SolverOutput solve(const klConvexShape& a, const klTransform& ta, const klConvexShape& b,
                   const klTransform& tb)
{
    klMinkowskiPenetrationDepthSolver solver;
    klVoronoiSimplexSolver simplex;
    SolverOutput out;
    const klVector3 untouched(123.0f, 456.0f, 789.0f);
    out.v = out.pointOnA = out.pointOnB = untouched;
    out.found =
        solver.calcPenDepth(simplex, &a, &b, ta, tb, out.v, out.pointOnA, out.pointOnB, nullptr, nullptr);
    if (!out.found)
    {
        EXPECT_EQ(out.v, untouched);
        EXPECT_EQ(out.pointOnA, untouched);
        EXPECT_EQ(out.pointOnB, untouched);
    }
    return out;
}

klTransform pose(std::mt19937& rng, const klVector3& origin)
{
    const klVector3 axis(rangeFloat(rng, -1, 1), rangeFloat(rng, -1, 1), rangeFloat(rng, -1, 1) + 0.01f);
    return klTransform(klQuaternion(axis.normalized(), rangeFloat(rng, -3.1f, 3.1f)), origin);
}

} // namespace

TEST(MinkowskiSolver, ConcentricSpheresPenetrateByBothRadiiAtEveryScaleAndPlace)
{
    std::mt19937 rng(11);
    for (float scale : {0.01f, 1.0f, 1000.0f})
    {
        for (float away : {0.0f, 1.0f})
        {
            SCOPED_TRACE("scale " + std::to_string(scale) + (away ? " far" : ""));
            const klVector3 center = klVector3(800.0f, -300.0f, 450.0f) * (away * scale);
            klSphereShape a(0.7f * scale);
            klSphereShape b(1.3f * scale);
            const SolverOutput out = solve(a, pose(rng, center), b, pose(rng, center));
            ASSERT_TRUE(out.found);
            // Every direction ties; the first sampled one (0, 0, -1) is kept.
            EXPECT_TRUE(vec3Near(out.v, klVector3(0.0f, 0.0f, -1.0f), 1e-6f));
            const float tolerance = 1e-5f * (scale + center.length());
            EXPECT_NEAR((out.pointOnA - out.pointOnB).length(), 2.0f * scale, tolerance);
            EXPECT_NEAR((out.pointOnB - center).length(), 1.3f * scale, tolerance);
            EXPECT_NEAR((out.pointOnA - center).length(), 0.7f * scale, tolerance);
        }
    }
}

TEST(MinkowskiSolver, AnswersFalseWhenTheCoresAreApartAlongASample)
{
    // Overlapping spheres with distinct centres: their cores (the centres) are apart, which the detector
    // handles without a penetration solver.
    klSphereShape a(1.0f);
    klSphereShape b(1.0f);
    const klTransform ta(klQuaternion::getIdentity(), klVector3(0.0f, 0.0f, 0.0f));
    const klTransform tb(klQuaternion::getIdentity(), klVector3(0.3f, 0.1f, 0.0f));
    EXPECT_FALSE(solve(a, ta, b, tb).found);
    // A sphere whose centre is outside the cylinder's core though its ball overlaps it.
    klCylinderShape cylinder(klVector3(1.0f, 2.0f, 1.0f));
    const klTransform tc(klQuaternion::getIdentity(), klVector3(0.0f, 0.0f, 0.0f));
    const klTransform ts(klQuaternion::getIdentity(), klVector3(1.2f, 0.0f, 0.0f));
    EXPECT_FALSE(solve(a, ts, cylinder, tc).found);
}

TEST(MinkowskiSolver, SphereInsideACylinderCoreMatchesTheExactDepth)
{
    // Depth of a ball whose centre c lies in the core: the distance from c to the core's boundary plus
    // both margins. Where the nearest boundary's normal is a sampled direction (the y axis for the caps of
    // an upright cylinder, the z axis for its side), the answer is exact; elsewhere the chosen direction
    // is within SAMPLING_ANGLE of the true one, so the depth is never less than the exact one and exceeds
    // it by at most the support's change over that angle (the Minkowski difference's radius times
    // 2 sin(angle / 2)).
    std::mt19937 rng(2024);
    int exactCases = 0;
    for (float scale : {0.01f, 1.0f, 1000.0f})
    {
        for (int trial = 0; trial < 60; ++trial)
        {
            const bool upright = trial < 20;
            const klVector3 origin = trial % 2 ? klVector3(-600.0f, 200.0f, 900.0f) * scale : klVector3();
            const klTransform tb =
                upright ? klTransform(klQuaternion::getIdentity(), origin) : pose(rng, origin);
            const klVector3 half = klVector3(1.0f, 2.0f, 1.0f) * scale;
            klCylinderShape cylinder(half);
            cylinder.setMargin(0.04f * scale);
            const float radius = 0.3f * scale;
            klSphereShape sphere(radius);
            // Centres inside the core; the first rows sit next to a cap or the +z side.
            const klVector3 inner = cylinder.innerHalfExtents();
            klVector3 local(rangeFloat(rng, -0.3f, 0.3f) * inner.x(),
                            rangeFloat(rng, -0.9f, 0.9f) * inner.y(),
                            rangeFloat(rng, -0.3f, 0.3f) * inner.z());
            if (trial < 10)
            {
                local = klVector3(0.1f * inner.x(), 0.95f * inner.y(), 0.0f);
            }
            else if (trial < 20)
            {
                local = klVector3(0.0f, 0.2f * inner.y(), 0.9f * inner.z());
            }
            const klTransform ta(klQuaternion::getIdentity(), tb(local));
            SCOPED_TRACE("scale " + std::to_string(scale) + " trial " + std::to_string(trial));

            const RefCylinder core{RefPose(tb), 1, double(inner.x()), double(inner.y())};
            const double exact =
                -core.signedDistance(RefVec(ta.getOrigin())) + double(cylinder.getMargin()) + double(radius);
            const SolverOutput out = solve(sphere, ta, cylinder, tb);
            ASSERT_TRUE(out.found);
            const double depth = double((out.pointOnA - out.pointOnB).length());
            // Float rounding at the shapes' size and place; the contact point comes from the GJK query, with
            // that query's accuracy.
            const double rounding = 2e-5 * double(origin.length()) + 1e-5 * double(scale);
            const double pointTolerance =
                2e-5 * double(origin.length()) + GJK_RELATIVE_ACCURACY * (double(scale) + SAFE_DISTANCE);
            EXPECT_NEAR(double(out.v.length()), 1.0, 1e-5);
            EXPECT_GE(depth, exact - rounding);
            if (upright)
            {
                ++exactCases;
                EXPECT_NEAR(depth, exact, rounding);
            }
            else
            {
                const double differenceRadius = RefVec(half).length() + double(radius + cylinder.getMargin());
                const double bound = 2.0 * std::sin(SAMPLING_ANGLE / 2.0) * differenceRadius;
                EXPECT_LE(depth, exact + bound + rounding);
            }
            // The point on B lies on the cylinder's margin surface.
            EXPECT_NEAR(core.signedDistance(RefVec(out.pointOnB)), double(cylinder.getMargin()),
                        pointTolerance);
        }
    }
    EXPECT_EQ(exactCases, 60);
}

TEST(MinkowskiSolver, BoxPairsAndShapesSunkIntoBoxesGetTheExactDepthAlongABoxAxis)
{
    // Every configuration is built in a frame R placed far away or at the origin: A sinks into B by `depth`
    // along B's axis -x (A on B's -x side) or +y (A resting into B's top face). The boxes' preferred
    // directions include those axes, so the depth and the direction are exact.
    struct SinkCase
    {
        const char* name;
        const char* shapeA;
        klVector3 sizeA;
        klVector3 sizeB;
        klVector3 axis;
    };

    const SinkCase CASES[] = {
        {"box into box from -x", "box", klVector3(1.0f, 0.5f, 0.5f), klVector3(1.0f, 1.0f, 1.0f),
         klVector3(-1.0f, 0.0f, 0.0f)},
        {"box onto a slab", "box", klVector3(1.0f, 0.7f, 1.2f), klVector3(5.0f, 1.0f, 5.0f),
         klVector3(0.0f, 1.0f, 0.0f)},
        {"small ball sunk into a slab", "sphere", klVector3(0.05f, 0.05f, 0.05f), klVector3(5.0f, 1.0f, 5.0f),
         klVector3(0.0f, 1.0f, 0.0f)},
        {"upright cylinder onto a slab", "cylinder", klVector3(1.0f, 1.0f, 1.0f), klVector3(5.0f, 1.0f, 5.0f),
         klVector3(0.0f, 1.0f, 0.0f)},
        {"cylinder into a box from -x", "cylinder", klVector3(0.6f, 0.8f, 0.6f), klVector3(1.0f, 2.0f, 2.0f),
         klVector3(-1.0f, 0.0f, 0.0f)},
    };
    std::mt19937 rng(99);
    int cases = 0;
    for (const SinkCase& c : CASES)
    {
        for (float scale : {0.01f, 1.0f, 1000.0f})
        {
            for (int placement = 0; placement < 4; ++placement)
            {
                const bool rotated = placement >= 2;
                const klVector3 origin =
                    placement % 2 ? klVector3(-500.0f, 300.0f, 800.0f) * scale : klVector3();
                const klTransform frame =
                    rotated ? pose(rng, origin) : klTransform(klQuaternion::getIdentity(), origin);
                const float depth = (0.1f + 0.3f * unitFloat(rng)) * scale;
                SCOPED_TRACE(std::string(c.name) + " scale " + std::to_string(scale) + " placement " +
                             std::to_string(placement));

                klBoxShape boxB(c.sizeB * scale);
                klBoxShape boxA(c.sizeA * scale);
                klSphereShape sphereA(c.sizeA.x() * scale);
                klCylinderShape cylinderA(c.sizeA * scale);
                // Margins at the shapes' scale (the outer sizes stay).
                boxB.setMargin(0.04f * scale);
                boxA.setMargin(0.04f * scale);
                cylinderA.setMargin(0.04f * scale);
                const klConvexShape& a = std::string(c.shapeA) == "box" ? static_cast<klConvexShape&>(boxA)
                                         : std::string(c.shapeA) == "sphere"
                                             ? static_cast<klConvexShape&>(sphereA)
                                             : static_cast<klConvexShape&>(cylinderA);
                // Outer extents along the axis: A's half size there plus B's, less the depth.
                const int k = c.axis.x() != 0.0f ? 0 : 1;
                const float reach = c.sizeA[k] * scale + c.sizeB[k] * scale - depth;
                const klTransform tb = frame;
                const klTransform ta(frame.getBasis(), frame(c.axis * reach));
                const SolverOutput out = solve(a, ta, boxB, tb);
                ASSERT_TRUE(out.found);
                const klVector3 worldAxis = frame.getBasis() * c.axis;
                const float tolerance = 2e-5f * origin.length() + 1e-5f * scale;
                EXPECT_TRUE(vec3Near(out.v, worldAxis, 1e-5f));
                EXPECT_NEAR((out.pointOnA - out.pointOnB).length(), depth, tolerance);
                // pointOnA lies depth behind pointOnB against the exit direction.
                EXPECT_TRUE(vec3Near(out.pointOnA, out.pointOnB - worldAxis * depth, tolerance));
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 60);
}

TEST(MinkowskiSolver, ABallWhoseCentreIsInsideABoxCoreLeavesThroughTheNearestFace)
{
    std::mt19937 rng(321);
    for (float scale : {0.01f, 1.0f, 1000.0f})
    {
        for (int trial = 0; trial < 30; ++trial)
        {
            SCOPED_TRACE("scale " + std::to_string(scale) + " trial " + std::to_string(trial));
            const klVector3 half = klVector3(2.0f, 3.0f, 4.0f) * scale;
            klBoxShape box(half);
            box.setMargin(0.04f * scale);
            const float radius = 0.5f * scale;
            klSphereShape sphere(radius);
            const klVector3 origin = trial % 2 ? klVector3(900.0f, -100.0f, 250.0f) * scale : klVector3();
            const klTransform tb = pose(rng, origin);
            const klVector3 inner = box.innerHalfExtents();
            const klVector3 local(rangeFloat(rng, -0.95f, 0.95f) * inner.x(),
                                  rangeFloat(rng, -0.95f, 0.95f) * inner.y(),
                                  rangeFloat(rng, -0.95f, 0.95f) * inner.z());
            const klTransform ta(klQuaternion::getIdentity(), tb(local));
            // Exact: the smallest gap from the centre to an outer face, plus the radius.
            double exact = 1e30;
            for (int i = 0; i < 3; ++i)
            {
                exact = std::min(exact, double(half[i]) - std::fabs(double(local[i])));
            }
            exact += double(radius);
            const SolverOutput out = solve(sphere, ta, box, tb);
            ASSERT_TRUE(out.found);
            EXPECT_NEAR(double((out.pointOnA - out.pointOnB).length()), exact,
                        2e-5 * double(origin.length()) + 1e-5 * double(scale));
        }
    }
}

TEST(MinkowskiSolver, TheConfigurationChoosesItWhenItsInformationAsksForIt)
{
    klCollisionConfigurationInfo sampling;
    sampling.m_useGjkEpa = 0;
    klDefaultCollisionConfiguration chosen(sampling);
    EXPECT_FALSE(chosen.usesGjkEpa());
    klConvexPenetrationDepthSolver* solver = chosen.getPenetrationSolver();
    ASSERT_NE(dynamic_cast<klMinkowskiPenetrationDepthSolver*>(solver), nullptr);
    klDefaultCollisionConfiguration standard;
    EXPECT_TRUE(standard.usesGjkEpa());
    EXPECT_NE(dynamic_cast<klGjkEpaPenetrationDepthSolver*>(standard.getPenetrationSolver()), nullptr);

    // Through a GJK detector, as the convex-convex algorithm uses it: two boxes whose cores overlap by 0.3
    // along x report a penetration of that depth with the normal from B towards A.
    klBoxShape a(klVector3(1.0f, 0.5f, 0.5f));
    klBoxShape b(klVector3(1.0f, 1.0f, 1.0f));
    klVoronoiSimplexSolver simplex;
    klGjkPairDetector detector(&a, &b, &simplex, solver);
    klDiscreteCollisionDetectorInterface::QueryInput input;
    input.m_transformA = klTransform(klQuaternion::getIdentity(), klVector3(-1.7f, 0.0f, 0.0f));
    input.m_transformB = klTransform::getIdentity();
    klPointCollector collector;
    detector.findClosestPoints(input, collector, nullptr);
    ASSERT_TRUE(collector.m_hasResult);
    EXPECT_NEAR(collector.m_distance, -0.3f, 1e-5f);
    EXPECT_TRUE(vec3Near(collector.m_normalOnB, klVector3(-1.0f, 0.0f, 0.0f), 1e-5f));
}

TEST(MinkowskiSolver, AQueryAllocatesNothing)
{
    klBoxShape a(klVector3(1.0f, 0.5f, 0.5f));
    klBoxShape b(klVector3(1.0f, 1.0f, 1.0f));
    klCylinderShape cylinder(klVector3(1.0f, 2.0f, 1.0f));
    klSphereShape sphere(0.3f);
    const klTransform ta(klQuaternion(klVector3(0.0f, 1.0f, 0.0f), 0.3f), klVector3(-1.6f, 0.1f, 0.0f));
    const klTransform tb = klTransform::getIdentity();
    klMinkowskiPenetrationDepthSolver solver;
    klVoronoiSimplexSolver simplex;
    klVector3 v;
    klVector3 pointOnA;
    klVector3 pointOnB;
    klCountingAllocator counter;
    int found = 0;
    for (int i = 0; i < 100; ++i)
    {
        found +=
            solver.calcPenDepth(simplex, &a, &b, ta, tb, v, pointOnA, pointOnB, nullptr, nullptr) ? 1 : 0;
        found += solver.calcPenDepth(simplex, &sphere, &cylinder, klTransform::getIdentity(), tb, v, pointOnA,
                                     pointOnB, nullptr, nullptr)
                     ? 1
                     : 0;
    }
    EXPECT_EQ(found, 200);
    EXPECT_EQ(counter.total(), 0);
}
