/*
 * Checks the collision layer from the single object upwards: activation rules, the dispatcher's
 * storage and decisions, the world's object list, boxes, pairs and snapshot, and finally ray
 * queries. Much of it is table driven, with expected values worked out by hand; the random ray
 * tests compare the float results with a double-precision reference instead. World tests share a
 * fixture whose base hands out one world and helpers that create shapes and objects, while the
 * misuse table builds a complete scene for each row. Two globals, the overflow report flag and the
 * contact breaking threshold, influence results and therefore have to be set before a world is
 * exercised.
 */
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/broadphase/klOverlappingPairCache.h"
#include "collision/broadphase/klProxyPair.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCollisionShapeData.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "collision/world/klDispatcherInfo.h"
#include "collision/world/klEmptyAlgorithm.h"
#include "collision/world/klIDebugDraw.h"
#include "collision/world/klRayQuery.h"
#include "math/klPoolAllocator.h"
#include "math/klQuaternion.h"
#include "math/klSerializer.h"
#include "math/klStackAlloc.h"
#include "support/ConvexReference.h"
#include "support/OwningWorldTest.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"
#include "support/klCountingAllocator.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Absolute tolerance for box corners. It is far below the 0.02 by which an updated box grows, so
// an exact box and a grown one cannot be mistaken for each other.
const float TEST_TOLERANCE = 1e-5f;
// Spheres and cylinders are cast in closed form: hits lie on the exact margin-rounded surface and normals
// match it to float rounding at these sizes (measured: 4e-5 along the normal, 2.4e-4 rad).
const double RAY_SURFACE_TOLERANCE = 1e-3;
const double RAY_NORMAL_TOLERANCE = 2e-3;
const float KL_NAN = std::numeric_limits<float>::quiet_NaN();
const float KL_INF = std::numeric_limits<float>::infinity();

// Components are drawn independently, so the result fills a cube and not a ball: with extent 1 its
// length can reach about 1.73. The compiler chooses the order in which the three arguments are
// evaluated, so tests should rest on many draws, not on one particular vector.
klVector3 randomVector(std::mt19937& generator, float extent)
{
    return klVector3(rangeFloat(generator, -extent, extent), rangeFloat(generator, -extent, extent),
                     rangeFloat(generator, -extent, extent));
}

klTransform randomPose(std::mt19937& generator, float extent)
{
    klVector3 axis = randomVector(generator, 1.0f);
    // A squared length below 0.01 means an axis shorter than 0.1. Such a vector may be close to
    // zero and have no usable direction, so the z axis stands in for it before the rotation is
    // built.
    if (axis.length2() < 0.01f)
    {
        axis.setValue(0.0f, 0.0f, 1.0f);
    }
    klQuaternion rotation;
    // The angle covers a full turn in radians, so with a random axis the shapes end up in
    // arbitrary orientations.
    rotation.setRotation(axis, rangeFloat(generator, 0.0f, 6.2831855f));
    return klTransform(rotation, randomVector(generator, extent));
}

// The basis stays the identity, which lets the tests read expected boxes, hit points and fractions
// straight off the coordinates.
klTransform translation(float x, float y, float z)
{
    return klTransform(klMatrix3x3::getIdentity(), klVector3(x, y, z));
}

/// Drawer that records the warnings it receives.
class RecordingDrawer : public klIDebugDraw
{
public:
    // Storing into a vector of strings copies the text, so a recorded warning stays valid whatever
    // the caller does with its buffer afterwards.
    void reportWarning(const char* text) override { m_warnings.push_back(text); }

    void setMode(int modeBits) override { m_mode = modeBits; }

    int getMode() const override { return m_mode; }

    // One entry per call, not per report: the world's overflow report arrives as four calls, which
    // is why tests expect a size of 4 for a single report.
    std::vector<std::string> m_warnings;
    int m_mode = 0;
};

/// Closest-hit callback that also records the shape part of the best hit and the shape its object showed
/// while the hit was reported.
struct PartRecordingCallback : public klCollisionWorld::ClosestRayResultCallback
{
    PartRecordingCallback(const klVector3& from, const klVector3& to)
        : ClosestRayResultCallback(from, to)
    {
    }

    // The shape must be read here, while the hit is being reported, because after the query the
    // object shows its own shape again. The base class still does the real work of keeping the
    // closest hit, and its return value is passed on unchanged.
    float addHit(const klCollisionWorld::RayHit& hit, bool normalInWorldSpace) override
    {
        m_hasPart = hit.m_shapeInfo != nullptr;
        if (m_hasPart)
        {
            // Copied by value so that the record does not depend on how long the pointed-to part
            // information lives. When the pointer is null, m_part keeps its earlier content, so
            // m_hasPart has to be checked first.
            m_part = *hit.m_shapeInfo;
        }
        m_shapeDuringHit = hit.m_hitObject->getCollisionShape();
        return ClosestRayResultCallback::addHit(hit, normalInWorldSpace);
    }

    // These three fields are overwritten by each reported hit, so after a ray they describe the
    // last hit that was reported. A fresh callback per ray keeps results apart.
    bool m_hasPart = false;
    klCollisionWorld::ShapePartInfo m_part = {0, 0};
    const klCollisionShape* m_shapeDuringHit = nullptr;
};

/// Object that refuses to collide with anything.
class VetoObject : public klCollisionObject
{
public:
    bool acceptsCollisionWith(const klCollisionObject*) const override
    {
        ++m_vetoCalls;
        return false;
    }

    // Mutable because the overridden query is const. The count lets a test tell a refusal that
    // came from asking this object from one decided without asking it.
    mutable int m_vetoCalls = 0;
};

/// Library cylinder along upAxis with outer half extents (radial, halfHeight), and its reference core.
klCylinderShape* newCylinder(int upAxis, float radius, float halfHeight)
{
    // Both cross-section components start as the radius, then the one along the axis is replaced.
    // With upAxis 0, radius 4 and halfHeight 6 the extents become (6, 4, 4). The axis must be 0, 1
    // or 2, since it is used as an index.
    klVector3 halfExtents(radius, radius, radius);
    halfExtents[upAxis] = halfHeight;
    if (upAxis == 0)
    {
        return new klCylinderShapeX(halfExtents);
    }
    if (upAxis == 2)
    {
        return new klCylinderShapeZ(halfExtents);
    }
    // Axis 1 ends here, as the plain class is the cylinder along y. The caller receives an owning
    // raw pointer, which the tests hand to keepShape.
    return new klCylinderShape(halfExtents);
}

/// Exact reference of one convex shape: a cylinder core (radius 0 and half height 0 for a sphere) grown by
/// the margin.
struct RefShape
{
    int upAxis;
    // Core sizes exclude the margin: core plus margin gives the outer size, and the rounded rim
    // comes from growing the core by the margin in all directions.
    double coreRadius;
    double coreHalfHeight;
    double margin;
    /// A box's core half extents; zero for a cylinder or sphere.
    RefVec boxCore;

    RefRayHit cast(const klTransform& pose, const klVector3& from, const klVector3& to) const
    {
        // The length of the box core doubles as the tag for the kind of shape. A box therefore
        // needs a non-zero core, otherwise it would be treated as the cylinder described by the
        // other fields.
        if (boxCore.length() > 0.0)
        {
            return refRayCastRounded(RefBox{RefPose(pose), boxCore}, margin, RefVec(from), RefVec(to));
        }
        const RefCylinder core{RefPose(pose), upAxis, coreRadius, coreHalfHeight};
        return refRayCastRounded(core, margin, RefVec(from), RefVec(to));
    }
};

// Outer sizes come in and the margin is taken off both, so growing the core again restores the
// requested radius and half height. Both must be larger than the margin, or the core would have a
// negative size.
RefShape refCylinder(int upAxis, float radius, float halfHeight)
{
    const double margin = double(KL_CONVEX_DISTANCE_MARGIN);
    return RefShape{upAxis, double(radius) - margin, double(halfHeight) - margin, margin, RefVec()};
}

// A sphere is a single point grown by its whole radius, so here the margin is the radius itself.
// The axis is arbitrary because a core without height has no direction.
RefShape refSphere(float radius)
{
    return RefShape{1, 0.0, 0.0, double(radius), RefVec()};
}

// The margin is removed on all three axes, so the faces of the grown core lie at the given half
// extents while edges and corners are rounded by the margin. The cylinder fields are unused for a
// box.
RefShape refBox(const klVector3& halfExtents)
{
    const double margin = double(KL_CONVEX_DISTANCE_MARGIN);
    return RefShape{1, 0.0, 0.0, margin, RefVec(halfExtents) - RefVec(margin, margin, margin)};
}

// Fixture for tests that work on a single world. The base supplies the world, broadphase,
// configuration and the addObject and keepShape helpers; this class adds known global settings, a
// short ray cast and access to the boxes stored in the broadphase.
class WorldTest : public OwningWorldTest
{
protected:
    void SetUp() override
    {
        // The flag is static and is cleared once an overflow has been reported, so without this
        // line a test expecting warnings would depend on which tests ran before it.
        klCollisionWorld::s_reportAabbOverflow = true;
        // Expected boxes in the tests below are computed with this value, for example -5 becoming
        // -5.02 after an update.
        g_defaultContactBreakingThreshold = 0.02f;
    }

    // Casts with the callback's default filter bits and returns the callback by value, so a test
    // can read the hit after the query is over. Tests that need other filter bits or a preset
    // normal build their own callback.
    klCollisionWorld::ClosestRayResultCallback castRay(const klVector3& from, const klVector3& to)
    {
        klCollisionWorld::ClosestRayResultCallback callback(from, to);
        m_world.castRay(from, to, callback);
        return callback;
    }

    void removeAllObjects()
    {
        // Taking index 0 until the array is empty is immune to the reordering done by removal,
        // which moves the last object into the freed slot. Counting an index upwards would skip
        // the objects moved that way.
        while (m_world.getObjectCount() > 0)
        {
            m_world.removeObject(m_world.getObjectArray()[0]);
        }
    }

    // Returns the corner of the box stored in the broadphase, not one computed from the current
    // pose, so it reveals whether an update really took place. The object must be in the world,
    // since its proxy handle is used.
    klVector3 proxyMin(klCollisionObject* object)
    {
        klVector3 boxMin;
        klVector3 boxMax;
        m_broadphase.getProxyBounds(object->getBroadphaseHandle(), boxMin, boxMax);
        return boxMin;
    }

    klVector3 proxyMax(klCollisionObject* object)
    {
        klVector3 boxMin;
        klVector3 boxMax;
        m_broadphase.getProxyBounds(object->getBroadphaseHandle(), boxMin, boxMax);
        return boxMax;
    }
};

// ---------------------------------------------------------------------------------------------------------
// Collision object

TEST(CollisionObject, NewObjectIsStaticAwakeAndShapeless)
{
    klCollisionObject object;
    // New objects are static by default. Tests that need a moving object therefore clear the flags
    // with setCollisionFlags(0) first.
    EXPECT_TRUE(object.isStatic());
    EXPECT_FALSE(object.isKinematic());
    EXPECT_TRUE(object.isAwake());
    EXPECT_EQ(object.getActivationState(), ACTIVATION_ACTIVE);
    EXPECT_EQ(object.getFriction(), 0.5f);
    EXPECT_EQ(object.getRestitution(), 0.0f);
    EXPECT_EQ(object.getContactProcessingThreshold(), KL_LARGE_FLOAT);
    EXPECT_EQ(object.getInternalType(), int(klCollisionObject::TYPE_COLLISION_OBJECT));
    EXPECT_EQ(object.getCollisionShape(), nullptr);
    EXPECT_EQ(object.getBroadphaseHandle(), nullptr);
    // A tolerance of zero demands exact values: the initial pose is precisely the identity, not
    // merely close to it.
    EXPECT_TRUE(vec3Near(object.getWorldTransform().getOrigin(), klVector3(0.0f, 0.0f, 0.0f), 0.0f));
    EXPECT_TRUE(vec3Near(object.getWorldTransform().getBasis()[1], klVector3(0.0f, 1.0f, 0.0f), 0.0f));
}

TEST(CollisionObject, ActivationStatesFollowTheStickyRules)
{
    struct Case
    {
        const char* name;
        int startState;
        int flags;
        bool force;
        // State after the unforced request to become active. It succeeds from sleeping, even for a
        // static object, but leaves the always active and disabled states as they are.
        int stateAfterRequest;
        int stateAfterWakeUp;
        // Checked in the start state, before any request. An object that wants to sleep still
        // counts as awake; a sleeping or disabled one does not.
        bool awake;
    };

    // Requesting a state and waking up follow different rules. A sleeping static object becomes
    // active when the state is requested, stays asleep on a plain wakeUp, and becomes active on a
    // forced one; the rows with static and kinematic flags pin down that difference.
    const Case cases[] = {
        {"active moving", ACTIVATION_ACTIVE, 0, false, ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, true},
        {"sleeping moving", ACTIVATION_SLEEPING, 0, false, ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, false},
        {"wants sleep", ACTIVATION_WANTS_SLEEP, 0, false, ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, true},
        {"always active is sticky", ACTIVATION_ALWAYS_ACTIVE, 0, true, ACTIVATION_ALWAYS_ACTIVE,
         ACTIVATION_ALWAYS_ACTIVE, true},
        {"disabled is sticky", ACTIVATION_DISABLED, 0, true, ACTIVATION_DISABLED, ACTIVATION_DISABLED, false},
        {"sleeping static not woken", ACTIVATION_SLEEPING, klCollisionObject::FLAG_STATIC_OBJECT, false,
         ACTIVATION_ACTIVE, ACTIVATION_SLEEPING, false},
        {"sleeping kinematic not woken", ACTIVATION_SLEEPING, klCollisionObject::FLAG_KINEMATIC_OBJECT, false,
         ACTIVATION_ACTIVE, ACTIVATION_SLEEPING, false},
        {"sleeping static forced", ACTIVATION_SLEEPING, klCollisionObject::FLAG_STATIC_OBJECT, true,
         ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        klCollisionObject object;
        object.setCollisionFlags(c.flags);
        // The forced setter bypasses the sticky rules, so each row starts in exactly the state it
        // names.
        object.setActivationStateForced(c.startState);
        EXPECT_EQ(object.isAwake(), c.awake);

        object.requestActivationState(ACTIVATION_ACTIVE);
        EXPECT_EQ(object.getActivationState(), c.stateAfterRequest);

        // The request above may have changed the state, so it is put back before wakeUp is tried.
        // The deactivation time is set to 3 so that a reset to zero becomes visible.
        object.setActivationStateForced(c.startState);
        object.setDeactivationTime(3.0f);
        object.wakeUp(c.force);
        EXPECT_EQ(object.getActivationState(), c.stateAfterWakeUp);
        // The mask picks out the static and kinematic bits. A plain wakeUp on such an object
        // leaves the time at 3, while a forced one clears it. The always active and disabled rows
        // are forced, so their time is cleared although their state does not change.
        const bool woken = c.force || (c.flags & 3) == 0;
        EXPECT_EQ(object.getDeactivationTime(), woken ? 0.0f : 3.0f);

        // Sticky states resist requests but not the forced setter, which must lead back to active
        // from each row's state.
        object.setActivationStateForced(ACTIVATION_ACTIVE);
        EXPECT_EQ(object.getActivationState(), ACTIVATION_ACTIVE);
    }
}

TEST(CollisionObject, VetoIsAskedOnlyWhenEnabledAndTemporaryShapeKeepsRoot)
{
    VetoObject object;
    klCollisionObject other;
    // The check is off by default, so the object's own refusal is not consulted: the answer is
    // true and the call counter stays at zero.
    EXPECT_TRUE(object.collidesWith(&other));
    EXPECT_EQ(object.m_vetoCalls, 0);
    object.setCheckCollideWith(true);
    EXPECT_FALSE(object.collidesWith(&other));
    EXPECT_EQ(object.m_vetoCalls, 1);

    klSphereShape root(1.0f);
    klSphereShape child(0.5f);
    object.setShape(&root);
    // Only the shape currently shown changes; the root stays what setShape stored. This separation
    // is what makes it possible to show a child for a while and then return to the original shape.
    object.setTemporaryShape(&child);
    EXPECT_EQ(object.getCollisionShape(), &child);
    EXPECT_EQ(object.getRootCollisionShape(), &root);
}

// ---------------------------------------------------------------------------------------------------------
// Configuration and dispatcher

TEST(CollisionDispatcher, AlgorithmStorageFallsBackToTheHeapAndReturnsThere)
{
    klCollisionConfigurationInfo info;
    // A pool of two elements is exhausted after two requests, so the third shows the fallback to
    // the heap.
    info.m_algorithmPoolSize = 2;
    klDefaultCollisionConfiguration configuration(info);
    klCollisionDispatcher dispatcher(&configuration);
    klPoolAllocator* pool = configuration.getAlgorithmPool();
    const int elementSize = pool->getElementSize();

    void* first = dispatcher.allocateAlgorithmStorage(elementSize);
    void* second = dispatcher.allocateAlgorithmStorage(elementSize);
    EXPECT_TRUE(pool->owns(first));
    EXPECT_TRUE(pool->owns(second));

    // Created after the two pool requests, so the single raw allocation it sees belongs to the
    // third request.
    klCountingAllocator counter;
    void* third = dispatcher.allocateAlgorithmStorage(elementSize); // pool exhausted
    EXPECT_FALSE(pool->owns(third));
    EXPECT_EQ(counter.rawAllocations(), 1);
    dispatcher.releaseAlgorithmStorage(third);
    EXPECT_EQ(pool->getFreeCount(), 0); // the heap block did not enter the pool

    dispatcher.releaseAlgorithmStorage(first);
    // The first element is back and the second is still in use, which leaves one of two free.
    EXPECT_EQ(pool->getFreeCount(), 1);
    // An algorithm larger than an element must not overrun its neighbour in the pool.
    void* large = dispatcher.allocateAlgorithmStorage(elementSize + 16);
    // One pool element is free at this point, so the heap is used here because of the size and not
    // because the pool has run out.
    EXPECT_FALSE(pool->owns(large));
    dispatcher.releaseAlgorithmStorage(large);
    dispatcher.releaseAlgorithmStorage(second);
    // Both elements have returned and the count equals the pool size again. The two heap blocks,
    // third and large, never added to it.
    EXPECT_EQ(pool->getFreeCount(), 2);
}

TEST(CollisionDispatcher, ConfigurationUsesGivenPoolsWithoutOwningThem)
{
    // The pool and the stack are declared outside the inner block so that they outlive the
    // configuration. If the configuration released pools it was merely given, the allocations
    // after the block would use freed storage.
    klPoolAllocator algorithmPool(64, 8);
    klStackAlloc stack(128);
    {
        klCollisionConfigurationInfo info;
        info.m_algorithmPool = &algorithmPool;
        info.m_stackAllocator = &stack;
        klDefaultCollisionConfiguration configuration(info);
        EXPECT_EQ(configuration.getAlgorithmPool(), &algorithmPool);
        EXPECT_EQ(configuration.getStackAllocator(), &stack);
        // No manifold pool was passed in, so the configuration has to provide one itself: given
        // and own pools can be mixed.
        EXPECT_NE(configuration.getManifoldPool(), nullptr);
        EXPECT_TRUE(configuration.usesGjkEpa());
    }
    // Still usable after the configuration is gone.
    EXPECT_NE(algorithmPool.allocate(), nullptr);
    EXPECT_NE(stack.allocate(16), nullptr);
}

TEST(CollisionDispatcher, CollideAndRespondFollowActivationAndFlags)
{
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);

    struct Case
    {
        const char* name;
        int stateA, stateB, flagsA, flagsB;
        // Two separate decisions: collide says whether the pair is processed at all, respond
        // whether its contacts should push the objects apart.
        bool collide, respond;
    };

    const int moving = 0;
    const int fixed = klCollisionObject::FLAG_STATIC_OBJECT;
    const int kinematic = klCollisionObject::FLAG_KINEMATIC_OBJECT;
    const int noResponse = klCollisionObject::FLAG_NO_CONTACT_RESPONSE;
    // Collide is refused when neither object is awake, so sleeping with disabled fails while
    // sleeping with wants-sleep passes. Respond ignores activation, as the two sleeping objects
    // show; it is refused when both objects are static or kinematic, or when one of them carries
    // the no-response flag.
    const Case cases[] = {
        {"two awake moving", ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, moving, moving, true, true},
        {"two sleeping", ACTIVATION_SLEEPING, ACTIVATION_SLEEPING, moving, moving, false, true},
        {"sleeping and disabled", ACTIVATION_SLEEPING, ACTIVATION_DISABLED, moving, moving, false, true},
        {"sleeping and awake", ACTIVATION_SLEEPING, ACTIVATION_WANTS_SLEEP, moving, moving, true, true},
        {"two static", ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, fixed, fixed, true, false},
        {"static and kinematic", ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, fixed, kinematic, true, false},
        {"static and moving", ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, fixed, moving, true, true},
        {"no response flag", ACTIVATION_ACTIVE, ACTIVATION_ACTIVE, moving, noResponse, true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        klCollisionObject a;
        klCollisionObject b;
        a.setActivationStateForced(c.stateA);
        b.setActivationStateForced(c.stateB);
        a.setCollisionFlags(c.flagsA);
        b.setCollisionFlags(c.flagsB);
        EXPECT_EQ(dispatcher.shouldCollide(&a, &b), c.collide);
        EXPECT_EQ(dispatcher.shouldRespond(&a, &b), c.respond);
    }
    VetoObject veto;
    veto.setCheckCollideWith(true);
    klCollisionObject other;
    // Both objects are awake and static, a combination the table above accepts, so the refusal can
    // come only from the veto.
    EXPECT_FALSE(dispatcher.shouldCollide(&veto, &other));
}

// ---------------------------------------------------------------------------------------------------------
// World: objects, boxes and the detection pass

TEST_F(WorldTest, RemovingAnObjectMovesTheLastIntoItsPlace)
{
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    klCollisionObject* a = addObject(sphere, translation(0.0f, 0.0f, 0.0f));
    klCollisionObject* b = addObject(sphere, translation(5.0f, 0.0f, 0.0f));
    klCollisionObject* c = addObject(sphere, translation(10.0f, 0.0f, 0.0f));
    ASSERT_EQ(m_world.getObjectCount(), 3);

    m_world.removeObject(a);
    EXPECT_EQ(a->getBroadphaseHandle(), nullptr);
    ASSERT_EQ(m_world.getObjectCount(), 2);
    // Removal fills the gap with the last element: {a, b, c} becomes {c, b}. Object order is
    // therefore not stable across removals, and code holding an index must expect another object
    // there.
    EXPECT_EQ(m_world.getObjectArray()[0], c);
    EXPECT_EQ(m_world.getObjectArray()[1], b);
    // The ray passes through the place of the removed sphere, so a proxy left in the broadphase
    // would show up as a hit.
    EXPECT_FALSE(castRay(klVector3(0.0f, 0.0f, -5.0f), klVector3(0.0f, 0.0f, 5.0f)).foundHit());
    EXPECT_TRUE(castRay(klVector3(5.0f, 0.0f, -5.0f), klVector3(5.0f, 0.0f, 5.0f)).foundHit());

    // An object that is not in the world: nothing changes.
    klCollisionObject stranger;
    m_world.removeObject(&stranger);
    EXPECT_EQ(m_world.getObjectCount(), 2);
}

TEST_F(WorldTest, FirstBoxIsExactAndUpdatedBoxesGrowByTheBreakingThreshold)
{
    klCylinderShape* cylinder = keepShape(newCylinder(0, 4.0f, 6.0f));
    klCollisionObject* object = addObject(cylinder, translation(1.0f, 2.0f, 3.0f));
    // The half extents are (6, 4, 4) around (1, 2, 3), which gives -5, -2, -1 for the lower corner
    // and 7, 6, 7 for the upper one. Adding an object stores this box without any growth.
    EXPECT_TRUE(vec3Near(proxyMin(object), klVector3(-5.0f, -2.0f, -1.0f), TEST_TOLERANCE));
    EXPECT_TRUE(vec3Near(proxyMax(object), klVector3(7.0f, 6.0f, 7.0f), TEST_TOLERANCE));

    m_world.updateAabbs();
    // Each update computes the box afresh from the pose and adds 0.02 on every side. The growth
    // does not accumulate over updates.
    EXPECT_TRUE(vec3Near(proxyMin(object), klVector3(-5.02f, -2.02f, -1.02f), TEST_TOLERANCE));
    EXPECT_TRUE(vec3Near(proxyMax(object), klVector3(7.02f, 6.02f, 7.02f), TEST_TOLERANCE));

    object->getWorldTransform().setOrigin(klVector3(11.0f, 2.0f, 3.0f));
    m_world.updateAabbs();
    // The new lower x is 11 - 6 - 0.02 = 4.98. The old box ended at 7.02, so the ray at x = 1
    // below checks that the old place is really vacated.
    EXPECT_TRUE(vec3Near(proxyMin(object), klVector3(4.98f, -2.02f, -1.02f), TEST_TOLERANCE));
    EXPECT_TRUE(castRay(klVector3(11.0f, 2.0f, -10.0f), klVector3(11.0f, 2.0f, 10.0f)).foundHit());
    EXPECT_FALSE(castRay(klVector3(1.0f, 2.0f, -10.0f), klVector3(1.0f, 2.0f, 10.0f)).foundHit());
}

TEST_F(WorldTest, SleepingObjectsKeepTheirBoxUnlessAllBoxesAreUpdated)
{
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    klCollisionObject* sleeping = addObject(sphere, translation(0.0f, 0.0f, 0.0f));
    klCollisionObject* awake = addObject(sphere, translation(5.0f, 0.0f, 0.0f));
    // Put to sleep before it is moved, so its box can follow only if the world updates sleeping
    // objects too.
    sleeping->setActivationStateForced(ACTIVATION_SLEEPING);
    sleeping->getWorldTransform().setOrigin(klVector3(0.0f, 3.0f, 0.0f));
    awake->getWorldTransform().setOrigin(klVector3(5.0f, 3.0f, 0.0f));

    m_world.setUpdateAllAabbs(false);
    m_world.updateAabbs();
    // Still the exact box from when the object was added, neither moved to y = 3 nor grown by the
    // threshold.
    EXPECT_TRUE(vec3Near(proxyMin(sleeping), klVector3(-1.0f, -1.0f, -1.0f), TEST_TOLERANCE));
    // The awake sphere at (5, 3, 0) gives 5 - 1 - 0.02 = 3.98 and 3 - 1 - 0.02 = 1.98.
    EXPECT_TRUE(vec3Near(proxyMin(awake), klVector3(3.98f, 1.98f, -1.02f), TEST_TOLERANCE));

    m_world.setUpdateAllAabbs(true);
    m_world.updateAabbs();
    EXPECT_TRUE(vec3Near(proxyMin(sleeping), klVector3(-1.02f, 1.98f, -1.02f), TEST_TOLERANCE));
}

TEST_F(WorldTest, OversizedMovingObjectIsDisabledAndWarnedOnceThroughTheDrawer)
{
    klSphereShape* huge = keepShape(new klSphereShape(3e5f)); // box diagonal about 1.04e6
    klSphereShape* small = keepShape(new klSphereShape(1.0f));
    klCollisionObject* first = addObject(huge, translation(0.0f, 0.0f, 0.0f));
    // The flags are cleared to make the object a moving one. The size limit applies to moving
    // objects; the static sphere of the same size added later is accepted.
    first->setCollisionFlags(0);
    const klVector3 firstMin = proxyMin(first);

    // Without a drawer the object is disabled but the once-only report is kept for later.
    m_world.updateAabbs();
    EXPECT_EQ(first->getActivationState(), ACTIVATION_DISABLED);
    EXPECT_TRUE(klCollisionWorld::s_reportAabbOverflow);

    RecordingDrawer drawer;
    m_world.attachDebugDrawer(&drawer);
    EXPECT_EQ(m_world.debugDrawer(), &drawer);
    klCollisionObject* second = addObject(huge, translation(1.0f, 0.0f, 0.0f));
    second->setCollisionFlags(0);
    klCollisionObject* fixed = addObject(huge, translation(2.0f, 0.0f, 0.0f));
    klCollisionObject* normal = addObject(small, translation(3.0f, 0.0f, 0.0f));
    normal->setCollisionFlags(0);
    // Two passes with a drawer attached: the first delivers the report, and the second must not
    // repeat it.
    m_world.updateAabbs();
    m_world.updateAabbs();

    ASSERT_EQ(drawer.m_warnings.size(), 4u);
    EXPECT_EQ(drawer.m_warnings[0], "Overflow in AABB, object removed from simulation");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the string begins with this text. The rest of the line is not compared, apart from its
    // final newline.
    EXPECT_EQ(drawer.m_warnings[1].rfind("If you can reproduce this, please email ", 0), 0u);
    EXPECT_EQ(drawer.m_warnings[1].back(), '\n');
    EXPECT_EQ(drawer.m_warnings[2], "Please include above information, your Platform, version of OS.\n");
    EXPECT_EQ(drawer.m_warnings[3], "Thanks.\n");

    EXPECT_EQ(second->getActivationState(), ACTIVATION_DISABLED);
    EXPECT_TRUE(vec3Near(proxyMin(first), firstMin, 0.0f)); // keeps its old box
    EXPECT_EQ(fixed->getActivationState(), ACTIVATION_ACTIVE);
    // Floats near 3e5 are about 0.03 apart, so the corner cannot be resolved to the usual
    // tolerance and 0.05 is allowed.
    EXPECT_NEAR(proxyMin(fixed)[0], 2.0f - 3e5f - 0.02f, 0.05f); // a static object of that size is updated
    EXPECT_EQ(normal->getActivationState(), ACTIVATION_ACTIVE);
    EXPECT_EQ(m_world.getObjectCount(), 4);

    // The disabled object stays in the broadphase and ray queries still see it.
    const auto hit = castRay(klVector3(0.0f, 4e5f, 0.0f), klVector3(0.0f, 0.0f, 0.0f));
    ASSERT_TRUE(hit.foundHit());
    EXPECT_NEAR(hit.m_hitPoint[1], 3e5f, 1.0f);
}

TEST_F(WorldTest, NonFiniteObjectsStayOutOfTheWayOfOthers)
{
    RecordingDrawer drawer;
    m_world.attachDebugDrawer(&drawer);
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    addObject(sphere, translation(0.0f, 0.0f, 0.0f));
    // One object is not a number from the start; the next one is added with a finite pose and then
    // moved to infinity. This covers both the check on adding and the one on updating.
    klCollisionObject* lost = addObject(sphere, translation(KL_NAN, 0.0f, 0.0f));
    klCollisionObject* fixedLost = addObject(sphere, translation(5.0f, 0.0f, 0.0f));
    fixedLost->getWorldTransform().setOrigin(klVector3(KL_INF, 0.0f, 0.0f));
    addObject(sphere, translation(10.0f, 0.0f, 0.0f));
    m_world.performDiscreteCollisionDetection();

    EXPECT_EQ(lost->getActivationState(), ACTIVATION_DISABLED);
    // Both lost objects are static. Unlike mere size, a non-finite box disables static objects as
    // well.
    EXPECT_EQ(fixedLost->getActivationState(), ACTIVATION_DISABLED);
    // Two objects were disabled, but there is a single report of four calls.
    EXPECT_EQ(drawer.m_warnings.size(), 4u);
    for (float x : {0.0f, 10.0f})
    {
        const auto hit = castRay(klVector3(x, 0.0f, -5.0f), klVector3(x, 0.0f, 5.0f));
        ASSERT_TRUE(hit.foundHit()) << x;
        // The ray runs from z = -5 to 5 and meets the unit sphere at z = -1, so the fraction is 4
        // / 10.
        EXPECT_NEAR(hit.m_closestFraction, 0.4f, 0.002f);
    }
    // This ray passes beside the spheres at y = 3. A non-finite box left in the broadphase could
    // otherwise surface here as a false hit.
    EXPECT_FALSE(castRay(klVector3(0.0f, 3.0f, -5.0f), klVector3(0.0f, 3.0f, 5.0f)).foundHit());
}

/// A world holding one unit sphere at the origin, a second world beside it, and the objects and shapes a
/// misuse case creates. Objects and shapes are declared first so that they outlive both worlds.
struct MisuseScene
{
    MisuseScene()
    {
        // Both worlds write to the same drawer, so a warning counts for a case no matter which
        // world issued it.
        m_world.attachDebugDrawer(&m_drawer);
        m_other.attachDebugDrawer(&m_drawer);
        m_anchor.setShape(&m_unitSphere);
        m_world.addObject(&m_anchor);
    }

    /// A moving object with the given shape (null for none) overlapping the anchor.
    klCollisionObject* newObject(klCollisionShape* shape,
                                 const klVector3& origin = klVector3(0.5f, 0.0f, 0.0f))
    {
        // The scene owns the object, and growth of the vector moves only the owning pointers, so
        // raw pointers returned earlier remain valid. The newest object is also the one the test
        // examines through back().
        m_objects.emplace_back(new klCollisionObject());
        klCollisionObject* object = m_objects.back().get();
        object->setCollisionFlags(0);
        object->setShape(shape);
        object->getWorldTransform().setOrigin(origin);
        return object;
    }

    std::vector<std::unique_ptr<klCollisionObject>> m_objects;
    klSphereShape m_unitSphere{1.0f};
    klSphereShape m_negativeSphere{-1.0f};
    klCylinderShape m_negativeCylinder{klVector3(-1.0f, -2.0f, -1.0f)};
    klCollisionObject m_anchor;
    RecordingDrawer m_drawer;
    // Members are initialised in declaration order, and from here on each one uses those above it:
    // the dispatcher needs the configuration, and the worlds need the dispatcher, a broadphase and
    // the configuration. Reordering them would pass objects that are not yet constructed.
    klDefaultCollisionConfiguration m_configuration;
    klCollisionDispatcher m_dispatcher{&m_configuration};
    klDbvtBroadphase m_broadphase;
    // The second world has its own broadphase but shares the dispatcher and configuration with the
    // first.
    klDbvtBroadphase m_otherBroadphase;
    klCollisionWorld m_world{&m_dispatcher, &m_broadphase, &m_configuration};
    klCollisionWorld m_other{&m_dispatcher, &m_otherBroadphase, &m_configuration};
};

struct MisuseCase
{
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; all
    // they work on comes in through the scene.
    void (*misuse)(MisuseScene& scene);
    int objectCount;    // in the first world afterwards, the anchor included
    int pairCount;      // in the first world after two detection passes
    bool warned;        // the drawer received something
    bool misusedActive; // the last object the case created is still active (when it made one)
};

// The rows show two kinds of outcome. An add that is refused leaves the object count at 1 and the
// object active. An object that is held but has an unusable box or no shape counts as a member,
// giving 2, yet is disabled and has no proxy, so it forms no pairs.
const MisuseCase MISUSE_CASES[] = {
    {"added twice, removed twice, deleted",
     [](MisuseScene& scene)
     {
         klCollisionObject* object = scene.newObject(&scene.m_unitSphere);
         scene.m_world.addObject(object);
         scene.m_world.addObject(object);
         scene.m_world.performDiscreteCollisionDetection();
         scene.m_world.removeObject(object);
         // The second removal must do nothing, as the object no longer belongs to the world.
         scene.m_world.removeObject(object);
         scene.m_objects.clear(); // a proxy left behind would now point at freed memory
     },
     1, 0, true, true},
    {"added twice stays once",
     [](MisuseScene& scene)
     {
         klCollisionObject* object = scene.newObject(&scene.m_unitSphere);
         scene.m_world.addObject(object);
         // The repeated add brings other filter bits. It is refused as a whole: the count stays at
         // 2 and the pair with the anchor survives both detection passes.
         scene.m_world.addObject(object, 2, 2);
     },
     2, 1, true, true},
    {"added to a second world",
     [](MisuseScene& scene)
     {
         klCollisionObject* object = scene.newObject(&scene.m_unitSphere);
         scene.m_other.addObject(object);
         // The object already belongs to the other world, so this add is refused and the first
         // world is left with its anchor.
         scene.m_world.addObject(object);
     },
     1, 0, true, true},
    {"removed from a world that does not hold it",
     [](MisuseScene& scene)
     {
         klCollisionObject* object = scene.newObject(&scene.m_unitSphere);
         scene.m_other.addObject(object);
         // Removing or updating through the wrong world must not disturb the world that holds the
         // object, so membership and proxy are checked right afterwards.
         scene.m_world.removeObject(object);
         scene.m_world.updateObjectAabb(object);
         EXPECT_EQ(scene.m_other.getObjectCount(), 1);
         EXPECT_NE(object->getBroadphaseHandle(), nullptr);
     },
     1, 0, false, true},
    {"never added, removed", [](MisuseScene& scene) { scene.m_world.removeObject(scene.newObject(nullptr)); },
     1, 0, false, true},
    {"null object",
     [](MisuseScene& scene)
     {
         scene.m_world.addObject(nullptr);
         scene.m_world.removeObject(nullptr);
         scene.m_world.updateObjectAabb(nullptr);
     },
     1, 0, false, false},
    {"shapeless", [](MisuseScene& scene) { scene.m_world.addObject(scene.newObject(nullptr)); }, 1, 0, true,
     true},
    {"negative sphere radius",
     [](MisuseScene& scene) { scene.m_world.addObject(scene.newObject(&scene.m_negativeSphere)); }, 2, 0,
     true, false},
    {"negative cylinder extents",
     [](MisuseScene& scene) { scene.m_world.addObject(scene.newObject(&scene.m_negativeCylinder)); }, 2, 0,
     true, false},
    {"not a number when added",
     [](MisuseScene& scene)
     { scene.m_world.addObject(scene.newObject(&scene.m_unitSphere, klVector3(KL_NAN, 0.0f, 0.0f))); },
     2, 0, true, false},
    {"static and infinite after a detection pass",
     [](MisuseScene& scene)
     {
         klCollisionObject* object = scene.newObject(&scene.m_unitSphere);
         object->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
         scene.m_world.addObject(object);
         scene.m_world.performDiscreteCollisionDetection();
         // Establishes that the pair exists before the object goes bad, so the final count of 0
         // proves that it was taken away. A failed assertion leaves only this lambda; the caller
         // carries on.
         ASSERT_EQ(scene.m_world.getPairCache()->getPairCount(), 1);
         object->getWorldTransform().setOrigin(klVector3(0.5f, KL_INF, 0.0f));
     },
     2, 0, true, false},
    {"shape taken away after a detection pass",
     [](MisuseScene& scene)
     {
         klCollisionObject* object = scene.newObject(&scene.m_unitSphere);
         scene.m_world.addObject(object);
         scene.m_world.performDiscreteCollisionDetection();
         // The object stays a member without a shape. The next pass has to notice this, disable
         // the object and drop the pair made earlier.
         object->setShape(nullptr);
     },
     2, 0, true, false},
    {"not a number after a detection pass",
     [](MisuseScene& scene)
     {
         klCollisionObject* object = scene.newObject(&scene.m_unitSphere);
         scene.m_world.addObject(object);
         scene.m_world.performDiscreteCollisionDetection();
         // Only the rotation becomes invalid here while the origin stays finite, so a check of the
         // position alone would not catch it.
         object->getWorldTransform().getBasis()[0].setValue(KL_NAN, 0.0f, 0.0f);
     },
     2, 0, true, false},
};

TEST(CollisionWorld, RefusesWhatItCannotHold)
{
    for (const MisuseCase& c : MISUSE_CASES)
    {
        SCOPED_TRACE(c.name);
        // A row that produces a report uses up the static flag, so it is set again for each row;
        // otherwise later rows would see no warnings.
        klCollisionWorld::s_reportAabbOverflow = true;
        MisuseScene scene;
        c.misuse(scene);
        scene.m_world.performDiscreteCollisionDetection();
        scene.m_world.performDiscreteCollisionDetection();

        EXPECT_EQ(scene.m_world.getObjectCount(), c.objectCount);
        EXPECT_EQ(scene.m_world.getPairCache()->getPairCount(), c.pairCount);
        EXPECT_EQ(!scene.m_drawer.m_warnings.empty(), c.warned);
        // Misuse must not damage the broadphase, so the structure of both its trees is verified
        // after the passes.
        EXPECT_TRUE(scene.m_broadphase.m_trees[0].validate() && scene.m_broadphase.m_trees[1].validate());
        // The list is empty when the case created no object or deleted the ones it had.
        if (!scene.m_objects.empty())
        {
            klCollisionObject* object = scene.m_objects.back().get();
            EXPECT_EQ(object->getActivationState() != ACTIVATION_DISABLED, c.misusedActive);
            if (!c.misusedActive)
            {
                EXPECT_EQ(object->getBroadphaseHandle(), nullptr); // out of the broadphase, so no pairs
            }
        }
        // The anchor is still found where it is, and nothing but it.
        klCollisionWorld::ClosestRayResultCallback hit(klVector3(-3.0f, 0.0f, 0.0f),
                                                       klVector3(3.0f, 0.0f, 0.0f));
        scene.m_world.castRay(hit.m_rayFrom, hit.m_rayTo, hit);
        if (c.pairCount == 0)
        {
            EXPECT_EQ(hit.m_hitObject, &scene.m_anchor);
            // The ray is 6 long and reaches the anchor's surface at x = -1 after 2 units.
            EXPECT_NEAR(hit.m_closestFraction, 2.0f / 6.0f, 1e-3f);
        }
        // Every object goes away cleanly: removing what is held, from whichever world holds it.
        for (const auto& object : scene.m_objects)
        {
            // The object is removed from both worlds without asking which one holds it, relying on
            // removal being harmless for a world that does not.
            scene.m_world.removeObject(object.get());
            scene.m_other.removeObject(object.get());
            EXPECT_EQ(object->getCollisionWorld(), nullptr);
            EXPECT_EQ(object->getBroadphaseHandle(), nullptr);
        }
        // The anchor is not in m_objects, so it is what remains.
        EXPECT_EQ(scene.m_world.getObjectCount(), 1);
    }
}

TEST_F(WorldTest, DetectionPassGivesEachOverlappingPairOneAlgorithm)
{
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    klCollisionObject* a = addObject(sphere, translation(0.0f, 0.0f, 0.0f));
    klCollisionObject* b = addObject(sphere, translation(1.5f, 0.0f, 0.0f));
    addObject(sphere, translation(10.0f, 0.0f, 0.0f));
    klCollisionObject* sleeperA = addObject(sphere, translation(20.0f, 0.0f, 0.0f));
    klCollisionObject* sleeperB = addObject(sphere, translation(21.0f, 0.0f, 0.0f));
    sleeperA->setActivationStateForced(ACTIVATION_SLEEPING);
    sleeperB->setActivationStateForced(ACTIVATION_DISABLED);
    VetoObject* veto = new VetoObject();
    veto->setCheckCollideWith(true);
    // The spheres at 30 and 31 overlap, so the broadphase pairs them, but the veto keeps that pair
    // from getting an algorithm.
    addObjectOf(veto, sphere, translation(30.0f, 0.0f, 0.0f));
    addObject(sphere, translation(31.0f, 0.0f, 0.0f));

    klPoolAllocator* pool = m_configuration.getAlgorithmPool();
    // Baseline for counting algorithms by the elements missing from the pool.
    const int freeBefore = pool->getFreeCount();
    m_world.performDiscreteCollisionDetection();
    // The second pass has to reuse the algorithm of the first; creating another would take one
    // more element from the pool.
    m_world.performDiscreteCollisionDetection();

    klOverlappingPairCache* pairs = m_world.getPairCache();
    // The pairs are a with b, the two sleepers, and the veto object with its neighbour. The sphere
    // at x = 10 overlaps nothing.
    ASSERT_EQ(pairs->getPairCount(), 3);
    klProxyPair* touching = pairs->lookupPair(a->getBroadphaseHandle(), b->getBroadphaseHandle());
    ASSERT_NE(touching, nullptr);
    ASSERT_NE(touching->m_collisionAlgorithm, nullptr);
    // Objects that do not move have no time of impact.
    a->setInterpolationWorldTransform(a->getWorldTransform());
    // With equal interpolation and world transforms there is no motion, and the value 1 stands for
    // no impact within the step.
    b->setInterpolationWorldTransform(b->getWorldTransform());
    klDispatcherInfo info;
    EXPECT_EQ(touching->m_collisionAlgorithm->calculateTimeOfImpact(a, b, info, nullptr), 1.0f);
    EXPECT_EQ(pairs->lookupPair(sleeperA->getBroadphaseHandle(), sleeperB->getBroadphaseHandle())
                  ->m_collisionAlgorithm,
              nullptr);
    EXPECT_GT(veto->m_vetoCalls, 0);
    EXPECT_EQ(pool->getFreeCount(), freeBefore - 1); // one algorithm, created once, from the pool

    // A continuous pass records the earliest time of impact, 1 without motion.
    m_world.getDispatchInfo().m_dispatchMode = klDispatcherInfo::DISPATCH_CONTINUOUS;
    // Starts above the possible result, so the 1 expected afterwards must have been written by the
    // pass.
    m_world.getDispatchInfo().m_impactTime = 2.0f;
    m_world.performDiscreteCollisionDetection();
    EXPECT_EQ(m_world.getDispatchInfo().m_impactTime, 1.0f);

    m_world.removeObject(b);
    // Removing b drops its pair with a, and the pair's algorithm goes back to the pool; the two
    // pairs without an algorithm remain.
    EXPECT_EQ(pairs->getPairCount(), 2);
    EXPECT_EQ(pool->getFreeCount(), freeBefore);
}

/// One chunk of a finished snapshot, read back from the buffer (headers may be misaligned there).
struct ChunkView
{
    klChunk header;
    // Points into the serializer's buffer and owns nothing, so a view is usable only as long as
    // the serializer and its buffer are.
    const unsigned char* data;
};

// Starts behind the snapshot header and moves on by one chunk header plus that chunk's payload
// each time, stopping when no complete chunk header is left. It trusts the stored lengths, so the
// snapshot must be finished and must not have overflowed.
std::vector<ChunkView> readChunks(const klDefaultSerializer& serializer)
{
    std::vector<ChunkView> chunks;
    const unsigned char* buffer = serializer.bufferData();
    int offset = KL_SNAPSHOT_HEADER_SIZE;
    while (offset + int(sizeof(klChunk)) <= serializer.bufferSize())
    {
        ChunkView chunk;
        // Copied byte by byte because the chunk may start at an address that is not aligned for
        // the header type.
        std::memcpy(&chunk.header, buffer + offset, sizeof(klChunk));
        chunk.data = buffer + offset + sizeof(klChunk);
        chunks.push_back(chunk);
        // The stored length covers the payload alone, so the size of the header has to be added.
        offset += int(sizeof(klChunk)) + chunk.header.m_byteLength;
    }
    return chunks;
}

// Copies the record out of the buffer for the same alignment reason. The chunk must be a collision
// object chunk with at least a full record of payload, which the test checks by its code and
// length.
klCollisionObjectFloatData readObjectRecord(const ChunkView& chunk)
{
    klCollisionObjectFloatData record;
    std::memcpy(&record, chunk.data, sizeof(record));
    return record;
}

/// An object of another internal type (as a rigid body is): not written as a plain object.
class OtherTypeObject : public klCollisionObject
{
public:
    OtherTypeObject() { m_internalType = TYPE_RIGID_BODY; }
};

TEST_F(WorldTest, SnapshotWritesPlainObjectsThenEachShapeOnce)
{
    klCylinderShape* cylinder = keepShape(newCylinder(0, 4.0f, 6.0f));
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    klCollisionObject* named = addObject(cylinder, translation(1.0f, 2.0f, 3.0f));
    named->setFriction(0.25f);
    // Friction, name and this state differ from the defaults, so the checks below show that real
    // values were written and not those of a new object.
    named->setActivationStateForced(ACTIVATION_WANTS_SLEEP);
    addObject(cylinder, translation(0.0f, 10.0f, 0.0f));
    addObjectOf(new OtherTypeObject(), sphere, translation(0.0f, 20.0f, 0.0f));

    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.registerName(named, "floor");
    m_world.serialize(&serializer);
    // Has to hold before the chunks are read, because the walk depends on complete headers and
    // lengths.
    ASSERT_FALSE(serializer.overflowed());

    const std::vector<ChunkView> chunks = readChunks(serializer);
    std::vector<int> codes;
    for (const ChunkView& chunk : chunks)
    {
        codes.push_back(chunk.header.m_code);
    }
    // The name chunk follows the record that named it; the rigid-body-like object has no chunk of its own.
    // Then each distinct shape once, in order of first use, whatever the type of the object using it.
    const std::vector<int> expectedCodes = {KL_CHUNK_COLLISION_OBJECT,
                                            KL_CHUNK_ARRAY,
                                            KL_CHUNK_COLLISION_OBJECT,
                                            KL_CHUNK_SHAPE,
                                            KL_CHUNK_SHAPE,
                                            KL_CHUNK_SCHEMA};
    // A fatal check, because the fixed indices 0 to 4 used below are valid only if the sequence is
    // exactly this one.
    ASSERT_EQ(codes, expectedCodes);

    const klCollisionObjectFloatData first = readObjectRecord(chunks[0]);
    // Index 2, since the name chunk of the first object sits between the two records.
    const klCollisionObjectFloatData second = readObjectRecord(chunks[2]);
    EXPECT_EQ(chunks[0].header.m_byteLength, int(sizeof(klCollisionObjectFloatData)));
    EXPECT_EQ(chunks[0].header.m_count, 1);
    // The record leaves the proxy and the root shape null although the object has a proxy while it
    // is in the world.
    EXPECT_EQ(first.m_broadphaseHandle, nullptr);
    EXPECT_EQ(first.m_rootCollisionShape, nullptr);
    EXPECT_NE(first.m_collisionShape, nullptr);
    EXPECT_EQ(first.m_collisionShape, second.m_collisionShape); // one shape, one number
    // Pointers in the records act as keys: a field refers to the chunk whose old address has the
    // same value. The name and the shape are both matched in this way.
    EXPECT_EQ(static_cast<void*>(first.m_name), chunks[1].header.m_oldAddress);
    EXPECT_EQ(second.m_name, nullptr);
    // Building a string from a bare pointer works only if the stored name includes its terminating
    // zero, so this checks the terminator too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunks[1].data)), "floor");
    EXPECT_NE(chunks[0].header.m_oldAddress, chunks[2].header.m_oldAddress);
    EXPECT_EQ(first.m_worldTransform.m_origin.m_floats[0], 1.0f);
    EXPECT_EQ(first.m_worldTransform.m_origin.m_floats[2], 3.0f);
    EXPECT_EQ(first.m_worldTransform.m_basis.m_el[1].m_floats[1], 1.0f);
    EXPECT_EQ(first.m_friction, 0.25f);
    EXPECT_EQ(first.m_activationState1, int(ACTIVATION_WANTS_SLEEP));
    EXPECT_EQ(first.m_collisionFlags, int(klCollisionObject::FLAG_STATIC_OBJECT));
    EXPECT_EQ(first.m_internalType, int(klCollisionObject::TYPE_COLLISION_OBJECT));
    EXPECT_EQ(first.m_contactProcessingThreshold, KL_LARGE_FLOAT);
    EXPECT_EQ(first.m_islandTag1, -1);
    EXPECT_EQ(first.m_anisotropicFriction.m_floats[1], 1.0f);

    // The objects' shape field names the cylinder's chunk; the sphere's chunk follows it.
    EXPECT_EQ(first.m_collisionShape, chunks[3].header.m_oldAddress);
    klCollisionShapeData cylinderRecord;
    std::memcpy(&cylinderRecord, chunks[3].data, sizeof(cylinderRecord));
    EXPECT_EQ(cylinderRecord.m_shapeType, int(SHAPE_CYLINDER));
    klCollisionShapeData sphereRecord;
    std::memcpy(&sphereRecord, chunks[4].data, sizeof(sphereRecord));
    EXPECT_EQ(sphereRecord.m_shapeType, int(SHAPE_SPHERE));
}

// ---------------------------------------------------------------------------------------------------------
// Ray queries

TEST_F(WorldTest, RaysHitRoundedShapesWhereTheExactSurfaceIs)
{
    std::mt19937 generator(20261222u);
    int hits = 0;
    int misses = 0;
    for (int kind = 0; kind < 5; ++kind) // cylinders along x, y and z, a sphere, then a box
    {
        for (int poseIndex = 0; poseIndex < 6; ++poseIndex)
        {
            const float radius = rangeFloat(generator, 0.3f, 3.0f);
            const float halfHeight = rangeFloat(generator, 0.3f, 3.0f);
            klCollisionShape* shape = nullptr;
            RefShape reference{};
            if (kind < 3)
            {
                shape = keepShape(newCylinder(kind, radius, halfHeight));
                reference = refCylinder(kind, radius, halfHeight);
            }
            else if (kind == 3)
            {
                shape = keepShape(new klSphereShape(radius));
                reference = refSphere(radius);
            }
            else
            {
                const klVector3 halfExtents(radius, halfHeight, rangeFloat(generator, 0.3f, 3.0f));
                shape = keepShape(new klBoxShape(halfExtents));
                reference = refBox(halfExtents);
            }
            const klTransform pose = randomPose(generator, 5.0f);
            klCollisionObject* object = addObject(shape, pose);
            for (int rayIndex = 0; rayIndex < 60; ++rayIndex)
            {
                klVector3 from = randomVector(generator, 1.0f);
                // The start lies 15 from the centre. The largest shape here, a box with half
                // extents of 3, reaches about 5.2, so the ray starts outside.
                from = pose.getOrigin() + from.safeNormalized() * 15.0f;
                const klVector3 target = pose.getOrigin() + randomVector(generator, 3.5f);
                // The end lies at the target or up to twice as far away, so some segments stop
                // within the shape while others pass beyond it.
                const klVector3 to = from + (target - from) * rangeFloat(generator, 1.0f, 2.0f);
                const RefRayHit expected = reference.cast(pose, from, to);
                const auto result = castRay(from, to);
                SCOPED_TRACE(::testing::Message()
                             << "kind " << kind << " pose " << poseIndex << " ray " << rayIndex);
                // Rays that come within 0.02 of the surface on either side are not judged, as
                // rounding could turn them either way. Clearly outside must miss, and clearly
                // inside must hit.
                if (expected.clearance > 0.02)
                {
                    EXPECT_FALSE(result.foundHit());
                    ++misses;
                }
                else if (expected.hit && expected.clearance < -0.02)
                {
                    ASSERT_TRUE(result.foundHit());
                    EXPECT_EQ(result.m_hitObject, object);
                    ++hits;
                    const RefVec direction = (RefVec(to) - RefVec(from)).normalized();
                    const double length = (RefVec(to) - RefVec(from)).length();
                    // The normal faces against the ray, so the sign is flipped to obtain a
                    // positive cosine.
                    const double cosine = -direction.dot(expected.normal);
                    // Distance from the surface along the normal: a shallow hit slides far along the ray for
                    // a small surface error.
                    const double gap = (double(result.m_closestFraction) - expected.fraction) * length;
                    // An example: with a cosine of 0.1, an error of 0.005 along the ray is only
                    // 0.0005 off the surface and passes.
                    EXPECT_LE(std::fabs(gap) * cosine, RAY_SURFACE_TOLERANCE);
                    const double angle = refAngle(RefVec(result.m_hitNormal), expected.normal);
                    EXPECT_LE(angle, RAY_NORMAL_TOLERANCE);
                    EXPECT_NEAR(result.m_hitNormal.length(), 1.0f, 1e-5f);
                    const klVector3 interpolated =
                        from * (1.0f - result.m_closestFraction) + to * result.m_closestFraction;
                    EXPECT_TRUE(vec3Near(result.m_hitPoint, interpolated, 1e-5f));
                }
            }
            // Removed before the next pose, so each ray meets a single object and the reference
            // needs to know only one shape.
            m_world.removeObject(object);
        }
    }
    // Guards against a test that passes without checking anything: of the 1800 rays, enough must
    // fall into each judged group.
    EXPECT_GT(hits, 80);
    EXPECT_GT(misses, 80);
}

TEST_F(WorldTest, CompoundRaysReportTheNearestChildAndRestoreTheShape)
{
    klCompoundShape* compound = keepShape(new klCompoundShape());
    klCylinderShape* cylinderX = keepShape(newCylinder(0, 1.0f, 2.0f));
    klSphereShape* sphere = keepShape(new klSphereShape(1.2f));
    klCylinderShape* cylinderZ = keepShape(newCylinder(2, 0.8f, 1.5f));
    klQuaternion tilt;
    tilt.setRotation(klVector3(1.0f, 1.0f, 0.0f), 0.7f);
    const klTransform childPoses[] = {translation(-2.5f, 0.0f, 0.0f), translation(2.5f, 0.5f, 0.0f),
                                      klTransform(tilt, klVector3(0.0f, 2.5f, 0.5f))};
    compound->addChildShape(childPoses[0], cylinderX);
    compound->addChildShape(childPoses[1], sphere);
    compound->addChildShape(childPoses[2], cylinderZ);
    // Must be in the order in which the children were added, as the index is later compared with
    // the child index that the query reports.
    const RefShape references[] = {refCylinder(0, 1.0f, 2.0f), refSphere(1.2f), refCylinder(2, 0.8f, 1.5f)};

    std::mt19937 generator(7u);
    int hitsPerChild[3] = {0, 0, 0};
    int misses = 0;
    for (int poseIndex = 0; poseIndex < 5; ++poseIndex)
    {
        const klTransform pose = randomPose(generator, 4.0f);
        klCollisionObject* object = addObject(compound, pose);
        for (int rayIndex = 0; rayIndex < 80; ++rayIndex)
        {
            const klVector3 from = pose.getOrigin() + randomVector(generator, 1.0f).safeNormalized() * 15.0f;
            const klVector3 to = pose.getOrigin() + randomVector(generator, 4.0f);
            int nearestChild = -1;
            // Any fraction on the segment is at most 1, so the first child that is hit replaces
            // this start value.
            double nearestFraction = 2.0;
            bool clear = true;
            bool deep = false;
            for (int child = 0; child < 3; ++child)
            {
                // The child's pose within the compound is applied first and the object's pose
                // second, which places the reference in world space.
                const RefRayHit expected = references[child].cast(pose * childPoses[child], from, to);
                clear = clear && expected.clearance > 0.02;
                if (expected.hit && expected.fraction < nearestFraction)
                {
                    nearestFraction = expected.fraction;
                    nearestChild = child;
                    // Set together with the nearest child, so it tells whether that particular hit
                    // is deep enough to be judged, not whether some other child was hit deeply.
                    deep = expected.clearance < -0.02;
                }
            }
            PartRecordingCallback result(from, to);
            m_world.castRay(from, to, result);
            // Checked after hits and misses alike: whatever the query shows while it runs, the
            // object must have its compound back.
            EXPECT_EQ(object->getCollisionShape(), compound);
            SCOPED_TRACE(::testing::Message() << "pose " << poseIndex << " ray " << rayIndex);
            if (clear)
            {
                EXPECT_FALSE(result.foundHit());
                ++misses;
            }
            else if (nearestChild >= 0 && deep)
            {
                ASSERT_TRUE(result.foundHit());
                ASSERT_TRUE(result.m_hasPart);
                const double length = (RefVec(to) - RefVec(from)).length();
                // The surface tolerance is a distance, so dividing it by the segment length turns
                // it into a fraction. At a length of 15 this allows about 6.7e-5.
                EXPECT_NEAR(result.m_closestFraction, nearestFraction, RAY_SURFACE_TOLERANCE / length);
                EXPECT_EQ(result.m_part.m_shapePart, -1);
                // For a compound the child index arrives in the triangle index, while the shape
                // part stays at -1.
                EXPECT_EQ(result.m_part.m_triangleIndex, nearestChild);
                const klCollisionShape* children[] = {cylinderX, sphere, cylinderZ};
                EXPECT_EQ(result.m_shapeDuringHit, children[nearestChild]);
                ++hitsPerChild[nearestChild];
            }
        }
        m_world.removeObject(object);
    }
    EXPECT_GT(misses, 20);
    // Every child has to be the nearest one several times, otherwise a wrong index for one of them
    // could go unnoticed.
    for (int count : hitsPerChild)
    {
        EXPECT_GT(count, 5);
    }
}

TEST_F(WorldTest, ClosestHitWinsWhateverTheInsertionOrder)
{
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    const float centres[] = {2.0f, 5.0f, 8.0f};
    const int orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders)
    {
        for (int passes = 0; passes < 3; ++passes) // 0: all proxies in the moving tree; later: some at rest
        {
            SCOPED_TRACE(::testing::Message() << order[0] << order[1] << order[2] << " passes " << passes);
            klCollisionObject* objects[3] = {};
            for (int i : order)
            {
                // Objects are stored by their place on the line and not by when they were added,
                // so the expectations below are the same for all six orders.
                objects[i] = addObject(sphere, translation(centres[i], 0.0f, 0.0f));
                for (int p = 0; p < passes; ++p)
                {
                    m_world.performDiscreteCollisionDetection();
                }
            }
            const auto forward = castRay(klVector3(-5.0f, 0.0f, 0.0f), klVector3(15.0f, 0.0f, 0.0f));
            ASSERT_TRUE(forward.foundHit());
            EXPECT_EQ(forward.m_hitObject, objects[0]);
            // The nearest surface is at x = 1, which is 6 units along a ray of length 20. The
            // backward ray meets x = 9 after 6 units as well.
            EXPECT_NEAR(forward.m_closestFraction, 0.3f, 0.001f);
            EXPECT_TRUE(vec3Near(forward.m_hitNormal, klVector3(-1.0f, 0.0f, 0.0f), 0.01f));

            const auto backward = castRay(klVector3(15.0f, 0.0f, 0.0f), klVector3(-5.0f, 0.0f, 0.0f));
            ASSERT_TRUE(backward.foundHit());
            EXPECT_EQ(backward.m_hitObject, objects[2]);
            EXPECT_NEAR(backward.m_closestFraction, 0.3f, 0.001f);
            // Picking acts on the object the query hands back (it keeps a held body awake).
            backward.m_hitObject->requestActivationState(ACTIVATION_ALWAYS_ACTIVE);
            EXPECT_EQ(objects[2]->getActivationState(), ACTIVATION_ALWAYS_ACTIVE);
            removeAllObjects();
        }
    }
}

TEST_F(WorldTest, FilterGroupAndMaskSelectObjects)
{
    struct Case
    {
        const char* name;
        // A hit needs both the object's group in the ray's mask and the ray's group in the
        // object's mask. In the custom row 4 & 4 and 1 & 1 are both non-zero. With the sign bit
        // the result of the mask is negative as a short, so the check must be for non-zero and not
        // for greater than zero.
        short objectGroup, objectMask, rayGroup, rayMask;
        bool hit;
    };

    const Case cases[] = {
        {"defaults", 1, -1, 1, -1, true},
        {"ray mask 2 rejects group 1", 1, -1, 1, 2, false},
        {"object mask rejects ray group", 2, 2, 1, -1, false},
        {"custom bits on both sides", 4, 1, 1, 4, true},
        {"sign bit group", short(-32768), -1, 1, short(-32768), true},
        {"zero group", 0, -1, 1, -1, false},
    };
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The filtered object sits in front of a default one, which a rejected ray must reach instead.
        klCollisionObject* front =
            addObject(sphere, translation(0.0f, 0.0f, 0.0f), c.objectGroup, c.objectMask);
        klCollisionObject* back = addObject(sphere, translation(0.0f, 0.0f, 4.0f), 1, c.rayMask);
        klCollisionWorld::ClosestRayResultCallback result(klVector3(0.0f, 0.0f, -5.0f),
                                                          klVector3(0.0f, 0.0f, 10.0f));
        result.m_filterGroup = c.rayGroup;
        result.m_filterMask = c.rayMask;
        m_world.castRay(result.m_rayFrom, result.m_rayTo, result);
        // The back object has group 1 and takes the ray's mask as its own, and the ray's group is
        // 1 in all rows. Both filter conditions therefore come down to bit 0 of the ray's mask.
        const bool backVisible = (c.rayMask & 1) != 0;
        EXPECT_EQ(result.m_hitObject, c.hit ? front : (backVisible ? back : nullptr));
        removeAllObjects();
    }
}

TEST_F(WorldTest, RayStartingInsideAConvexShapeReportsOnlyShapesAhead)
{
    klSphereShape* big = keepShape(new klSphereShape(2.0f));
    klSphereShape* small = keepShape(new klSphereShape(1.0f));
    klCylinderShape* cylinder = keepShape(newCylinder(1, 1.0f, 1.0f));
    addObject(big, translation(0.0f, 0.0f, 0.0f));
    addObject(cylinder, translation(0.0f, 10.0f, 0.0f));

    // The start is 0.5 from the centre of the radius 2 sphere. Leaving a convex shape from within
    // is not reported as a hit.
    EXPECT_FALSE(castRay(klVector3(0.5f, 0.0f, 0.0f), klVector3(10.0f, 0.0f, 0.0f)).foundHit());
    EXPECT_FALSE(castRay(klVector3(0.0f, 10.5f, 0.2f), klVector3(0.0f, 10.5f, 5.0f)).foundHit());
    EXPECT_FALSE(castRay(klVector3(0.0f, 10.0f, 0.0f), klVector3(0.0f, 20.0f, 0.0f)).foundHit());

    klCollisionObject* ahead = addObject(small, translation(6.0f, 0.0f, 0.0f));
    const auto hit = castRay(klVector3(0.0f, 0.0f, 0.0f), klVector3(10.0f, 0.0f, 0.0f));
    ASSERT_TRUE(hit.foundHit());
    EXPECT_EQ(hit.m_hitObject, ahead);
    // The small sphere's near surface is at x = 5 on a ray of length 10. The sphere around the
    // start must neither be reported nor hide the one ahead.
    EXPECT_NEAR(hit.m_closestFraction, 0.5f, 0.002f);
}

TEST_F(WorldTest, GrazingRaysMissOrTouchTheSurfaceTangentially)
{
    // The demo cylinder: along x, radius 4, half length 6.
    klCylinderShape* cylinder = keepShape(newCylinder(0, 4.0f, 6.0f));
    addObject(cylinder, klTransform());

    struct Case
    {
        const char* name;
        klVector3 from, to, touch, normal;
    };

    const Case cases[] = {
        {"across the side", klVector3(0.0f, 4.0f, -20.0f), klVector3(0.0f, 4.0f, 20.0f),
         klVector3(0.0f, 4.0f, 0.0f), klVector3(0.0f, 1.0f, 0.0f)},
        {"across the cap", klVector3(6.0f, 0.0f, -20.0f), klVector3(6.0f, 0.0f, 20.0f),
         klVector3(6.0f, 0.0f, 0.0f), klVector3(1.0f, 0.0f, 0.0f)},
        {"along the side", klVector3(-20.0f, 0.0f, 4.0f), klVector3(20.0f, 0.0f, 4.0f),
         klVector3(-6.0f, 0.0f, 4.0f), klVector3(0.0f, 0.0f, 1.0f)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto result = castRay(c.from, c.to);
        // Rounding decides whether a ray exactly on the surface counts as a hit, so both outcomes
        // are accepted and only a reported hit is examined.
        if (result.foundHit())
        {
            // A tangential touch: a surface point, a normal across the ray, never a point inside.
            const klVector3 direction = (c.to - c.from).normalized();
            // A dot product below 0.2 keeps the normal within about 12 degrees of perpendicular to
            // the ray.
            EXPECT_LT(std::fabs(result.m_hitNormal.dot(direction)), 0.2f);
            EXPECT_GT(result.m_hitNormal.dot(c.normal), 0.9f);
            // Only the height above or below the surface is limited. The point may slide along the
            // surface, because a tangential ray has no sharply defined place of contact.
            EXPECT_LE((result.m_hitPoint - c.touch).dot(c.normal), 0.01f);
            EXPECT_GE((result.m_hitPoint - c.touch).dot(c.normal), -0.01f);
        }
    }
    // Just outside the surface: always a miss.
    EXPECT_FALSE(castRay(klVector3(0.0f, 4.05f, -20.0f), klVector3(0.0f, 4.05f, 20.0f)).foundHit());
}

TEST_F(WorldTest, BadRayInputAnswersNoHitOrACorrectHit)
{
    klCylinderShape* cylinder = keepShape(newCylinder(0, 4.0f, 6.0f));
    klCylinderShape* empty = keepShape(newCylinder(1, 0.0f, 0.0f));
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    addObject(cylinder, klTransform());
    addObject(empty, translation(0.0f, 20.0f, 0.0f));
    addObject(sphere, translation(1e6f, 0.0f, 0.0f));
    klSphereShape* huge = keepShape(new klSphereShape(4e5f));
    klCollisionObject* overflowing = addObject(huge, translation(0.0f, -1e6f, 0.0f));
    overflowing->setCollisionFlags(0);
    RecordingDrawer drawer;
    m_world.attachDebugDrawer(&drawer);
    m_world.performDiscreteCollisionDetection();
    m_world.performDiscreteCollisionDetection();
    // The object is out of action for the simulation, yet the last table row and the final ray
    // still have to treat it as a target.
    EXPECT_EQ(overflowing->getActivationState(), ACTIVATION_DISABLED);
    EXPECT_EQ(drawer.m_warnings.size(), 4u);

    struct Case
    {
        const char* name;
        klVector3 from, to;
        // Permission and not a demand: a row with this set may also end without a hit, while a row
        // without it fails as soon as something is hit.
        bool mayHit;
        klVector3 hitPoint; // when a hit is allowed, it must lie here
        float tolerance;
    };

    const klVector3 none(0.0f, 0.0f, 0.0f);
    const Case cases[] = {
        {"zero length outside", klVector3(0.0f, 0.0f, -10.0f), klVector3(0.0f, 0.0f, -10.0f), false, none,
         0.0f},
        {"zero length inside", klVector3(0.0f, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 0.0f), false, none, 0.0f},
        {"zero length on the surface", klVector3(0.0f, 0.0f, 4.0f), klVector3(0.0f, 0.0f, 4.0f), false, none,
         0.0f},
        {"NaN start", klVector3(KL_NAN, 0.0f, -10.0f), klVector3(0.0f, 0.0f, 10.0f), false, none, 0.0f},
        {"NaN end", klVector3(0.0f, 0.0f, -10.0f), klVector3(0.0f, KL_NAN, 10.0f), false, none, 0.0f},
        {"infinite end", klVector3(0.0f, 0.0f, -10.0f), klVector3(0.0f, 0.0f, KL_INF), false, none, 0.0f},
        {"infinite start", klVector3(-KL_INF, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 0.0f), false, none, 0.0f},
        {"start inside the cylinder", klVector3(1.0f, 1.0f, 0.0f), klVector3(1.0f, 1.0f, 30.0f), false, none,
         0.0f},
        {"through a zero-size cylinder", klVector3(0.0f, 20.0f, -10.0f), klVector3(0.0f, 20.0f, 10.0f), true,
         klVector3(0.0f, 20.0f, 0.0f), 0.05f},
        {"beside a zero-size cylinder", klVector3(0.0f, 20.5f, -10.0f), klVector3(0.0f, 20.5f, 10.0f), false,
         none, 0.0f},
        {"object at 1e6", klVector3(1e6f - 10.0f, 0.0f, 0.0f), klVector3(1e6f + 10.0f, 0.0f, 0.0f), true,
         klVector3(1e6f - 1.0f, 0.0f, 0.0f), 0.2f},
        {"overflowing object", klVector3(0.0f, -4e5f, -10.0f), klVector3(0.0f, -5e5f, -10.0f), true,
         klVector3(0.0f, -6e5f, -10.0f), 1.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        klCollisionWorld::ClosestRayResultCallback result(c.from, c.to);
        // A recognisable value that is not a unit normal, so a query that writes the normal
        // without having found anything is caught.
        result.m_hitNormal.setValue(7.0f, 7.0f, 7.0f);
        m_world.castRay(c.from, c.to, result);
        if (!result.foundHit())
        {
            EXPECT_EQ(result.m_closestFraction, 1.0f);
            EXPECT_TRUE(vec3Near(result.m_hitNormal, klVector3(7.0f, 7.0f, 7.0f), 0.0f)); // untouched
            continue;
        }
        ASSERT_TRUE(c.mayHit);
        EXPECT_GE(result.m_closestFraction, 0.0f);
        EXPECT_LT(result.m_closestFraction, 1.0f);
        // At 1e6 floats are about 0.06 apart, which is why that row allows 0.2 where the one for
        // the zero-size cylinder allows 0.05.
        EXPECT_TRUE(vec3Near(result.m_hitPoint, c.hitPoint, c.tolerance));
        EXPECT_NEAR(result.m_hitNormal.length(), 1.0f, 1e-4f);
    }
    // The segment that grows into the overflowing sphere ends short of it: nothing; reaching it: a hit.
    const auto reached = castRay(klVector3(0.0f, -4e5f, -10.0f), klVector3(0.0f, -7e5f, -10.0f));
    ASSERT_TRUE(reached.foundHit());
    // The sphere of radius 4e5 is centred at y = -1e6, so its top is at -6e5. This segment crosses
    // it on the way to -7e5.
    EXPECT_NEAR(reached.m_hitPoint[1], -6e5f, 1.0f);
}

TEST_F(WorldTest, RaysAllocateNothing)
{
    klCylinderShape* cylinder = keepShape(newCylinder(0, 4.0f, 6.0f));
    klCompoundShape* compound = keepShape(new klCompoundShape());
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    compound->addChildShape(translation(0.0f, 2.0f, 0.0f), sphere);
    compound->addChildShape(translation(0.0f, -2.0f, 0.0f), keepShape(newCylinder(2, 1.0f, 1.0f)));
    addObject(cylinder, klTransform());
    addObject(compound, translation(0.0f, 0.0f, 8.0f));
    m_world.performDiscreteCollisionDetection();

    // The renderer's way: one query for a whole image, parallel rays from a grid.
    const klVector3 segment(0.0f, 0.0f, 60.0f);
    klCollisionWorld::ClosestRayResultCallback result(klVector3(0.0f, 0.0f, 0.0f), segment);
    klRayQuery query(m_world, result);
    // The common direction and length are set once; after that each ray passes only its start.
    // This has to come before the first castParallelRay.
    query.setParallelSegment(segment);
    int hits = 0;
    auto castImage = [&](int size)
    {
        for (int y = 0; y < size; ++y)
        {
            for (int x = 0; x < size; ++x)
            {
                const klVector3 from(-10.0f + 20.0f * float(x) / float(size),
                                     -10.0f + 20.0f * float(y) / float(size), -30.0f);
                const klVector3 to = from + segment;
                // The query keeps using this one callback, so it must be reset before each ray or
                // the previous hit would still be in it.
                result.reset(from, to);
                query.castParallelRay(from);
                hits += result.foundHit() ? 1 : 0;

                // And through the world's own query.
                klCollisionWorld::ClosestRayResultCallback single(to, from);
                // Runs the same segment backwards, so the two ways of casting approach the scene
                // from opposite sides.
                m_world.castRay(to, from, single);
                hits += single.foundHit() ? 1 : 0;
            }
        }
    };
    // Lets anything that is set up on first use do its allocating before the counter exists, so
    // only the steady state is measured.
    castImage(8); // warm-up

    klCountingAllocator counter;
    hits = 0;
    castImage(64);
    // Read before the checks, so that nothing the test macros might allocate is counted against
    // the rays.
    const int allocationsDuringRays = counter.total();
    // The image makes 8192 casts, two per pixel. Enough of them must hit, as rays that miss
    // everything would say little about the path that computes hits.
    EXPECT_GT(hits, 1000);
    EXPECT_EQ(allocationsDuringRays, 0);

    // The counter itself is live: one aligned block and one new are seen.
    klFreeAligned(klAllocAligned(32, 16));
    // The volatile pointer keeps the compiler from removing the matching new and delete, which it
    // would otherwise be allowed to do.
    int* volatile number = new int(3);
    delete number;
    // These are totals since the counter was created, so a count of exactly 1 also confirms that
    // the rays added nothing.
    EXPECT_EQ(counter.rawAllocations(), 1);
    EXPECT_EQ(counter.globalNewCalls(), 1);
}

} // namespace
