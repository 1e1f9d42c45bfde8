#include "collision/narrowphase/klSubsimplexConvexCast.h"

#include "collision/narrowphase/klConvexCastSupport.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "math/klScalar.h"

// The iteration stops once the simplex is this close (squared) to the origin, relative to the squared size
// of the pair.
static const float SUBSIMPLEX_EPSILON_SQUARED = 1.0e-4f;
static const int SUBSIMPLEX_MAX_ITERATIONS = 32;

bool klSubsimplexConvexCast::iterate(const klTransform& fromA, const klTransform& toA,
                                     const klTransform& fromB, const klTransform& toB, CastResult& result)
{
    const klVector3 linearMotionA = toA.getOrigin() - fromA.getOrigin();
    const klVector3 linearMotionB = toB.getOrigin() - fromB.getOrigin();
    const klVector3 r = linearMotionA - linearMotionB;

    // Conservative advancement on the simplex itself: whenever a support plane separates the shapes, move
    // both along the motion up to that plane (the time of impact is never overshot), then keep refining
    // the same simplex. See G. van den Bergen, "Ray Casting against General Convex Objects with
    // Application to Continuous Collision Detection" (2004).
    m_simplexSolver->reset();

    const klConvexCastSupport supportA(m_shapeA);
    const klConvexCastSupport supportB(m_shapeB);
    const float size = klConvexCastSupport::pairSize(m_shapeA, m_shapeB);
    const float sizeSquared = size * size;
    const float stopSquared = SUBSIMPLEX_EPSILON_SQUARED * sizeSquared;

    float lambda = 0.0f;
    klTransform interpolatedTransA = fromA;
    klTransform interpolatedTransB = fromB;
    klVector3 n;

    const klVector3 startPointB = supportB.supportWorld(fromB, r);
    klVector3 v = supportA.supportWorld(fromA, -r) - startPointB;
    float distanceSquared = v.length2();

    int iterationsLeft = SUBSIMPLEX_MAX_ITERATIONS;
    while (distanceSquared > stopSquared)
    {
        if (iterationsLeft-- == 0)
        {
            // Out of passes before the simplex reached the origin: the fraction reached is only a bound from
            // below, not an impact.
            return false;
        }
        const klVector3 supportVertexA = supportA.supportWorld(interpolatedTransA, -v);
        const klVector3 supportVertexB = supportB.supportWorld(interpolatedTransB, v);
        const klVector3 w = supportVertexA - supportVertexB;

        if (lambda > 1.0f)
        {
            return false;
        }

        const float vDotW = v.dot(w);
        if (vDotW > 0.0f)
        {
            // Approaching along v means a negative dot(v, r) beyond rounding, measured against |v| |r|.
            const float vDotR = v.dot(r);
            if (!(vDotR < 0.0f &&
                  vDotR * vDotR > KL_EPSILON_SQUARED * KL_EPSILON_SQUARED * v.length2() * r.length2()))
            {
                // Separated along v and not approaching along it: no impact.
                return false;
            }
            lambda = lambda - vDotW / vDotR;
            interpolatedTransA.getOrigin().setInterpolate(fromA.getOrigin(), toA.getOrigin(), lambda);
            interpolatedTransB.getOrigin().setInterpolate(fromB.getOrigin(), toB.getOrigin(), lambda);
            n = v;
        }

        // A vertex that is (nearly) present already would make the sub-simplex degenerate.
        if (!m_simplexSolver->containsVertex(w, sizeSquared))
        {
            m_simplexSolver->addVertex(w, supportVertexA, supportVertexB);
        }
        if (m_simplexSolver->closest(v))
        {
            distanceSquared = v.length2();
        }
        else
        {
            distanceSquared = 0.0f;
        }
    }

    // The last advancement may have passed the end of the motion just before the loop stopped.
    if (lambda > 1.0f)
    {
        return false;
    }

    result.m_hitFraction = lambda;
    if (n.length2() >= KL_EPSILON_SQUARED * sizeSquared)
    {
        result.m_hitNormal = n.normalized();
    }
    else
    {
        result.m_hitNormal.setZero();
    }

    // Written as "not approaching" so that a NaN motion is rejected as well. A start inside or touching
    // leaves the normal zero and is rejected here unless the allowance is negative.
    if (!(result.m_hitNormal.dot(r) < -result.m_penetrationAllowance))
    {
        return false;
    }

    // Shapes touching at the start ran no iteration (only a negative allowance gets here): the simplex is
    // empty and would hand back stale points, so the contact is the start support point of B.
    if (m_simplexSolver->isEmpty())
    {
        result.m_hitPoint = startPointB;
        return true;
    }
    klVector3 hitA;
    klVector3 hitB;
    m_simplexSolver->getClosestPoints(hitA, hitB);
    result.m_hitPoint = hitB;
    return true;
}
