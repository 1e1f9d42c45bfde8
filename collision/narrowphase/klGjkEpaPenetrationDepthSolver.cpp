/*
 * Adapts the GJK/EPA engine to the penetration solver interface used by the pair detector. Both
 * entry points build a guess direction from the two origins and ask the engine for the deepest
 * penetration, one from scratch and one seeded with the caller's simplex. A shared helper then
 * copies the report to the outputs, or runs a separation query when no penetration was found.
 */
#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"

#include "collision/narrowphase/klGjkEpaEngine.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"

/// The outputs of calcPenDepth from a penetration query's answer, or from the separation query when the
/// shapes do not overlap.
static bool answerPenetration(bool penetrating, klGjkEpaReport& report, const klConvexShape* convexA,
                              const klConvexShape* convexB, const klTransform& transformA,
                              const klTransform& transformB, const klVector3& guess, klVector3& v,
                              klVector3& pointOnA, klVector3& pointOnB)
{
    if (penetrating)
    {
        pointOnA = report.m_witnessOnA;
        pointOnB = report.m_witnessOnB;
        v = report.m_contactNormal;
        return true;
    }
    // This query leaves the margins out, so the caller must apply them: cores 0.1 apart with
    // margins of 0.04 each become a distance of 0.02 in the pair detector.
    if (klGjkEpaEngine::computeSeparation(convexA, transformA, convexB, transformB, guess, report))
    {
        pointOnA = report.m_witnessOnA;
        pointOnB = report.m_witnessOnB;
        v = report.m_contactNormal;
    }
    // False covers both separation and failure. The pair detector zeroes v beforehand, so a v that
    // is still zero tells it there is no answer.
    return false;
}

bool klGjkEpaPenetrationDepthSolver::calcPenDepth(klVoronoiSimplexSolver& /*simplexSolver*/,
                                                  const klConvexShape* convexA, const klConvexShape* convexB,
                                                  const klTransform& transformA,
                                                  const klTransform& transformB, klVector3& v,
                                                  klVector3& pointOnA, klVector3& pointOnB,
                                                  klIDebugDraw* /*debugDraw*/, klStackAlloc* /*stackAlloc*/)
{
    const klVector3 guess = transformA.getOrigin() - transformB.getOrigin();
    klGjkEpaReport report;
    const bool penetrating =
        klGjkEpaEngine::computePenetration(convexA, transformA, convexB, transformB, guess, report, true);
    return answerPenetration(penetrating, report, convexA, convexB, transformA, transformB, guess, v,
                             pointOnA, pointOnB);
}

bool klGjkEpaPenetrationDepthSolver::calcPenDepthFromSimplex(
    klVoronoiSimplexSolver& simplexSolver, const klConvexShape* convexA, const klConvexShape* convexB,
    const klTransform& transformA, const klTransform& transformB, klVector3& v, klVector3& pointOnA,
    klVector3& pointOnB, klIDebugDraw* /*debugDraw*/, klStackAlloc* /*stackAlloc*/)
{
    const klVector3 guess = transformA.getOrigin() - transformB.getOrigin();
    klVector3 pointsOnA[4];
    klVector3 pointsOnB[4];
    klVector3 w[4];
    // The seed only points at the local arrays, which getVertices fills here, so they must outlive
    // the engine call. The differences in w go unused, since the engine takes each vertex as
    // pointsOnA[i] - pointsOnB[i].
    const klGjkEpaSeed seed{pointsOnA, pointsOnB, simplexSolver.getVertices(pointsOnA, pointsOnB, w)};
    klGjkEpaReport report;
    const bool penetrating = klGjkEpaEngine::computePenetrationFromSeed(
        convexA, transformA, convexB, transformB, seed, guess, report, true);
    return answerPenetration(penetrating, report, convexA, convexB, transformA, transformB, guess, v,
                             pointOnA, pointOnB);
}
