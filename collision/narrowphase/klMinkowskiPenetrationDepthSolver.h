#pragma once

#include "collision/narrowphase/klConvexPenetrationDepthSolver.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klConvexShape;
class klIDebugDraw;
class klStackAlloc;
class klVoronoiSimplexSolver;

/// Penetration depth by sampling: tries the 42 fixed directions and the shapes' preferred ones, takes the
/// one of least overlap, moves A out along it and lets a GJK query measure what is left. Exact when the
/// least-overlap direction is among those tried (box faces); otherwise it overestimates within the
/// sampling's resolution. Stateless; one instance may serve any number of detectors.
class klMinkowskiPenetrationDepthSolver : public klConvexPenetrationDepthSolver
{
public:
    ~klMinkowskiPenetrationDepthSolver() override {}

    /// True with v the unit direction along which A leaves B (from B towards A), pointOnB on B and pointOnA
    /// the depth behind it against v (world space). False with the outputs untouched when the margin-free
    /// shapes are apart along some tried direction, or the measuring query reports nothing. The stack
    /// allocator is not used.
    bool calcPenDepth(klVoronoiSimplexSolver& simplexSolver, const klConvexShape* convexA,
                      const klConvexShape* convexB, const klTransform& transformA,
                      const klTransform& transformB, klVector3& v, klVector3& pointOnA, klVector3& pointOnB,
                      klIDebugDraw* debugDraw, klStackAlloc* stackAlloc) override;
};
