#pragma once

#include "collision/narrowphase/klConvexCast.h"

class klConvexShape;
class klVoronoiSimplexSolver;

/// Convex cast by conservative advancement on a single GJK simplex; the ray query's point cast.
/// Allocation-free.
class klSubsimplexConvexCast : public klConvexCast
{
public:
    klSubsimplexConvexCast(const klConvexShape* shapeA, const klConvexShape* shapeB,
                           klVoronoiSimplexSolver* simplexSolver)
        : m_simplexSolver(simplexSolver)
        , m_shapeA(shapeA)
        , m_shapeB(shapeB)
    {
    }

    ~klSubsimplexConvexCast() override {}

    /// Hit only when the motion approaches the shapes' margin-rounded surfaces; a start inside or touching
    /// reports no hit, and so does a fraction beyond 1. The iteration ends after at most 32 passes and then
    /// reports the fraction reached; its hit lies up to about 0.02 outside the surface.
    bool computeTimeOfImpact(const klTransform& fromA, const klTransform& toA, const klTransform& fromB,
                             const klTransform& toB, CastResult& result) override;

private:
    klVoronoiSimplexSolver* m_simplexSolver;
    const klConvexShape* m_shapeA;
    const klConvexShape* m_shapeB;
};
