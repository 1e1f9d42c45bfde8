/*
 * Checks the engine's penetration depth, separation distance, contact normal and witness points
 * against an independent reference computed in doubles, and against cases worked by hand. Random
 * poses are drawn from fixed seeds, and each library shape is built together with a reference twin
 * that is placed at the same pose. Queries go either straight to the engine or through the GJK
 * detector with a penetration solver plugged in, the way contact generation reaches it. The later
 * tests record the simplex the detector hands over, then restart EPA from it or from seeds it
 * cannot use. Tolerances grow with the shape size, and counters make sure that random sampling
 * reached the cases it is meant to judge.
 */
#include "collision/narrowphase/klGjkEpaEngine.h"
#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klPointCollector.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "support/PenetrationReference.h"
#include "support/SeededRandom.h"
#include "support/klCountingAllocator.h"

#include <cmath>
#include <memory>
#include <random>

#include <gtest/gtest.h>

namespace
{

/// A library shape and its reference twin, of outer size `size` (half extent or radius) and margin
/// 0.04 * size (or none).
struct PairShape
{
    // Owned here, so a PairShape can be moved but not copied, and it must outlive the queries that
    // take the raw pointer.
    std::unique_ptr<klConvexShape> shape;
    RefShapeKind kind;
    // Half extents of the core without its margin; zero for a sphere, whose core is a point.
    RefVec inner;
    double margin;

    // Gives the reference the same core, margin and pose as the library shape. The result is a
    // fresh value, so a test may change its margin without touching this pair.
    RefConvex placed(const klTransform& pose) const
    {
        return RefConvex{kind, inner, 1, margin, RefPose(pose)};
    }
};

// The three half extents of the box differ, so a mixed-up axis changes the depth. With withMargin
// false the box and cylinder get margin 0, but a sphere keeps its radius as margin because it has
// no other extent.
PairShape makeShape(RefShapeKind kind, float size, bool withMargin = true)
{
    PairShape made;
    made.kind = kind;
    const float margin = withMargin ? 0.04f * size : 0.0f;
    switch (kind)
    {
        case RefShapeKind::Box:
        {
            klBoxShape* box = new klBoxShape(klVector3(size, 0.75f * size, 0.5f * size));
            // The margin has to be set before the inner extents are read below, since the twin
            // takes both from the finished shape. At size 1 the outer half extent 1 with margin
            // 0.04 leaves a core of 0.96.
            box->setMargin(margin);
            made.inner = RefVec(box->innerHalfExtents());
            made.margin = double(box->getMargin());
            made.shape.reset(box);
            break;
        }
        case RefShapeKind::Sphere:
            made.shape.reset(new klSphereShape(size));
            made.inner = RefVec(0, 0, 0);
            // The whole radius is margin around a point core, so zeroing the twin's margin later
            // turns the sphere into its centre.
            made.margin = double(size);
            break;
        case RefShapeKind::Cylinder:
        {
            // Equal x and z half extents make the cross-section a circle of radius 0.6 * size
            // about the y axis.
            klCylinderShape* cylinder = new klCylinderShape(klVector3(0.6f * size, size, 0.6f * size));
            cylinder->setMargin(margin);
            made.inner = RefVec(cylinder->innerHalfExtents());
            made.margin = double(cylinder->getMargin());
            made.shape.reset(cylinder);
            break;
        }
    }
    return made;
}

// Turns by up to a full turn about a random unit axis. The draws advance the caller's generator,
// so an added or removed call changes the later poses of that test.
klQuaternion randomRotation(std::mt19937& random)
{
    return klQuaternion(randomUnitVectorOf<klVector3>(random), rangeFloat(random, 0.0f, 6.2831853f));
}

/// The GJK detector's answer for the pair at the poses, with the given penetration solver.
klPointCollector detectorQuery(const klConvexShape* a, const klConvexShape* b, const klTransform& poseA,
                               const klTransform& poseB, klConvexPenetrationDepthSolver& solver)
{
    // The simplex solver and detector are local to the call, so no state of an earlier query can
    // steer this one.
    klVoronoiSimplexSolver simplex;
    klGjkPairDetector detector(a, b, &simplex, &solver);
    klDiscreteCollisionDetectorInterface::QueryInput input;
    input.m_transformA = poseA;
    input.m_transformB = poseB;
    // Keeps m_hasResult false when the detector reports no contact, so callers test it before they
    // read the distance, normal or point.
    klPointCollector collector;
    detector.findClosestPoints(input, collector, nullptr);
    return collector;
}

// The order of the kinds matters: cylinder-box and box-cylinder both appear, so that swapped
// roles, and with them the direction of the normal, are exercised.
struct PairCase
{
    const char* name;
    RefShapeKind kindA;
    RefShapeKind kindB;
};

const PairCase PAIR_CASES[] = {
    {"box-box", RefShapeKind::Box, RefShapeKind::Box},
    {"sphere-box", RefShapeKind::Sphere, RefShapeKind::Box},
    {"cylinder-box", RefShapeKind::Cylinder, RefShapeKind::Box},
    {"box-cylinder", RefShapeKind::Box, RefShapeKind::Cylinder},
    {"cylinder-cylinder", RefShapeKind::Cylinder, RefShapeKind::Cylinder},
};

// Five decades of size, to expose absolute thresholds that would only suit shapes of about unit
// size.
const float SCALES[] = {0.01f, 1.0f, 1000.0f};

// Depth and witness errors relative to the shapes' size. EPA refines a polytope of at most 64 vertices on
// curved (rounded) surfaces, so it reaches about 1e-3 of the size, not float precision.
const double EPA_RELATIVE_TOLERANCE = 5e-3;

} // namespace

TEST(GjkEpaEngine, PenetrationMatchesSeparatingAxisReference)
{
    std::mt19937 random(2024);
    for (const PairCase& c : PAIR_CASES)
    {
        for (float scale : SCALES)
        {
            SCOPED_TRACE(::testing::Message() << c.name << " at scale " << scale);
            const PairShape a = makeShape(c.kindA, scale);
            const PairShape b = makeShape(c.kindB, scale);
            // Far from the origin by a thousand sizes: the query works on relative transforms.
            const klVector3 base = randomUnitVectorOf<klVector3>(random) * (1000.0f * scale);
            // Counts of the cases that were really judged; without them the test could pass on
            // samples that all fell into one branch.
            int penetrating = 0;
            int separated = 0;
            for (int i = 0; i < 30; ++i)
            {
                const klTransform poseA(randomRotation(random), base);
                // Up to two sizes along each axis, a range that yields overlapping as well as
                // separated pairs.
                const klVector3 offset(rangeFloat(random, -2.0f, 2.0f), rangeFloat(random, -2.0f, 2.0f),
                                       rangeFloat(random, -2.0f, 2.0f));
                const klTransform poseB(randomRotation(random), base + offset * scale);
                const RefConvex refA = a.placed(poseA);
                const RefConvex refB = b.placed(poseB);
                const RefSeparation expected = refSeparation(refA, refB);
                // Scaled with the shapes: 5e-5 at size 0.01, 5e-3 at size 1 and 5 at size 1000.
                const double tolerance = EPA_RELATIVE_TOLERANCE * double(scale);

                klGjkEpaReport report;
                // The last vector before the report is the starting guess, pointing from B's
                // origin to A's. The difference is small even though both origins lie a thousand
                // sizes out.
                const bool hit =
                    klGjkEpaEngine::computePenetration(a.shape.get(), poseA, b.shape.get(), poseB,
                                                       poseA.getOrigin() - poseB.getOrigin(), report);
                // Results are judged only outside a band of one tolerance around touching. At size
                // 1 a reference distance of -0.003 is skipped, because hit and miss are then both
                // within the accepted error.
                if (expected.signedDistance < -tolerance)
                {
                    ++penetrating;
                    // Stops the test on a miss, as the checks below read a report that is only
                    // meaningful after a hit.
                    ASSERT_TRUE(hit) << "case " << i;
                    EXPECT_EQ(report.m_outcome, QUERY_PENETRATING);
                    EXPECT_NEAR(double(report.m_signedDistance), expected.signedDistance, tolerance) << i;
                    // The reported normal realises the depth, and the witnesses lie on the two surfaces,
                    // one depth apart along it.
                    const RefVec normal(report.m_contactNormal);
                    // The signed distance is negative for an overlap, so the depth is its
                    // negation.
                    const double depth = -double(report.m_signedDistance);
                    // The projections below are lengths only if the normal has unit length.
                    EXPECT_NEAR(normal.length(), 1.0, 1e-5);
                    // The normal points from B to A, so A reaches into B along the reversed
                    // normal. Measuring the overlap on that axis tests the direction itself, which
                    // a correct depth alone would not.
                    EXPECT_NEAR(refOverlap(refA, refB, normal * -1.0), -expected.signedDistance, tolerance)
                        << i;
                    const RefVec onA(report.m_witnessOnA);
                    const RefVec onB(report.m_witnessOnB);
                    // A's witness lies inside B, so the difference runs against the normal. For a
                    // unit sphere at x = 1.8 and a box face at x = 1, the witnesses are x = 0.8
                    // and x = 1, giving -0.2 along +x.
                    EXPECT_TRUE(vecNear(onA - onB, normal * -depth, tolerance));
                    // The support value is the farthest reach of B along the normal; a witness
                    // with the same projection lies on B's supporting plane rather than somewhere
                    // inside.
                    EXPECT_NEAR(refB.supportValue(normal), normal.dot(onB), tolerance) << i;
                    // The same test for A in the opposite direction, hence the minus sign on both
                    // sides. With A's witness at x = 0.8 and normal +x, both are -0.8.
                    EXPECT_NEAR(refA.supportValue(normal * -1.0), -normal.dot(onA), tolerance) << i;
                }
                else if (expected.signedDistance > tolerance)
                {
                    ++separated;
                    EXPECT_FALSE(hit) << "case " << i;
                }
            }
            EXPECT_GT(penetrating, 5);
            EXPECT_GT(separated, 5);
        }
    }
}

// Separation is measured between the cores, so the reference twins drop their margins while the
// library shapes keep theirs. A hit and a miss swap meaning here: true says that the cores are
// apart.
TEST(GjkEpaEngine, SeparationMatchesMarginFreeReference)
{
    std::mt19937 random(77);
    for (const PairCase& c : PAIR_CASES)
    {
        for (float scale : SCALES)
        {
            SCOPED_TRACE(::testing::Message() << c.name << " at scale " << scale);
            const PairShape a = makeShape(c.kindA, scale);
            const PairShape b = makeShape(c.kindB, scale);
            int separated = 0;
            for (int i = 0; i < 20; ++i)
            {
                const klTransform poseA(randomRotation(random), klVector3(0, 0, 0));
                // One to four sizes apart in a random direction, which favours separated pairs but
                // still leaves room for overlapping cores.
                const klVector3 offset =
                    randomUnitVectorOf<klVector3>(random) * rangeFloat(random, 1.0f, 4.0f);
                const klTransform poseB(randomRotation(random), offset * scale);
                RefConvex refA = a.placed(poseA);
                RefConvex refB = b.placed(poseB);
                // Only the twins change. Were the margins left in, the reference distance would be
                // smaller than the engine's by the sum of both, and for a sphere that includes its
                // full radius.
                refA.margin = 0.0;
                refB.margin = 0.0;
                const RefSeparation expected = refSeparation(refA, refB);
                klGjkEpaReport report;
                const bool apart =
                    klGjkEpaEngine::computeSeparation(a.shape.get(), poseA, b.shape.get(), poseB,
                                                      poseA.getOrigin() - poseB.getOrigin(), report);
                // As with penetration, distances within the tolerance of zero get no verdict,
                // since rounding may decide them either way.
                if (expected.signedDistance > 1e-3 * double(scale))
                {
                    ++separated;
                    ASSERT_TRUE(apart) << i;
                    EXPECT_NEAR(double(report.m_signedDistance), expected.signedDistance,
                                1e-3 * double(scale))
                        << i;
                    // The normal realises the distance (GJK stops at a relative accuracy of 1e-4, which
                    // leaves the direction less exact than the distance where faces are nearly parallel).
                    const RefVec normal(report.m_contactNormal);
                    EXPECT_NEAR(normal.length(), 1.0, 1e-5);
                    // A negative overlap is a gap, so its negation is the distance along the
                    // reported axis. It reaches the true distance only if the normal is close to
                    // the direction of the closest points.
                    EXPECT_NEAR(-refOverlap(refA, refB, normal * -1.0), expected.signedDistance,
                                1e-3 * double(scale));
                }
                else if (expected.signedDistance < -1e-3 * double(scale))
                {
                    EXPECT_FALSE(apart) << i;
                    // A false return alone does not tell overlap from another failure, so the
                    // outcome is checked too.
                    EXPECT_EQ(report.m_outcome, QUERY_PENETRATING);
                }
            }
            EXPECT_GT(separated, 5);
        }
    }
}

TEST(GjkEpaEngine, HandCasesOfDepthAndNormal)
{
    struct HandCase
    {
        const char* name;
        RefShapeKind kindB;
        // B stays at the world origin, so this is both A's position and the guess from B to A.
        klVector3 offsetOfA;
        double depth;
        klVector3 normalOnB;
    };

    // A unit sphere against a box of outer half extents (1, 0.75, 0.5) at the origin.
    const HandCase cases[] = {
        {"face +x", RefShapeKind::Box, klVector3(1.8f, 0, 0), 0.2, klVector3(1, 0, 0)},
        {"face -z", RefShapeKind::Box, klVector3(0.1f, 0.1f, -1.0f), 0.5, klVector3(0, 0, -1)},
        {"centre inside", RefShapeKind::Box, klVector3(0, 0, 0.25f), 1.25, klVector3(0, 0, 1)},
    };
    const PairShape sphere = makeShape(RefShapeKind::Sphere, 1.0f);
    // Each depth is the radius plus the box's half extent minus the offset along the normal: 1 + 1
    // - 1.8 = 0.2, then 1 + 0.5 - 1 = 0.5, and 1 + 0.5 - 0.25 = 1.25. In the last case the centre
    // is already inside, and z wins because it is the thinnest axis and the offset leans to +z.
    for (const HandCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const PairShape box = makeShape(c.kindB, 1.0f);
        klTransform poseA;
        poseA.setIdentity();
        poseA.setOrigin(c.offsetOfA);
        klTransform poseB;
        poseB.setIdentity();
        klGjkEpaReport report;
        ASSERT_TRUE(klGjkEpaEngine::computePenetration(sphere.shape.get(), poseA, box.shape.get(), poseB,
                                                       c.offsetOfA, report));
        EXPECT_NEAR(-double(report.m_signedDistance), c.depth, 2e-3);
        EXPECT_TRUE(vecNear(RefVec(report.m_contactNormal), RefVec(c.normalOnB), 1e-3));
    }
}

// These inputs have no single right answer to compare with, so the test asks only that the queries
// end and that whatever they report is finite and consistent.
TEST(GjkEpaEngine, DegeneratePairsEndWithFiniteResults)
{
    klBoxShape box(klVector3(1, 1, 1));
    klBoxShape flat(klVector3(1, 1, 0));
    // Without a margin the box has no thickness at all, so the difference of two coplanar ones has
    // no volume.
    flat.setMargin(0.0f);
    klSphereShape point(0.0f);
    klBoxShape tiny(klVector3(1e-6f, 1e-6f, 1e-6f));

    struct DegenerateCase
    {
        const char* name;
        const klConvexShape* a;
        const klConvexShape* b;
        klVector3 originA;
        klVector3 originB;
    };

    const float nan = std::nanf("");
    // The touching boxes sit exactly 1 + 1 = 2 apart. At 1e7 neighbouring floats are 1 apart, so
    // the offset of 1 is still kept. The huge origins are finite, but their difference of 6e38
    // exceeds the float range and becomes infinite.
    const DegenerateCase cases[] = {
        {"coincident boxes", &box, &box, klVector3(0, 0, 0), klVector3(0, 0, 0)},
        {"touching faces", &box, &box, klVector3(2, 0, 0), klVector3(0, 0, 0)},
        {"flat against flat", &flat, &flat, klVector3(0.5f, 0.2f, 0), klVector3(0, 0, 0)},
        {"flat in box", &flat, &box, klVector3(0, 0, 0), klVector3(0.3f, 0, 0)},
        {"points", &point, &point, klVector3(0, 0, 0), klVector3(0, 0, 0)},
        {"far from origin", &box, &box, klVector3(1e7f, -1e7f, 1e7f), klVector3(1e7f + 1.0f, -1e7f, 1e7f)},
        {"tiny boxes", &tiny, &tiny, klVector3(1e-7f, 0, 0), klVector3(0, 0, 0)},
        {"nan origin", &box, &box, klVector3(nan, 0, 0), klVector3(0, 0, 0)},
        {"huge origin", &box, &box, klVector3(3e38f, 0, 0), klVector3(-3e38f, 0, 0)},
    };
    for (const DegenerateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klTransform poseA;
        poseA.setIdentity();
        poseA.setOrigin(c.originA);
        klTransform poseB;
        poseB.setIdentity();
        poseB.setOrigin(c.originB);
        klGjkEpaReport report;
        // Either return value is accepted; the checks inside state what a reported hit has to
        // satisfy. Depth 0 counts as a hit, hence the upper bound of zero on the signed distance.
        if (klGjkEpaEngine::computePenetration(c.a, poseA, c.b, poseB, c.originA - c.originB, report))
        {
            EXPECT_TRUE(std::isfinite(report.m_signedDistance));
            EXPECT_LE(report.m_signedDistance, 0.0f);
            EXPECT_TRUE(std::isfinite(report.m_witnessOnA.x()) && std::isfinite(report.m_witnessOnB.y()));
            EXPECT_NEAR(report.m_contactNormal.length(), 1.0f, 1e-4f);
        }
        // The detector with this solver reports a finite contact or nothing.
        klGjkEpaPenetrationDepthSolver solver;
        const klPointCollector collector = detectorQuery(c.a, c.b, poseA, poseB, solver);
        if (collector.m_hasResult)
        {
            EXPECT_TRUE(std::isfinite(collector.m_distance));
            EXPECT_TRUE(std::isfinite(collector.m_normalOnB.length()));
        }
    }
}

TEST(GjkEpaEngine, ZeroGuessAndFlatDifferenceUseFallbackNormal)
{
    // Flat squares in one plane: the difference has no volume, so EPA falls back to depth 0 with the normal
    // from B towards A along the origins' difference, or +x when they coincide.
    klBoxShape flat(klVector3(1, 1, 0));
    // A margin would give the squares a real thickness and depth, and the fallback would not be
    // reached.
    flat.setMargin(0.0f);
    klTransform pose;
    pose.setIdentity();
    klGjkEpaReport report;
    // Coinciding origins with a zero guess leave no direction to derive, which selects the fixed
    // +x normal.
    ASSERT_TRUE(klGjkEpaEngine::computePenetration(&flat, pose, &flat, pose, klVector3(0, 0, 0), report));
    EXPECT_EQ(report.m_signedDistance, 0.0f);
    EXPECT_TRUE(vecNear(RefVec(report.m_contactNormal), RefVec(1, 0, 0), 1e-6));
    klTransform shifted = pose;
    shifted.setOrigin(klVector3(0.3f, -0.4f, 0));
    // The origins differ by (0.3, -0.4, 0), which has length 0.5, so the fallback normal is (0.6,
    // -0.8, 0).
    ASSERT_TRUE(klGjkEpaEngine::computePenetration(&flat, shifted, &flat, pose, shifted.getOrigin(), report));
    EXPECT_EQ(report.m_signedDistance, 0.0f);
    EXPECT_TRUE(vecNear(RefVec(report.m_contactNormal), RefVec(0.6, -0.8, 0), 1e-6));
}

TEST(GjkEpaEngine, DetectorReportsEpaDepthThroughSolver)
{
    // Through the GJK detector, as contact generation uses it: deep box-box overlaps against the
    // reference, with the normal from B to A and the point on B.
    std::mt19937 random(5);
    const PairShape a = makeShape(RefShapeKind::Box, 1.0f);
    const PairShape b = makeShape(RefShapeKind::Box, 1.0f);
    // One solver serves all iterations, so a result that depended on an earlier query would show
    // up against the reference.
    klGjkEpaPenetrationDepthSolver solver;
    int checked = 0;
    for (int i = 0; i < 40; ++i)
    {
        const klTransform poseA(randomRotation(random), klVector3(0, 0, 0));
        // The centres are 1.2 apart while the half extents range from 0.5 to 1, so the random
        // rotations decide how deep the boxes overlap.
        const klTransform poseB(randomRotation(random), randomUnitVectorOf<klVector3>(random) * 1.2f);
        const RefSeparation expected = refSeparation(a.placed(poseA), b.placed(poseB));
        // Separated and barely touching pairs are left out; the limit is twice the tolerance used
        // below. The final count makes sure that enough pairs remain.
        if (expected.signedDistance > -0.01)
        {
            continue;
        }
        ++checked;
        const klPointCollector collector = detectorQuery(a.shape.get(), b.shape.get(), poseA, poseB, solver);
        ASSERT_TRUE(collector.m_hasResult);
        EXPECT_NEAR(double(collector.m_distance), expected.signedDistance, 5e-3) << i;
        const RefVec normal(collector.m_normalOnB);
        // The collector holds the point on B only, so B's supporting plane is the one that can be
        // checked.
        EXPECT_NEAR(b.placed(poseB).supportValue(normal), normal.dot(RefVec(collector.m_pointOnB)), 5e-3);
    }
    EXPECT_GT(checked, 10);
}

TEST(GjkEpaEngine, QueriesAllocateNothing)
{
    const PairShape a = makeShape(RefShapeKind::Cylinder, 1.0f);
    const PairShape b = makeShape(RefShapeKind::Box, 1.0f);
    klTransform poseA(klQuaternion(klVector3(1, 0, 0), 0.3f), klVector3(0.5f, 0.2f, 0));
    klTransform poseB;
    poseB.setIdentity();
    klGjkEpaReport report;
    // Created after the shapes, whose construction uses the heap, so that only the queries fall
    // under the count.
    klCountingAllocator counter;
    for (int i = 0; i < 100; ++i)
    {
        // The guess here is not the origins' difference of (0.5, 0.2, 0); it is only a starting
        // direction. The results are ignored because the test is about allocations.
        klGjkEpaEngine::computePenetration(a.shape.get(), poseA, b.shape.get(), poseB, klVector3(1, 0, 0),
                                           report);
        klGjkEpaEngine::computeSeparation(a.shape.get(), poseA, b.shape.get(), poseB, klVector3(1, 0, 0),
                                          report);
    }
    EXPECT_EQ(counter.total(), 0);
}

namespace
{

/// The GJK/EPA solver, noting the simplex the detector hands to the seeded entry.
struct SeedRecordingSolver : public klGjkEpaPenetrationDepthSolver
{
    bool calcPenDepthFromSimplex(klVoronoiSimplexSolver& simplexSolver, const klConvexShape* convexA,
                                 const klConvexShape* convexB, const klTransform& transformA,
                                 const klTransform& transformB, klVector3& v, klVector3& pointOnA,
                                 klVector3& pointOnB, klIDebugDraw* debugDraw,
                                 klStackAlloc* stackAlloc) override
    {
        // Receives the difference vertices, which getVertices hands out along with the points; the
        // record does not need them.
        klVector3 w[4];
        // Copied before the base call, so the record shows what the detector passed in, whatever
        // happens to the simplex afterwards. Four slots are enough for a tetrahedron, the largest
        // simplex in three dimensions.
        m_seedSize = simplexSolver.getVertices(m_pointsOnA, m_pointsOnB, w);
        // The transforms are kept with the points because a later restart must use the pair
        // exactly as the detector handed it over, not the test's own poses.
        m_transformA = transformA;
        m_transformB = transformB;
        // The real solver still answers, so recording does not alter what the detector reports.
        return klGjkEpaPenetrationDepthSolver::calcPenDepthFromSimplex(simplexSolver, convexA, convexB,
                                                                       transformA, transformB, v, pointOnA,
                                                                       pointOnB, debugDraw, stackAlloc);
    }

    // Stays 0 if the detector never reaches the seeded entry, which lets the test tell such
    // queries apart.
    int m_seedSize = 0;
    klVector3 m_pointsOnA[4];
    klVector3 m_pointsOnB[4];
    klTransform m_transformA;
    klTransform m_transformB;
};

/// Both reports, field by field, bit for bit.
::testing::AssertionResult sameReport(const klGjkEpaReport& a, const klGjkEpaReport& b)
{
    // Uses exact comparison on purpose: a tolerance would hide an answer reached by another path.
    // A NaN distance makes the reports unequal even to themselves.
    if (a.m_outcome == b.m_outcome && a.m_signedDistance == b.m_signedDistance &&
        a.m_witnessOnA == b.m_witnessOnA && a.m_witnessOnB == b.m_witnessOnB &&
        a.m_contactNormal == b.m_contactNormal)
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "outcomes " << a.m_outcome << " and " << b.m_outcome << ", distances " << a.m_signedDistance
           << " and " << b.m_signedDistance;
}

} // namespace

TEST(GjkEpaEngine, DetectorSeedsEpaWithItsSimplex)
{
    // Overlapping cores through the detector at sizes 0.01 to 1000, a thousand sizes from the origin, with
    // and without margins: the detector hands over a tetrahedron around the origin, and EPA started from it
    // answers like EPA after the engine's own GJK and like the reference.
    std::mt19937 random(31);
    for (const PairCase& c : PAIR_CASES)
    {
        for (float scale : SCALES)
        {
            for (bool margins : {true, false})
            {
                SCOPED_TRACE(::testing::Message()
                             << c.name << " at scale " << scale << (margins ? "" : " margin-free"));
                const PairShape a = makeShape(c.kindA, scale, margins);
                const PairShape b = makeShape(c.kindB, scale, margins);
                const klVector3 base = randomUnitVectorOf<klVector3>(random) * (1000.0f * scale);
                const double tolerance = EPA_RELATIVE_TOLERANCE * double(scale);
                int seeded = 0;
                for (int i = 0; i < 30; ++i)
                {
                    const klTransform poseA(randomRotation(random), base);
                    // At most 0.8 sizes between the origins, so that many pairs overlap in their
                    // cores and not just in their margins.
                    const klVector3 offset =
                        randomUnitVectorOf<klVector3>(random) * rangeFloat(random, 0.0f, 0.8f);
                    const klTransform poseB(randomRotation(random), base + offset * scale);
                    // Fresh for each pose, so a seed size left from the previous query cannot be
                    // mistaken for a new one.
                    SeedRecordingSolver solver;
                    const klPointCollector collector =
                        detectorQuery(a.shape.get(), b.shape.get(), poseA, poseB, solver);
                    // Only a full tetrahedron counts as a seed. Pairs settled without the seeded
                    // entry, or with a smaller simplex, are skipped, and the count after the loop
                    // keeps the test from passing on skips alone.
                    if (solver.m_seedSize != 4)
                    {
                        continue;
                    }
                    ++seeded;
                    const RefSeparation expected = refSeparation(a.placed(poseA), b.placed(poseB));
                    ASSERT_TRUE(collector.m_hasResult) << i;
                    EXPECT_NEAR(double(collector.m_distance), expected.signedDistance, tolerance) << i;
                    const RefVec normal(collector.m_normalOnB);
                    EXPECT_NEAR(refOverlap(a.placed(poseA), b.placed(poseB), normal * -1.0),
                                -double(collector.m_distance), tolerance)
                        << i;

                    const klGjkEpaSeed seed{solver.m_pointsOnA, solver.m_pointsOnB, 4};
                    // Taken from the recorded transforms, so that guess, seed points and poses
                    // belong to the same frame.
                    const klVector3 guess = solver.m_transformA.getOrigin() - solver.m_transformB.getOrigin();
                    klGjkEpaReport fromSeed;
                    klGjkEpaReport afresh;
                    ASSERT_TRUE(klGjkEpaEngine::computePenetrationFromSeed(a.shape.get(), solver.m_transformA,
                                                                           b.shape.get(), solver.m_transformB,
                                                                           seed, guess, fromSeed));
                    ASSERT_TRUE(klGjkEpaEngine::computePenetration(a.shape.get(), solver.m_transformA,
                                                                   b.shape.get(), solver.m_transformB, guess,
                                                                   afresh));
                    // Compared within a tolerance, not exactly: the two runs start from different
                    // tetrahedra and may stop at different polytopes on a curved surface.
                    EXPECT_NEAR(double(fromSeed.m_signedDistance), double(afresh.m_signedDistance), tolerance)
                        << i;
                    // The witnesses are tested against their own normal and distance rather than
                    // against the other run, because parallel faces allow many equally deep
                    // witness pairs.
                    EXPECT_TRUE(vecNear(RefVec(fromSeed.m_witnessOnA) - RefVec(fromSeed.m_witnessOnB),
                                        RefVec(fromSeed.m_contactNormal) * double(fromSeed.m_signedDistance),
                                        tolerance))
                        << i;
                }
                EXPECT_GT(seeded, 10);
            }
        }
    }
}

TEST(GjkEpaEngine, SeedsThatCannotStartEpaGiveTheEngineAnswer)
{
    // Two unit boxes of the same orientation, one inside the other. Each seed below is made of support
    // points of the pair, like a GJK simplex, but EPA cannot start from it: the engine then runs its own
    // GJK, and the answer is exactly the one without a seed.
    klBoxShape box(klVector3(1, 1, 1));
    // With no margin the inner half extents are the full box, so the chosen corners are true
    // support points of the shape.
    box.setMargin(0.0f);
    const klTransform poseA(klQuaternion::getIdentity(), klVector3(0.2f, 0.1f, 0.0f));
    const klTransform poseB = klTransform::getIdentity();
    // Support point pair of the difference along d: A's corner along d and B's against it.
    const auto supportPair = [&](const klVector3& d, klVector3& onA, klVector3& onB)
    {
        // Both boxes are unrotated, so d needs no turning into local space. For d = (1, 1, 1) A
        // gives (1.2, 1.1, 1) and B gives (-1, -1, -1), a difference vertex of (2.2, 2.1, 2).
        onA = poseA(klBoxSignSelect(box.innerHalfExtents(), d));
        onB = poseB(klBoxSignSelect(box.innerHalfExtents(), -d));
    };

    struct SeedCase
    {
        const char* name;
        // How many directions are in use; the entries after it are not read.
        int count;
        klVector3 directions[4];
    };

    const float nan = std::nanf("");
    const SeedCase cases[] = {
        // A corner of the difference and its three neighbours: a tetrahedron beside the origin.
        {"origin outside",
         4,
         {klVector3(1, 1, 1), klVector3(-1, 1, 1), klVector3(1, -1, 1), klVector3(1, 1, -1)}},
        // Four directions in the xy plane: a flat square around the origin.
        {"flat around the origin",
         4,
         {klVector3(1, 1, 0), klVector3(-1, 1, 0), klVector3(1, -1, 0), klVector3(-1, -1, 0)}},
        // Two directions repeated: no volume.
        {"repeated vertices",
         4,
         {klVector3(1, 1, 1), klVector3(-1, -1, -1), klVector3(1, 1, 1), klVector3(-1, -1, -1)}},
        // A GJK that stopped early, with a triangle or a segment.
        {"triangle", 3, {klVector3(1, 1, 1), klVector3(-1, 1, -1), klVector3(1, -1, -1)}},
        {"segment", 2, {klVector3(1, 1, 1), klVector3(-1, -1, -1)}},
        {"nan vertex",
         4,
         {klVector3(1, 1, 1), klVector3(-1, 1, -1), klVector3(1, -1, -1), klVector3(nan, 0, 0)}},
    };
    const klVector3 guess = poseA.getOrigin() - poseB.getOrigin();
    klGjkEpaReport afresh;
    // The unseeded answer that the cases below must reproduce. A is shifted by 0.2 in x and 0.1 in
    // y, so the overlaps are 1.8, 1.9 and 2, and the shallowest way out is along +x.
    ASSERT_TRUE(klGjkEpaEngine::computePenetration(&box, poseA, &box, poseB, guess, afresh));
    for (const SeedCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klVector3 pointsOnA[4];
        klVector3 pointsOnB[4];
        for (int i = 0; i < c.count; ++i)
        {
            supportPair(c.directions[i], pointsOnA[i], pointsOnB[i]);
        }
        // Picking a corner by sign need not carry a NaN through, so the bad vertex is written
        // directly. The non-finite direction only marks which case wants it.
        if (!std::isfinite(c.directions[c.count - 1].x()))
        {
            pointsOnA[c.count - 1] = klVector3(nan, nan, nan);
        }
        klGjkEpaReport fromSeed;
        EXPECT_TRUE(klGjkEpaEngine::computePenetrationFromSeed(
            &box, poseA, &box, poseB, klGjkEpaSeed{pointsOnA, pointsOnB, c.count}, guess, fromSeed));
        // Exact equality holds only if the seed is dropped entirely and the engine starts again
        // from the same guess; a partly used seed could end at slightly different witnesses.
        EXPECT_TRUE(sameReport(fromSeed, afresh));

        // Through the solver, as the detector hands over a simplex.
        klVoronoiSimplexSolver simplex;
        // The simplex solver has to be emptied before vertices are added one by one.
        simplex.reset();
        for (int i = 0; i < c.count; ++i)
        {
            // Stores the difference vertex together with the two points it came from, the form in
            // which the recording solver above reads a simplex back.
            simplex.addVertex(pointsOnA[i] - pointsOnB[i], pointsOnA[i], pointsOnB[i]);
        }
        klGjkEpaPenetrationDepthSolver solver;
        klVector3 v(0, 0, 0);
        klVector3 pointOnA;
        klVector3 pointOnB;
        EXPECT_TRUE(solver.calcPenDepthFromSimplex(simplex, &box, &box, poseA, poseB, v, pointOnA, pointOnB,
                                                   nullptr, nullptr));
        // The witnesses must equal the engine's exactly, which shows that the solver passes the
        // unseeded answer on without altering it.
        EXPECT_EQ(pointOnA, afresh.m_witnessOnA);
        EXPECT_EQ(pointOnB, afresh.m_witnessOnB);
    }
}
