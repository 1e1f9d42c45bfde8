#include "collision/world/klCollisionWorld.h"

#include "collision/broadphase/klBroadphaseInterface.h"
#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/broadphase/klOverlappingPairCache.h"
#include "collision/narrowphase/klExactSphereCast.h"
#include "collision/narrowphase/klSubsimplexConvexCast.h"
#include "collision/narrowphase/klTriangleRaycastCallback.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klCapsuleShape.h"
#include "collision/shapes/klCollisionShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klConcaveShape.h"
#include "collision/shapes/klConeShape.h"
#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klMultiSphereShape.h"
#include "collision/shapes/klPolyhedralConvexShape.h"
#include "collision/shapes/klScaledBvhTriangleMeshShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/world/DebugDrawcallback.h"
#include "collision/world/klCollisionConfiguration.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klIDebugDraw.h"
#include "collision/world/klSingleRayCallback.h"
#include "math/klProfiler.h"
#include "math/klSerializer.h"

#include <mutex>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

bool klCollisionWorld::s_reportAabbOverflow = true;

// Nested compounds deeper than this are not tested: a compound that (directly or not) contains itself
// would otherwise recurse without end.
static const int MAX_COMPOUND_DEPTH = 32;

// One scratch simplex solver per thread instead of a fresh one per exact test (constructing one costs more
// than a closed-form cast): every cast resets it first, and none is in progress while a result callback
// runs, so nested queries (compound children, callbacks that cast rays themselves) cannot disturb it.
static klVoronoiSimplexSolver& raySimplexSolver()
{
    static thread_local klVoronoiSimplexSolver s_solver;
    return s_solver;
}

// Serialises the compound tests' shape swaps, so that queries on several threads stay safe (see
// rayTestShape). Queries meanwhile read only the root shape of an object (klSingleRayCallback).
static std::recursive_mutex& compoundShapeSwapMutex()
{
    static std::recursive_mutex s_mutex;
    return s_mutex;
}

static bool isFiniteBox(const klVector3& boxMin, const klVector3& boxMax)
{
    return klIsFinite(boxMin[0]) && klIsFinite(boxMin[1]) && klIsFinite(boxMin[2]) && klIsFinite(boxMax[0]) &&
           klIsFinite(boxMax[1]) && klIsFinite(boxMax[2]);
}

/// An object the broadphase and the narrow phase can work with: a finite pose (a sphere's box hides a
/// non-finite basis) and a finite box that is not inverted on any axis (a shape with negative dimensions
/// gives min above max, which no overlap or ray test would ever meet).
static bool isUsablePlacement(const klTransform& pose, const klVector3& boxMin, const klVector3& boxMax)
{
    const klMatrix3x3& basis = pose.getBasis();
    return isFiniteBox(basis[0], basis[1]) && isFiniteBox(basis[2], pose.getOrigin()) &&
           isFiniteBox(boxMin, boxMax) && boxMin[0] <= boxMax[0] && boxMin[1] <= boxMax[1] &&
           boxMin[2] <= boxMax[2];
}

bool klCollisionWorld::RayResultCallback::acceptsProxy(const klBroadphaseProxy* proxy) const
{
    return klFilterPasses(proxy->m_filterGroup, proxy->m_filterMask, m_filterGroup, m_filterMask);
}

float klCollisionWorld::ClosestRayResultCallback::addHit(const RayHit& hit, bool normalInWorldSpace)
{
    klTakeClosestHit(*this, hit.m_hitObject,
                     normalInWorldSpace ? hit.m_hitNormal
                                        : hit.m_hitObject->getWorldTransform().getBasis() * hit.m_hitNormal,
                     hit.m_hitFraction);
    return hit.m_hitFraction;
}

namespace
{

/// Forwards the hits of one compound child to the caller's callback, tagged with the child's index.
struct LocalInfoAdder2 : public klCollisionWorld::RayResultCallback
{
    LocalInfoAdder2(int childIndex, klCollisionWorld::RayResultCallback& userCallback)
        : m_userCallback(userCallback)
        , m_childIndex(childIndex)
    {
        m_closestFraction = userCallback.m_closestFraction;
    }

    float addHit(const klCollisionWorld::RayHit& hit, bool normalInWorldSpace) override
    {
        klCollisionWorld::ShapePartInfo shapeInfo;
        shapeInfo.m_shapePart = -1;
        shapeInfo.m_triangleIndex = m_childIndex;
        klCollisionWorld::RayHit taggedHit = hit;
        // A mesh child already names its part and triangle; keep that.
        if (taggedHit.m_shapeInfo == nullptr)
        {
            taggedHit.m_shapeInfo = &shapeInfo;
        }
        const float result = m_userCallback.addHit(taggedHit, normalInWorldSpace);
        m_closestFraction = m_userCallback.m_closestFraction;
        return result;
    }

    klCollisionWorld::RayResultCallback& m_userCallback;
    int m_childIndex;
};

} // namespace

/// A segment that starts on the open side of the plane (or on it) and ends below it hits where it crosses;
/// the normal is the plane's. Segments starting inside the solid side or running parallel hit nothing.
static void rayTestPlane(const klVector3& rayFrom, const klVector3& rayTo, klCollisionObject* object,
                         const klStaticPlaneShape* plane, const klTransform& objectTransform,
                         klCollisionWorld::RayResultCallback& resultCallback)
{
    const klVector3 normal = objectTransform.getBasis() * plane->getPlaneNormal();
    // Distances are taken relative to the plane's own frame origin, which keeps them exact for planes far
    // from the world origin.
    const float offset = plane->getPlaneConstant();
    const float distanceFrom = normal.dot(rayFrom - objectTransform.getOrigin()) - offset;
    const float distanceTo = normal.dot(rayTo - objectTransform.getOrigin()) - offset;
    if (!(distanceFrom >= 0.0f && distanceTo < 0.0f))
    {
        return;
    }
    const float fraction = distanceFrom / (distanceFrom - distanceTo);
    if (fraction < resultCallback.m_closestFraction)
    {
        const klCollisionWorld::RayHit hit(object, nullptr, normal, fraction);
        resultCallback.addHit(hit, true);
    }
}

namespace
{

/// Hands the hits of a triangle ray test on a concave shape to the world's result callback, with the
/// part and triangle and the normal in world space.
struct BridgeTriangleRaycastCallback : public klTriangleRaycastCallback
{
    BridgeTriangleRaycastCallback(const klVector3& from, const klVector3& to,
                                  klCollisionWorld::RayResultCallback& resultCallback,
                                  klCollisionObject* object, const klConcaveShape* mesh,
                                  const klTransform& objectTransform)
        : klTriangleRaycastCallback(from, to, resultCallback.m_rayFlags)
        , m_resultCallback(resultCallback)
        , m_object(object)
        , m_mesh(mesh)
        , m_objectTransform(objectTransform)
    {
    }

    float reportHit(const klVector3& normal, float fraction, int partId, int triangleIndex) override
    {
        klCollisionWorld::ShapePartInfo shapeInfo;
        shapeInfo.m_shapePart = partId;
        shapeInfo.m_triangleIndex = triangleIndex;
        const klVector3 worldNormal = m_objectTransform.getBasis() * normal;
        const klCollisionWorld::RayHit hit(m_object, &shapeInfo, worldNormal, fraction);
        return m_resultCallback.addHit(hit, true);
    }

    klCollisionWorld::RayResultCallback& m_resultCallback;
    klCollisionObject* m_object;
    const klConcaveShape* m_mesh;
    klTransform m_objectTransform;
};

} // namespace

/// The segment, taken into the shape's frame, against the shape's triangles: meshes walk their hierarchy
/// along it; other concave shapes hand over the triangles in the segment's box.
static void rayTestConcave(const klVector3& rayFrom, const klVector3& rayTo, klCollisionObject* object,
                           const klConcaveShape* shape, const klTransform& objectTransform,
                           klCollisionWorld::RayResultCallback& resultCallback)
{
    const klTransform worldToShape = objectTransform.inverse();
    const klVector3 fromLocal = worldToShape(rayFrom);
    const klVector3 toLocal = worldToShape(rayTo);
    BridgeTriangleRaycastCallback bridge(fromLocal, toLocal, resultCallback, object, shape, objectTransform);
    bridge.m_hitFraction = resultCallback.m_closestFraction;
    const int shapeType = shape->getShapeType();
    if (shapeType == SHAPE_TRIANGLE_MESH)
    {
        static_cast<const klBvhTriangleMeshShape*>(shape)->performRaycast(&bridge, fromLocal, toLocal);
        return;
    }
    // Deliberately beyond the box visit: a scaled mesh walks its child's hierarchy along the segment too,
    // instead of handing over every triangle in the segment's (possibly huge) box.
    if (shapeType == SHAPE_SCALED_TRIANGLE_MESH)
    {
        static_cast<const klScaledBvhTriangleMeshShape*>(shape)->performRaycast(&bridge, fromLocal, toLocal);
        return;
    }
    klVector3 boxMin = fromLocal;
    klVector3 boxMax = fromLocal;
    boxMin.setMin(toLocal);
    boxMax.setMax(toLocal);
    shape->visitTrianglesInBox(&bridge, boxMin, boxMax);
}

static void rayTestShape(const klTransform& rayFromTransform, const klTransform& rayToTransform,
                         klCollisionObject* object, const klCollisionShape* shape,
                         const klTransform& objectTransform,
                         klCollisionWorld::RayResultCallback& resultCallback, int depth)
{
    const int shapeType = shape->getShapeType();
    if (klExactSphereCast::hasClosedFormForPoint(shape))
    {
        // The point cast below would take the closed form for these shapes: called directly, with the same
        // results, the ray skips the cast object and its result record.
        klRayTestClosedForm(rayFromTransform.getOrigin(), rayToTransform.getOrigin(),
                            rayFromTransform.getBasis(), object, static_cast<const klConvexShape*>(shape),
                            objectTransform, resultCallback);
        return;
    }
    if (shapeType < SHAPE_FIRST_CONCAVE)
    {
        // The segment is cast as a point (a sphere of radius 0, hence margin 0) against the convex shape
        // standing still at objectTransform.
        static const klSphereShape s_pointShape(0.0f);
        klConvexCast::CastResult castResult;
        castResult.m_hitFraction = resultCallback.m_closestFraction;
        klSubsimplexConvexCast convexCaster(&s_pointShape, static_cast<const klConvexShape*>(shape),
                                            &raySimplexSolver());
        if (convexCaster.computeTimeOfImpact(rayFromTransform, rayToTransform, objectTransform,
                                             objectTransform, castResult))
        {
            // A (nearly) zero normal means the cast found no surface to report; NaN fails both tests too.
            if (castResult.m_hitNormal.length2() > 0.0001f &&
                castResult.m_hitFraction < resultCallback.m_closestFraction)
            {
                klVector3 normal = rayFromTransform.getBasis() * castResult.m_hitNormal;
                normal.normalize();
                const klCollisionWorld::RayHit hit(object, nullptr, normal, castResult.m_hitFraction);
                resultCallback.addHit(hit, true);
            }
        }
        return;
    }
    if (shapeType == SHAPE_STATIC_PLANE)
    {
        rayTestPlane(rayFromTransform.getOrigin(), rayToTransform.getOrigin(), object,
                     static_cast<const klStaticPlaneShape*>(shape), objectTransform, resultCallback);
        return;
    }
    if (shapeType > SHAPE_FIRST_CONCAVE && shapeType < SHAPE_LAST_CONCAVE)
    {
        rayTestConcave(rayFromTransform.getOrigin(), rayToTransform.getOrigin(), object,
                       static_cast<const klConcaveShape*>(shape), objectTransform, resultCallback);
        return;
    }
    if (shapeType == SHAPE_COMPOUND && depth < MAX_COMPOUND_DEPTH)
    {
        const klCompoundShape* compound = static_cast<const klCompoundShape*>(shape);
        const int childCount = compound->getNumChildShapes();
        for (int i = 0; i < childCount; ++i)
        {
            const klTransform childTransform = objectTransform * compound->getChildTransform(i);
            const klCollisionShape* childShape = compound->getChildShape(i);
            // Result callbacks that look at the object see the child while it is tested. The swap is the one
            // write a query makes, so swaps are serialised across threads; the lock is recursive because a
            // nested compound, or a callback casting rays of its own, takes it again on the same thread.
            std::lock_guard<std::recursive_mutex> swapGuard(compoundShapeSwapMutex());
            klCollisionShape* savedShape = object->getCollisionShape();
            object->setTemporaryShape(const_cast<klCollisionShape*>(childShape));
            LocalInfoAdder2 adder(i, resultCallback);
            rayTestShape(rayFromTransform, rayToTransform, object, childShape, childTransform, adder,
                         depth + 1);
            object->setTemporaryShape(savedShape);
        }
    }
    // Types 20, 30, above 31, and compounds without children: nothing to test.
}

void klCollisionWorld::rayTestSingle(const klTransform& rayFromTransform, const klTransform& rayToTransform,
                                     klCollisionObject* object, const klCollisionShape* shape,
                                     const klTransform& objectTransform, RayResultCallback& resultCallback)
{
    rayTestShape(rayFromTransform, rayToTransform, object, shape, objectTransform, resultCallback, 0);
}

/// Releases the object's pair algorithms and its broadphase proxy; nothing for an object without a proxy.
static void detachFromBroadphase(klCollisionObject* object, klBroadphaseInterface* broadphase,
                                 klDispatcher* dispatcher)
{
    klBroadphaseProxy* proxy = object->getBroadphaseHandle();
    if (proxy == nullptr)
    {
        return;
    }
    broadphase->getPairCache()->cleanProxyFromPairs(proxy, dispatcher);
    broadphase->removeProxy(proxy, dispatcher);
    object->setBroadphaseHandle(nullptr);
}

klCollisionWorld::klCollisionWorld(klDispatcher* dispatcher, klBroadphaseInterface* broadphase,
                                   klCollisionConfiguration* configuration)
    : m_dispatcher(dispatcher)
    , m_stackAllocator(configuration != nullptr ? configuration->getStackAllocator() : nullptr)
    , m_broadphase(broadphase)
    , m_debugDrawer(nullptr)
    , m_updateAllAabbs(true)
{
    m_dispatchInfo.m_stackAllocator = m_stackAllocator;
}

klCollisionWorld::~klCollisionWorld()
{
    for (int i = 0; i < m_collisionObjects.size(); ++i)
    {
        detachFromBroadphase(m_collisionObjects[i], m_broadphase, m_dispatcher);
        m_collisionObjects[i]->setCollisionWorld(nullptr);
    }
}

klOverlappingPairCache* klCollisionWorld::getPairCache()
{
    return m_broadphase->getPairCache();
}

void klCollisionWorld::addObject(klCollisionObject* object, short filterGroup, short filterMask)
{
    if (object == nullptr)
    {
        return;
    }
    // An object belongs to one world at a time: a second entry or proxy would be left dangling when the
    // object is removed and deleted.
    if (object->getCollisionWorld() != nullptr)
    {
        reportMisuse("addObject: the object is already in a collision world; not added again\n");
        return;
    }
    klCollisionShape* shape = object->getCollisionShape();
    if (shape == nullptr)
    {
        reportMisuse("addObject: the object has no shape; not added\n");
        return;
    }
    m_collisionObjects.push_back(object);
    object->setCollisionWorld(this);

    klVector3 boxMin;
    klVector3 boxMax;
    shape->computeAabb(object->getWorldTransform(), boxMin, boxMax);
    // A non-finite box would poison the tree's parent boxes, and an inverted one is never met: such an
    // object is held but disabled, with no proxy, so it forms no pairs and no query sees it.
    if (!isUsablePlacement(object->getWorldTransform(), boxMin, boxMax))
    {
        object->requestActivationState(ACTIVATION_DISABLED);
        reportAabbOverflow();
        return;
    }
    object->setBroadphaseHandle(m_broadphase->addProxy(boxMin, boxMax, shape->getShapeType(), object,
                                                       filterGroup, filterMask, m_dispatcher));
}

void klCollisionWorld::removeObject(klCollisionObject* object)
{
    // Only an object of this world is touched: another world's proxy is not ours to release.
    if (object == nullptr || object->getCollisionWorld() != this)
    {
        return;
    }
    detachFromBroadphase(object, m_broadphase, m_dispatcher);
    object->setCollisionWorld(nullptr);
    // Swap-with-last removal: the former last object takes the removed one's place.
    m_collisionObjects.remove(object);
}

void klCollisionWorld::updateAabbs()
{
    KL_PROFILE("updateAabbs");
    for (int i = 0; i < m_collisionObjects.size(); ++i)
    {
        klCollisionObject* object = m_collisionObjects[i];
        if (m_updateAllAabbs || object->isAwake())
        {
            updateObjectAabb(object);
        }
    }
}

void klCollisionWorld::updateObjectAabb(klCollisionObject* object)
{
    // Objects of other worlds, and objects taken out of the broadphase for an unusable box, keep out.
    if (object == nullptr || object->getCollisionWorld() != this || object->getBroadphaseHandle() == nullptr)
    {
        return;
    }
    const klCollisionShape* shape = object->getCollisionShape();
    if (shape == nullptr)
    {
        detachFromBroadphase(object, m_broadphase, m_dispatcher);
        object->requestActivationState(ACTIVATION_DISABLED);
        reportMisuse("updateObjectAabb: the object has lost its shape; taken out of the broadphase\n");
        return;
    }
    klVector3 boxMin;
    klVector3 boxMax;
    shape->computeAabb(object->getWorldTransform(), boxMin, boxMax);
    // The shape's own box decides: the enlargement below would hide a slightly inverted one.
    if (!isUsablePlacement(object->getWorldTransform(), boxMin, boxMax))
    {
        // Its old pairs would hand a non-finite transform to the narrow phase: the proxy goes with them.
        detachFromBroadphase(object, m_broadphase, m_dispatcher);
        object->requestActivationState(ACTIVATION_DISABLED);
        reportAabbOverflow();
        return;
    }
    const klVector3 threshold(g_defaultContactBreakingThreshold, g_defaultContactBreakingThreshold,
                              g_defaultContactBreakingThreshold);
    boxMin -= threshold;
    boxMax += threshold;

    // Static objects may be of any finite size; the enlarged box of a huge one may still overflow.
    const bool accepted =
        object->isStatic() ? isFiniteBox(boxMin, boxMax) : (boxMax - boxMin).length2() < 1e12f;
    if (accepted)
    {
        m_broadphase->setProxyBounds(object->getBroadphaseHandle(), boxMin, boxMax, m_dispatcher);
        return;
    }
    object->requestActivationState(ACTIVATION_DISABLED);
    reportAabbOverflow();
}

void klCollisionWorld::reportAabbOverflow()
{
    if (!s_reportAabbOverflow || m_debugDrawer == nullptr)
    {
        return;
    }
    s_reportAabbOverflow = false;
    m_debugDrawer->reportWarning("Overflow in AABB, object removed from simulation");
    m_debugDrawer->reportWarning("If you can reproduce this, please email kelvra-bugs@example.org\n");
    m_debugDrawer->reportWarning("Please include above information, your Platform, version of OS.\n");
    m_debugDrawer->reportWarning("Thanks.\n");
}

void klCollisionWorld::reportMisuse(const char* text)
{
    if (m_debugDrawer != nullptr)
    {
        m_debugDrawer->reportWarning(text);
    }
}

void klCollisionWorld::performDiscreteCollisionDetection()
{
    KL_PROFILE("performDiscreteCollisionDetection");
    updateAabbs();
    {
        KL_PROFILE("calculateOverlappingPairs");
        m_broadphase->calculateOverlappingPairs(m_dispatcher);
    }
    {
        // Opened even without a dispatcher, so the profile keeps the same shape.
        KL_PROFILE("dispatchAllCollisionPairs");
        if (m_dispatcher != nullptr)
        {
            m_dispatcher->dispatchAllCollisionPairs(m_broadphase->getPairCache(), m_dispatchInfo,
                                                    m_dispatcher);
        }
    }
}

void klCollisionWorld::castRay(const klVector3& rayFrom, const klVector3& rayTo,
                               RayResultCallback& resultCallback) const
{
    // A zero-length segment has no direction, and a non-finite one no usable slab data: no hit either way.
    const klVector3 segment = rayTo - rayFrom;
    const float lengthSquared = segment.length2();
    if (!(lengthSquared > 0.0f) || !klIsFinite(lengthSquared))
    {
        return;
    }
    klSingleRayCallback rayCallback(rayFrom, rayTo, segment, lengthSquared, this, resultCallback);
    const klVector3 zero(0.0f, 0.0f, 0.0f);
    m_broadphase->castRay(rayFrom, rayTo, rayCallback, zero, zero);
}

void klCollisionWorld::drawWorldDebug()
{
    klIDebugDraw* drawer = debugDrawer();
    if (drawer == nullptr)
    {
        return;
    }
    if ((drawer->getMode() & klIDebugDraw::DRAW_CONTACT_POINTS) != 0 && m_dispatcher != nullptr)
    {
        const klVector3 black(0.0f, 0.0f, 0.0f);
        for (int i = 0; i < m_dispatcher->getManifoldCount(); ++i)
        {
            const klContactManifold* manifold = m_dispatcher->getManifold(i);
            for (int j = 0; j < manifold->getPointCount(); ++j)
            {
                const klContactPoint& point = manifold->getPoint(j);
                drawer->drawContact(point.m_worldOnB, point.m_normalOnB, point.m_distance, point.m_age,
                                    black);
            }
        }
    }
    if ((drawer->getMode() & (klIDebugDraw::DRAW_WIREFRAME | klIDebugDraw::DRAW_AABB)) == 0)
    {
        return;
    }
    for (int i = 0; i < m_collisionObjects.size(); ++i)
    {
        klCollisionObject* object = m_collisionObjects[i];
        if ((object->getCollisionFlags() & klCollisionObject::FLAG_HIDDEN_FROM_DEBUG_DRAW) != 0)
        {
            continue;
        }
        if ((drawer->getMode() & klIDebugDraw::DRAW_WIREFRAME) != 0)
        {
            drawObjectDebug(object->getWorldTransform(), object->getCollisionShape(),
                            activationStateColor(object->getActivationState()));
        }
        // Deliberately the world's own drawer, not debugDrawer(): a subclass may hand out another drawer
        // for outlines while the boxes follow the attached one.
        if (m_debugDrawer != nullptr && (m_debugDrawer->getMode() & klIDebugDraw::DRAW_AABB) != 0 &&
            object->getCollisionShape() != nullptr)
        {
            klVector3 boxMin;
            klVector3 boxMax;
            object->getCollisionShape()->computeAabb(object->getWorldTransform(), boxMin, boxMax);
            m_debugDrawer->drawBounds(boxMin, boxMax, klVector3(1.0f, 0.0f, 0.0f));
        }
    }
}

klVector3 klCollisionWorld::activationStateColor(int activationState)
{
    switch (activationState)
    {
        case ACTIVATION_ACTIVE:
            return klVector3(1.0f, 1.0f, 1.0f);
        case ACTIVATION_SLEEPING:
            return klVector3(0.0f, 1.0f, 0.0f);
        case ACTIVATION_WANTS_SLEEP:
            return klVector3(0.0f, 1.0f, 1.0f);
        case ACTIVATION_ALWAYS_ACTIVE:
            return klVector3(1.0f, 0.0f, 0.0f);
        case ACTIVATION_DISABLED:
            return klVector3(1.0f, 1.0f, 0.0f);
        default:
            return klVector3(1.0f, 0.0f, 0.0f);
    }
}

void klCollisionWorld::drawObjectDebug(const klTransform& transform, const klCollisionShape* shape,
                                       const klVector3& color)
{
    drawObjectDebugAtDepth(transform, shape, color, 0);
}

void klCollisionWorld::drawObjectDebugAtDepth(const klTransform& transform, const klCollisionShape* shape,
                                              const klVector3& color, int depth)
{
    klIDebugDraw* drawer = debugDrawer();
    if (drawer == nullptr || shape == nullptr)
    {
        return;
    }
    drawer->drawAxes(transform, 1.0f);
    switch (shape->getShapeType())
    {
        case SHAPE_BOX:
        {
            const klVector3 h = static_cast<const klBoxShape*>(shape)->outerHalfExtents();
            drawer->drawOrientedBox(-h, h, transform, color);
            return;
        }
        case SHAPE_SPHERE:
            // A sphere is all margin: its margin is its radius.
            drawer->drawSphereAt(shape->getMargin(), transform, color);
            return;
        case SHAPE_MULTI_SPHERE:
        {
            const klMultiSphereShape* spheres = static_cast<const klMultiSphereShape*>(shape);
            for (int i = spheres->getSphereCount() - 1; i >= 0; --i)
            {
                const klTransform child(klMatrix3x3::getIdentity(), spheres->getSpherePosition(i));
                drawer->drawSphereAt(spheres->getSphereRadius(i), transform * child, color);
            }
            return;
        }
        case SHAPE_CAPSULE:
            drawCapsuleDebug(transform, *static_cast<const klCapsuleShape*>(shape), color);
            return;
        case SHAPE_CONE:
            drawConeDebug(transform, *static_cast<const klConeShape*>(shape), color);
            return;
        case SHAPE_CYLINDER:
            drawCylinderDebug(transform, *static_cast<const klCylinderShape*>(shape), color);
            return;
        case SHAPE_STATIC_PLANE:
        {
            const klStaticPlaneShape* plane = static_cast<const klStaticPlaneShape*>(shape);
            const klVector3 onPlane = plane->getPlaneNormal() * plane->getPlaneConstant();
            klVector3 a;
            klVector3 b;
            perpendicularBasis(plane->getPlaneNormal(), a, b);
            drawer->drawSegment(transform(onPlane + a * 100.0f), transform(onPlane - a * 100.0f), color);
            drawer->drawSegment(transform(onPlane + b * 100.0f), transform(onPlane - b * 100.0f), color);
            return;
        }
        case SHAPE_COMPOUND:
        {
            // A compound that contains itself would recurse without end; deep nesting stops drawing there.
            if (depth >= MAX_COMPOUND_DEPTH)
            {
                return;
            }
            const klCompoundShape* compound = static_cast<const klCompoundShape*>(shape);
            for (int i = compound->getNumChildShapes() - 1; i >= 0; --i)
            {
                drawObjectDebugAtDepth(transform * compound->getChildTransform(i), compound->getChildShape(i),
                                       color, depth + 1);
            }
            return;
        }
        default:
            break;
    }
    if (shape->isConcave())
    {
        DebugDrawcallback drawTriangles(drawer, transform, color);
        const klVector3 everywhere(KL_LARGE_FLOAT, KL_LARGE_FLOAT, KL_LARGE_FLOAT);
        static_cast<const klConcaveShape*>(shape)->visitTrianglesInBox(&drawTriangles, -everywhere,
                                                                       everywhere);
    }
    // TODO: convex triangle meshes (type 3, drawn through their mesh's triangles) have no class in the
    // library; such a shape would be drawn as its frame axes only.
    if (shape->isPolyhedral())
    {
        const klPolyhedralConvexShape* polyhedral = static_cast<const klPolyhedralConvexShape*>(shape);
        for (int i = 0; i < polyhedral->getEdgeCount(); ++i)
        {
            klVector3 a;
            klVector3 b;
            polyhedral->getEdge(i, a, b);
            drawer->drawSegment(transform(a), transform(b), color);
        }
    }
}

/// The vector with component axis (0 to 2, taken modulo 3) set to value and the others 0.
static klVector3 onAxis(int axis, float value)
{
    klVector3 v(0.0f, 0.0f, 0.0f);
    v[axis % 3] = value;
    return v;
}

/// A circle of radius around centre in the plane of the world direction normal, starting along axis.
static void drawCircle(klIDebugDraw* drawer, const klVector3& centre, const klVector3& normal,
                       const klVector3& axis, float radius, const klVector3& color)
{
    drawer->drawEllipseArc(centre, normal, axis, radius, radius, 0.0f, KL_2_PI, color, false, 10.0f);
}

void klCollisionWorld::drawCapsuleDebug(const klTransform& transform, const klCapsuleShape& capsule,
                                        const klVector3& color)
{
    klIDebugDraw* drawer = debugDrawer();
    const int up = capsule.getUpAxis();
    const float radius = capsule.getRadius();
    const klVector3 capStart = onAxis(up, -capsule.getHalfHeight());
    const klVector3 capEnd = onAxis(up, capsule.getHalfHeight());
    drawer->drawSphereAt(radius, klTransform(transform.getBasis(), transform(capStart)), color);
    drawer->drawSphereAt(radius, klTransform(transform.getBasis(), transform(capEnd)), color);
    // Four lines along the sides: offset by +r and -r along the next axis, then along the one after.
    const klVector3& origin = transform.getOrigin();
    const klMatrix3x3& basis = transform.getBasis();
    const klVector3 offsets[4] = {onAxis(up + 1, radius), onAxis(up + 1, -radius), onAxis(up + 2, radius),
                                  onAxis(up + 2, -radius)};
    for (const klVector3& offset : offsets)
    {
        drawer->drawSegment(origin + basis * (capStart + offset), origin + basis * (capEnd + offset), color);
    }
}

void klCollisionWorld::drawConeDebug(const klTransform& transform, const klConeShape& cone,
                                     const klVector3& color)
{
    klIDebugDraw* drawer = debugDrawer();
    const int up = cone.getConeUpIndex();
    const float radius = cone.getRadius();
    const klVector3 apex = onAxis(up, 0.5f * cone.getHeight());
    const klVector3& origin = transform.getOrigin();
    const klMatrix3x3& basis = transform.getBasis();
    const klVector3 top = origin + basis * apex;
    const klVector3 rims[4] = {onAxis(up + 1, radius), onAxis(up + 1, -radius), onAxis(up + 2, radius),
                               onAxis(up + 2, -radius)};
    for (const klVector3& rim : rims)
    {
        drawer->drawSegment(top, origin + basis * (rim - apex), color);
    }
    drawCircle(drawer, origin - basis * apex, basis * onAxis(up, 1.0f), basis * onAxis(up + 1, 1.0f), radius,
               color);
}

void klCollisionWorld::drawCylinderDebug(const klTransform& transform, const klCylinderShape& cylinder,
                                         const klVector3& color)
{
    klIDebugDraw* drawer = debugDrawer();
    const int up = cylinder.getUpAxis();
    const float radius = cylinder.getRadius();
    const klVector3 halfHeight = onAxis(up, cylinder.outerHalfExtents()[up]);
    const klVector3 side = onAxis(up + 1, radius);
    const klVector3& origin = transform.getOrigin();
    const klMatrix3x3& basis = transform.getBasis();
    drawer->drawSegment(origin + basis * (halfHeight + side), origin + basis * (-halfHeight + side), color);
    drawer->drawSegment(origin + basis * (halfHeight - side), origin + basis * (-halfHeight - side), color);
    const klVector3 normal = basis * onAxis(up, 1.0f);
    const klVector3 axis = basis * onAxis(up + 1, 1.0f);
    drawCircle(drawer, origin - basis * halfHeight, normal, axis, radius, color);
    drawCircle(drawer, origin + basis * halfHeight, normal, axis, radius, color);
}

void klCollisionWorld::serialize(klSerializer* serializer)
{
    if (serializer == nullptr)
    {
        return;
    }
    serializer->beginSnapshot();
    serializeObjects(serializer);
    serializer->endSnapshot();
}

void klCollisionWorld::serializeObjects(klSerializer* serializer)
{
    if (serializer == nullptr)
    {
        return;
    }
    for (int i = 0; i < m_collisionObjects.size(); ++i)
    {
        const klCollisionObject* object = m_collisionObjects[i];
        if (object->getInternalType() == klCollisionObject::TYPE_COLLISION_OBJECT)
        {
            object->serializeObjectChunk(serializer);
        }
    }
    // Each distinct shape once, in order of first use, whatever the type of the objects using it (a
    // compound writes its children's shapes itself).
    for (int i = 0; i < m_collisionObjects.size(); ++i)
    {
        const klCollisionShape* shape = m_collisionObjects[i]->getCollisionShape();
        if (shape != nullptr && serializer->findChunkPointer(shape) == nullptr)
        {
            shape->serializeShapeChunk(serializer);
        }
    }
}
