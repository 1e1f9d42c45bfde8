#pragma once

#include "math/klTransform.h"
#include "math/klVector3.h"

class klConvexShape;
class klIDebugDraw;
class klStackAlloc;
class klVoronoiSimplexSolver;

/// Computes the penetration of two overlapping convex shapes for the GJK detector; shared, owns nothing.
class klConvexPenetrationDepthSolver
{
public:
    virtual ~klConvexPenetrationDepthSolver() {}

    /// True: pointOnA and pointOnB (world) are the deepest points of the overlap and v a fallback direction.
    /// False with v non-zero: pointOnA and pointOnB are closest points of the margin-free shapes and v the
    /// direction from B to A. False with v untouched: nothing found. The simplex solver may be reset and
    /// refilled; debugDraw and stackAlloc may be null.
    virtual bool calcPenDepth(klVoronoiSimplexSolver& simplexSolver, const klConvexShape* convexA,
                              const klConvexShape* convexB, const klTransform& transformA,
                              const klTransform& transformB, klVector3& v, klVector3& pointOnA,
                              klVector3& pointOnB, klIDebugDraw* debugDraw, klStackAlloc* stackAlloc) = 0;

    /// calcPenDepth when simplexSolver holds the last simplex of a GJK run on the margin-free shapes at these
    /// transforms (every vertex a support point pair), which a solver may start from; same outputs. This one
    /// ignores that and calls calcPenDepth.
    virtual bool calcPenDepthFromSimplex(klVoronoiSimplexSolver& simplexSolver, const klConvexShape* convexA,
                                         const klConvexShape* convexB, const klTransform& transformA,
                                         const klTransform& transformB, klVector3& v, klVector3& pointOnA,
                                         klVector3& pointOnB, klIDebugDraw* debugDraw,
                                         klStackAlloc* stackAlloc)
    {
        return calcPenDepth(simplexSolver, convexA, convexB, transformA, transformB, v, pointOnA, pointOnB,
                            debugDraw, stackAlloc);
    }
};
