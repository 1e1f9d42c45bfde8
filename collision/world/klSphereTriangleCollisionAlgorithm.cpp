/*
 * Produces sphere-triangle contacts by handing the pair to SphereTriangleDetector, which reports
 * through the klManifoldResult. The constructor keeps a shared manifold if given one and otherwise
 * acquires its own; that choice decides who refreshes, lists and returns it. The swap flag, fixed
 * at creation, tells generateContacts which object is the sphere, so the pair can arrive in either
 * order.
 */
#include "collision/world/klSphereTriangleCollisionAlgorithm.h"

#include "collision/narrowphase/SphereTriangleDetector.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDispatcher.h"
#include "collision/world/klDispatcherInfo.h"
#include "collision/world/klManifoldResult.h"
#include "math/klScalar.h"

#include <new>

klSphereTriangleCollisionAlgorithm::klSphereTriangleCollisionAlgorithm(klContactManifold* sharedManifold,
                                                                       const klCollisionAlgorithmSetup& setup,
                                                                       klCollisionObject* object0,
                                                                       klCollisionObject* object1,
                                                                       bool isSwapped)
    : klActivatingCollisionAlgorithm(setup, object0, object1)
    , m_ownsManifold(false)
    , m_manifold(sharedManifold)
    , m_isSwapped(isSwapped)
{
    if (m_manifold == nullptr)
    {
        m_manifold = m_dispatcher->acquireManifold(object0, object1);
        // Stays false for a shared manifold and for a failed acquisition, so the destructor
        // returns only what this instance itself acquired.
        m_ownsManifold = m_manifold != nullptr;
    }
}

klSphereTriangleCollisionAlgorithm::~klSphereTriangleCollisionAlgorithm()
{
    if (m_ownsManifold && m_manifold != nullptr)
    {
        m_dispatcher->returnManifold(m_manifold);
    }
}

void klSphereTriangleCollisionAlgorithm::generateContacts(klCollisionObject* object0,
                                                          klCollisionObject* object1,
                                                          const klDispatcherInfo& dispatchInfo,
                                                          klManifoldResult* resultOut)
{
    if (m_manifold == nullptr)
    {
        return;
    }
    // The flag alone decides the roles. The static_casts below check nothing, so a flag that
    // disagrees with the object order would read a triangle as a sphere.
    const klCollisionObject* sphereObject = m_isSwapped ? object1 : object0;
    const klCollisionObject* triangleObject = m_isSwapped ? object0 : object1;
    resultOut->setManifold(m_manifold);
    // The detector lives for this call only and takes its threshold from the manifold in use,
    // shared or owned.
    SphereTriangleDetector detector(static_cast<const klSphereShape*>(sphereObject->getCollisionShape()),
                                    static_cast<const klTriangleShape*>(triangleObject->getCollisionShape()),
                                    m_manifold->getBreakingThreshold());
    klDiscreteCollisionDetectorInterface::QueryInput input;
    // Leaves the query itself with no practical distance limit.
    input.m_maxDistanceSquared = KL_LARGE_FLOAT;
    // A is the sphere and B the triangle whatever the object order, matching the detector's
    // constructor arguments. The swap reaches the detector only as the last argument of
    // findClosestPoints.
    input.m_transformA = sphereObject->getWorldTransform();
    input.m_transformB = triangleObject->getWorldTransform();
    input.m_stackAllocator = nullptr;
    // Swapped, the result's object order puts the triangle first: the detector reports from its side.
    detector.findClosestPoints(input, *resultOut, dispatchInfo.m_debugDrawer, m_isSwapped);
    if (m_ownsManifold)
    {
        resultOut->refreshContacts();
    }
}

float klSphereTriangleCollisionAlgorithm::calculateTimeOfImpact(klCollisionObject* /*object0*/,
                                                                klCollisionObject* /*object1*/,
                                                                const klDispatcherInfo& /*dispatchInfo*/,
                                                                klManifoldResult* /*resultOut*/)
{
    return 1.0f;
}

void klSphereTriangleCollisionAlgorithm::collectManifolds(klManifoldArray& manifolds)
{
    // A shared manifold is left out, because this instance neither acquired it nor returns it.
    if (m_manifold != nullptr && m_ownsManifold)
    {
        manifolds.push_back(m_manifold);
    }
}

klCollisionAlgorithm* klSphereTriangleCollisionAlgorithm::CreateFunc::createAlgorithm(
    const klCollisionAlgorithmSetup& setup, klCollisionObject* objectA, klCollisionObject* objectB)
{
    // The setup's shared manifold is passed on, and when it is null the constructor acquires one.
    // The objects keep their given order; m_swapInputs becomes m_isSwapped and is what marks
    // objectA as the triangle.
    return klNewAlgorithm<klSphereTriangleCollisionAlgorithm>(setup, setup.m_sharedManifold, setup, objectA,
                                                              objectB, m_swapInputs);
}
