#pragma once

#include "collision/narrowphase/klDiscreteCollisionDetectorInterface.h"
#include "math/klVector3.h"

class klConvexPenetrationDepthSolver;
class klConvexShape;
class klIDebugDraw;
class klVoronoiSimplexSolver;

/// Number of GJK closest-point queries run since the last reset (statistics only).
extern int klGjkQueryCount;
/// Number of penetration-solver calls made by GJK queries since the last reset (statistics only).
extern int klPenetrationQueryCount;

/// Why the GJK iteration of the last query ended (klGjkPairDetector::m_exitCode).
enum klGjkExitCode
{
    GJK_EXIT_NONE = 0,
    /// The new support point is already in the simplex.
    GJK_EXIT_DUPLICATE_VERTEX = 1,
    /// No progress: the new support point is not closer at all.
    GJK_EXIT_NO_PROGRESS = 2,
    /// The simplex solver found no valid closest point.
    GJK_EXIT_SIMPLEX_FAILED = 3,
    /// Set after the loop: the separating axis is short against the simplex's size.
    GJK_EXIT_SHORT_AXIS = 5,
    /// The closest vector vanished against the simplex's size: the margin-free shapes touch or overlap.
    GJK_EXIT_TOUCHING = 6,
    /// Early out: the shapes are farther apart than the query's maximum distance.
    GJK_EXIT_BEYOND_MAX_DISTANCE = 10,
    /// Progress below the relative accuracy.
    GJK_EXIT_INSUFFICIENT_PROGRESS = 11,
    /// The squared distance stopped shrinking, with the last support point near the support plane or after
    /// several stalled steps.
    GJK_EXIT_CONVERGED = 12,
    /// Four vertices without reaching the origin.
    GJK_EXIT_SIMPLEX_FULL = 13
};

/// Closest points and signed distance of two convex shapes, margins included; a sphere against a sphere or a
/// cylinder is answered exactly, other pairs by the GJK iteration with tolerances relative to the pair's
/// size. Short-lived: built per pair and query; the shapes and both solvers belong to the caller.
class klGjkPairDetector : public klDiscreteCollisionDetectorInterface
{
public:
    /// penetrationSolver may be null: overlaps of the margin-free shapes are then not reported, and neither
    /// are pairs whose separation the iteration could not prove.
    klGjkPairDetector(const klConvexShape* shapeA, const klConvexShape* shapeB,
                      klVoronoiSimplexSolver* simplexSolver,
                      klConvexPenetrationDepthSolver* penetrationSolver);

    ~klGjkPairDetector() override {}

    /// Reports at most one contact: normal from B to A, point on B, both in world space.
    void findClosestPoints(const QueryInput& input, Result& output, klIDebugDraw* debugDraw,
                           bool swapResults = false) override;

    /// Re-aims the detector; the shape's margin is read again.
    void setShapeA(const klConvexShape* shapeA);

    void setShapeB(const klConvexShape* shapeB);

    /// Has no effect on the next query, which always starts from (0, 1, 0).
    void setSeparatingAxis(const klVector3& axis) { m_separatingAxis = axis; }

    void setCatchDegenerateCases(bool catchDegenerateCases) { m_catchDegenerateCases = catchDegenerateCases; }

    /// After a reported contact: its normal (unit, from B to A).
    const klVector3& getSeparatingAxis() const { return m_separatingAxis; }

    float getSeparatingDistance() const { return m_separatingDistance; }

    klVector3 m_separatingAxis;
    klConvexPenetrationDepthSolver* m_penetrationSolver;
    klVoronoiSimplexSolver* m_simplex;
    const klConvexShape* m_shapeA;
    const klConvexShape* m_shapeB;
    float m_marginA;
    float m_marginB;
    float m_separatingDistance;
    int m_iteration;
    /// A klGjkExitCode: why the last iteration loop ended.
    int m_exitCode;
    bool m_catchDegenerateCases;
};
