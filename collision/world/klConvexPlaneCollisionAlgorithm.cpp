/*
 * Produces the contacts between a convex object and a static plane, working in the plane object's
 * frame, where a point's height is one dot product. The constructor tries to acquire the manifold,
 * and without one generateContacts does nothing. A box has its eight corners tested together;
 * another shape gives one support point, with tilted queries to follow if the manifold stays short
 * of points. Both routes end in reportPlanePoint, which takes the contact back to world space.
 */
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
    // This is the one attempt to get a manifold: if shouldCollide rejects the pair or the acquire
    // fails, m_manifold stays null for the algorithm's whole life.
    if (m_manifold == nullptr && m_dispatcher->shouldCollide(convexObject, planeObject))
    {
        m_manifold = m_dispatcher->acquireManifold(convexObject, planeObject);
        m_ownsManifold = m_manifold != nullptr;
    }
}

klConvexPlaneCollisionAlgorithm::~klConvexPlaneCollisionAlgorithm()
{
    // Ownership is set only after a successful acquire, so a shared manifold is not returned here.
    if (m_ownsManifold && m_manifold != nullptr)
    {
        m_dispatcher->returnManifold(m_manifold);
    }
}

static const klStaticPlaneShape& planeShapeOf(const klCollisionObject* planeObject)
{
    // The cast is unchecked: callers must pass the object in the plane role, which m_planeIsFirst
    // decides.
    return *static_cast<const klStaticPlaneShape*>(planeObject->getCollisionShape());
}

/// Signed distance above the plane of a point given in the plane object's frame.
static float heightAbovePlane(const klStaticPlaneShape& plane, const klVector3& inPlane)
{
    // With normal (0, 1, 0) and constant 2, a point at y = 1.5 gives -0.5. The value is a true
    // distance only for a unit normal.
    return plane.getPlaneNormal().dot(inPlane) - plane.getPlaneConstant();
}

/// Reports the point at inPlane (plane object's frame), distance above the plane, with its foot on the plane.
static void reportPlanePoint(const klCollisionObject* planeObject, const klVector3& inPlane, float distance,
                             klManifoldResult* resultOut)
{
    const klVector3& normal = planeShapeOf(planeObject).getPlaneNormal();
    const klTransform& planeTransform = planeObject->getWorldTransform();
    // The normal is a direction and goes through the basis alone, while the foot takes the whole
    // transform. For a plane through the origin with normal (0, 1, 0), the point (2, -0.01, 3) has
    // distance -0.01 and foot (2, 0, 3).
    resultOut->reportContact(planeTransform.getBasis() * normal, planeTransform(inPlane - normal * distance),
                             distance);
}

void klConvexPlaneCollisionAlgorithm::collideOnce(const klCollisionObject* convexObject,
                                                  const klCollisionObject* planeObject,
                                                  const klQuaternion& rotation, klManifoldResult* resultOut)
{
    const klConvexShape* convex = static_cast<const klConvexShape*>(convexObject->getCollisionShape());
    const klStaticPlaneShape& plane = planeShapeOf(planeObject);
    const klTransform& planeTransform = planeObject->getWorldTransform();
    const klTransform& convexTransform = convexObject->getWorldTransform();

    // Two relative poses are kept apart: this one has the real orientation and is used for
    // measuring, while rotated serves only to pick the support direction.
    const klTransform convexInPlane = planeTransform.inverseTimes(convexTransform);
    klTransform rotated = convexTransform;
    rotated.setBasis(convexTransform.getBasis() * klMatrix3x3(rotation));
    // Its basis takes the plane normal into the turned shape's frame; negated there, it is the
    // direction in which the shape reaches furthest towards the plane.
    const klTransform planeInConvex = rotated.inverseTimes(planeTransform);

    // The deepest point is chosen under the turned orientation but placed with the real one, so a tilt
    // selects another corner of the same resting face.
    const klVector3 support = convex->localSupport(planeInConvex.getBasis() * (-plane.getPlaneNormal()));
    const klVector3 inPlane = convexInPlane(support);
    const float distance = heightAbovePlane(plane, inPlane);

    resultOut->setManifold(m_manifold);
    // Points slightly above the plane are reported too: at a threshold of 0.02, a height of 0.015
    // passes and 0.02 does not.
    if (distance < m_manifold->getBreakingThreshold())
    {
        reportPlanePoint(planeObject, inPlane, distance, resultOut);
    }
}

void klConvexPlaneCollisionAlgorithm::collideBoxCorners(const klCollisionObject* boxObject,
                                                        const klCollisionObject* planeObject,
                                                        klManifoldResult* resultOut)
{
    const klBoxShape* box = static_cast<const klBoxShape*>(boxObject->getCollisionShape());
    const klStaticPlaneShape& plane = planeShapeOf(planeObject);
    const klTransform boxInPlane =
        planeObject->getWorldTransform().inverseTimes(boxObject->getWorldTransform());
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
        // The three low bits of i pick the signs: i = 0 is (+x, +y, +z) and i = 5 is (-x, +y, -z).
        const klVector3 corner((i & 1) != 0 ? -halfExtents.x() : halfExtents.x(),
                               (i & 2) != 0 ? -halfExtents.y() : halfExtents.y(),
                               (i & 4) != 0 ? -halfExtents.z() : halfExtents.z());
        const klVector3 inPlane = boxInPlane(corner);
        const float distance = heightAbovePlane(plane, inPlane);
        // Written so that a NaN distance is never reported.
        if (!(distance < threshold))
        {
            continue;
        }
        // Insertion sort by height: with 0.01 stored, a corner at -0.02 moves it to slot 1 and
        // takes slot 0. Equal heights keep their corner order because the comparison is strict.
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
    for (int i = 0; i < count; ++i)
    {
        reportPlanePoint(planeObject, corners[i], distances[i], resultOut);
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
        // The identity rotation makes the turned pose equal to the real one, so this query picks
        // the true deepest point.
        collideOnce(convexObject, planeObject, klQuaternion(0.0f, 0.0f, 0.0f, 1.0f), resultOut);
    }

    // Boxes are left out, since collideBoxCorners has already tested each corner. With the
    // CreateFunc defaults of 1 and 1, a single tilt runs, and only if the manifold holds no point.
    if (m_manifold->getPointCount() < m_perturbationPointThreshold && m_perturbationIterations > 0 &&
        convexObject->getCollisionShape()->getShapeType() != SHAPE_BOX)
    {
        const klConvexShape* convex = static_cast<const klConvexShape*>(convexObject->getCollisionShape());
        const klVector3& normal =
            static_cast<const klStaticPlaneShape*>(planeObject->getCollisionShape())->getPlaneNormal();
        klVector3 p;
        klVector3 q;
        perpendicularBasis(normal, p, q);
        // The smaller the shape, the larger the angle: for a breaking distance of 0.02, a radius
        // of 1 gives 0.02 rad and one of 0.02 gives 1 rad, which is cut to the cap. The negated
        // test below also sends the infinity or NaN of a zero radius there.
        float angle = g_defaultContactBreakingThreshold / convex->getAngularMotionRadius();
        if (!(angle <= MAX_PERTURBATION_ANGLE))
        {
            angle = MAX_PERTURBATION_ANGLE;
        }
        const klQuaternion rotP(p, angle);
        for (int i = 0; i < m_perturbationIterations; ++i)
        {
            // The full turn is split evenly: 3 iterations use 0, 120 and 240 degrees about the
            // normal, with the same tilt angle each time.
            const float around = (KL_2_PI / float(m_perturbationIterations)) * float(i);
            const klQuaternion rotN(normal, around);
            collideOnce(convexObject, planeObject, rotN.conjugate() * rotP * rotN, resultOut);
        }
    }

    // Refreshing is skipped for an empty manifold and for one this algorithm does not own.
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
    // A shared manifold is not listed, as this algorithm neither acquired it nor returns it.
    if (m_manifold != nullptr && m_ownsManifold)
    {
        manifolds.push_back(m_manifold);
    }
}

// m_swapInputs becomes planeIsFirst, so one class serves both argument orders.
klCollisionAlgorithm* klConvexPlaneCollisionAlgorithm::CreateFunc::createAlgorithm(
    const klCollisionAlgorithmSetup& setup, klCollisionObject* objectA, klCollisionObject* objectB)
{
    // The create function passes no shared manifold: the algorithm acquires its own.
    return klNewAlgorithm<klConvexPlaneCollisionAlgorithm>(setup, nullptr, setup, objectA, objectB,
                                                           m_swapInputs, m_perturbationIterations,
                                                           m_perturbationPointThreshold);
}
