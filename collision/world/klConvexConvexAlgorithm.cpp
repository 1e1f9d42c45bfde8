/*
 * Turns the poses of two convex objects into contact points in one manifold and, separately,
 * sweeps the pair for the earliest hit along their motion. The contact pass acquires a manifold if
 * none was shared, runs a GJK query straight into the caller's result, and may then repeat it with
 * one shape slightly tilted, a wrapper result mapping those points back to the real pose. The
 * sweep needs neither manifold nor result: it lowers the objects' hit fractions and returns the
 * smaller of two casts.
 */
#include "collision/world/klConvexConvexAlgorithm.h"

#include "collision/narrowphase/klGjkConvexCast.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDispatcher.h"
#include "collision/world/klDispatcherInfo.h"
#include "collision/world/klManifoldResult.h"
#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klScalar.h"

#include <new>

// Perturbation angles are capped at pi/8: small shapes would otherwise be turned far enough to report
// contacts they do not have.
static const float MAX_PERTURBATION_ANGLE = 0.3926991f;

namespace
{

/// Result of one perturbed query: moves each reported contact back from the rotated shape to the real one
/// before handing it to the original result.
class klPerturbedContactResult : public klManifoldResult
{
public:
    // The transforms are copied, so later changes to the query input do not reach this result.
    // unperturbedTransform is the real pose of whichever shape perturbA selects.
    klPerturbedContactResult(klManifoldResult* originalResult, const klTransform& perturbedTransformA,
                             const klTransform& perturbedTransformB, const klTransform& unperturbedTransform,
                             bool perturbA)
        : klManifoldResult(originalResult->getObject0(), originalResult->getObject1())
        , m_originalResult(originalResult)
        , m_perturbedTransformA(perturbedTransformA)
        , m_perturbedTransformB(perturbedTransformB)
        , m_unperturbedTransform(unperturbedTransform)
        , m_perturbA(perturbA)
    {
    }

    void reportContact(const klVector3& normalOnB, const klVector3& pointOnB, float depth) override
    {
        klVector3 start;
        float newDepth;
        if (m_perturbA)
        {
            // The point on A is rebuilt from the point on B, then taken into A's frame through the
            // tilted pose and out again through the real one, so it stays the same spot on the
            // shape. With pointOnB at the origin, normal (0, 1, 0) and a point on A that maps back
            // to (0.001, 0.01, 0), newDepth is 0.01 and start is (0.001, 0, 0).
            const klVector3 endOriginal = pointOnB + normalOnB * depth;
            const klVector3 end = (m_unperturbedTransform * m_perturbedTransformA.inverse())(endOriginal);
            newDepth = (end - pointOnB).dot(normalOnB);
            // The point on B lies one depth from the point on A against the normal (pointOnA = pointOnB +
            // normal * depth); adding the depth instead would put it two depths away from the contact.
            start = end - normalOnB * newDepth;
        }
        else
        {
            // Here A kept its real pose, so only the point on B is mapped back. If that moves it
            // from height 0 to -0.005 along the normal while A's point is at 0.01, newDepth
            // becomes 0.015.
            const klVector3 end = pointOnB + normalOnB * depth;
            start = (m_unperturbedTransform * m_perturbedTransformB.inverse())(pointOnB);
            newDepth = (end - start).dot(normalOnB);
        }
        m_originalResult->reportContact(normalOnB, start, newDepth);
    }

private:
    klManifoldResult* m_originalResult;
    klTransform m_perturbedTransformA;
    klTransform m_perturbedTransformB;
    klTransform m_unperturbedTransform;
    bool m_perturbA;
};

/// Rotation about n by a, of a tilt by angle about p: the i-th of the perturbed orientations.
klMatrix3x3 perturbationRotation(const klVector3& n, const klVector3& p, float angle, int i, int iterations)
{
    const klQuaternion rotP(p, angle);
    const float around = (KL_2_PI / float(iterations)) * float(i);
    const klQuaternion rotN(n, around);
    // Conjugating by rotN swings the tilt axis around n while the size of the tilt stays the same.
    // With 4 iterations the steps are 0, 90, 180 and 270 degrees, and i = 0 gives the plain
    // rotation about p.
    return klMatrix3x3(rotN.conjugate() * rotP * rotN);
}

/// Casts shapeA moving with object0 against shapeB moving with object1; a hit lowers both objects' hit
/// fractions and result to its fraction.
void sweepAndRecord(const klConvexShape* shapeA, const klConvexShape* shapeB, klCollisionObject* object0,
                    klCollisionObject* object1, float& result)
{
    klConvexCast::CastResult castResult;
    // A local solver keeps the sweep away from the simplex solver that the contact queries use.
    klVoronoiSimplexSolver simplex;
    klGjkConvexCast cast(shapeA, shapeB, &simplex);
    if (!cast.computeTimeOfImpact(object0->getWorldTransform(), object0->getInterpolationWorldTransform(),
                                  object1->getWorldTransform(), object1->getInterpolationWorldTransform(),
                                  castResult))
    {
        return;
    }
    // Fractions are only ever lowered here: an object already at 0.3 stays there when this hit is
    // at 0.5, though result may still drop from 1 to 0.5.
    const float fraction = castResult.m_hitFraction;
    if (object0->getHitFraction() > fraction)
    {
        object0->setHitFraction(fraction);
    }
    if (object1->getHitFraction() > fraction)
    {
        object1->setHitFraction(fraction);
    }
    klSetMin(result, fraction);
}

} // namespace

// A shared manifold leaves m_ownsManifold false for good, because generateContacts acquires one
// only when the pointer is null.
klConvexConvexAlgorithm::klConvexConvexAlgorithm(const klCollisionAlgorithmSetup& setup,
                                                 klCollisionObject* object0, klCollisionObject* object1,
                                                 klVoronoiSimplexSolver* simplexSolver,
                                                 klConvexPenetrationDepthSolver* penetrationSolver,
                                                 int perturbationIterations, int perturbationPointThreshold)
    : klActivatingCollisionAlgorithm(setup, object0, object1)
    , m_simplexSolver(simplexSolver)
    , m_penetrationSolver(penetrationSolver)
    , m_ownsManifold(false)
    , m_manifold(setup.m_sharedManifold)
    , m_perturbationIterations(perturbationIterations)
    , m_perturbationPointThreshold(perturbationPointThreshold)
{
}

klConvexConvexAlgorithm::~klConvexConvexAlgorithm()
{
    if (m_ownsManifold && m_manifold != nullptr)
    {
        m_dispatcher->returnManifold(m_manifold);
    }
}

void klConvexConvexAlgorithm::generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                                               const klDispatcherInfo& dispatchInfo,
                                               klManifoldResult* resultOut)
{
    // A failed acquire leaves the pointer null, so this pass reports nothing and the next one
    // tries again.
    if (m_manifold == nullptr)
    {
        m_manifold = m_dispatcher->acquireManifold(object0, object1);
        m_ownsManifold = m_manifold != nullptr;
        if (m_manifold == nullptr)
        {
            return;
        }
    }
    resultOut->setManifold(m_manifold);

    // The casts are unchecked and rely on both shapes being convex; getCreateFunc of the default
    // configuration tests both types before it chooses this algorithm.
    const klConvexShape* shapeA = static_cast<const klConvexShape*>(object0->getCollisionShape());
    const klConvexShape* shapeB = static_cast<const klConvexShape*>(object1->getCollisionShape());
    // TODO: two capsules have a closed-form contact between their axis segments; it arrives with the
    // capsule shape class. Until then they take the GJK path below, which finds the same deepest point.

    klGjkPairDetector detector(shapeA, shapeB, m_simplexSolver, m_penetrationSolver);
    klDiscreteCollisionDetectorInterface::QueryInput input;
    const float threshold = dispatchInfo.m_maxDistanceUsesProcessingThreshold
                                ? m_manifold->getProcessingThreshold()
                                : m_manifold->getBreakingThreshold();
    // Margins of 0.04 each and a threshold of 0.02 give a reach of 0.1, which is passed on squared
    // as 0.01.
    const float maxDistance = shapeA->getMargin() + shapeB->getMargin() + threshold;
    input.m_maxDistanceSquared = maxDistance * maxDistance;
    input.m_stackAllocator = dispatchInfo.m_stackAllocator;
    input.m_transformA = object0->getWorldTransform();
    input.m_transformB = object1->getWorldTransform();
    detector.findClosestPoints(input, *resultOut, dispatchInfo.m_debugDrawer);

    // The count is read once, before the loop, so reaching the threshold during the tilted queries
    // does not end them early.
    if (m_perturbationIterations > 0 && m_manifold->getPointCount() < m_perturbationPointThreshold)
    {
        const klVector3 axis = detector.getSeparatingAxis();
        const float axisLength = axis.length();
        klVector3 n = axis;
        klVector3 p;
        klVector3 q;
        // A zero axis gives no direction to tilt around: p stays unset, which is why the loop
        // condition tests axisLength before it looks at p.
        if (axisLength > 0.0f)
        {
            n /= axisLength;
            perpendicularBasis(n, p, q);
        }
        const float radiusA = shapeA->getAngularMotionRadius();
        const float radiusB = shapeB->getAngularMotionRadius();
        // Ties perturb B: callers that put the static object first keep it still.
        const bool perturbA = radiusA < radiusB;
        // Dividing by the radius of the turned shape keeps its outermost points moving by about
        // the breaking distance. For a distance of 0.02, a radius of 0.5 gives 0.04 rad, while
        // 0.01 gives 2 rad and is capped.
        float angle = g_defaultContactBreakingThreshold / (perturbA ? radiusA : radiusB);
        // Negated so that NaN takes the cap too, as does the infinity from a zero radius.
        if (!(angle <= MAX_PERTURBATION_ANGLE))
        {
            angle = MAX_PERTURBATION_ANGLE;
        }
        const klTransform unperturbed = perturbA ? input.m_transformA : input.m_transformB;
        for (int i = 0; axisLength > 0.0f && p.length2() > KL_EPSILON && i < m_perturbationIterations; ++i)
        {
            const klMatrix3x3 rotation = perturbationRotation(n, p, angle, i, m_perturbationIterations);
            if (perturbA)
            {
                // The basis is rebuilt from the object's own on each pass, so tilts do not add up.
                // The origin is left alone, so the shape turns in place.
                input.m_transformA.setBasis(rotation * object0->getWorldTransform().getBasis());
                input.m_transformB = object1->getWorldTransform();
            }
            else
            {
                input.m_transformA = object0->getWorldTransform();
                input.m_transformB.setBasis(rotation * object1->getWorldTransform().getBasis());
            }
            klPerturbedContactResult perturbedResult(resultOut, input.m_transformA, input.m_transformB,
                                                     unperturbed, perturbA);
            detector.findClosestPoints(input, perturbedResult, dispatchInfo.m_debugDrawer);
        }
    }

    if (m_ownsManifold)
    {
        resultOut->refreshContacts();
    }
}

float klConvexConvexAlgorithm::calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                                     const klDispatcherInfo& /*dispatchInfo*/,
                                                     klManifoldResult* /*resultOut*/)
{
    // Only the shift of the origin counts, squared to match the thresholds: a move of 0.1 gives
    // 0.01, and a body that merely spins in place gives 0.
    const float motion0 =
        (object0->getInterpolationWorldTransform().getOrigin() - object0->getWorldTransform().getOrigin())
            .length2();
    const float motion1 =
        (object1->getInterpolationWorldTransform().getOrigin() - object1->getWorldTransform().getOrigin())
            .length2();
    if (motion0 < object0->getCcdSquareMotionThreshold() && motion1 < object1->getCcdSquareMotionThreshold())
    {
        return 1.0f;
    }
    const klSphereShape sphere0(object0->getCcdSweptSphereRadius());
    const klSphereShape sphere1(object1->getCcdSweptSphereRadius());
    float result = 1.0f;
    // Each real shape is swept against the other object's sphere, and the smaller fraction wins:
    // hits at 0.6 and 0.4 return 0.4, two misses return 1.
    sweepAndRecord(static_cast<const klConvexShape*>(object0->getCollisionShape()), &sphere1, object0,
                   object1, result);
    sweepAndRecord(&sphere0, static_cast<const klConvexShape*>(object1->getCollisionShape()), object0,
                   object1, result);
    return result;
}

void klConvexConvexAlgorithm::collectManifolds(klManifoldArray& manifolds)
{
    if (m_manifold != nullptr && m_ownsManifold)
    {
        manifolds.push_back(m_manifold);
    }
}

klCollisionAlgorithm*
klConvexConvexAlgorithm::CreateFunc::createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                                     klCollisionObject* objectA, klCollisionObject* objectB)
{
    // The first setup is for klNewAlgorithm, the second starts the constructor's arguments. The
    // solver pointers are the same for each algorithm made here, so the solvers must outlive them.
    return klNewAlgorithm<klConvexConvexAlgorithm>(setup, setup, objectA, objectB, m_simplexSolver,
                                                   m_penetrationSolver, m_perturbationIterations,
                                                   m_perturbationPointThreshold);
}
