#pragma once

#include "collision/narrowphase/klConvexCast.h"

class klConvexShape;
class klVoronoiSimplexSolver;

/// Convex cast that advances by GJK distance over approach speed until the gap is below 0.001 of the pair's
/// size (the largest half extent of either shape's box).
class klGjkConvexCast : public klConvexCast
{
public:
    klGjkConvexCast(const klConvexShape* shapeA, const klConvexShape* shapeB,
                    klVoronoiSimplexSolver* simplexSolver)
        : m_simplexSolver(simplexSolver)
        , m_shapeA(shapeA)
        , m_shapeB(shapeB)
    {
    }

    ~klGjkConvexCast() override {}

    /// False on separation, parallel motion, no progress, more than 32 steps or a fraction outside [0, 1].
    bool computeTimeOfImpact(const klTransform& fromA, const klTransform& toA, const klTransform& fromB,
                             const klTransform& toB, CastResult& result) override;

private:
    klVoronoiSimplexSolver* m_simplexSolver;
    const klConvexShape* m_shapeA;
    const klConvexShape* m_shapeB;
};
