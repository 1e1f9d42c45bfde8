/*
 * Computes the contact of two spheres directly from their centres and radii, giving at most one
 * point per call. The constructor settles which manifold the instance writes to and whether it
 * must give it back. generateContacts binds that manifold to the result, reports the point and
 * refreshes, while collectManifolds and the destructor act only on an owned manifold. Instances
 * made through CreateFunc are handed no manifold, so they acquire their own.
 */
#include "collision/world/klSphereSphereCollisionAlgorithm.h"

#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klDispatcher.h"
#include "collision/world/klManifoldResult.h"
#include "math/klScalar.h"

#include <new>

klSphereSphereCollisionAlgorithm::klSphereSphereCollisionAlgorithm(klContactManifold* sharedManifold,
                                                                   const klCollisionAlgorithmSetup& setup,
                                                                   klCollisionObject* object0,
                                                                   klCollisionObject* object1)
    : klActivatingCollisionAlgorithm(setup, object0, object1)
    , m_ownsManifold(false)
    , m_manifold(sharedManifold)
{
    if (m_manifold == nullptr)
    {
        m_manifold = m_dispatcher->acquireManifold(object0, object1);
        // Ownership is recorded only if a manifold was obtained. After a null result
        // generateContacts returns early, collectManifolds adds nothing and the destructor returns
        // nothing.
        m_ownsManifold = m_manifold != nullptr;
    }
}

klSphereSphereCollisionAlgorithm::~klSphereSphereCollisionAlgorithm()
{
    if (m_ownsManifold && m_manifold != nullptr)
    {
        m_dispatcher->returnManifold(m_manifold);
    }
}

void klSphereSphereCollisionAlgorithm::generateContacts(klCollisionObject* object0,
                                                        klCollisionObject* object1,
                                                        const klDispatcherInfo& /*dispatchInfo*/,
                                                        klManifoldResult* resultOut)
{
    if (m_manifold == nullptr)
    {
        return;
    }
    // Must come before reportContact and refreshContacts, since neither is told which manifold to
    // work on.
    resultOut->setManifold(m_manifold);
    const klSphereShape* sphere0 = static_cast<const klSphereShape*>(object0->getCollisionShape());
    const klSphereShape* sphere1 = static_cast<const klSphereShape*>(object1->getCollisionShape());
    const klVector3& centre1 = object1->getWorldTransform().getOrigin();
    // Points from sphere 1 to sphere 0, which makes the reported normal point towards object0.
    const klVector3 d = object0->getWorldTransform().getOrigin() - centre1;
    const float length = d.length();
    const float radius0 = sphere0->getRadius();
    const float radius1 = sphere1->getRadius();
    if (length <= radius0 + radius1)
    {
        // Coincident centres give no direction; any fixed one separates the spheres equally well.
        klVector3 normal(1.0f, 0.0f, 0.0f);
        if (length > KL_EPSILON)
        {
            normal = d / length;
        }
        // The point lies on the surface of sphere 1 and the distance is negative on overlap. With
        // unit radii and centres at y = 2.9 (object0) and y = 0.97, length is 1.93, the normal (0,
        // 1, 0), the point at y = 1.97 and the distance -0.07.
        resultOut->reportContact(normal, centre1 + normal * radius1, length - (radius0 + radius1));
    }
    // Refreshed whether or not a point was reported: a separated pair drops its old points here.
    resultOut->refreshContacts();
}

float klSphereSphereCollisionAlgorithm::calculateTimeOfImpact(klCollisionObject* /*object0*/,
                                                              klCollisionObject* /*object1*/,
                                                              const klDispatcherInfo& /*dispatchInfo*/,
                                                              klManifoldResult* /*resultOut*/)
{
    return 1.0f;
}

void klSphereSphereCollisionAlgorithm::collectManifolds(klManifoldArray& manifolds)
{
    if (m_manifold != nullptr && m_ownsManifold)
    {
        manifolds.push_back(m_manifold);
    }
}

klCollisionAlgorithm* klSphereSphereCollisionAlgorithm::CreateFunc::createAlgorithm(
    const klCollisionAlgorithmSetup& setup, klCollisionObject* objectA, klCollisionObject* objectB)
{
    // The nullptr stands in the sharedManifold position, so a shared manifold carried by the setup
    // is not used here.
    return klNewAlgorithm<klSphereSphereCollisionAlgorithm>(setup, nullptr, setup, objectA, objectB);
}
