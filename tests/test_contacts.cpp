/*
 * Checks collision detection from single contact points up to whole worlds. The lower tests feed
 * reports and points by hand into one manifold and look at merging, replacement, refresh and
 * removal. The middle ones ask the dispatcher for algorithms and manifolds and check their types,
 * pool use and order. The upper ones run detection passes on a world and compare the deepest
 * contact of a pair with closed-form or reference results. Contact hooks and the breaking
 * threshold are process-wide, so each fixture whose tests touch contacts sets them again before a
 * test runs.
 */
#include "collision/broadphase/klOverlappingPairCache.h"
#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"
#include "collision/narrowphase/klMinkowskiPenetrationDepthSolver.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/world/klBoxBoxCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klCompoundCollisionAlgorithm.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klConvexConcaveCollisionAlgorithm.h"
#include "collision/world/klConvexConvexAlgorithm.h"
#include "collision/world/klConvexPlaneCollisionAlgorithm.h"
#include "collision/world/klEmptyAlgorithm.h"
#include "collision/world/klManifoldResult.h"
#include "collision/world/klSphereSphereCollisionAlgorithm.h"
#include "collision/world/klSphereTriangleCollisionAlgorithm.h"
#include "math/klPoolAllocator.h"
#include "math/klQuaternion.h"
#include "math/klSerializer.h"
#include "support/OwningWorldTest.h"
#include "support/PenetrationReference.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"
#include "support/klCountingAllocator.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Takes the origin first, the reverse of the transform's own constructor, so that the rotation can
// be left out. The default quaternion has its w part last and is the identity.
klTransform placed(const klVector3& origin, const klQuaternion& rotation = klQuaternion(0, 0, 0, 1))
{
    return klTransform(rotation, origin);
}

/// Resets the process-wide state the contact code reads: threshold and hooks.
class ContactState : public ::testing::Test
{
protected:
    // The hooks and the threshold are globals that outlive a test, and the counters are static, so
    // a value left by one test would otherwise change the next one's counts.
    void SetUp() override
    {
        g_defaultContactBreakingThreshold = 0.02f;
        g_contactAddedHook = nullptr;
        g_contactDestroyedHook = nullptr;
        g_contactProcessedHook = nullptr;
        s_destroyed = 0;
        s_processed = 0;
        s_added = 0;
    }

    // Runs the same reset again, so that a hook installed by a test does not keep counting in
    // tests of other fixtures in the same process.
    void TearDown() override { SetUp(); }

    // The hooks are plain function pointers without room for a fixture instance, which is why
    // these functions and the counters they raise are static.
    static bool countDestroyed(void*)
    {
        ++s_destroyed;
        return true;
    }

    static bool countProcessed(klContactPoint&, void*, void*)
    {
        ++s_processed;
        return true;
    }

    // Writes a friction that mixing the test's surfaces would not give, so a stored 0.75 proves
    // both that the hook ran and that its change reached the cached point.
    static bool raiseFriction(klContactPoint& point, const klCollisionObject*, int, int,
                              const klCollisionObject*, int, int)
    {
        ++s_added;
        point.m_mixedFriction = 0.75f;
        return true;
    }

    static int s_destroyed;
    static int s_processed;
    static int s_added;
};

int ContactState::s_destroyed = 0;
int ContactState::s_processed = 0;
int ContactState::s_added = 0;

/// Two plain objects at the given poses and a manifold between them with threshold 0.1.
class ManifoldTest : public ContactState
{
protected:
    // The manifold takes the addresses of both objects, so m_a and m_b must stay declared before
    // m_manifold: members are constructed in declaration order and destroyed in reverse.
    ManifoldTest()
        : m_manifold(&m_a, &m_b, 0.1f, 0.1f)
    {
        m_a.setShape(&m_sphere);
        m_b.setShape(&m_sphere);
    }

    // Uses one position for both bodies and a +y normal. Points therefore differ only within the
    // xz plane, and under equal poses the two sides of a contact coincide.
    klContactPoint pointAt(float x, float z, float distance)
    {
        return klContactPoint(klVector3(x, 0, z), klVector3(x, 0, z), klVector3(0, 1, 0), distance);
    }

    klSphereShape m_sphere{1.0f};
    klCollisionObject m_a;
    klCollisionObject m_b;
    klContactManifold m_manifold;
};

} // namespace

TEST_F(ManifoldTest, ResultKeepsReportsUpToTheThresholdAndMergesNearbyOnes)
{
    // The manifold has to be attached before the first report, since that is where the result
    // stores its points.
    klManifoldResult result(&m_a, &m_b);
    result.setManifold(&m_manifold);
    // The limit is inclusive: a distance equal to the threshold of 0.1 is stored, while 0.1001 in
    // the next report is dropped.
    result.reportContact(klVector3(0, 1, 0), klVector3(0, 0, 0), 0.1f);
    EXPECT_EQ(m_manifold.getPointCount(), 1);
    result.reportContact(klVector3(0, 1, 0), klVector3(5, 0, 0), 0.1001f);
    EXPECT_EQ(m_manifold.getPointCount(), 1);

    // This reference stays bound to slot 0, so the later checks through it also prove that the
    // merged point was written into the same slot and not appended.
    klContactPoint& kept = m_manifold.getPoint(0);
    kept.m_age = 7;
    kept.m_userData = &m_a;
    // Three different values show which row feeds which impulse: after the merge, row 0 is
    // expected as the normal impulse and row 2 as the second friction impulse.
    kept.m_solverRows[0].m_accumulatedImpulse = 1.0f;
    kept.m_solverRows[1].m_accumulatedImpulse = 2.0f;
    kept.m_solverRows[2].m_accumulatedImpulse = 3.0f;
    // Within the threshold of the cached point: it is replaced, keeping its history.
    result.reportContact(klVector3(0, 1, 0), klVector3(0.05f, 0.12f, 0), -0.02f);
    // The points on A are (0, 0.1, 0) and (0.05, 0.1, 0), only 0.05 apart, but those on B are 0.13
    // apart, beyond the threshold of 0.1. The merge therefore cannot rest on the B side alone.
    ASSERT_EQ(m_manifold.getPointCount(), 1);
    EXPECT_EQ(kept.m_age, 7);
    EXPECT_EQ(kept.m_userData, &m_a);
    EXPECT_EQ(kept.m_normalImpulse, 1.0f);
    EXPECT_EQ(kept.m_frictionImpulse2, 3.0f);
    // History is carried over but geometry is not: the distance is that of the new report.
    EXPECT_FLOAT_EQ(kept.m_distance, -0.02f);
    // The point on A is derived from the reported point on B plus the normal times the distance:
    // 0.12 + 1 * -0.02 = 0.1 in y.
    EXPECT_TRUE(vec3Near(kept.m_worldOnA, klVector3(0.05f, 0.1f, 0), 1e-6f));
    // Farther than the threshold: a new point.
    result.reportContact(klVector3(0, 1, 0), klVector3(0.5f, 0, 0), 0.0f);
    EXPECT_EQ(m_manifold.getPointCount(), 2);
    // A NaN report is ignored.
    result.reportContact(klVector3(0, 1, 0), klVector3(2, 0, 0), std::nanf(""));
    // Every ordered comparison with NaN is false, so a plain "distance > threshold" test would let
    // this report in. The unchanged count shows that it is kept out.
    EXPECT_EQ(m_manifold.getPointCount(), 2);
}

TEST_F(ManifoldTest, FifthPointKeepsTheDeepestAndTheLargestArea)
{
    // One scenario for a full manifold: the depths of the four cached points by slot, the fifth
    // point, and the slot it is expected to take over.
    struct ReplacementCase
    {
        const char* name;
        float depths[4];
        klVector3 newPoint;
        float newDepth;
        int replaced;
    };

    // Corners of a 2 x 2 square in slots 0 to 3, counter-clockwise. A new point beyond corner 2 on the
    // diagonal spans the largest patch with corners 0, 1 and 3, so corner 2 goes; when corner 2 is the
    // deepest it stays, and the other three leave equal patches, so the lowest slot goes.
    const ReplacementCase cases[] = {
        {"beyond corner 2 replaces it", {0, 0, 0, 0}, klVector3(1.2f, 0, 1.2f), 0.0f, 2},
        {"deepest corner 2 stays", {0, 0, -0.5f, 0}, klVector3(1.2f, 0, 1.2f), 0.0f, 0},
        {"deepest new point still replaces", {0, 0, 0, 0}, klVector3(1.2f, 0, 1.2f), -1.0f, 2},
    };
    // Each pair is x and z, in slot order. Swapping corner 2 for (1.2, 1.2) raises the patch area
    // from 4 to half the product of its diagonals, 0.5 * 3.11 * 2.83 = 4.4. In the third case the
    // new point is itself the deepest, so no cached corner needs protecting and area decides
    // alone.
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const ReplacementCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // All cases share the fixture's manifold. Without this the points of the previous case
        // would still fill the four slots and the replacement would start too early.
        m_manifold.clearPoints();
        for (int i = 0; i < 4; ++i)
        {
            m_manifold.addPoint(pointAt(corners[i][0], corners[i][1], c.depths[i]));
        }
        // The returned slot is what the test observes, because the count stays at four whichever
        // point is replaced.
        const int slot =
            m_manifold.addPoint(klContactPoint(c.newPoint, c.newPoint, klVector3(0, 1, 0), c.newDepth));
        EXPECT_EQ(slot, c.replaced);
        EXPECT_EQ(m_manifold.getPointCount(), 4);
    }

    // Four points on one line have no area at all; the deepest one still stays.
    m_manifold.clearPoints();
    // Slot 0 gets depth -1 and the others 0, at x = 0, 1, 2 and 3. Every choice of four leaves
    // zero area, so area cannot decide and only the rule about the deepest point is left to test.
    for (int i = 0; i < 4; ++i)
    {
        m_manifold.addPoint(pointAt(float(i), 0.0f, i == 0 ? -1.0f : 0.0f));
    }
    // Only slot 0 is ruled out; which of the other three gives way is left open.
    EXPECT_NE(m_manifold.addPoint(pointAt(5.0f, 0.0f, 0.0f)), 0);
}

TEST_F(ManifoldTest, RefreshDropsSeparatedAndSlidPointsAndAgesTheRest)
{
    // Both hooks are set before any point is added, so every call they get during the refreshes
    // below is counted.
    g_contactProcessedHook = &countProcessed;
    g_contactDestroyedHook = &countDestroyed;
    m_manifold.addPoint(pointAt(0, 0, -0.01f));
    m_manifold.addPoint(pointAt(0.5f, 0, -0.01f));
    m_manifold.addPoint(pointAt(-0.5f, 0, -0.01f));
    // Only this point carries user data. That is why removing all three later raises the destroyed
    // count by one and not by three.
    m_manifold.getPoint(0).m_userData = &m_b;
    klTransform a;
    a.setIdentity();
    klTransform b = a;
    // Still touching: all kept, all one refresh older.
    m_manifold.refreshPoints(a, b);
    ASSERT_EQ(m_manifold.getPointCount(), 3);
    EXPECT_EQ(m_manifold.getPoint(1).m_age, 1);
    // The processed hook runs once per surviving point in a refresh, here three times.
    EXPECT_EQ(s_processed, 3);
    // A moves up by more than the threshold along the normal: every point goes, releasing its data once.
    a.setOrigin(klVector3(0, 0.2f, 0));
    // The normal is +y, so lifting A by 0.2 opens a gap of 0.2 along it, twice the threshold of
    // 0.1.
    m_manifold.refreshPoints(a, b);
    EXPECT_EQ(m_manifold.getPointCount(), 0);
    EXPECT_EQ(s_destroyed, 1);
    // Sliding sideways beyond the threshold also drops the points.
    m_manifold.addPoint(pointAt(0, 0, 0));
    // This origin replaces the earlier lift, so the gap along the normal is zero again. Only the
    // sideways drift of 0.2 can be the reason for dropping the point.
    a.setOrigin(klVector3(0.2f, 0, 0));
    m_manifold.refreshPoints(a, b);
    EXPECT_EQ(m_manifold.getPointCount(), 0);
}

// Removal fills the hole with the last point instead of shifting the rest, so slot numbers are not
// stable across a removal. Code that removes while iterating must allow for a different point in
// the same slot.
TEST_F(ManifoldTest, RemovingTheFirstOfThreeMovesTheLastIntoItsSlot)
{
    m_manifold.addPoint(pointAt(0, 0, 0));
    m_manifold.addPoint(pointAt(1, 0, 0));
    m_manifold.addPoint(pointAt(2, 0, 0));
    // Marks the last point, so the checks can tell that the whole point moved and not just its
    // position.
    m_manifold.getPoint(2).m_age = 5;
    m_manifold.removePoint(0);
    ASSERT_EQ(m_manifold.getPointCount(), 2);
    EXPECT_FLOAT_EQ(m_manifold.getPoint(0).m_localOnA.x(), 2.0f);
    EXPECT_EQ(m_manifold.getPoint(0).m_age, 5);
    // Reads slot 2 although only two points are live: the vacated slot must be reset, or a point
    // added there later could inherit the age of 5.
    EXPECT_EQ(m_manifold.getPoint(2).m_age, 0);
}

TEST_F(ManifoldTest, MixesSurfacePropertiesAndCallsTheAddedHookForCustomMaterials)
{
    struct MixCase
    {
        const char* name;
        float frictionA;
        float frictionB;
        float mixed;
    };

    // Friction is the product of both surfaces with an upper limit of 10: 0.5 * 0.5 = 0.25 is
    // kept, 5 * 5 = 25 is cut to 10. Restitution is also a product, 0.5 * 0.4 = 0.2.
    const MixCase cases[] = {{"product", 0.5f, 0.5f, 0.25f}, {"clamped", 5.0f, 5.0f, 10.0f}};
    for (const MixCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Empties the manifold so that slot 0 belongs to the current case. The contact is reported
        // at the same place each time and would otherwise merge with the old one.
        m_manifold.clearPoints();
        m_a.setFriction(c.frictionA);
        m_b.setFriction(c.frictionB);
        m_a.setRestitution(0.5f);
        m_b.setRestitution(0.4f);
        klManifoldResult result(&m_a, &m_b);
        result.setManifold(&m_manifold);
        result.reportContact(klVector3(0, 1, 0), klVector3(0, 0, 0), 0.0f);
        EXPECT_FLOAT_EQ(m_manifold.getPoint(0).m_mixedFriction, c.mixed);
        EXPECT_FLOAT_EQ(m_manifold.getPoint(0).m_mixedRestitution, 0.2f);
    }
    g_contactAddedHook = &raiseFriction;
    klManifoldResult result(&m_a, &m_b);
    result.setManifold(&m_manifold);
    result.reportContact(klVector3(0, 1, 0), klVector3(3, 0, 0), 0.0f);
    // The hook is installed, but neither object carries the custom material flag yet, so it must
    // not be called.
    EXPECT_EQ(s_added, 0);
    // Flagging one object of the pair is enough, whichever side it is on.
    m_b.setCollisionFlags(klCollisionObject::FLAG_CUSTOM_MATERIAL);
    result.reportContact(klVector3(0, 1, 0), klVector3(6, 0, 0), 0.0f);
    EXPECT_EQ(s_added, 1);
    // Slot 0 holds the last loop case, slot 1 the report at x = 3 and slot 2 the one at x = 6.
    // Both frictions are still 5, so without the hook this value would be 10.
    EXPECT_FLOAT_EQ(m_manifold.getPoint(2).m_mixedFriction, 0.75f);
}

TEST_F(ManifoldTest, ReversedObjectOrderStoresPointsInTheManifoldsFrames)
{
    // The two origins differ in x and y, so that a local point computed with the wrong object's
    // pose gives visibly wrong coordinates.
    m_a.setWorldTransform(placed(klVector3(0, 1, 0)));
    m_b.setWorldTransform(placed(klVector3(10, 0, 0)));
    // The result has B first, the manifold A first. Reports then come in the manifold's order: the normal
    // from m_b towards m_a and the point on m_b.
    klManifoldResult result(&m_b, &m_a);
    // These indices belong to the result's first object, m_b, and the next line's to m_a. Storing
    // them must swap them along with the objects.
    result.identifyPartA(3, 4);
    result.identifyPartB(5, 6);
    result.setManifold(&m_manifold);
    result.reportContact(klVector3(-1, 0, 0), klVector3(9, 0, 0), 0.05f);
    ASSERT_EQ(m_manifold.getPointCount(), 1);
    const klContactPoint& point = m_manifold.getPoint(0);
    // The point on A is 9 + -1 * 0.05 = 8.95 in x. Taking away A's origin (0, 1, 0) gives (8.95,
    // -1, 0), and the point on B less (10, 0, 0) gives -1.
    EXPECT_TRUE(vec3Near(point.m_localOnA, klVector3(8.95f, -1, 0), 1e-5f));
    EXPECT_TRUE(vec3Near(point.m_localOnB, klVector3(-1, 0, 0), 1e-5f));
    // The manifold's A is m_a, the result's second object, so its part is 5 and not 3. Likewise
    // the index on B comes from m_b's pair (3, 4).
    EXPECT_EQ(point.m_partA, 5);
    EXPECT_EQ(point.m_indexB, 4);
}

namespace
{

/// A stand-in of any shape type number, for the dispatch table (no algorithm of these pairs is run).
class TypedShape : public klSphereShape
{
public:
    explicit TypedShape(int type)
        : klSphereShape(1.0f)
    {
        // Overwrites the type after the base constructor has set it. The geometry is still a
        // sphere of radius 1, so such a shape gives valid bounds while dispatch sees another type.
        m_shapeType = type;
    }
};

// One row of the dispatch table. The algorithm text is matched against a chain of names in the
// test, and a name missing from that chain ends in the last branch and is checked as the empty
// algorithm, so a new name needs a branch too.
struct MatrixCase
{
    const char* name;
    int typeA;
    int typeB;
    const char* algorithm;
    // Tells that the second object is expected first in the manifold. It is consulted for the
    // convex-plane and convex-concave rows, so for a mesh pair it means that the mesh comes first.
    bool planeFirst;
};

// Lets GoogleTest print the row's name for a parameter in its messages instead of the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const MatrixCase& c)
{
    return out << c.name;
}

// Rows come in both orders where the order matters. A compound takes precedence over a mesh,
// triangles count as convex against a plane, and the two concave range markers are not shape types
// themselves, so they get the empty algorithm just as an invalid type does.
const MatrixCase MATRIX_CASES[] = {
    {"sphere-sphere", SHAPE_SPHERE, SHAPE_SPHERE, "sphere-sphere", false},
    {"sphere-box", SHAPE_SPHERE, SHAPE_BOX, "convex-convex", false},
    {"box-box", SHAPE_BOX, SHAPE_BOX, "box-box", false},
    {"sphere-triangle", SHAPE_SPHERE, SHAPE_TRIANGLE, "sphere-triangle", false},
    {"triangle-sphere", SHAPE_TRIANGLE, SHAPE_SPHERE, "sphere-triangle", true},
    {"box-cylinder", SHAPE_BOX, SHAPE_CYLINDER, "convex-convex", false},
    {"cylinder-plane", SHAPE_CYLINDER, SHAPE_STATIC_PLANE, "convex-plane", false},
    {"plane-cylinder", SHAPE_STATIC_PLANE, SHAPE_CYLINDER, "convex-plane", true},
    {"triangle-plane", SHAPE_TRIANGLE, SHAPE_STATIC_PLANE, "convex-plane", false},
    {"plane-plane", SHAPE_STATIC_PLANE, SHAPE_STATIC_PLANE, "empty", false},
    {"box-mesh", SHAPE_BOX, SHAPE_TRIANGLE_MESH, "convex-concave", false},
    {"mesh-sphere", SHAPE_TRIANGLE_MESH, SHAPE_SPHERE, "convex-concave", true},
    {"mesh-mesh", SHAPE_TRIANGLE_MESH, SHAPE_TRIANGLE_MESH, "empty", false},
    {"compound-box", SHAPE_COMPOUND, SHAPE_BOX, "compound", false},
    {"mesh-compound", SHAPE_TRIANGLE_MESH, SHAPE_COMPOUND, "compound", false},
    {"boundary type 20", SHAPE_FIRST_CONCAVE, SHAPE_BOX, "empty", false},
    {"boundary type 30", SHAPE_BOX, SHAPE_LAST_CONCAVE, "empty", false},
    {"invalid type", SHAPE_INVALID, SHAPE_INVALID, "empty", false},
};

class DispatchMatrix : public ::testing::TestWithParam<MatrixCase>
{
};

} // namespace

TEST_P(DispatchMatrix, PairGetsTheAlgorithmOfItsShapeTypes)
{
    const MatrixCase& c = GetParam();
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    // The compound algorithm reads its compound's children, so that type gets a real (empty) compound.
    TypedShape typedA(c.typeA);
    TypedShape typedB(c.typeB);
    klCompoundShape compound;
    klCollisionObject a;
    klCollisionObject b;
    // The cast gives both branches of the conditional a common type, as a compound and a
    // TypedShape pointer do not convert to each other.
    a.setShape(c.typeA == SHAPE_COMPOUND ? static_cast<klCollisionShape*>(&compound) : &typedA);
    b.setShape(c.typeB == SHAPE_COMPOUND ? static_cast<klCollisionShape*>(&compound) : &typedB);
    klCollisionAlgorithm* algorithm = dispatcher.createAlgorithmFor(&a, &b);
    ASSERT_NE(algorithm, nullptr);
    // The algorithm lives in the configuration's pool, which decides how it has to be destroyed at
    // the end of the test.
    EXPECT_TRUE(configuration.getAlgorithmPool()->owns(algorithm));
    const std::string name = std::string(c.algorithm);
    if (name == "convex-convex")
    {
        // The typeid of a dereferenced polymorphic pointer is that of the object itself, so this
        // demands the exact class and would reject a derived one.
        EXPECT_EQ(typeid(*algorithm), typeid(klConvexConvexAlgorithm));
    }
    else if (name == "convex-plane")
    {
        EXPECT_EQ(typeid(*algorithm), typeid(klConvexPlaneCollisionAlgorithm));
        // The manifold holds the convex object first whatever the pair order.
        const klContactManifold* manifold =
            static_cast<klConvexPlaneCollisionAlgorithm*>(algorithm)->getManifold();
        ASSERT_NE(manifold, nullptr);
        // For "plane-cylinder" the pair is (plane, cylinder) but the manifold must start with the
        // cylinder, which is b.
        EXPECT_EQ(manifold->getObject0(), c.planeFirst ? &b : &a);
    }
    else if (name == "sphere-sphere" || name == "box-box" || name == "sphere-triangle")
    {
        // The closed-form algorithms own a manifold of the pair in its given order, swapped or not.
        klManifoldArray manifolds;
        // No contacts have been generated yet, so finding one manifold here shows that these
        // algorithms acquire it on construction.
        algorithm->collectManifolds(manifolds);
        ASSERT_EQ(manifolds.size(), 1);
        EXPECT_EQ(manifolds[0]->getObject0(), &a);
        if (name == "sphere-sphere")
        {
            EXPECT_EQ(typeid(*algorithm), typeid(klSphereSphereCollisionAlgorithm));
        }
        else if (name == "box-box")
        {
            EXPECT_EQ(typeid(*algorithm), typeid(klBoxBoxCollisionAlgorithm));
        }
        else
        {
            EXPECT_EQ(typeid(*algorithm), typeid(klSphereTriangleCollisionAlgorithm));
        }
    }
    else if (name == "convex-concave")
    {
        EXPECT_EQ(typeid(*algorithm), typeid(klConvexConcaveCollisionAlgorithm));
        // The one manifold holds the convex object first whatever the pair order (planeFirst: mesh first).
        const klContactManifold* manifold =
            static_cast<klConvexConcaveCollisionAlgorithm*>(algorithm)->getManifold();
        ASSERT_NE(manifold, nullptr);
        EXPECT_EQ(manifold->getObject0(), c.planeFirst ? &b : &a);
    }
    else if (name == "compound")
    {
        EXPECT_EQ(typeid(*algorithm), typeid(klCompoundCollisionAlgorithm));
    }
    else
    {
        EXPECT_EQ(typeid(*algorithm), typeid(klEmptyAlgorithm));
        klDispatcherInfo info;
        // A fraction of 1 means that the whole step passes without a hit.
        EXPECT_EQ(algorithm->calculateTimeOfImpact(&a, &b, info, nullptr), 1.0f);
        klManifoldArray manifolds;
        algorithm->collectManifolds(manifolds);
        EXPECT_EQ(manifolds.size(), 0);
    }
    // The object was built in pool storage, so it cannot be deleted: first its destructor runs,
    // which must also give back any manifold it owns, then the bare storage is returned. Reversing
    // the two would run a destructor on freed memory.
    algorithm->~klCollisionAlgorithm();
    dispatcher.releaseAlgorithmStorage(algorithm);
    EXPECT_EQ(dispatcher.getManifoldCount(), 0);
    // All 4096 blocks of the default pool are free again, so neither the algorithm nor anything it
    // nested in the pool is left behind.
    EXPECT_EQ(configuration.getAlgorithmPool()->getFreeCount(), 4096);
}

// Runs the parameterized test once for every row, so adding a pair takes only a new row as long as
// its algorithm name is known to the test.
INSTANTIATE_TEST_SUITE_P(ShapePairs, DispatchMatrix, ::testing::ValuesIn(MATRIX_CASES));

TEST(CollisionConfiguration, ChoosesThePenetrationSolverItIsAskedFor)
{
    klDefaultCollisionConfiguration gjkEpa;
    EXPECT_TRUE(gjkEpa.usesGjkEpa());
    const klConvexPenetrationDepthSolver* chosen = gjkEpa.getPenetrationSolver();
    EXPECT_EQ(typeid(*chosen), typeid(klGjkEpaPenetrationDepthSolver));
    klCollisionConfigurationInfo info;
    // Clearing this one option switches the configuration from the GJK-EPA solver to the sampling
    // one; all other settings keep their defaults.
    info.m_useGjkEpa = 0;
    klDefaultCollisionConfiguration sampling(info);
    EXPECT_FALSE(sampling.usesGjkEpa());
    chosen = sampling.getPenetrationSolver();
    EXPECT_EQ(typeid(*chosen), typeid(klMinkowskiPenetrationDepthSolver));
}

TEST_F(ContactState, DispatcherManifoldsComeFromThePoolAndKeepTheirIndices)
{
    klCollisionConfigurationInfo info;
    // A pool of two makes the third manifold below exceed it, which exercises the heap path
    // without thousands of objects.
    info.m_manifoldPoolSize = 2;
    klDefaultCollisionConfiguration configuration(info);
    klCollisionDispatcher dispatcher(&configuration);
    // A pool element must hold a whole manifold, and rounding up its size may waste less than 16
    // bytes.
    EXPECT_GE(configuration.getManifoldPool()->getElementSize(), int(sizeof(klContactManifold)));
    EXPECT_LT(configuration.getManifoldPool()->getElementSize(), int(sizeof(klContactManifold)) + 16);

    // With the relative threshold, the smaller shape's breaking distance wins: 0.02 times its motion radius
    // (sqrt(3) times the radius for a sphere, whose box is its bounding box).
    klSphereShape small(0.1f);
    klBoxShape large(klVector3(10, 10, 10));
    klCollisionObject a;
    klCollisionObject b;
    a.setShape(&small);
    b.setShape(&large);
    // Three manifolds for the same pair are distinct: acquiring does not look for an existing one.
    klContactManifold* first = dispatcher.acquireManifold(&a, &b);
    klContactManifold* second = dispatcher.acquireManifold(&a, &b);
    klContactManifold* third = dispatcher.acquireManifold(&a, &b); // pool exhausted: the heap
    EXPECT_FALSE(configuration.getManifoldPool()->owns(third));
    // For the small sphere this is 0.02 * 0.1 * 1.732, about 0.0035, far below what the box of
    // half extent 10 would give.
    EXPECT_NEAR(first->getBreakingThreshold(), 0.02f * 0.1f * std::sqrt(3.0f), 1e-7f);

    // Returning index 0 moves the last manifold into the gap: [first, second, third] becomes
    // [third, second]. The moved manifold's stored index must be updated too, or returning it
    // later would take out the wrong entry.
    dispatcher.returnManifold(first);
    ASSERT_EQ(dispatcher.getManifoldCount(), 2);
    EXPECT_EQ(dispatcher.getManifold(0), third);
    EXPECT_EQ(third->getDispatcherIndex(), 0);
    EXPECT_EQ(second->getDispatcherIndex(), 1);
    dispatcher.returnManifold(third);
    dispatcher.returnManifold(second);
    // The heap manifold was returned as well, yet the free count is 2: only blocks of the pool may
    // go back to it.
    EXPECT_EQ(configuration.getManifoldPool()->getFreeCount(), 2);

    // Without flags the relative threshold is off, and the manifold takes the global distance of
    // 0.02 whatever the shape sizes.
    dispatcher.setFlags(0);
    klContactManifold* absolute = dispatcher.acquireManifold(&a, &b);
    EXPECT_EQ(absolute->getBreakingThreshold(), 0.02f);
    dispatcher.returnManifold(absolute);
}

namespace
{

/// A world with a static plane and helpers that read back the contacts of a pair.
class ContactWorldTest : public OwningWorldTest
{
protected:
    // This fixture derives from the world fixture and not from ContactState, so it has to put the
    // shared contact globals into the same state itself.
    void SetUp() override
    {
        g_defaultContactBreakingThreshold = 0.02f;
        g_contactAddedHook = nullptr;
        g_contactDestroyedHook = nullptr;
        g_contactProcessedHook = nullptr;
    }

    klCollisionObject* addStatic(klCollisionShape* shape, const klTransform& pose)
    {
        klCollisionObject* object = addObject(shape, pose);
        object->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
        return object;
    }

    /// The manifold between a and b, or null.
    const klContactManifold* manifoldOf(const klCollisionObject* a, const klCollisionObject* b)
    {
        // A linear search that accepts either order, because some algorithms store the pair
        // swapped. If a pair has several manifolds, the first one is returned.
        for (int i = 0; i < m_dispatcher.getManifoldCount(); ++i)
        {
            const klContactManifold* m = m_dispatcher.getManifold(i);
            if ((m->getObject0() == a && m->getObject1() == b) ||
                (m->getObject0() == b && m->getObject1() == a))
            {
                return m;
            }
        }
        return nullptr;
    }

    /// The deepest point of the pair's manifold, with its normal turned to point from b towards a.
    bool deepest(const klCollisionObject* a, const klCollisionObject* b, float& distance,
                 klVector3& normalOnB)
    {
        // A manifold may exist without points, so both cases count as no contact. The output
        // arguments are then left untouched and callers must check the result before reading them.
        const klContactManifold* m = manifoldOf(a, b);
        if (m == nullptr || m->getPointCount() == 0)
        {
            return false;
        }
        int best = 0;
        for (int i = 1; i < m->getPointCount(); ++i)
        {
            // Distances are negative inside, so the smallest is the deepest. The strict comparison
            // keeps the lowest slot on a tie.
            if (m->getPoint(i).m_distance < m->getPoint(best).m_distance)
            {
                best = i;
            }
        }
        distance = m->getPoint(best).m_distance;
        // Stored normals point from the manifold's second object to its first. When a is second,
        // the sign is flipped so that callers need not know the stored order.
        normalOnB = m->getObject0() == a ? m->getPoint(best).m_normalOnB : -m->getPoint(best).m_normalOnB;
        return true;
    }
};

// Picks a random axis and an angle of up to a full turn. The generator is passed by reference and
// moves on with each call, so adding or reordering calls changes all later poses of a test.
klQuaternion randomRotation(std::mt19937& random)
{
    return klQuaternion(randomUnitVectorOf<klVector3>(random), rangeFloat(random, 0.0f, 6.2831853f));
}

} // namespace

TEST_F(ContactWorldTest, ShapesOnAPlaneMatchTheirClosedFormDepth)
{
    struct PlaneCase
    {
        const char* name;
        float scale;
        float far;
    };

    // The third case sits far from the origin, where floats are coarser, so its tolerance has a
    // part that grows with this distance.
    const PlaneCase cases[] = {{"unit", 1.0f, 0.0f}, {"small", 0.01f, 0.0f}, {"large, far", 1000.0f, 1e4f}};
    std::mt19937 random(31);
    for (const PlaneCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const float s = c.scale;
        // A slanted normal involves all three coordinates, so that an error hidden by an
        // axis-aligned plane would show.
        const klVector3 normal = klVector3(0.3f, 1.0f, -0.2f).normalized();
        const klVector3 base(c.far, -c.far, 0.5f * c.far);
        // The constant is measured along the normal from the object's origin, so the surface lies
        // 0.5 * s above base.
        klStaticPlaneShape* plane = keepShape(new klStaticPlaneShape(normal, 0.5f * s));
        klCollisionObject* ground = addStatic(plane, placed(base));
        klSphereShape* sphere = keepShape(new klSphereShape(0.5f * s));
        klBoxShape* box = keepShape(new klBoxShape(klVector3(0.5f * s, 0.3f * s, 0.4f * s)));
        // Margins follow the scale. At scale 0.01 the box is 0.005 by 0.003 by 0.004 in half
        // extents, and an unscaled margin of 0.04 would be larger than the shape.
        box->setMargin(0.04f * s);
        klCylinderShape* cylinder = keepShape(new klCylinderShape(klVector3(0.4f * s, 0.6f * s, 0.4f * s)));
        cylinder->setMargin(0.04f * s);
        klConvexInternalShape* shapes[] = {sphere, box, cylinder};
        for (klConvexInternalShape* shape : shapes)
        {
            for (int i = 0; i < 4; ++i)
            {
                const klQuaternion rotation = randomRotation(random);
                const klVector3 along = randomUnitVectorOf<klVector3>(random) * (0.3f * s);
                // Removes the part along the normal, so the sideways shift leaves the height, and
                // with it the expected depth, unchanged.
                const klVector3 inPlane = along - normal * along.dot(normal);
                const float height = rangeFloat(random, 0.1f, 0.6f) * s;
                const klVector3 centre = base + normal * (0.5f * s + height) + inPlane;
                klCollisionObject* object = addObject(shape, placed(centre, rotation));
                // Closed form: the lowest point of the (rounded) shape along the plane's normal.
                const RefPose pose(object->getWorldTransform());
                // Starts out as the sphere: a single point whose margin is the radius. The
                // branches below change it for the other two shapes.
                RefConvex ref{RefShapeKind::Sphere, RefVec(0, 0, 0), 1, double(shape->getMargin()), pose};
                if (shape == box)
                {
                    ref.kind = RefShapeKind::Box;
                    // The box touches a plane with its sharp corners: its outer box, without rounding.
                    ref.halfExtents = RefVec(box->outerHalfExtents());
                    ref.margin = 0.0;
                }
                else if (shape == cylinder)
                {
                    ref.kind = RefShapeKind::Cylinder;
                    // The cylinder keeps its inner extents plus the margin set above, so its
                    // reference is rounded, unlike that of the box.
                    ref.halfExtents = RefVec(cylinder->innerHalfExtents());
                }
                const RefVec n(normal);
                // The support value against the normal, negated, is the shape's lowest height
                // along it; the plane's own height is then taken away. For the unit sphere at
                // height 0.2 the centre is at 0.7, its lowest point at 0.2, and the depth 0.2 -
                // 0.5 = -0.3.
                const double expected = -ref.supportValue(n * -1.0) - n.dot(RefVec(base)) - 0.5 * double(s);
                m_world.performDiscreteCollisionDetection();
                float distance = 0.0f;
                klVector3 normalOnB;
                // Between 0 and 0.03 * s nothing is asserted, because a separated pair may still
                // hold a contact within its breaking threshold.
                if (expected < 0.0)
                {
                    ASSERT_TRUE(deepest(object, ground, distance, normalOnB)) << i;
                    // For the large, far case the tolerance is 2e-5 * 1000 + 1e-6 * 10000 = 0.03,
                    // against a shape size of about 1000.
                    EXPECT_NEAR(double(distance), expected, 2e-5 * double(s) + 1e-6 * double(c.far)) << i;
                    EXPECT_TRUE(vec3Near(normalOnB, normal, 1e-5f));
                }
                else if (expected > 0.03 * double(s))
                {
                    EXPECT_FALSE(deepest(object, ground, distance, normalOnB)) << i;
                }
                // The next object appears almost at the same place, so the old one has to leave
                // the world or the two would collide as well.
                m_world.removeObject(object);
            }
        }
        // Each scale has its own plane; one left behind could touch the shapes of the next scale.
        m_world.removeObject(ground);
    }
}

TEST_F(ContactWorldTest, BoxRestingOnAPlaneKeepsPersistentCornerPoints)
{
    klStaticPlaneShape* plane = keepShape(new klStaticPlaneShape(klVector3(0, 1, 0), 0.0f));
    klCollisionObject* ground = addStatic(plane, placed(klVector3(0, 0, 0)));
    klBoxShape* box = keepShape(new klBoxShape(klVector3(1, 0.5f, 1)));
    // Tilted a little about x: the two bottom corners of the +z side lie lowest, 0.01 inside the plane, and
    // those of the -z side 2 sin(tilt) higher, still within the breaking threshold (0.03 here).
    const float tilt = 0.01f;
    const klQuaternion rotation(klVector3(1, 0, 0), tilt);
    // The height of the box's centre above its lowest corner (y = -0.5, z = 1): 0.5 * cos(0.01) +
    // 1 * sin(0.01), about 0.50998. Placing the centre 0.01 lower puts that corner at y = -0.01.
    const float lowest = std::cos(tilt) * 0.5f + std::sin(tilt) * 1.0f;
    klCollisionObject* object = addObject(box, placed(klVector3(3, lowest - 0.01f, 2), rotation));
    // Repeated passes without motion must keep the same four points and only age them. Points
    // found anew each time would show an age below 6.
    for (int pass = 0; pass < 6; ++pass)
    {
        m_world.performDiscreteCollisionDetection();
    }
    const klContactManifold* m = manifoldOf(object, ground);
    ASSERT_NE(m, nullptr);
    // The four bottom corners, all found in the first pass.
    ASSERT_EQ(m->getPointCount(), 4);
    for (int i = 0; i < m->getPointCount(); ++i)
    {
        const klContactPoint& point = m->getPoint(i);
        // A bottom corner in the box's frame; its point on the plane lies below it.
        EXPECT_TRUE(vec3Near(point.m_localOnA.absolute(), klVector3(1, 0.5f, 1), 1e-5f));
        // The absolute value above folds the top corners onto the bottom ones, so the sign of y is
        // checked separately.
        EXPECT_LT(point.m_localOnA.y(), 0.0f);
        // The lower pair lies at -0.01 and the other at -0.01 + 2 * 0.01 = 0.01. The latter is a
        // separated contact with a positive distance.
        const float expected = point.m_localOnA.z() > 0.0f ? -0.01f : -0.01f + 2.0f * std::sin(tilt);
        EXPECT_NEAR(point.m_distance, expected, 1e-5f);
        EXPECT_EQ(point.m_age, 6); // refreshed once in every pass, the first included
        // The tolerance is zero: the plane's normal must arrive exactly, without any rounding on
        // the way.
        EXPECT_TRUE(vec3Near(point.m_normalOnB, klVector3(0, 1, 0), 0.0f));
        EXPECT_NEAR(point.m_worldOnB.y(), 0.0f, 1e-6f);
    }
    // Lifting the box beyond the breaking threshold empties the manifold on the next pass.
    object->getWorldTransform().getOrigin() += klVector3(0, 0.1f, 0);
    m_world.performDiscreteCollisionDetection();
    // The gaps are now about 0.09 and 0.11, both over 0.03. The same manifold pointer is read
    // again: the points go, but the pair keeps its manifold.
    EXPECT_EQ(m->getPointCount(), 0);
}

TEST_F(ContactWorldTest, ConvexPairsMatchTheSeparatingAxisReference)
{
    struct ConvexCase
    {
        const char* name;
        RefShapeKind kindA;
        RefShapeKind kindB;
    };

    const ConvexCase cases[] = {{"box-box", RefShapeKind::Box, RefShapeKind::Box},
                                {"sphere-box", RefShapeKind::Sphere, RefShapeKind::Box},
                                {"box-cylinder", RefShapeKind::Box, RefShapeKind::Cylinder}};
    const float scales[] = {0.01f, 1.0f, 1000.0f};
    std::mt19937 random(8);
    for (const ConvexCase& c : cases)
    {
        for (float s : scales)
        {
            SCOPED_TRACE(::testing::Message() << c.name << " at scale " << s);
            // Builds a shape and, through the two output arguments, the inner extents and margin
            // that describe the same body to the reference. Both are read after setMargin, because
            // the inner extents depend on the margin.
            auto make = [&](RefShapeKind kind, RefVec& inner, double& margin) -> klConvexInternalShape*
            {
                if (kind == RefShapeKind::Sphere)
                {
                    inner = RefVec(0, 0, 0);
                    margin = 0.6 * double(s);
                    return keepShape(new klSphereShape(0.6f * s));
                }
                if (kind == RefShapeKind::Box)
                {
                    klBoxShape* box = keepShape(new klBoxShape(klVector3(0.6f * s, 0.4f * s, 0.5f * s)));
                    box->setMargin(0.04f * s);
                    inner = RefVec(box->innerHalfExtents());
                    margin = double(box->getMargin());
                    return box;
                }
                klCylinderShape* cylinder =
                    keepShape(new klCylinderShape(klVector3(0.4f * s, 0.6f * s, 0.4f * s)));
                cylinder->setMargin(0.04f * s);
                inner = RefVec(cylinder->innerHalfExtents());
                margin = double(cylinder->getMargin());
                return cylinder;
            };
            RefVec innerA;
            RefVec innerB;
            double marginA = 0.0;
            double marginB = 0.0;
            klConvexInternalShape* shapeA = make(c.kindA, innerA, marginA);
            klConvexInternalShape* shapeB = make(c.kindB, innerB, marginB);
            int penetrating = 0;
            int apart = 0;
            for (int i = 0; i < 16; ++i)
            {
                // Each pair sits 100 * s from the origin in a random direction, so the poses are
                // not limited to the region where floats are finest.
                const klVector3 base = randomUnitVectorOf<klVector3>(random) * (100.0f * s);
                klCollisionObject* a = addObject(shapeA, placed(base, randomRotation(random)));
                // Offsets from 0.3 to 2 sizes give a mix of deep overlaps, near misses and clear
                // gaps.
                const klVector3 offset =
                    randomUnitVectorOf<klVector3>(random) * rangeFloat(random, 0.3f, 2.0f) * s;
                klCollisionObject* b = addObject(shapeB, placed(base + offset, randomRotation(random)));
                RefConvex refA{c.kindA, innerA, 1, marginA, RefPose(a->getWorldTransform())};
                RefConvex refB{c.kindB, innerB, 1, marginB, RefPose(b->getWorldTransform())};
                // The box-box detector keeps a face axis up to 1.05 times deeper than the least one.
                double faceDepthAllowance = 0.0;
                if (c.kindA == RefShapeKind::Box && c.kindB == RefShapeKind::Box)
                {
                    // The box-box detector meets sharp boxes of the outer half extents, not rounded ones.
                    refA.halfExtents = refA.halfExtents + RefVec(marginA, marginA, marginA);
                    refB.halfExtents = refB.halfExtents + RefVec(marginB, marginB, marginB);
                    refA.margin = 0.0;
                    refB.margin = 0.0;
                    faceDepthAllowance = 0.05;
                }
                const RefSeparation expected = refSeparation(refA, refB);
                m_world.performDiscreteCollisionDetection();
                float distance = 0.0f;
                klVector3 normalOnB;
                const bool found = deepest(a, b, distance, normalOnB);
                const double tolerance = 5e-3 * double(s);
                // Without a manifold there is no threshold to respect, so zero is used.
                const double breaking =
                    double(manifoldOf(a, b) ? manifoldOf(a, b)->getBreakingThreshold() : 0.0f);
                if (expected.signedDistance < -tolerance)
                {
                    ++penetrating;
                    ASSERT_TRUE(found) << i;
                    // Shifts and widens the accepted range towards deeper values only. With s = 1
                    // and an expected depth of -0.2, the allowance is 0.01 and distances from
                    // -0.215 to -0.195 pass: up to 1.05 times as deep, plus the tolerance of 0.005
                    // at both ends.
                    const double allowance = -expected.signedDistance * faceDepthAllowance;
                    EXPECT_NEAR(double(distance), expected.signedDistance - 0.5 * allowance,
                                tolerance + 0.5 * allowance)
                        << i;
                    // A right depth with a wrong direction would pass the check above. Here the
                    // overlap is measured along the reported normal, turned to point from a to b,
                    // and must be about the least overlap too.
                    EXPECT_NEAR(refOverlap(refA, refB, RefVec(normalOnB) * -1.0),
                                -expected.signedDistance + 0.5 * allowance, tolerance + 0.5 * allowance)
                        << i;
                }
                else if (expected.signedDistance > breaking + tolerance)
                {
                    ++apart;
                    EXPECT_FALSE(found) << i;
                }
                m_world.removeObject(a);
                m_world.removeObject(b);
            }
            // Guards against an empty success: of the 16 random poses, at least three must have
            // reached each of the two branches.
            EXPECT_GT(penetrating, 2);
            EXPECT_GT(apart, 2);
        }
    }
}

TEST_F(ContactState, PerturbedQueriesAddTheCornersOfARestingFace)
{
    // A small box resting flat on a large one, 0.01 deep: one query finds one corner; queries under tilted
    // orientations of the smaller box (first or second of the pair) find the others, each moved back onto
    // the real box.
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    klBoxShape groundShape(klVector3(5, 1, 5));
    klBoxShape boxShape(klVector3(0.5f, 0.5f, 0.5f));
    klCollisionObject box;
    klCollisionObject ground;
    box.setShape(&boxShape);
    ground.setShape(&groundShape);
    // The ground's top is at y = 1 and the box's bottom at 1.49 - 0.5 = 0.99. The turn about y
    // keeps the face flat but its edges off the ground's axes.
    box.setWorldTransform(placed(klVector3(0.3f, 1.49f, -0.2f), klQuaternion(klVector3(0, 1, 0), 0.3f)));
    ground.setWorldTransform(placed(klVector3(0, 0, 0)));
    klVoronoiSimplexSolver simplex;
    klGjkEpaPenetrationDepthSolver solver;
    for (bool boxFirst : {true, false})
    {
        SCOPED_TRACE(boxFirst ? "box first: A is perturbed" : "ground first: B is perturbed");
        klCollisionObject* a = boxFirst ? &box : &ground;
        klCollisionObject* b = boxFirst ? &ground : &box;
        klCollisionAlgorithmSetup setup(&dispatcher, nullptr);
        // Created inside the loop, so it is destroyed at the end of each turn, before the
        // dispatcher it got its manifold from.
        klConvexConvexAlgorithm algorithm(setup, a, b, &simplex, &solver, 4, 4);
        klDispatcherInfo info;
        for (int pass = 0; pass < 3; ++pass)
        {
            // The result is new in each pass, while the points add up in the algorithm's manifold.
            klManifoldResult result(a, b);
            algorithm.generateContacts(a, b, info, &result);
        }
        const klContactManifold* manifold = algorithm.getManifold();
        ASSERT_NE(manifold, nullptr);
        EXPECT_GE(manifold->getPointCount(), 3);
        for (int i = 0; i < manifold->getPointCount(); ++i)
        {
            const klContactPoint& point = manifold->getPoint(i);
            // The manifold follows the pair order, so the sides are exchanged when the ground
            // comes first, and the expected normal changes sign with them.
            const klVector3& onBox = boxFirst ? point.m_worldOnA : point.m_worldOnB;
            const klVector3& onGround = boxFirst ? point.m_worldOnB : point.m_worldOnA;
            EXPECT_NEAR(point.m_distance, -0.01f, 2e-3f) << i;
            EXPECT_TRUE(vec3Near(point.m_normalOnB, klVector3(0, boxFirst ? 1.0f : -1.0f, 0), 1e-3f)) << i;
            EXPECT_NEAR(onGround.y(), 1.0f, 2e-3f) << i;
            // Points found with the tilted box must be carried back to the real pose: 0.99 is the
            // height of the untilted bottom face, and 0.01 below the ground's top.
            EXPECT_NEAR(onBox.y(), 0.99f, 2e-3f) << i;
        }
    }
}

TEST_F(ContactState, TimeOfImpactIsTheEarlierOfTheTwoSweptSphereCasts)
{
    // A still box (outer half extent 1) and a cylinder (radius 0.5) moving from x = 5 to x = -5 with a swept
    // sphere of radius 0.5: the box meets the swept sphere when its centre is at x = 1.5 (fraction 0.35),
    // before the cylinder reaches the box's centre point (x = 0.5, fraction 0.45).
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    klBoxShape boxShape(klVector3(1, 1, 1));
    klCylinderShape cylinderShape(klVector3(0.5f, 0.5f, 0.5f));
    klCollisionObject box;
    klCollisionObject cylinder;
    box.setShape(&boxShape);
    cylinder.setShape(&cylinderShape);
    box.setWorldTransform(placed(klVector3(0, 0, 0)));
    // Equal start and end poses make the box stand still, so all relative motion comes from the
    // cylinder.
    box.setInterpolationWorldTransform(box.getWorldTransform());
    cylinder.setWorldTransform(placed(klVector3(5, 0, 0)));
    cylinder.setInterpolationWorldTransform(placed(klVector3(-5, 0, 0)));
    cylinder.setCcdSweptSphereRadius(0.5f);
    klVoronoiSimplexSolver simplex;
    klGjkEpaPenetrationDepthSolver solver;
    klConvexConvexAlgorithm algorithm(klCollisionAlgorithmSetup(&dispatcher, nullptr), &box, &cylinder,
                                      &simplex, &solver, 0, 3);
    klDispatcherInfo info;
    const float fraction = algorithm.calculateTimeOfImpact(&box, &cylinder, info, nullptr);
    EXPECT_NEAR(fraction, 0.35f, 2e-3f);
    // The query also stores its fraction on both objects, not only in the return value.
    EXPECT_FLOAT_EQ(box.getHitFraction(), fraction);
    EXPECT_FLOAT_EQ(cylinder.getHitFraction(), fraction);
    // Both below their motion thresholds: no cast at all.
    box.setCcdMotionThreshold(1.0f);
    // The box moves 0, below 1, and the cylinder 10, below 20. The same motion that hit at 0.35 is
    // then reported as a full free step.
    cylinder.setCcdMotionThreshold(20.0f);
    EXPECT_EQ(algorithm.calculateTimeOfImpact(&box, &cylinder, info, nullptr), 1.0f);
}

TEST_F(ContactWorldTest, SeparatedPairWithinTheThresholdReportsItsDistance)
{
    // A box and a sphere: the convex-convex algorithm reports separated pairs (the box-box one does not).
    klBoxShape* box = keepShape(new klBoxShape(klVector3(1, 1, 1)));
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    klCollisionObject* a = addObject(box, placed(klVector3(0, 0, 0)));
    // 0.01 apart: the manifold's threshold is 0.02 times sqrt(3) for these shapes.
    klCollisionObject* b = addObject(sphere, placed(klVector3(2.01f, 0.3f, -0.2f)));
    m_world.performDiscreteCollisionDetection();
    float distance = 0.0f;
    klVector3 normalOnB;
    ASSERT_TRUE(deepest(a, b, distance, normalOnB));
    // The box's face is at x = 1 and the sphere's nearest point at 2.01 - 1 = 1.01. The y and z
    // offsets stay within the face, so the gap is purely along x.
    EXPECT_NEAR(distance, 0.01f, 1e-4f);
    EXPECT_TRUE(vec3Near(normalOnB, klVector3(-1, 0, 0), 1e-4f));
    // The gap grows to 0.1, past the threshold of about 0.0346, so the earlier point has to
    // disappear.
    b->getWorldTransform().setOrigin(klVector3(2.1f, 0.3f, -0.2f));
    m_world.performDiscreteCollisionDetection();
    EXPECT_FALSE(deepest(a, b, distance, normalOnB));
}

TEST_F(ContactWorldTest, DetectionPassAllocatesNothingOnceWarm)
{
    klStaticPlaneShape* plane = keepShape(new klStaticPlaneShape(klVector3(0, 1, 0), 0.0f));
    addStatic(plane, placed(klVector3(0, 0, 0)));
    klBoxShape* box = keepShape(new klBoxShape(klVector3(0.5f, 0.5f, 0.5f)));
    klSphereShape* sphere = keepShape(new klSphereShape(0.5f));
    klCylinderShape* cylinder = keepShape(new klCylinderShape(klVector3(0.5f, 0.5f, 0.5f)));
    klCollisionShape* shapes[] = {box, sphere, cylinder};
    // Integer division lays out layers of nine in a 3 by 3 grid, with three shapes on a fourth.
    // The shapes are one unit wide, so spacings of 0.95 and 0.97 make neighbours overlap by up to
    // 0.05 and 0.03, and the bottom layer sinks 0.02 into the plane.
    for (int i = 0; i < 30; ++i)
    {
        // A loose pile: every layer rests slightly inside the one below.
        const klVector3 origin(float(i % 3) * 0.95f, 0.48f + float(i / 9) * 0.97f,
                               float((i / 3) % 3) * 0.95f);
        addObject(shapes[i % 3], placed(origin, klQuaternion(klVector3(0, 1, 0), 0.1f * float(i))));
    }
    // The first passes may still allocate while pools and arrays grow to their working size.
    for (int pass = 0; pass < 3; ++pass)
    {
        m_world.performDiscreteCollisionDetection();
    }
    // Makes sure that the measured passes have real contact work to do; an empty world would
    // allocate nothing either.
    EXPECT_GT(m_dispatcher.getManifoldCount(), 30);
    // Created only after the warm-up, so that the earlier allocations are not counted.
    klCountingAllocator counter;
    for (int pass = 0; pass < 5; ++pass)
    {
        m_world.performDiscreteCollisionDetection();
    }
    EXPECT_EQ(counter.total(), 0);
}

TEST_F(ContactWorldTest, PairWithoutAnAlgorithmGetsNoContacts)
{
    // Two meshes have no algorithm of their own.
    TypedShape* meshA = keepShape(new TypedShape(SHAPE_TRIANGLE_MESH));
    TypedShape* meshB = keepShape(new TypedShape(SHAPE_TRIANGLE_MESH));
    addObject(meshA, placed(klVector3(0, 0, 0)));
    addObject(meshB, placed(klVector3(0.5f, 0, 0)));
    m_world.performDiscreteCollisionDetection();
    // The second pass covers a pair that is already in the cache from the first.
    m_world.performDiscreteCollisionDetection();
    // The shapes overlap, 0.5 apart with radius 1, so the broadphase does hold the pair. The
    // missing manifold is therefore due to dispatch and not to distance.
    EXPECT_EQ(m_world.getPairCache()->getPairCount(), 1);
    EXPECT_EQ(m_dispatcher.getManifoldCount(), 0);
}

TEST_F(ContactWorldTest, RaysHitAPlaneFromItsOpenSideOnly)
{
    // The normal is not of unit length on purpose: it is normalized while the constant is kept as
    // given, so the surface is at z = 300 + 1 = 301.
    klStaticPlaneShape* plane = keepShape(new klStaticPlaneShape(klVector3(0, 0, 2), 1.0f));
    addStatic(plane, placed(klVector3(100, 200, 300)));
    // No detection pass runs in this test, so the bounds are brought up to date by hand before the
    // rays are cast.
    m_world.updateAabbs();

    struct RayCase
    {
        const char* name;
        klVector3 from;
        klVector3 to;
        bool hit;
        float fraction;
    };

    // Downward, the ray goes from 305 to 297 and meets 301 after 4 of 8 units, fraction 0.5;
    // slanted, it is 2 of 4. The reverse ray crosses the same surface from behind and must miss.
    const RayCase cases[] = {
        {"down onto it", klVector3(120, 180, 305), klVector3(120, 180, 297), true, 0.5f},
        {"slanted", klVector3(0, 0, 303), klVector3(50, 0, 299), true, 0.5f},
        {"up from below", klVector3(120, 180, 297), klVector3(120, 180, 305), false, 0.0f},
        {"parallel above", klVector3(0, 0, 302), klVector3(50, 0, 302), false, 0.0f},
        {"stops short", klVector3(0, 0, 305), klVector3(0, 0, 302), false, 0.0f},
    };
    for (const RayCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each ray needs its own callback, because it stores the closest hit so far.
        klCollisionWorld::ClosestRayResultCallback callback(c.from, c.to);
        m_world.castRay(c.from, c.to, callback);
        ASSERT_EQ(callback.foundHit(), c.hit);
        if (c.hit)
        {
            EXPECT_NEAR(callback.m_closestFraction, c.fraction, 1e-5f);
            EXPECT_TRUE(vec3Near(callback.m_hitNormal, klVector3(0, 0, 1), 1e-6f));
        }
    }
}

TEST_F(ContactWorldTest, SnapshotOfBoxesAndPlanesShowsTheirRecords)
{
    klStaticPlaneShape* plane = keepShape(new klStaticPlaneShape(klVector3(0, 1, 0), -2.0f));
    // One shape serves both boxes, which lets the test see that a shared shape is written only
    // once.
    klBoxShape* box = keepShape(new klBoxShape(klVector3(1, 2, 3)));
    addStatic(plane, placed(klVector3(0, 0, 0)));
    addObject(box, placed(klVector3(0, 1, 0)));
    addObject(box, placed(klVector3(5, 1, 0)));
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    m_world.serialize(&serializer);
    klSnapshot snapshot;
    std::string error;
    ASSERT_TRUE(
        klParseSnapshot(serializer.bufferData(), std::size_t(serializer.bufferSize()), snapshot, error))
        << error;
    std::vector<std::string> shapeTypes;
    for (std::size_t i = 0; i < snapshot.m_chunks.size(); ++i)
    {
        if (klChunkCodeText(snapshot.m_chunks[i].m_code) == "SHAP")
        {
            shapeTypes.push_back(snapshot.chunkTypeName(int(i)));
            // Records are kept parallel to the chunks, so the same index leads from a chunk's code
            // and type to its contents.
            const klSnapshotValue& record = snapshot.m_records[i].at(0);
            if (shapeTypes.back() == "klStaticPlaneShapeData")
            {
                const klSnapshotValue* constant = record.field("m_planeConstant", snapshot);
                ASSERT_NE(constant, nullptr);
                // -2 has an exact binary form, so the value must come back unchanged and no
                // tolerance is needed.
                EXPECT_EQ(constant->m_float, -2.0);
            }
        }
    }
    // Each distinct shape once, in order of first use.
    ASSERT_EQ(shapeTypes.size(), 2u);
    EXPECT_EQ(shapeTypes[0], "klStaticPlaneShapeData");
    EXPECT_EQ(shapeTypes[1], "klConvexInternalShapeData");

    // The snapshot tool lists both records with their fields.
    ASSERT_TRUE(klWriteSnapshotFile(serializer, "contacts_world.kelvra"));
    // The quotes keep a tool path with spaces in one piece. Error output goes into the same file,
    // so it appears in the listing printed when a check fails.
    const std::string command =
        std::string("'") + KELVRA_SNAPSHOT_TOOL + "' contacts_world.kelvra >contacts_world.txt 2>&1";
    // An expectation and not an assertion, so that after a failed run the output is still read and
    // both files are removed.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string listing;
    // If the file cannot be opened the listing stays empty, and the searches below fail instead of
    // the test crashing.
    if (std::FILE* file = std::fopen("contacts_world.txt", "rb"))
    {
        char block[4096];
        std::size_t got;
        while ((got = std::fread(block, 1, sizeof(block), file)) > 0)
        {
            // The block has no terminating zero, so the number of bytes read must be passed along.
            listing.append(block, got);
        }
        std::fclose(file);
    }
    std::remove("contacts_world.kelvra");
    std::remove("contacts_world.txt");
    EXPECT_NE(listing.find("klStaticPlaneShapeData"), std::string::npos) << listing;
    EXPECT_NE(listing.find("m_planeNormal"), std::string::npos);
    EXPECT_NE(listing.find("m_implicitShapeDimensions"), std::string::npos);
}
