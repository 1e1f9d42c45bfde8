#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"

#include "collision/narrowphase/klGjkEpaEngine.h"

bool klGjkEpaPenetrationDepthSolver::calcPenDepth(klVoronoiSimplexSolver& /*simplexSolver*/,
                                                  const klConvexShape* convexA, const klConvexShape* convexB,
                                                  const klTransform& transformA,
                                                  const klTransform& transformB, klVector3& v,
                                                  klVector3& pointOnA, klVector3& pointOnB,
                                                  klIDebugDraw* /*debugDraw*/, klStackAlloc* /*stackAlloc*/)
{
    const klVector3 guess = transformA.getOrigin() - transformB.getOrigin();
    klGjkEpaReport report;
    if (klGjkEpaEngine::computePenetration(convexA, transformA, convexB, transformB, guess, report, true))
    {
        pointOnA = report.m_witnessOnA;
        pointOnB = report.m_witnessOnB;
        v = report.m_contactNormal;
        return true;
    }
    if (klGjkEpaEngine::computeSeparation(convexA, transformA, convexB, transformB, guess, report))
    {
        pointOnA = report.m_witnessOnA;
        pointOnB = report.m_witnessOnB;
        v = report.m_contactNormal;
    }
    return false;
}
