#include "collision/world/klConvexPlaneCollisionAlgorithm.h"

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDispatcher.h"
#include "collision/world/klManifoldResult.h"
#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klScalar.h"

#include <new>

// Tilts of small shapes are capped at pi/8, like those of the convex-convex algorithm.
static const float MAX_PERTURBATION_ANGLE = 0.3926991f;

klConvexPlaneCollisionAlgorithm::klConvexPlaneCollisionAlgorithm(
    klContactManifold* sharedManifold, const klCollisionAlgorithmSetup& setup, klCollisionObject* object0,
    klCollisionObject* object1, bool planeIsFirst, int perturbationIterations, int perturbationPointThreshold)
    : klCollisionAlgorithm(setup)
    , m_ownsManifold(false)
    , m_manifold(sharedManifold)
    , m_planeIsFirst(planeIsFirst)
    , m_perturbationIterations(perturbationIterations)
    , m_perturbationPointThreshold(perturbationPointThreshold)
{
    klCollisionObject* convexObject = planeIsFirst ? object1 : object0;
    klCollisionObject* planeObject = planeIsFirst ? object0 : object1;
    if (m_manifold == nullptr && m_dispatcher->shouldCollide(convexObject, planeObject))
    {
        m_manifold = m_dispatcher->acquireManifold(convexObject, planeObject);
        m_ownsManifold = m_manifold != nullptr;
    }
}

klConvexPlaneCollisionAlgorithm::~klConvexPlaneCollisionAlgorithm()
{
    if (m_ownsManifold && m_manifold != nullptr)
    {
        m_dispatcher->returnManifold(m_manifold);
    }
}

void klConvexPlaneCollisionAlgorithm::collideOnce(const klCollisionObject* convexObject,
                                                  const klCollisionObject* planeObject,
                                                  const klQuaternion& rotation, klManifoldResult* resultOut)
{
    const klConvexShape* convex = static_cast<const klConvexShape*>(convexObject->getCollisionShape());
    const klStaticPlaneShape* plane =
        static_cast<const klStaticPlaneShape*>(planeObject->getCollisionShape());
    const klVector3& normal = plane->getPlaneNormal();
    const float constant = plane->getPlaneConstant();
    const klTransform& planeTransform = planeObject->getWorldTransform();
    const klTransform& convexTransform = convexObject->getWorldTransform();

    const klTransform convexInPlane = planeTransform.inverseTimes(convexTransform);
    klTransform rotated = convexTransform;
    rotated.setBasis(convexTransform.getBasis() * klMatrix3x3(rotation));
    const klTransform planeInConvex = rotated.inverseTimes(planeTransform);

    // The deepest point is chosen under the turned orientation but placed with the real one, so a tilt
    // selects another corner of the same resting face.
    const klVector3 support = convex->localSupport(planeInConvex.getBasis() * (-normal));
    const klVector3 inPlane = convexInPlane(support);
    const float distance = normal.dot(inPlane) - constant;
    const klVector3 projected = inPlane - normal * distance;
    const klVector3 pointOnPlane = planeTransform(projected);

    resultOut->setManifold(m_manifold);
    if (distance < m_manifold->getBreakingThreshold())
    {
        resultOut->reportContact(planeTransform.getBasis() * normal, pointOnPlane, distance);
    }
}

void klConvexPlaneCollisionAlgorithm::collideBoxCorners(const klCollisionObject* boxObject,
                                                        const klCollisionObject* planeObject,
                                                        klManifoldResult* resultOut)
{
    const klBoxShape* box = static_cast<const klBoxShape*>(boxObject->getCollisionShape());
    const klStaticPlaneShape* plane =
        static_cast<const klStaticPlaneShape*>(planeObject->getCollisionShape());
    const klVector3& normal = plane->getPlaneNormal();
    const float constant = plane->getPlaneConstant();
    const klTransform& planeTransform = planeObject->getWorldTransform();
    const klTransform boxInPlane = planeTransform.inverseTimes(boxObject->getWorldTransform());
    const klVector3 halfExtents = box->outerHalfExtents();
    const float threshold = m_manifold->getBreakingThreshold();

    // Every corner within the breaking threshold, deepest first: a box resting on a face gets its four
    // corners in one pass, so its support is level from the first step. Should more than four qualify (a
    // box thinner than the threshold), the deepest is reported first and the manifold keeps the widest
    // four.
    klVector3 corners[8];
    float distances[8];
    int count = 0;
    for (int i = 0; i < 8; ++i)
    {
        const klVector3 corner((i & 1) != 0 ? -halfExtents.x() : halfExtents.x(),
                               (i & 2) != 0 ? -halfExtents.y() : halfExtents.y(),
                               (i & 4) != 0 ? -halfExtents.z() : halfExtents.z());
        const klVector3 inPlane = boxInPlane(corner);
        const float distance = normal.dot(inPlane) - constant;
        // Written so that a NaN distance is never reported.
        if (!(distance < threshold))
        {
            continue;
        }
        int slot = count++;
        for (; slot > 0 && distances[slot - 1] > distance; --slot)
        {
            corners[slot] = corners[slot - 1];
            distances[slot] = distances[slot - 1];
        }
        corners[slot] = inPlane;
        distances[slot] = distance;
    }
    resultOut->setManifold(m_manifold);
    const klVector3 normalInWorld = planeTransform.getBasis() * normal;
    for (int i = 0; i < count; ++i)
    {
        const klVector3 projected = corners[i] - normal * distances[i];
        resultOut->reportContact(normalInWorld, planeTransform(projected), distances[i]);
    }
}

void klConvexPlaneCollisionAlgorithm::generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                                                       const klDispatcherInfo& /*dispatchInfo*/,
                                                       klManifoldResult* resultOut)
{
    if (m_manifold == nullptr)
    {
        return;
    }
    const klCollisionObject* convexObject = m_planeIsFirst ? object1 : object0;
    const klCollisionObject* planeObject = m_planeIsFirst ? object0 : object1;
    if (convexObject->getCollisionShape()->getShapeType() == SHAPE_BOX)
    {
        collideBoxCorners(convexObject, planeObject, resultOut);
    }
    else
    {
        collideOnce(convexObject, planeObject, klQuaternion(0.0f, 0.0f, 0.0f, 1.0f), resultOut);
    }

    if (m_manifold->getPointCount() < m_perturbationPointThreshold && m_perturbationIterations > 0 &&
        convexObject->getCollisionShape()->getShapeType() != SHAPE_BOX)
    {
        const klConvexShape* convex = static_cast<const klConvexShape*>(convexObject->getCollisionShape());
        const klVector3& normal =
            static_cast<const klStaticPlaneShape*>(planeObject->getCollisionShape())->getPlaneNormal();
        klVector3 p;
        klVector3 q;
        perpendicularBasis(normal, p, q);
        float angle = g_defaultContactBreakingThreshold / convex->getAngularMotionRadius();
        if (!(angle <= MAX_PERTURBATION_ANGLE))
        {
            angle = MAX_PERTURBATION_ANGLE;
        }
        const klQuaternion rotP(p, angle);
        for (int i = 0; i < m_perturbationIterations; ++i)
        {
            const float around = (KL_2_PI / float(m_perturbationIterations)) * float(i);
            const klQuaternion rotN(normal, around);
            collideOnce(convexObject, planeObject, rotN.conjugate() * rotP * rotN, resultOut);
        }
    }

    if (m_ownsManifold && m_manifold->getPointCount() > 0)
    {
        resultOut->refreshContacts();
    }
}

float klConvexPlaneCollisionAlgorithm::calculateTimeOfImpact(klCollisionObject* /*object0*/,
                                                             klCollisionObject* /*object1*/,
                                                             const klDispatcherInfo& /*dispatchInfo*/,
                                                             klManifoldResult* /*resultOut*/)
{
    return 1.0f;
}

void klConvexPlaneCollisionAlgorithm::collectManifolds(klManifoldArray& manifolds)
{
    if (m_manifold != nullptr && m_ownsManifold)
    {
        manifolds.push_back(m_manifold);
    }
}

klCollisionAlgorithm* klConvexPlaneCollisionAlgorithm::CreateFunc::createAlgorithm(
    const klCollisionAlgorithmSetup& setup, klCollisionObject* objectA, klCollisionObject* objectB)
{
    // The create function passes no shared manifold: the algorithm acquires its own.
    return klNewAlgorithm<klConvexPlaneCollisionAlgorithm>(setup, nullptr, setup, objectA, objectB,
                                                           m_swapInputs, m_perturbationIterations,
                                                           m_perturbationPointThreshold);
}
