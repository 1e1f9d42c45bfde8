/*
 * Finds the contacts of two boxes and keeps them in a manifold that lasts from pass to pass. The
 * constructor takes the caller's manifold or acquires one from the dispatcher, generateContacts
 * points the result at it and lets the box detector write into it, and the destructor hands it
 * back. The ownership flag set at construction decides who returns, refreshes and lists the
 * manifold.
 */
#include "collision/world/klBoxBoxCollisionAlgorithm.h"

#include "collision/narrowphase/klBoxBoxDetector.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klDispatcher.h"
#include "collision/world/klDispatcherInfo.h"
#include "collision/world/klManifoldResult.h"
#include "math/klScalar.h"

#include <new>

klBoxBoxCollisionAlgorithm::klBoxBoxCollisionAlgorithm(klContactManifold* sharedManifold,
                                                       const klCollisionAlgorithmSetup& setup,
                                                       klCollisionObject* object0, klCollisionObject* object1)
    : klActivatingCollisionAlgorithm(setup, object0, object1)
    , m_ownsManifold(false)
    , m_manifold(sharedManifold)
{
    if (m_manifold == nullptr && m_dispatcher->shouldCollide(object0, object1))
    {
        m_manifold = m_dispatcher->acquireManifold(object0, object1);
        // The dispatcher returns null when no storage can be had, so ownership is claimed only for
        // a real manifold.
        m_ownsManifold = m_manifold != nullptr;
    }
}

klBoxBoxCollisionAlgorithm::~klBoxBoxCollisionAlgorithm()
{
    // A shared manifold stays with whoever supplied it; returning it here would free it while
    // still in use.
    if (m_ownsManifold && m_manifold != nullptr)
    {
        m_dispatcher->returnManifold(m_manifold);
    }
}

void klBoxBoxCollisionAlgorithm::generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                                                  const klDispatcherInfo& dispatchInfo,
                                                  klManifoldResult* resultOut)
{
    if (m_manifold == nullptr)
    {
        return;
    }
    // The manifold is not cleared: this pass's points merge with the cached ones.
    resultOut->setManifold(m_manifold);
    klDiscreteCollisionDetectorInterface::QueryInput input;
    input.m_maxDistanceSquared = KL_LARGE_FLOAT;
    input.m_transformA = object0->getWorldTransform();
    input.m_transformB = object1->getWorldTransform();
    input.m_stackAllocator = nullptr;
    // The casts are unchecked: this algorithm may only be created for pairs whose shapes are both
    // boxes.
    klBoxBoxDetector detector(static_cast<const klBoxShape*>(object0->getCollisionShape()),
                              static_cast<const klBoxShape*>(object1->getCollisionShape()));
    detector.findClosestPoints(input, *resultOut, dispatchInfo.m_debugDrawer, false);
    // A shared manifold is not refreshed here, so that step falls to its supplier.
    if (m_ownsManifold)
    {
        resultOut->refreshContacts();
    }
}

float klBoxBoxCollisionAlgorithm::calculateTimeOfImpact(klCollisionObject* /*object0*/,
                                                        klCollisionObject* /*object1*/,
                                                        const klDispatcherInfo& /*dispatchInfo*/,
                                                        klManifoldResult* /*resultOut*/)
{
    // The dispatcher keeps the minimum over its pairs, so 1 never lowers an impact time of 1 or
    // less.
    return 1.0f;
}

void klBoxBoxCollisionAlgorithm::collectManifolds(klManifoldArray& manifolds)
{
    if (m_manifold != nullptr && m_ownsManifold)
    {
        manifolds.push_back(m_manifold);
    }
}

klCollisionAlgorithm* klBoxBoxCollisionAlgorithm::CreateFunc::createAlgorithm(
    const klCollisionAlgorithmSetup& setup, klCollisionObject* objectA, klCollisionObject* objectB)
{
    return klNewAlgorithm<klBoxBoxCollisionAlgorithm>(setup, nullptr, setup, objectA, objectB);
}
