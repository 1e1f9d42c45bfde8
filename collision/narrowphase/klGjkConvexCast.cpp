/*
 * Sweeps two convex shapes along straight lines and finds the fraction of the motion at which they
 * first touch. A closest-point query at the start poses gives a gap and a normal; each round
 * divides the gap by the closing speed, moves both origins to the new fraction and queries again.
 * The loop ends in a hit once the gap is small enough, or in a miss when a step makes no progress.
 */
#include "collision/narrowphase/klGjkConvexCast.h"

#include "collision/narrowphase/klConvexCastSupport.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klPointCollector.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "math/klScalar.h"

// Gap at which the shapes count as touching, relative to the pair's size.
static const float GJK_CAST_TOUCHING_DISTANCE = 0.001f;
static const int GJK_CAST_MAX_ITERATIONS = 32;

bool klGjkConvexCast::computeTimeOfImpact(const klTransform& fromA, const klTransform& toA,
                                          const klTransform& fromB, const klTransform& toB,
                                          CastResult& result)
{
    m_simplexSolver->reset();

    const klVector3 linearMotionA = toA.getOrigin() - fromA.getOrigin();
    const klVector3 linearMotionB = toB.getOrigin() - fromB.getOrigin();
    // Motion of A as seen from B over the whole cast, so B can be treated as standing still.
    const klVector3 r = linearMotionA - linearMotionB;

    float lambda = 0.0f;
    float lastLambda = 0.0f;

    klGjkPairDetector gjk(m_shapeA, m_shapeB, m_simplexSolver, nullptr);
    klPointCollector pointCollector;

    klGjkPairDetector::QueryInput input;
    input.m_transformA = fromA;
    input.m_transformB = fromB;
    input.m_maxDistanceSquared = KL_LARGE_FLOAT;
    gjk.findClosestPoints(input, pointCollector, nullptr);
    if (!pointCollector.m_hasResult)
    {
        return false;
    }

    float dist = pointCollector.m_distance;
    klVector3 n = pointCollector.m_normalOnB;
    klVector3 c = pointCollector.m_pointOnB;

    const float touchingDistance =
        GJK_CAST_TOUCHING_DISTANCE * klConvexCastSupport::pairSize(m_shapeA, m_shapeB);
    int iteration = 0;
    // Skipped when the shapes already start within the touching distance; the hit fraction then
    // stays 0.
    while (dist > touchingDistance)
    {
        if (++iteration > GJK_CAST_MAX_ITERATIONS)
        {
            return false;
        }

        // The gap closes at speed -dot(r, n) along the normal: advance by distance over speed.
        const float dLambda = dist / r.dot(n);
        // The dot product is negative while the shapes approach, so subtracting moves lambda
        // forward: a gap of 2 with r.dot(n) = -4 gives dLambda = -0.5 and raises lambda from 0 to
        // 0.5.
        lambda = lambda - dLambda;

        // Also rejects a NaN step: every comparison with it is false, so test for progress positively.
        if (!(lambda <= 1.0f && lambda >= 0.0f && lambda > lastLambda))
        {
            return false;
        }
        lastLambda = lambda;
        result.reportProgress(lambda);

        // Only the origins move; both bases stay those of the from transforms, so a rotation
        // between from and to has no effect.
        input.m_transformA.getOrigin().setInterpolate(fromA.getOrigin(), toA.getOrigin(), lambda);
        input.m_transformB.getOrigin().setInterpolate(fromB.getOrigin(), toB.getOrigin(), lambda);
        gjk.findClosestPoints(input, pointCollector, nullptr);
        if (!pointCollector.m_hasResult)
        {
            return false;
        }
        // An overlap ends the cast here, without the approach test below.
        if (pointCollector.m_distance < 0.0f)
        {
            result.m_hitFraction = lambda;
            result.m_hitNormal = pointCollector.m_normalOnB;
            result.m_hitPoint = pointCollector.m_pointOnB;
            return true;
        }
        c = pointCollector.m_pointOnB;
        n = pointCollector.m_normalOnB;
        dist = pointCollector.m_distance;
    }

    // Motion that is parallel, separating or closing too slowly is a miss: with an allowance of
    // 0.05, a dot product of -0.02 is rejected.
    if (!(n.dot(r) < -result.m_penetrationAllowance))
    {
        return false;
    }

    result.m_hitFraction = lambda;
    result.m_hitNormal = n;
    result.m_hitPoint = c;
    return true;
}
