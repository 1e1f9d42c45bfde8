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

/// Closest points and signed distance of two convex shapes, margins included. Short-lived: built per pair and
/// query; the shapes and both solvers belong to the caller.
class klGjkPairDetector : public klDiscreteCollisionDetectorInterface
{
public:
    /// penetrationSolver may be null: overlaps of the margin-free shapes are then not reported.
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

    void setPenetrationSolver(klConvexPenetrationDepthSolver* solver) { m_penetrationSolver = solver; }

    void setCatchDegenerateCases(bool catchDegenerateCases) { m_catchDegenerateCases = catchDegenerateCases; }

    /// After a reported contact: its normal (unit, from B to A).
    const klVector3& getSeparatingAxis() const { return m_separatingAxis; }

    float getSeparatingDistance() const { return m_separatingDistance; }

    int getIteration() const { return m_iteration; }

    int getExitCode() const { return m_exitCode; }

    klVector3 m_separatingAxis;
    klConvexPenetrationDepthSolver* m_penetrationSolver;
    klVoronoiSimplexSolver* m_simplex;
    const klConvexShape* m_shapeA;
    const klConvexShape* m_shapeB;
    float m_marginA;
    float m_marginB;
    float m_separatingDistance;
    int m_iteration;
    /// Why the last iteration loop ended: 1 duplicate support point, 2 no progress, 3 simplex solver failed,
    /// 5 axis shorter than 1e-2, 6 touching, 10 farther than the maximum distance, 11 insufficient progress,
    /// 12 relative accuracy reached, 13 simplex full; 0 otherwise.
    int m_exitCode;
    bool m_catchDegenerateCases;
};
