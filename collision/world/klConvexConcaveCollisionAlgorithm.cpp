/*
 * Finds contacts between a convex object and a triangle mesh by treating each nearby triangle as a
 * shape of its own. generateContacts calls prepare for the search box, then has the concave shape
 * pass the triangles in that box to handleTriangle. There the mesh object briefly takes one
 * triangle as its shape while an algorithm from the dispatcher works on the manifold shared by the
 * whole pair. The contacts are refreshed once, after the last triangle. calculateTimeOfImpact
 * takes a separate path, with a swept sphere and no manifold.
 */
#include "collision/world/klConvexConcaveCollisionAlgorithm.h"

#include "collision/narrowphase/klSubsimplexConvexCast.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klConcaveShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDispatcher.h"
#include "collision/world/klDispatcherInfo.h"
#include "collision/world/klIDebugDraw.h"
#include "collision/world/klManifoldResult.h"

#include <new>

klConvexTriangleCallback::klConvexTriangleCallback(klDispatcher* dispatcher, klCollisionObject* object0,
                                                   klCollisionObject* object1, bool isSwapped)
    : m_convexObject(isSwapped ? object1 : object0)
    , m_concaveObject(isSwapped ? object0 : object1)
    , m_resultOut(nullptr)
    , m_dispatcher(dispatcher)
    , m_dispatchInfo(nullptr)
    , m_triangleMargin(0.0f)
    , m_manifold(nullptr)
{
    // The convex object is passed first whether or not the inputs are swapped. The result may be
    // null, which the code using the manifold tests for.
    m_manifold = m_dispatcher->acquireManifold(m_convexObject, m_concaveObject);
    if (m_manifold != nullptr)
    {
        m_dispatcher->resetManifold(m_manifold);
    }
}

klConvexTriangleCallback::~klConvexTriangleCallback()
{
    if (m_manifold != nullptr)
    {
        m_dispatcher->resetManifold(m_manifold);
        m_dispatcher->returnManifold(m_manifold);
    }
}

void klConvexTriangleCallback::prepare(float margin, const klDispatcherInfo& dispatchInfo,
                                       klManifoldResult* resultOut)
{
    // These have to be set before triangles are visited, because handleTriangle works through
    // them. They point to the caller's objects and so hold for the current pass only.
    m_dispatchInfo = &dispatchInfo;
    m_triangleMargin = margin;
    m_resultOut = resultOut;
    // The box is needed in the concave object's frame, where the triangles are given. A side from
    // -0.5 to 0.5 with a margin of 0.04 grows to -0.54 to 0.54.
    const klTransform convexInConcave =
        m_concaveObject->getWorldTransform().inverse() * m_convexObject->getWorldTransform();
    m_convexObject->getCollisionShape()->computeAabb(convexInConcave, m_boxMin, m_boxMax);
    const klVector3 grow(margin, margin, margin);
    m_boxMin -= grow;
    m_boxMax += grow;
}

void klConvexTriangleCallback::handleTriangle(klVector3* triangle, int partId, int triangleIndex)
{
    klIDebugDraw* drawer = m_dispatchInfo != nullptr ? m_dispatchInfo->m_debugDrawer : nullptr;
    if (drawer != nullptr && (drawer->getMode() & klIDebugDraw::DRAW_WIREFRAME) != 0)
    {
        const klTransform& toWorld = m_concaveObject->getWorldTransform();
        const klVector3 yellow(1.0f, 1.0f, 0.0f);
        drawer->drawSegment(toWorld(triangle[0]), toWorld(triangle[1]), yellow);
        drawer->drawSegment(toWorld(triangle[1]), toWorld(triangle[2]), yellow);
        drawer->drawSegment(toWorld(triangle[2]), toWorld(triangle[0]), yellow);
    }
    if (!klIsConvexShapeType(m_convexObject->getCollisionShape()->getShapeType()) || m_manifold == nullptr)
    {
        return;
    }
    klTriangleShape triangleShape(triangle[0], triangle[1], triangle[2]);
    triangleShape.setMargin(m_triangleMargin);
    // The real shape is remembered before the triangle takes its place, so that it can be put
    // back. The swap comes before createAlgorithmFor, which is to choose for a convex-triangle
    // pair.
    klCollisionShape* concaveShape = m_concaveObject->getCollisionShape();
    m_concaveObject->setTemporaryShape(&triangleShape);
    klCollisionAlgorithm* algorithm =
        m_dispatcher->createAlgorithmFor(m_convexObject, m_concaveObject, m_manifold);
    if (algorithm != nullptr)
    {
        // The result may hold the pair in either order, although the algorithm gets the convex
        // object first. The ids go to the concave side, and before generateContacts, which
        // receives the same result.
        if (m_resultOut->getObject0() == m_concaveObject)
        {
            m_resultOut->identifyPartA(partId, triangleIndex);
        }
        else
        {
            m_resultOut->identifyPartB(partId, triangleIndex);
        }
        algorithm->generateContacts(m_convexObject, m_concaveObject, *m_dispatchInfo, m_resultOut);
        // The storage belongs to the dispatcher, so the destructor is called by hand and the
        // memory handed back. The manifold stays with this callback for the next triangle.
        algorithm->~klCollisionAlgorithm();
        m_dispatcher->releaseAlgorithmStorage(algorithm);
    }
    // Needed even when no algorithm was created: triangleShape is a local, and the object must not
    // keep a pointer to it after the return.
    m_concaveObject->setTemporaryShape(concaveShape);
}

klConvexConcaveCollisionAlgorithm::klConvexConcaveCollisionAlgorithm(const klCollisionAlgorithmSetup& setup,
                                                                     klCollisionObject* object0,
                                                                     klCollisionObject* object1, bool swapped)
    : klActivatingCollisionAlgorithm(setup, object0, object1)
    , m_isSwapped(swapped)
    , m_triangleCallback(setup.m_dispatcher, object0, object1, swapped)
{
}

void klConvexConcaveCollisionAlgorithm::generateContacts(klCollisionObject* object0,
                                                         klCollisionObject* object1,
                                                         const klDispatcherInfo& dispatchInfo,
                                                         klManifoldResult* resultOut)
{
    klCollisionObject* convex = m_isSwapped ? object1 : object0;
    klCollisionObject* concave = m_isSwapped ? object0 : object1;
    if (!klIsConcaveShapeType(concave->getCollisionShape()->getShapeType()) ||
        !klIsConvexShapeType(convex->getCollisionShape()->getShapeType()) ||
        m_triangleCallback.m_manifold == nullptr)
    {
        return;
    }
    // The callback was built for this pair; a dispatcher that hands over other objects gets nothing.
    if (convex != m_triangleCallback.m_convexObject || concave != m_triangleCallback.m_concaveObject)
    {
        return;
    }
    // Fetched before the visit, since handleTriangle exchanges the object's shape while
    // visitTrianglesInBox is still running. The type test above makes the cast valid.
    const klConcaveShape* concaveShape = static_cast<const klConcaveShape*>(concave->getCollisionShape());
    resultOut->setManifold(m_triangleCallback.m_manifold);
    m_triangleCallback.prepare(concaveShape->getMargin(), dispatchInfo, resultOut);
    concaveShape->visitTrianglesInBox(&m_triangleCallback, m_triangleCallback.m_boxMin,
                                      m_triangleCallback.m_boxMax);
    // One refresh after the visit is enough for all triangles, as they share the manifold.
    resultOut->refreshContacts();
}

namespace
{

/// Casts a sphere along the convex object's motion against every triangle handed to it; keeps the
/// earliest hit.
struct LocalTriangleSphereCastCallback : public klTriangleCallback
{
    LocalTriangleSphereCastCallback(const klTransform& from, const klTransform& to, float radius,
                                    float hitFraction)
        : m_sphereFrom(from)
        , m_sphereTo(to)
        , m_sphereRadius(radius)
        , m_hitFraction(hitFraction)
    {
    }

    void handleTriangle(klVector3* triangle, int /*partId*/, int /*triangleIndex*/) override
    {
        klConvexCast::CastResult castResult;
        // Only a smaller fraction replaces the best so far, so the order of the triangles does not
        // matter: starting from 1.0, hits at 0.6, 0.8 and 0.4 leave 0.4.
        castResult.m_hitFraction = m_hitFraction;
        const klSphereShape sphere(m_sphereRadius);
        const klTriangleShape triangleShape(triangle[0], triangle[1], triangle[2]);
        klVoronoiSimplexSolver simplex;
        klSubsimplexConvexCast cast(&sphere, &triangleShape, &simplex);
        // The sphere's two poses are already in the concave object's frame, so the triangle rests
        // at identity.
        if (cast.computeTimeOfImpact(m_sphereFrom, m_sphereTo, klTransform::getIdentity(),
                                     klTransform::getIdentity(), castResult) &&
            castResult.m_hitFraction < m_hitFraction)
        {
            m_hitFraction = castResult.m_hitFraction;
        }
    }

    klTransform m_sphereFrom;
    klTransform m_sphereTo;
    float m_sphereRadius;
    float m_hitFraction;
};

} // namespace

float klConvexConcaveCollisionAlgorithm::calculateTimeOfImpact(klCollisionObject* object0,
                                                               klCollisionObject* object1,
                                                               const klDispatcherInfo& /*dispatchInfo*/,
                                                               klManifoldResult* /*resultOut*/)
{
    klCollisionObject* convex = m_isSwapped ? object1 : object0;
    klCollisionObject* concave = m_isSwapped ? object0 : object1;
    const klVector3 motion =
        convex->getInterpolationWorldTransform().getOrigin() - convex->getWorldTransform().getOrigin();
    // Both sides are squared lengths. Motion exactly at the threshold is still cast, and a
    // threshold of 0 skips nothing.
    if (motion.length2() < convex->getCcdSquareMotionThreshold())
    {
        return 1.0f;
    }
    if (!klIsConcaveShapeType(concave->getCollisionShape()->getShapeType()))
    {
        return 1.0f;
    }
    // The same inverse serves both ends of the motion, so the concave object counts as standing
    // still.
    const klTransform worldToConcave = concave->getWorldTransform().inverse();
    const klTransform from = worldToConcave * convex->getWorldTransform();
    const klTransform to = worldToConcave * convex->getInterpolationWorldTransform();
    const float radius = convex->getCcdSweptSphereRadius();
    // The box encloses the sphere at both ends of its path: moving from 0 to 3 along an axis with
    // radius 0.5, it spans -0.5 to 3.5.
    klVector3 boxMin = from.getOrigin();
    klVector3 boxMax = from.getOrigin();
    boxMin.setMin(to.getOrigin());
    boxMax.setMax(to.getOrigin());
    boxMin -= klVector3(radius, radius, radius);
    boxMax += klVector3(radius, radius, radius);
    // The search starts from the fraction the convex object already carries, so only an earlier
    // hit counts. With 0.7 stored, a hit at 0.4 is stored and returned; one at 0.8 leaves 0.7 in
    // place and the method returns 1.0.
    LocalTriangleSphereCastCallback callback(from, to, radius, convex->getHitFraction());
    static_cast<const klConcaveShape*>(concave->getCollisionShape())
        ->visitTrianglesInBox(&callback, boxMin, boxMax);
    if (callback.m_hitFraction < convex->getHitFraction())
    {
        convex->setHitFraction(callback.m_hitFraction);
        return callback.m_hitFraction;
    }
    return 1.0f;
}

void klConvexConcaveCollisionAlgorithm::collectManifolds(klManifoldArray& manifolds)
{
    if (m_triangleCallback.m_manifold != nullptr)
    {
        manifolds.push_back(m_triangleCallback.m_manifold);
    }
}

klCollisionAlgorithm* klConvexConcaveCollisionAlgorithm::CreateFunc::createAlgorithm(
    const klCollisionAlgorithmSetup& setup, klCollisionObject* objectA, klCollisionObject* objectB)
{
    // m_swapInputs becomes the constructor's swapped argument; when it is true, objectA is taken
    // as the concave object.
    return klNewAlgorithm<klConvexConcaveCollisionAlgorithm>(setup, setup, objectA, objectB, m_swapInputs);
}
