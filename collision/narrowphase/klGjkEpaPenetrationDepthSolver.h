#pragma once

#include "collision/narrowphase/klConvexPenetrationDepthSolver.h"

/// Penetration solver on the GJK/EPA engine: holds no state, so one instance serves any number of
/// detectors. The configuration owns it.
class klGjkEpaPenetrationDepthSolver : public klConvexPenetrationDepthSolver
{
public:
    ~klGjkEpaPenetrationDepthSolver() override {}

    /// True with the deepest points (margins included) and v the unit normal from B to A; false with the
    /// margin-free closest points and v from B to A when apart; false with the outputs untouched when the
    /// search fails. Ignores the simplex solver, the drawer and the stack allocator.
    bool calcPenDepth(klVoronoiSimplexSolver& simplexSolver, const klConvexShape* convexA,
                      const klConvexShape* convexB, const klTransform& transformA,
                      const klTransform& transformB, klVector3& v, klVector3& pointOnA, klVector3& pointOnB,
                      klIDebugDraw* debugDraw, klStackAlloc* stackAlloc) override;

    /// calcPenDepth with EPA started from the simplex when it is a tetrahedron holding the origin, instead
    /// of from a GJK run of its own.
    bool calcPenDepthFromSimplex(klVoronoiSimplexSolver& simplexSolver, const klConvexShape* convexA,
                                 const klConvexShape* convexB, const klTransform& transformA,
                                 const klTransform& transformB, klVector3& v, klVector3& pointOnA,
                                 klVector3& pointOnB, klIDebugDraw* debugDraw,
                                 klStackAlloc* stackAlloc) override;
};
