#pragma once

#include "math/klTransform.h"
#include "math/klVector3.h"

class klConvexShape;

enum klGjkEpaOutcome
{
    QUERY_SEPARATED = 0,
    QUERY_PENETRATING = 1,
    QUERY_GJK_FAILED = 2
};

/// Result of one GJK/EPA query.
struct klGjkEpaReport
{
    klGjkEpaOutcome m_outcome;
    /// Points on A and on B, in the frame of the transforms passed to the query.
    klVector3 m_witnessOnA;
    klVector3 m_witnessOnB;
    /// Unit normal pointing from B towards A, in the same frame as the witnesses (except for a separation
    /// closer than the query's tolerance, where it is the raw difference of the witnesses).
    klVector3 m_contactNormal;
    /// Distance of the witnesses when separated; minus the depth when penetrating.
    float m_signedDistance;
};

/// Support points of a finished GJK simplex on two margin-free shapes, handed to the engine so that EPA can
/// start from it: vertex i is pointsOnA[i] - pointsOnB[i], both in the frame of the query's transforms. Only
/// a tetrahedron that holds the origin is used as it is.
struct klGjkEpaSeed
{
    const klVector3* m_pointsOnA;
    const klVector3* m_pointsOnB;
    int m_vertexCount;
};

/// Self-contained GJK + EPA on the Minkowski difference A - B in A's frame. Stateless: every query builds
/// its solvers in the caller's stack frame, allocates nothing and never iterates without bound; queries on
/// different threads are safe. Every tolerance is relative to the size of the two shapes, so a scene
/// scaled by 0.01 or 1000 gives the same answer scaled.
class klGjkEpaEngine
{
public:
    /// Deepest penetration of the two shapes (with their margins when useMargins is set). True only when
    /// they overlap; the report then holds the deepest points and the normal. False for separated shapes
    /// (outcome QUERY_SEPARATED) or a failed search (QUERY_GJK_FAILED). guess is a world direction, usually
    /// originA - originB.
    static bool computePenetration(const klConvexShape* shapeA, const klTransform& transformA,
                                   const klConvexShape* shapeB, const klTransform& transformB,
                                   const klVector3& guess, klGjkEpaReport& report, bool useMargins = true);

    /// computePenetration starting EPA from seed instead of running GJK. A seed that is no tetrahedron
    /// holding the origin, or that EPA cannot start from, falls back to computePenetration; the answer is
    /// the same either way, within EPA's accuracy.
    static bool computePenetrationFromSeed(const klConvexShape* shapeA, const klTransform& transformA,
                                           const klConvexShape* shapeB, const klTransform& transformB,
                                           const klGjkEpaSeed& seed, const klVector3& guess,
                                           klGjkEpaReport& report, bool useMargins = true);

    /// Closest points of the margin-free shapes. True when they are apart; false when they overlap
    /// (QUERY_PENETRATING) or the search failed (QUERY_GJK_FAILED).
    static bool computeSeparation(const klConvexShape* shapeA, const klTransform& transformA,
                                  const klConvexShape* shapeB, const klTransform& transformB,
                                  const klVector3& guess, klGjkEpaReport& report);
};
