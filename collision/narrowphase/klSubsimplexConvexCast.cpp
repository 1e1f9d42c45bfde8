#include "collision/narrowphase/klSubsimplexConvexCast.h"

#include "collision/narrowphase/klConvexCastSupport.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "math/klScalar.h"

// The iteration stops once the simplex is this close (squared) to the origin, relative to the squared size
// of the pair.
static const float SUBSIMPLEX_EPSILON_SQUARED = 1.0e-4f;
static const int SUBSIMPLEX_MAX_ITERATIONS = 32;

namespace
{

/// Where the iteration stands: the fraction reached, the current transforms, the closest vector v of the
/// simplex and its squared length, and the separating axis n of the last advancement.
struct AdvancementState
{
    float lambda = 0.0f;
    klTransform transformA;
    klTransform transformB;
    klVector3 v;
    float distanceSquared = 0.0f;
    klVector3 n;
};

enum PassOutcome
{
    PASS_CONTINUE,
    PASS_CONVERGED,
    PASS_NO_HIT
};

} // namespace

/// One pass: a support point along v, an advancement up to its support plane when that plane separates
/// the shapes, and the simplex's new closest vector.
static PassOutcome advancePass(const klConvexCastSupport& supportA, const klConvexCastSupport& supportB,
                               const klTransform& fromA, const klTransform& toA, const klTransform& fromB,
                               const klTransform& toB, const klVector3& r, float sizeSquared,
                               float stopSquared, klVoronoiSimplexSolver& simplex, AdvancementState& state)
{
    const klVector3 pointA = supportA.supportWorld(state.transformA, -state.v);
    const klVector3 pointB = supportB.supportWorld(state.transformB, state.v);
    const klVector3 w = pointA - pointB;
    if (state.lambda > 1.0f)
    {
        return PASS_NO_HIT;
    }
    const float vDotW = state.v.dot(w);
    if (vDotW > 0.0f)
    {
        // Approaching along v means a negative dot(v, r) beyond rounding, measured against |v| |r|.
        const float vDotR = state.v.dot(r);
        if (!(vDotR < 0.0f &&
              vDotR * vDotR > KL_EPSILON_SQUARED * KL_EPSILON_SQUARED * state.v.length2() * r.length2()))
        {
            // Separated along v and not approaching along it: no impact.
            return PASS_NO_HIT;
        }
        state.lambda = state.lambda - vDotW / vDotR;
        state.transformA.getOrigin().setInterpolate(fromA.getOrigin(), toA.getOrigin(), state.lambda);
        state.transformB.getOrigin().setInterpolate(fromB.getOrigin(), toB.getOrigin(), state.lambda);
        state.n = state.v;
    }

    // A vertex that is (nearly) present already would make the sub-simplex degenerate. Without an
    // advancement in the same pass nothing changes any more: the shapes are within |v| of each other here,
    // and the iteration has converged as far as its simplex allows. That counts as an impact only close to
    // the stopping distance; the older vertices of the simplex keep it within about twice that.
    if (simplex.containsVertex(w, sizeSquared))
    {
        if (!(vDotW > 0.0f))
        {
            return state.distanceSquared <= 4.0f * stopSquared ? PASS_CONVERGED : PASS_NO_HIT;
        }
    }
    else
    {
        simplex.addVertex(w, pointA, pointB);
    }
    state.distanceSquared = simplex.closest(state.v) ? state.v.length2() : 0.0f;
    return PASS_CONTINUE;
}

/// Fills result for the fraction reached; false when that is no hit (beyond the motion, or a normal that
/// does not oppose the motion).
static bool finishHit(const AdvancementState& state, const klVector3& r, float sizeSquared,
                      const klVector3& startPointB, klVoronoiSimplexSolver& simplex,
                      klConvexCast::CastResult& result)
{
    // The last advancement may have passed the end of the motion just before the loop stopped.
    if (state.lambda > 1.0f)
    {
        return false;
    }
    result.m_hitFraction = state.lambda;
    if (state.n.length2() >= KL_EPSILON_SQUARED * sizeSquared)
    {
        result.m_hitNormal = state.n.normalized();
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
    if (simplex.isEmpty())
    {
        result.m_hitPoint = startPointB;
        return true;
    }
    klVector3 hitA;
    simplex.getClosestPoints(hitA, result.m_hitPoint);
    return true;
}

bool klSubsimplexConvexCast::iterate(const klTransform& fromA, const klTransform& toA,
                                     const klTransform& fromB, const klTransform& toB, CastResult& result)
{
    const klVector3 r = (toA.getOrigin() - fromA.getOrigin()) - (toB.getOrigin() - fromB.getOrigin());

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

    AdvancementState state;
    state.transformA = fromA;
    state.transformB = fromB;
    const klVector3 startPointB = supportB.supportWorld(fromB, r);
    state.v = supportA.supportWorld(fromA, -r) - startPointB;
    state.distanceSquared = state.v.length2();

    int passesLeft = SUBSIMPLEX_MAX_ITERATIONS;
    while (state.distanceSquared > stopSquared)
    {
        if (passesLeft-- == 0)
        {
            // Out of passes before the simplex reached the origin: the fraction reached is only a bound from
            // below, not an impact.
            return false;
        }
        const PassOutcome outcome = advancePass(supportA, supportB, fromA, toA, fromB, toB, r, sizeSquared,
                                                stopSquared, *m_simplexSolver, state);
        if (outcome == PASS_NO_HIT)
        {
            return false;
        }
        if (outcome == PASS_CONVERGED)
        {
            break;
        }
    }
    return finishHit(state, r, sizeSquared, startPointB, *m_simplexSolver, result);
}
