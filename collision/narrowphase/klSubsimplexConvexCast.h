#pragma once

#include "collision/narrowphase/klConvexCast.h"
#include "collision/narrowphase/klExactSphereCast.h"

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
    /// reports no hit, and so does a fraction beyond 1. A sphere or point against a sphere, box or cylinder
    /// is exact; other pairs iterate, stopping within 1% of the pair's size outside the surface (about twice
    /// that on curved surfaces), and report no hit when 32 passes do not get there.
    bool computeTimeOfImpact(const klTransform& fromA, const klTransform& toA, const klTransform& fromB,
                             const klTransform& toB, CastResult& result) override
    {
        // The ray query's case, a point against a sphere, box or cylinder, is answered exactly in closed
        // form: the iteration needs a dozen or more passes there (each with a tetrahedron query) and resolves
        // the surface only to about 1% of the shape. Its results agree with the iteration's to that accuracy.
        if (klExactSphereCast::hasClosedForm(m_shapeA, m_shapeB))
        {
            return klExactSphereCast::computeTimeOfImpact(m_shapeA, m_shapeB, fromA, toA, fromB, toB, result);
        }
        return iterate(fromA, toA, fromB, toB, result);
    }

private:
    /// The conservative-advancement iteration for the pairs without a closed form.
    bool iterate(const klTransform& fromA, const klTransform& toA, const klTransform& fromB,
                 const klTransform& toB, CastResult& result);

    klVoronoiSimplexSolver* m_simplexSolver;
    const klConvexShape* m_shapeA;
    const klConvexShape* m_shapeB;
};
