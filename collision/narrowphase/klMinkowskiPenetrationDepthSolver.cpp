#include "collision/narrowphase/klMinkowskiPenetrationDepthSolver.h"

#include "collision/narrowphase/klDiscreteCollisionDetectorInterface.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/shapes/klConvexShapeDispatch.h"
#include "math/klScalar.h"
#include "math/klSphereSampleDirections.h"

namespace
{

const int MAX_SAMPLE_DIRECTIONS = KL_SPHERE_SAMPLE_DIRECTION_COUNT + KL_MAX_PREFERRED_PENETRATION_DIRECTIONS;
// Directions shorter than 0.1 (a zero preferred direction, a pole flattened in planar mode) are skipped.
const float MIN_DIRECTION_LENGTH_SQUARED = 0.01f;
// Extra distance A is moved beyond the sampled overlap, so that the measuring GJK query sees two shapes
// clearly apart; whatever gap it measures is taken off again. Deliberately absolute: the query's own
// touching and progress thresholds are absolute, and it measures a gap of this size accurately for
// shapes from 0.01 to 1000 units, while a gap scaled down with small shapes falls below them.
const float SAFE_DISTANCE = 0.5f;

/// Keeps the one contact the measuring GJK query reports.
struct klIntermediateResult : public klDiscreteCollisionDetectorInterface::Result
{
    klIntermediateResult()
        : m_reportedDistance(0.0f)
        , m_hasReport(false)
    {
    }

    ~klIntermediateResult() override {}

    void identifyPartA(int /*partId*/, int /*index*/) override {}

    void identifyPartB(int /*partId*/, int /*index*/) override {}

    void reportContact(const klVector3& normalOnB, const klVector3& pointOnB, float distance) override
    {
        m_reportedNormal = normalOnB;
        m_reportedPoint = pointOnB;
        m_reportedDistance = distance;
        m_hasReport = true;
    }

    klVector3 m_reportedNormal;
    klVector3 m_reportedPoint;
    float m_reportedDistance;
    bool m_hasReport;
};

bool isPlanarShapeType(int type)
{
    return type == SHAPE_BOX_2D || type == SHAPE_CONVEX_2D;
}

/// Appends the shape's preferred directions, turned into world space, while room is left.
void appendPreferredDirections(const klConvexShape* shape, const klMatrix3x3& basis, klVector3* directions,
                               int& count)
{
    const int preferred = shape->getPenetrationDirectionCount();
    for (int i = 0; i < preferred && count < MAX_SAMPLE_DIRECTIONS; ++i)
    {
        klVector3 local(0.0f, 0.0f, 0.0f);
        shape->getPenetrationDirection(i, local);
        directions[count++] = basis * local;
    }
}

} // namespace

bool klMinkowskiPenetrationDepthSolver::calcPenDepth(
    klVoronoiSimplexSolver& simplexSolver, const klConvexShape* convexA, const klConvexShape* convexB,
    const klTransform& transformA, const klTransform& transformB, klVector3& v, klVector3& pointOnA,
    klVector3& pointOnB, klIDebugDraw* debugDraw, klStackAlloc* /*stackAlloc*/)
{
    const bool planar =
        isPlanarShapeType(convexA->getShapeType()) && isPlanarShapeType(convexB->getShapeType());
    const klMatrix3x3& basisA = transformA.getBasis();
    const klMatrix3x3& basisB = transformB.getBasis();

    // World directions: the fixed samples first, then A's preferred ones, then B's; ties keep this order.
    klVector3 directions[MAX_SAMPLE_DIRECTIONS];
    int count = 0;
    for (; count < KL_SPHERE_SAMPLE_DIRECTION_COUNT; ++count)
    {
        const float* d = KL_SPHERE_SAMPLE_DIRECTIONS[count];
        directions[count].setValue(d[0], d[1], d[2]);
    }
    appendPreferredDirections(convexA, basisA, directions, count);
    appendPreferredDirections(convexB, basisB, directions, count);

    // One batched support call per shape: A is searched against each direction, B along it.
    klVector3 axesA[MAX_SAMPLE_DIRECTIONS];
    klVector3 axesB[MAX_SAMPLE_DIRECTIONS];
    for (int i = 0; i < count; ++i)
    {
        axesA[i] = (-directions[i]) * basisA;
        axesB[i] = directions[i] * basisB;
    }
    klVector3 supportsA[MAX_SAMPLE_DIRECTIONS];
    klVector3 supportsB[MAX_SAMPLE_DIRECTIONS];
    convexA->batchLocalSupportNoMargin(axesA, supportsA, count);
    convexB->batchLocalSupportNoMargin(axesB, supportsB, count);

    float minProj = KL_LARGE_FLOAT;
    klVector3 minNorm(0.0f, 0.0f, 0.0f);
    klVector3 minSupportB(0.0f, 0.0f, 0.0f);
    for (int i = 0; i < count; ++i)
    {
        klVector3 n = directions[i];
        if (planar)
        {
            n.setZ(0.0f);
        }
        if (!(n.length2() > MIN_DIRECTION_LENGTH_SQUARED))
        {
            continue;
        }
        klVector3 p = transformA(supportsA[i]);
        klVector3 q = transformB(supportsB[i]);
        if (planar)
        {
            p.setZ(0.0f);
            q.setZ(0.0f);
        }
        // How far A must travel along n to clear B, margins not counted.
        const float delta = n.dot(q - p);
        if (delta < minProj)
        {
            minProj = delta;
            minNorm = n;
            minSupportB = q;
        }
    }
    // The margin-free shapes are apart along minNorm (also when no direction was usable).
    if (!(minProj >= 0.0f) || minProj == KL_LARGE_FLOAT)
    {
        return false;
    }
    minProj += convexA->getMarginByType() + convexB->getMarginByType() + SAFE_DISTANCE;

    klGjkPairDetector gjk(convexA, convexB, &simplexSolver, nullptr);
    klDiscreteCollisionDetectorInterface::QueryInput input;
    input.m_transformA = transformA;
    input.m_transformA.getOrigin() += minNorm * minProj;
    input.m_transformB = transformB;
    input.m_maxDistanceSquared = KL_LARGE_FLOAT;
    input.m_stackAllocator = nullptr;
    klIntermediateResult result;
    gjk.findClosestPoints(input, result, debugDraw, false);
    if (!result.m_hasReport)
    {
        return false;
    }
    // Moved by its overlap along minNorm, A just touches B there (margins are swept spheres, so the
    // margin-free overlap plus both margins is the overlap of the full shapes), and the safe distance
    // beyond that leaves a gap of exactly the safe distance, projected and Euclidean alike. So the depth is
    // taken as that overlap rather than from the measured gap, which only adds the query's error, and the
    // query supplies the contact point. A report far from the safe distance is a failed query: the contact
    // then stands on B's farthest point along minNorm.
    const float corrected = minProj - SAFE_DISTANCE;
    const float gapSlack = 2e-4f * minProj + 1e-3f * SAFE_DISTANCE;
    pointOnB = result.m_reportedPoint;
    if (!(klFabs(result.m_reportedDistance - SAFE_DISTANCE) <= gapSlack))
    {
        pointOnB = minSupportB + minNorm * convexB->getMarginByType();
    }
    pointOnA = pointOnB - minNorm * corrected;
    v = minNorm;
    return true;
}
