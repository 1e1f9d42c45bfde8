#include "collision/narrowphase/klConvexPenetrationDepthSolver.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klPointCollector.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "support/ConvexReference.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace
{

// The detector treats support points closer than 1% of the distance as one, so on curved surfaces the
// closest feature is resolved only to about that size: witness points and normals get bounds of that order
// (at distances around 1), distances (which depend on it only to second order) a tighter one.
const double GJK_DISTANCE_TOLERANCE = 1e-3;
const double GJK_POINT_TOLERANCE = 1e-2;
const double GJK_NORMAL_TOLERANCE = 2e-2; // radians
// Near 1e6 floats are 0.0625 apart. The detector works relative to the pair's midpoint, so distances and
// normals keep their accuracy there; only the reported world point is rounded.
const double GJK_FAR_POINT_TOLERANCE = 0.07;
const float GJK_NAN = std::numeric_limits<float>::quiet_NaN();
const float GJK_INF = std::numeric_limits<float>::infinity();

enum ShapeKind
{
    KIND_SPHERE,
    KIND_CYLINDER_Y,
    KIND_CYLINDER_X
};

/// A sphere (size.x = radius) or a cylinder (size = outer half extents) with an optional margin override.
struct ShapeDesc
{
    ShapeKind kind;
    klVector3 size;
    float margin; // < 0: the shape's default
};

std::unique_ptr<klConvexShape> makeShape(const ShapeDesc& d)
{
    if (d.kind == KIND_SPHERE)
    {
        return std::unique_ptr<klConvexShape>(new klSphereShape(d.size.x()));
    }
    klCylinderShape* cylinder =
        d.kind == KIND_CYLINDER_Y ? new klCylinderShape(d.size) : new klCylinderShapeX(d.size);
    if (d.margin >= 0.0f)
    {
        cylinder->setMargin(d.margin);
    }
    return std::unique_ptr<klConvexShape>(cylinder);
}

double marginOf(const ShapeDesc& d)
{
    if (d.kind == KIND_SPHERE)
    {
        return double(d.size.x());
    }
    return d.margin >= 0.0f ? double(d.margin) : 0.04;
}

/// The margin-free core, from the outer size minus the margin (a sphere's core is its centre).
RefCylinder coreOf(const ShapeDesc& d, const klTransform& t)
{
    const double m = marginOf(d);
    switch (d.kind)
    {
        case KIND_SPHERE:
            return RefCylinder{RefPose(t), 1, 0.0, 0.0};
        case KIND_CYLINDER_Y:
            return RefCylinder{RefPose(t), 1, double(d.size.x()) - m, double(d.size.y()) - m};
        case KIND_CYLINDER_X:
        default:
            return RefCylinder{RefPose(t), 0, double(d.size.y()) - m, double(d.size.x()) - m};
    }
}

/// Counts reports and keeps the last one.
struct RecordingResult : public klDiscreteCollisionDetectorInterface::Result
{
    void identifyPartA(int, int) override {}

    void identifyPartB(int, int) override {}

    void reportContact(const klVector3& normalOnB, const klVector3& pointOnB, float distance) override
    {
        ++m_count;
        m_normal = normalOnB;
        m_point = pointOnB;
        m_distance = distance;
    }

    int m_count = 0;
    klVector3 m_normal;
    klVector3 m_point;
    float m_distance = 0.0f;
};

struct GjkRun
{
    RecordingResult result;
    int exitCode = 0;
    int iteration = 0;
};

GjkRun runGjk(const klConvexShape& a, const klTransform& ta, const klConvexShape& b, const klTransform& tb,
              klConvexPenetrationDepthSolver* solver = nullptr, float maxDistanceSquared = KL_LARGE_FLOAT,
              bool catchDegenerateCases = true)
{
    klVoronoiSimplexSolver simplex;
    klGjkPairDetector detector(&a, &b, &simplex, solver);
    detector.setCatchDegenerateCases(catchDegenerateCases);
    klDiscreteCollisionDetectorInterface::QueryInput input;
    input.m_transformA = ta;
    input.m_transformB = tb;
    input.m_maxDistanceSquared = maxDistanceSquared;
    GjkRun run;
    detector.findClosestPoints(input, run.result, nullptr);
    run.exitCode = detector.m_exitCode;
    run.iteration = detector.m_iteration;
    if (run.result.m_count > 0)
    {
        EXPECT_EQ(detector.m_separatingDistance, run.result.m_distance);
        EXPECT_EQ(detector.m_separatingAxis, run.result.m_normal);
    }
    return run;
}

/// Checks one reported contact against the closed-form distance and normal, and checks that the witness
/// points lie on the two margin-rounded surfaces: point on B at B's margin from B's core, and point on A
/// (point on B + normal * distance) at A's margin from A's core.
void expectContact(const GjkRun& run, const ShapeDesc& a, const klTransform& ta, const ShapeDesc& b,
                   const klTransform& tb, double distance, const RefVec& normal, const RefVec* pointOnB,
                   double pointTolerance, double distanceTolerance = GJK_DISTANCE_TOLERANCE,
                   double normalTolerance = GJK_NORMAL_TOLERANCE)
{
    ASSERT_EQ(run.result.m_count, 1) << "exit code " << run.exitCode;
    const RecordingResult& r = run.result;
    EXPECT_NEAR(r.m_distance, distance, distanceTolerance);
    EXPECT_LE(refAngle(RefVec(r.m_normal), normal), normalTolerance);
    EXPECT_NEAR(r.m_normal.length(), 1.0f, 1e-5f);
    const RefVec pB(r.m_point);
    const RefVec pA = pB + RefVec(r.m_normal) * double(r.m_distance);
    // Support points closer than 1% of the distance count as one, which bounds how well the witness points
    // are resolved on curved surfaces.
    pointTolerance *= std::max(1.0, distance + marginOf(a) + marginOf(b));
    EXPECT_NEAR(coreOf(b, tb).distance(pB), marginOf(b), pointTolerance) << "point on B";
    EXPECT_NEAR(coreOf(a, ta).distance(pA), marginOf(a), pointTolerance) << "point on A";
    if (pointOnB != nullptr)
    {
        EXPECT_TRUE(vecNear(pB, *pointOnB, pointTolerance));
    }
}

const klVector3 X_AXIS(1.0f, 0.0f, 0.0f);
const klVector3 Y_AXIS(0.0f, 1.0f, 0.0f);
const klVector3 Z_AXIS(0.0f, 0.0f, 1.0f);

struct PoseCase
{
    const char* name;
    klTransform pose;
    double pointTolerance;
};

const PoseCase POSES[] = {
    {"identity", klTransform::getIdentity(), GJK_POINT_TOLERANCE},
    {"tilted", makePose(klVector3(1.0f, 2.0f, 3.0f), 37.0f, klVector3(2.0f, -1.0f, 5.0f)),
     GJK_POINT_TOLERANCE},
    {"quarter turn", makePose(Z_AXIS, 90.0f, klVector3(-3.0f, 0.0f, 0.0f)), GJK_POINT_TOLERANCE},
    {"far away", makePose(klVector3(0.0f, 1.0f, 1.0f), -60.0f, klVector3(1.0e6f, -1.0e6f, 5.0e5f)),
     GJK_FAR_POINT_TOLERANCE},
};

TEST(GjkPairDetector, SphereSphereMatchesClosedForm)
{
    struct Case
    {
        const char* name;
        float radiusA, radiusB;
        klVector3 centreA, centreB;
    };

    const Case cases[] = {
        {"3 apart on x", 1.0f, 1.0f, klVector3(3.0f, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 0.0f)},
        {"diagonal, unequal", 0.5f, 2.0f, klVector3(-1.0f, 4.0f, 2.0f), klVector3(1.0f, 0.5f, -1.0f)},
        {"overlapping margins", 1.0f, 1.0f, klVector3(0.0f, 0.0f, 1.5f), klVector3(0.0f, 0.0f, 0.0f)},
        {"touching", 1.0f, 2.0f, klVector3(0.0f, -3.0f, 0.0f), klVector3(0.0f, 0.0f, 0.0f)},
        {"points", 0.0f, 0.0f, klVector3(1.0f, 2.0f, 2.0f), klVector3(0.0f, 0.0f, 0.0f)},
    };
    for (const Case& c : cases)
    {
        for (const PoseCase& p : POSES)
        {
            SCOPED_TRACE(std::string(c.name) + ", " + p.name);
            const ShapeDesc a{KIND_SPHERE, klVector3(c.radiusA, 0.0f, 0.0f), -1.0f};
            const ShapeDesc b{KIND_SPHERE, klVector3(c.radiusB, 0.0f, 0.0f), -1.0f};
            const klTransform ta(p.pose.getBasis(), p.pose(c.centreA));
            const klTransform tb(p.pose.getBasis(), p.pose(c.centreB));
            const RefVec d = RefVec(ta.getOrigin()) - RefVec(tb.getOrigin());
            const RefVec n = d.normalized();
            const RefVec pointOnB = RefVec(tb.getOrigin()) + n * double(c.radiusB);
            const GjkRun run = runGjk(*makeShape(a), ta, *makeShape(b), tb);
            expectContact(run, a, ta, b, tb, d.length() - double(c.radiusA) - double(c.radiusB), n, &pointOnB,
                          p.pointTolerance);
        }
    }
}

TEST(GjkPairDetector, SphereCylinderMatchesClosedFormInBothOrders)
{
    struct Case
    {
        const char* name;
        ShapeDesc cylinder;
        float sphereRadius;
        klVector3 centreInCylinder; // sphere centre in the cylinder's frame
    };

    const ShapeDesc cylY{KIND_CYLINDER_Y, klVector3(1.0f, 2.0f, 1.0f), -1.0f};
    const ShapeDesc cylX{KIND_CYLINDER_X, klVector3(3.0f, 1.5f, 1.5f), -1.0f};
    const Case cases[] = {
        {"y side", cylY, 0.5f, klVector3(3.0f, 0.5f, 0.0f)},
        {"y cap", cylY, 0.7f, klVector3(0.3f, 4.0f, 0.2f)},
        {"y rim", cylY, 0.5f, klVector3(2.0f, 3.0f, 1.0f)},
        {"y rim, no margin",
         {KIND_CYLINDER_Y, klVector3(1.0f, 2.0f, 1.0f), 0.0f},
         0.5f,
         klVector3(-2.0f, -3.5f, 1.0f)},
        {"y side, margin 0.3",
         {KIND_CYLINDER_Y, klVector3(1.0f, 2.0f, 1.0f), 0.3f},
         0.25f,
         klVector3(0.0f, 1.0f, -2.5f)},
        {"x side", cylX, 1.0f, klVector3(0.5f, 0.0f, 4.0f)},
        {"x cap, no margin",
         {KIND_CYLINDER_X, klVector3(3.0f, 1.5f, 1.5f), 0.0f},
         1.0f,
         klVector3(-5.0f, 0.2f, 0.1f)},
        {"point at x rim", cylX, 0.0f, klVector3(3.5f, 1.0f, -1.5f)},
        {"overlapping margins", cylY, 0.3f, klVector3(1.2f, 0.0f, 0.0f)},
    };
    for (const Case& c : cases)
    {
        for (const PoseCase& p : POSES)
        {
            SCOPED_TRACE(std::string(c.name) + ", " + p.name);
            const ShapeDesc sphere{KIND_SPHERE, klVector3(c.sphereRadius, 0.0f, 0.0f), -1.0f};
            const klTransform tc = p.pose;
            const klTransform ts(klMatrix3x3(klQuaternion(X_AXIS, 0.3f)), p.pose(c.centreInCylinder));
            const RefCylinder core = coreOf(c.cylinder, tc);
            const RefVec centre(ts.getOrigin());
            const RefVec onCore = core.closestPoint(centre);
            const RefVec n = (centre - onCore).normalized();
            const double distance =
                (centre - onCore).length() - double(c.sphereRadius) - marginOf(c.cylinder);
            const std::unique_ptr<klConvexShape> cylinderShape = makeShape(c.cylinder);
            const std::unique_ptr<klConvexShape> sphereShape = makeShape(sphere);
            {
                SCOPED_TRACE("sphere is A");
                const RefVec pointOnB = onCore + n * marginOf(c.cylinder);
                const GjkRun run = runGjk(*sphereShape, ts, *cylinderShape, tc);
                expectContact(run, sphere, ts, c.cylinder, tc, distance, n, &pointOnB, p.pointTolerance);
            }
            {
                SCOPED_TRACE("cylinder is A");
                const RefVec pointOnB = centre - n * double(c.sphereRadius);
                const GjkRun run = runGjk(*cylinderShape, tc, *sphereShape, ts);
                expectContact(run, c.cylinder, tc, sphere, ts, distance, n * -1.0, &pointOnB,
                              p.pointTolerance);
            }
        }
    }
}

TEST(GjkPairDetector, CylinderCylinderMatchesClosedForm)
{
    struct Case
    {
        const char* name;
        ShapeDesc a, b;
        klVector3 offsetA; // A's origin; A keeps the common basis
        klTransform localB;
        double distance;
        klVector3 normal; // from B to A, before the common pose
        bool uniquePoint;
        klVector3 pointOnB; // before the common pose, when unique
    };

    const ShapeDesc yThin{KIND_CYLINDER_Y, klVector3(1.0f, 2.0f, 1.0f), -1.0f};
    const ShapeDesc yWide{KIND_CYLINDER_Y, klVector3(1.5f, 3.0f, 1.5f), -1.0f};
    const ShapeDesc yBare{KIND_CYLINDER_Y, klVector3(1.5f, 3.0f, 1.5f), 0.0f};
    const ShapeDesc xLong{KIND_CYLINDER_X, klVector3(4.0f, 0.5f, 0.5f), -1.0f};
    const ShapeDesc xBare{KIND_CYLINDER_X, klVector3(2.0f, 1.0f, 1.0f), 0.0f};
    const ShapeDesc xFat{KIND_CYLINDER_X, klVector3(2.0f, 1.0f, 1.0f), 0.3f};
    const klTransform origin = klTransform::getIdentity();
    const klTransform alongZ = makePose(X_AXIS, 90.0f, klVector3()); // y cylinder turned onto the z axis
    // Offsets are multiples of 1/16 so that the far-away placement below represents them exactly.
    const Case cases[] = {
        {"parallel sides", yThin, yWide, klVector3(5.0f, 0.0f, 0.0f), origin, 2.5, X_AXIS, false,
         klVector3()},
        {"parallel sides, touching", yThin, yWide, klVector3(2.5f, 1.0f, 0.0f), origin, 0.0, X_AXIS, false,
         klVector3()},
        {"parallel sides, overlapping margins", yThin, yWide, klVector3(0.0f, 0.0f, 2.4375f), origin, -0.0625,
         Z_AXIS, false, klVector3()},
        {"caps end to end", yThin, yBare, klVector3(0.25f, 5.75f, 0.0f), origin, 0.75, Y_AXIS, false,
         klVector3()},
        {"side over a cap", xLong, yWide, klVector3(0.0f, 0.0f, 4.0f), alongZ, 0.5, Z_AXIS, false,
         klVector3()},
        {"crossed sides, unique points", xLong, yWide, klVector3(0.0f, 3.0f, 0.0f), alongZ, 1.0, Y_AXIS, true,
         klVector3(0.0f, 1.5f, 0.0f)},
        {"cap against side, no margins", xBare, yBare, klVector3(6.0f, 0.0f, 0.0f), origin, 2.5, X_AXIS,
         false, klVector3()},
        {"cap against side, margin 0.3", xFat, yWide, klVector3(-5.0f, 0.5f, 0.0f), origin, 1.5, -X_AXIS,
         false, klVector3()},
    };
    // The far-away placement is a pure translation here: the expected values are those of the local layout,
    // which a rotation would perturb by the rounding of the rotated origins.
    const PoseCase poses[] = {POSES[0],
                              POSES[1],
                              POSES[2],
                              {"far away",
                               klTransform(klMatrix3x3::getIdentity(), klVector3(1.0e6f, -1.0e6f, 5.0e5f)),
                               GJK_FAR_POINT_TOLERANCE}};
    for (const Case& c : cases)
    {
        for (const PoseCase& p : poses)
        {
            SCOPED_TRACE(std::string(c.name) + ", " + p.name);
            const klTransform ta = p.pose * klTransform(klMatrix3x3::getIdentity(), c.offsetA);
            const klTransform tb = p.pose * c.localB;
            const RefVec normal(p.pose.getBasis() * c.normal);
            const RefVec pointOnB(p.pose(c.pointOnB));
            const GjkRun run = runGjk(*makeShape(c.a), ta, *makeShape(c.b), tb);
            // Sides touching along a line are held to the same normal and distance bounds as point contacts.
            expectContact(run, c.a, ta, c.b, tb, c.distance, normal, c.uniquePoint ? &pointOnB : nullptr,
                          p.pointTolerance);
        }
    }
}

TEST(GjkPairDetector, MaxDistanceSuppressesFarPairs)
{
    klSphereShape a(1.0f);
    klSphereShape b(1.0f);
    const klTransform ta(klMatrix3x3::getIdentity(), klVector3(10.0f, 0.0f, 0.0f));
    const klTransform tb = klTransform::getIdentity();

    const GjkRun limited = runGjk(a, ta, b, tb, nullptr, 4.0f);
    EXPECT_EQ(limited.result.m_count, 0);
    EXPECT_EQ(limited.exitCode, 10);

    // Distance 8 is reported once the limit is above it, and a negative distance always is.
    EXPECT_EQ(runGjk(a, ta, b, tb, nullptr, 65.0f).result.m_count, 1);
    const klTransform overlapping(klMatrix3x3::getIdentity(), klVector3(1.0f, 0.0f, 0.0f));
    const GjkRun overlap = runGjk(a, overlapping, b, tb, nullptr, 1e-6f);
    ASSERT_EQ(overlap.result.m_count, 1);
    EXPECT_NEAR(overlap.result.m_distance, -1.0f, 1e-5f);

    // A tiny limit ends the loop at the first support point, before the simplex holds anything: there are no
    // closest points then, and margins larger than the first axis must not turn that into a deep contact.
    const klSphereShape big(2.0f);
    const klTransform farAbove(klMatrix3x3::getIdentity(), klVector3(0.0f, 100.0f, 0.0f));
    for (const float maxDistanceSquared : {0.0f, 1e-20f})
    {
        SCOPED_TRACE(maxDistanceSquared);
        const GjkRun far = runGjk(big, farAbove, big, tb, nullptr, maxDistanceSquared);
        EXPECT_EQ(far.result.m_count, 0);
        EXPECT_EQ(far.exitCode, 10);
    }
}

TEST(GjkPairDetector, ReaimedDetectorUsesTheNewShapesMargins)
{
    const klSphereShape small(1.0f);
    const klSphereShape large(2.0f);
    const klTransform ta(klMatrix3x3::getIdentity(), klVector3(0.0f, 6.0f, 0.0f));
    klVoronoiSimplexSolver simplex;
    klGjkPairDetector detector(&small, &small, &simplex, nullptr);
    detector.setShapeA(&large);
    detector.setShapeB(&large);
    klDiscreteCollisionDetectorInterface::QueryInput input;
    input.m_transformA = ta;
    klPointCollector collector;
    detector.findClosestPoints(input, collector, nullptr);
    ASSERT_TRUE(collector.m_hasResult);
    EXPECT_NEAR(collector.m_distance, 2.0f, 1e-5f);
    EXPECT_TRUE(vecNear(RefVec(collector.m_pointOnB), RefVec(0.0, 2.0, 0.0), 1e-5));
}

TEST(GjkPairDetector, PlanarShapesAreMeasuredInTheXyPlane)
{
    // A sphere relabelled as a planar type: its support then goes through the virtual path, and the pair is
    // measured with z dropped.
    struct PlanarSphere : public klSphereShape
    {
        PlanarSphere(float radius, int type)
            : klSphereShape(radius)
        {
            m_shapeType = type;
        }
    };

    const PlanarSphere box2d(1.0f, SHAPE_BOX_2D);
    const PlanarSphere convex2d(1.0f, SHAPE_CONVEX_2D);
    const klSphereShape sphere(1.0f);
    const klTransform ta(klMatrix3x3::getIdentity(), klVector3(3.0f, 0.0f, 5.0f));
    const klTransform tb = klTransform::getIdentity();

    const GjkRun planar = runGjk(box2d, ta, convex2d, tb);
    ASSERT_EQ(planar.result.m_count, 1);
    EXPECT_NEAR(planar.result.m_distance, 1.0f, 1e-5f);

    // Only a pair of planar shapes switches the plane on.
    const GjkRun mixed = runGjk(box2d, ta, sphere, tb);
    ASSERT_EQ(mixed.result.m_count, 1);
    EXPECT_NEAR(mixed.result.m_distance, std::sqrt(34.0f) - 2.0f, 1e-4f);
}

TEST(GjkPairDetector, OverlappingCoresWithoutSolverReportNothing)
{
    struct Case
    {
        const char* name;
        ShapeDesc a, b;
        klVector3 offset; // of A from B
    };

    const Case cases[] = {
        {"coincident sphere centres",
         {KIND_SPHERE, klVector3(1.0f, 0.0f, 0.0f), -1.0f},
         {KIND_SPHERE, klVector3(2.0f, 0.0f, 0.0f), -1.0f},
         klVector3(0.0f, 0.0f, 0.0f)},
        {"sphere centre inside a cylinder",
         {KIND_SPHERE, klVector3(0.5f, 0.0f, 0.0f), -1.0f},
         {KIND_CYLINDER_Y, klVector3(1.0f, 2.0f, 1.0f), -1.0f},
         klVector3(0.2f, 1.0f, -0.3f)},
        {"deeply crossed cylinders",
         {KIND_CYLINDER_X, klVector3(3.0f, 0.5f, 0.5f), -1.0f},
         {KIND_CYLINDER_Y, klVector3(1.0f, 2.0f, 1.0f), -1.0f},
         klVector3(0.1f, 0.2f, 0.0f)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const klTransform ta(klMatrix3x3(klQuaternion(Y_AXIS, 0.4f)), c.offset);
        const GjkRun run = runGjk(*makeShape(c.a), ta, *makeShape(c.b), klTransform::getIdentity());
        EXPECT_EQ(run.result.m_count, 0) << "distance " << run.result.m_distance;
    }
}

/// Penetration solver double: records its call and answers as configured.
struct ScriptedSolver : public klConvexPenetrationDepthSolver
{
    bool calcPenDepth(klVoronoiSimplexSolver&, const klConvexShape*, const klConvexShape*,
                      const klTransform& ta, const klTransform& tb, klVector3& v, klVector3& pointOnA,
                      klVector3& pointOnB, klIDebugDraw*, klStackAlloc*) override
    {
        ++m_calls;
        m_axisIn = v;
        m_originA = ta.getOrigin();
        m_originB = tb.getOrigin();
        v = m_axisOut;
        pointOnA = m_pointOnA;
        pointOnB = m_pointOnB;
        return m_returns;
    }

    bool m_returns = false;
    klVector3 m_axisOut;
    klVector3 m_pointOnA;
    klVector3 m_pointOnB;
    int m_calls = 0;
    klVector3 m_axisIn;
    klVector3 m_originA;
    klVector3 m_originB;
};

TEST(GjkPairDetector, PenetrationSolverResultsAreReportedInWorldSpace)
{
    // Deep overlap: the cores of the two spheres coincide, so GJK has no result and asks the solver. The
    // solver works in the frame shifted by the midpoint of the two origins, (1, 2, 3).
    klSphereShape a(1.0f);
    klSphereShape b(0.5f);
    const klTransform ta(klMatrix3x3::getIdentity(), klVector3(1.0f, 2.0f, 3.0f));

    struct Case
    {
        const char* name;
        bool returns;
        klVector3 axis, pointOnA, pointOnB;
        bool reported;
        float distance;
        klVector3 normal, pointOnBWorld;
    };

    const Case cases[] = {
        {"penetration", true, klVector3(), klVector3(0.0f, -1.0f, 0.0f), klVector3(0.0f, 0.5f, 0.0f), true,
         -1.5f, klVector3(0.0f, 1.0f, 0.0f), klVector3(1.0f, 2.5f, 3.0f)},
        {"penetration, coincident points use the axis", true, klVector3(0.0f, 0.0f, -2.0f),
         klVector3(0.2f, 0.0f, 0.0f), klVector3(0.2f, 0.0f, 0.0f), true, 0.0f, klVector3(0.0f, 0.0f, -1.0f),
         klVector3(1.2f, 2.0f, 3.0f)},
        {"penetration without any direction", true, klVector3(), klVector3(), klVector3(), false, 0.0f,
         klVector3(), klVector3()},
        {"separated margin-free points", false, klVector3(0.0f, 0.0f, 2.0f), klVector3(0.0f, 0.0f, 0.1f),
         klVector3(0.0f, 0.0f, -0.1f), true, 0.2f - 1.5f, klVector3(0.0f, 0.0f, 1.0f),
         klVector3(1.0f, 2.0f, 3.0f - 0.1f + 0.5f)},
        {"nothing found", false, klVector3(), klVector3(1.0f, 0.0f, 0.0f), klVector3(), false, 0.0f,
         klVector3(), klVector3()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedSolver solver;
        solver.m_returns = c.returns;
        solver.m_axisOut = c.axis;
        solver.m_pointOnA = c.pointOnA;
        solver.m_pointOnB = c.pointOnB;
        const int penetrationQueries = klPenetrationQueryCount;
        const GjkRun run = runGjk(a, ta, b, ta, &solver);
        EXPECT_EQ(solver.m_calls, 1);
        EXPECT_EQ(klPenetrationQueryCount, penetrationQueries + 1);
        EXPECT_TRUE(solver.m_axisIn.isZero());
        EXPECT_TRUE(vecNear(RefVec(solver.m_originA), RefVec(), 1e-6));
        EXPECT_TRUE(vecNear(RefVec(solver.m_originB), RefVec(), 1e-6));
        ASSERT_EQ(run.result.m_count, c.reported ? 1 : 0);
        if (c.reported)
        {
            EXPECT_NEAR(run.result.m_distance, c.distance, 1e-6f);
            EXPECT_TRUE(vecNear(RefVec(run.result.m_normal), RefVec(c.normal), 1e-6));
            EXPECT_TRUE(vecNear(RefVec(run.result.m_point), RefVec(c.pointOnBWorld), 1e-6));
        }
    }
}

TEST(GjkPairDetector, NearTouchingCoresAlsoAskTheSolverAndKeepTheDeeperResult)
{
    // A sphere centre 0.005 from a cylinder's core: GJK finds a valid distance (0.005 - 1.04), but that
    // close to core contact, against the cylinder's size, the solver is consulted as well and its deeper
    // answer wins, unless degenerate cases are not caught.
    klSphereShape a(1.0f);
    klCylinderShape b(klVector3(1.0f, 2.0f, 1.0f));
    const klTransform ta(klMatrix3x3::getIdentity(), klVector3(0.965f, 0.0f, 0.0f));
    const klTransform tb = klTransform::getIdentity();
    const float gjkDistance = 0.965f - 0.96f - 1.04f;
    ScriptedSolver solver;
    solver.m_returns = true;
    solver.m_pointOnA = klVector3(-2.5f, 0.0f, 0.0f);
    solver.m_pointOnB = klVector3(1.0f, 0.0f, 0.0f);

    const GjkRun caught = runGjk(a, ta, b, tb, &solver);
    EXPECT_EQ(solver.m_calls, 1);
    ASSERT_EQ(caught.result.m_count, 1);
    EXPECT_NEAR(caught.result.m_distance, -3.5f, 1e-5f);

    // A shallower solver answer does not replace the GJK distance.
    solver.m_pointOnA = klVector3(-0.5f, 0.0f, 0.0f);
    solver.m_pointOnB = klVector3(0.5f, 0.0f, 0.0f);
    const GjkRun shallow = runGjk(a, ta, b, tb, &solver);
    ASSERT_EQ(shallow.result.m_count, 1);
    EXPECT_NEAR(shallow.result.m_distance, gjkDistance, 1e-5f);
    EXPECT_TRUE(vecNear(RefVec(shallow.result.m_normal), RefVec(1.0, 0.0, 0.0), 1e-5));

    solver.m_calls = 0;
    const GjkRun uncaught = runGjk(a, ta, b, tb, &solver, KL_LARGE_FLOAT, false);
    EXPECT_EQ(solver.m_calls, 0);
    ASSERT_EQ(uncaught.result.m_count, 1);
    EXPECT_NEAR(uncaught.result.m_distance, gjkDistance, 1e-5f);
    // The witness point on B sits on B's surface even though the cores almost touch.
    EXPECT_TRUE(vecNear(RefVec(uncaught.result.m_point), RefVec(1.0, 0.0, 0.0), 1e-5));

    // Point cores are exact at any distance: two spheres that close are not a degenerate case.
    const klSphereShape c(1.0f);
    solver.m_calls = 0;
    const GjkRun spheres =
        runGjk(a, klTransform(klMatrix3x3::getIdentity(), klVector3(0.0005f, 0.0f, 0.0f)), c, tb, &solver);
    EXPECT_EQ(solver.m_calls, 0);
    ASSERT_EQ(spheres.result.m_count, 1);
    EXPECT_NEAR(spheres.result.m_distance, 0.0005f - 2.0f, 1e-5f);
}

TEST(GjkPairDetector, DegenerateInputsTerminateWithoutBogusReports)
{
    klSphereShape sphere(0.5f);
    klSphereShape point(0.0f);
    klCylinderShape zeroCylinder(klVector3(0.0f, 0.0f, 0.0f));
    klCylinderShapeX flatCylinder(klVector3(2.0f, 1.0f, 0.0f));
    klCylinderShape cylinder(klVector3(1.0f, 2.0f, 1.0f));
    klCylinderShape hugeCylinder(klVector3(1e6f, 1e6f, 1e6f));
    const klTransform identity = klTransform::getIdentity();
    const klTransform nanOrigin(klMatrix3x3::getIdentity(), klVector3(GJK_NAN, 0.0f, 0.0f));
    const klTransform infOrigin(klMatrix3x3::getIdentity(), klVector3(0.0f, GJK_INF, 0.0f));
    klTransform nanBasis(klMatrix3x3::getIdentity(), klVector3(3.0f, 0.0f, 0.0f));
    nanBasis.getBasis()[1][1] = GJK_NAN;
    const klTransform apart(klMatrix3x3::getIdentity(), klVector3(0.0f, 5.0f, 0.0f));

    struct Case
    {
        const char* name;
        const klConvexShape* a;
        klTransform ta;
        const klConvexShape* b;
        klTransform tb;
        bool mayReport;
    };

    const Case cases[] = {
        {"NaN origin", &sphere, nanOrigin, &cylinder, identity, false},
        {"infinite origin", &cylinder, infOrigin, &sphere, identity, false},
        {"NaN basis", &cylinder, nanBasis, &cylinder, identity, false},
        {"coincident points", &point, identity, &point, identity, false},
        {"zero-size cylinder", &zeroCylinder, apart, &sphere, identity, true},
        {"flat cylinder", &flatCylinder, apart, &cylinder, identity, true},
        {"huge cylinder", &hugeCylinder, apart, &point, identity, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const GjkRun run = runGjk(*c.a, c.ta, *c.b, c.tb);
        EXPECT_LE(run.iteration, 1001);
        if (c.mayReport)
        {
            ASSERT_LE(run.result.m_count, 1);
            if (run.result.m_count == 1)
            {
                EXPECT_TRUE(std::isfinite(run.result.m_distance));
                EXPECT_NEAR(run.result.m_normal.length(), 1.0f, 1e-4f);
            }
        }
        else
        {
            EXPECT_EQ(run.result.m_count, 0);
        }
    }
}

TEST(GjkPairDetector, HoldsAtEveryScale)
{
    // Seeded pairs at scales 0.01 to 1000 with centres up to 100 times the scale from the origin, against
    // the exact distance (spheres against spheres and cylinders take the closed form, all other pairs the
    // iteration): every separated pair is reported, within 1e-3 of the scale for all but one pair in
    // a thousand and within 1e-2 for all; the normal is within 2 degrees where the gap is at least 1e-2 of
    // the scale; pairs whose cores overlap are not reported without a penetration solver.
    const struct
    {
        const char* name;
        RefCoreKind a, b;
        int count;
    } kinds[] = {
        {"sphere-sphere", REF_CORE_SPHERE, REF_CORE_SPHERE, 500},
        {"sphere-cylinder", REF_CORE_SPHERE, REF_CORE_CYLINDER, 1000},
        {"cylinder-sphere", REF_CORE_CYLINDER, REF_CORE_SPHERE, 1000},
        {"cylinder-cylinder", REF_CORE_CYLINDER, REF_CORE_CYLINDER, 3000},
        {"sphere-box", REF_CORE_SPHERE, REF_CORE_BOX, 3000},
        {"box-box", REF_CORE_BOX, REF_CORE_BOX, 3000},
        {"box-cylinder", REF_CORE_BOX, REF_CORE_CYLINDER, 3000},
    };

    const double maxNormalError = 2.0 * 0.017453292519943295;
    for (const auto& k : kinds)
    {
        for (const float scale : {0.01f, 0.1f, 1.0f, 10.0f, 100.0f, 1000.0f})
        {
            SCOPED_TRACE(::testing::Message() << k.name << " at scale " << scale);
            std::mt19937 generator(20261222u);
            int separated = 0;
            int overlapping = 0;
            int coarse = 0;
            for (int i = 0; i < k.count; ++i)
            {
                const RefPair pair = refRandomPair(generator, k.a, k.b, scale);
                const GjkRun run = runGjk(*pair.a.make(), pair.ta, *pair.b.make(), pair.tb);
                if (pair.coresOverlap)
                {
                    ++overlapping;
                    EXPECT_EQ(run.result.m_count, 0)
                        << "pair " << i << " reported at " << run.result.m_distance;
                    continue;
                }
                ++separated;
                ASSERT_LE(pair.referenceError, 1e-5 * double(scale)) << "pair " << i << ", " << pair.feature;
                ASSERT_EQ(run.result.m_count, 1)
                    << "pair " << i << ", " << pair.feature << ", exit code " << run.exitCode;
                const double error = std::fabs(double(run.result.m_distance) - pair.distance) / double(scale);
                coarse += error > 1e-3 ? 1 : 0;
                EXPECT_LE(error, 1e-2) << "pair " << i << ", " << pair.feature;
                if (pair.distance >= 1e-2 * double(scale))
                {
                    EXPECT_LE(refAngle(RefVec(run.result.m_normal), pair.normal), maxNormalError)
                        << "pair " << i << ", " << pair.feature << ", exit code " << run.exitCode << " after "
                        << run.iteration << " passes, distance error " << error;
                }
            }
            EXPECT_LE(coarse, separated / 1000);
            EXPECT_GT(overlapping, 0);
        }
    }
}

TEST(PointCollector, KeepsTheSmallestDistance)
{
    klPointCollector collector;
    collector.reportContact(klVector3(1.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f), 0.5f);
    collector.reportContact(klVector3(0.0f, 1.0f, 0.0f), klVector3(2.0f, 2.0f, 2.0f), 0.7f);
    EXPECT_TRUE(collector.m_hasResult);
    EXPECT_EQ(collector.m_distance, 0.5f);
    EXPECT_EQ(collector.m_normalOnB, klVector3(1.0f, 0.0f, 0.0f));
    EXPECT_EQ(collector.m_pointOnB, klVector3(1.0f, 1.0f, 1.0f));
    collector.reportContact(klVector3(0.0f, 0.0f, 1.0f), klVector3(3.0f, 3.0f, 3.0f), -0.25f);
    EXPECT_EQ(collector.m_distance, -0.25f);
    EXPECT_EQ(collector.m_pointOnB, klVector3(3.0f, 3.0f, 3.0f));
}

} // namespace
