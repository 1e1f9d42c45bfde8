#include "collision/narrowphase/klGjkPairDetector.h"

#include "collision/narrowphase/klConvexPenetrationDepthSolver.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klConvexShapeDispatch.h"
#include "math/klScalar.h"
#include "math/klTransform.h"

int klGjkQueryCount = 0;
int klPenetrationQueryCount = 0;

// Relative accuracy of the squared distance at which the iteration stops.
static const float GJK_RELATIVE_ERROR_SQUARED = 1.0e-6f;
// A closest vector shorter than this (squared) means the margin-free shapes touch.
static const float GJK_TOUCHING_SQUARED = 1.0e-6f;
// Separating axes shorter than this (squared) mark the result as degenerate (exit code 5).
static const float GJK_SHORT_AXIS_SQUARED = 1.0e-4f;
// Results this close to penetration are handed to the penetration solver as well.
static const float GJK_PENETRATION_TOLERANCE = 0.01f;
static const int GJK_MAX_ITERATIONS = 1000;

static bool isPlanarShapeType(int type)
{
    return type == SHAPE_BOX_2D || type == SHAPE_CONVEX_2D;
}

klGjkPairDetector::klGjkPairDetector(const klConvexShape* shapeA, const klConvexShape* shapeB,
                                     klVoronoiSimplexSolver* simplexSolver,
                                     klConvexPenetrationDepthSolver* penetrationSolver)
    : m_separatingAxis(0.0f, 1.0f, 0.0f)
    , m_penetrationSolver(penetrationSolver)
    , m_simplex(simplexSolver)
    , m_shapeA(shapeA)
    , m_shapeB(shapeB)
    , m_marginA(shapeA->getMargin())
    , m_marginB(shapeB->getMargin())
    , m_separatingDistance(0.0f)
    , m_iteration(0)
    , m_exitCode(0)
    , m_catchDegenerateCases(true)
{
}

void klGjkPairDetector::setShapeA(const klConvexShape* shapeA)
{
    m_shapeA = shapeA;
    // A stale margin of the previous shape would shift every reported distance.
    m_marginA = shapeA->getMargin();
}

void klGjkPairDetector::setShapeB(const klConvexShape* shapeB)
{
    m_shapeB = shapeB;
    m_marginB = shapeB->getMargin();
}

void klGjkPairDetector::findClosestPoints(const QueryInput& input, Result& output, klIDebugDraw* debugDraw,
                                          bool swapResults)
{
    (void)swapResults;

    m_separatingDistance = 0.0f;

    // Work relative to the midpoint of the two origins: far from the world origin the differences keep
    // their precision. The midpoint is added back on reporting.
    klTransform localTransA = input.m_transformA;
    klTransform localTransB = input.m_transformB;
    const klVector3 positionOffset = (localTransA.getOrigin() + localTransB.getOrigin()) * 0.5f;
    localTransA.getOrigin() -= positionOffset;
    localTransB.getOrigin() -= positionOffset;
    const klMatrix3x3& basisA = input.m_transformA.getBasis();
    const klMatrix3x3& basisB = input.m_transformB.getBasis();

    const bool check2d =
        isPlanarShapeType(m_shapeA->getShapeType()) && isPlanarShapeType(m_shapeB->getShapeType());

    const float marginA = m_marginA;
    const float marginB = m_marginB;
    const float margin = marginA + marginB;
    ++klGjkQueryCount;

    m_iteration = 0;
    m_separatingAxis.setValue(0.0f, 1.0f, 0.0f);
    bool isValid = false;
    bool checkSimplex = false;
    m_exitCode = 0;
    float squaredDistance = KL_LARGE_FLOAT;
    float distance = 0.0f;
    klVector3 normalInB;
    klVector3 pointOnA;
    klVector3 pointOnB;

    m_simplex->reset();

    for (;;)
    {
        const klVector3 separatingAxisInA = (-m_separatingAxis) * basisA;
        const klVector3 separatingAxisInB = m_separatingAxis * basisB;

        klVector3 pWorld = localTransA(m_shapeA->localSupportNoMarginByType(separatingAxisInA));
        klVector3 qWorld = localTransB(m_shapeB->localSupportNoMarginByType(separatingAxisInB));
        if (check2d)
        {
            pWorld[2] = 0.0f;
            qWorld[2] = 0.0f;
        }

        const klVector3 w = pWorld - qWorld;
        const float delta = m_separatingAxis.dot(w);

        // The support plane proves the margin-free shapes farther apart than the query cares about.
        if (delta > 0.0f && delta * delta > squaredDistance * input.m_maxDistanceSquared)
        {
            m_exitCode = 10;
            checkSimplex = true;
            break;
        }

        if (m_simplex->containsVertex(w))
        {
            m_exitCode = 1;
            checkSimplex = true;
            break;
        }

        // |v|^2 - v.w bounds how much closer any point of the difference can be than v itself.
        const float f0 = squaredDistance - delta;
        const float f1 = squaredDistance * GJK_RELATIVE_ERROR_SQUARED;
        if (f0 <= f1)
        {
            m_exitCode = f0 <= 0.0f ? 2 : 11;
            checkSimplex = true;
            break;
        }

        m_simplex->addVertex(w, pWorld, qWorld);

        klVector3 newSeparatingAxis;
        if (!m_simplex->closest(newSeparatingAxis))
        {
            m_exitCode = 3;
            checkSimplex = true;
            break;
        }

        const float newSquaredLength = newSeparatingAxis.length2();
        if (!(newSquaredLength <= KL_MAX_FLOAT))
        {
            // NaN or infinite input: nothing of this simplex is usable, and continuing would only spin
            // until the iteration limit.
            m_exitCode = 3;
            break;
        }

        if (newSquaredLength < GJK_TOUCHING_SQUARED)
        {
            m_separatingAxis = newSeparatingAxis;
            m_exitCode = 6;
            checkSimplex = true;
            break;
        }

        const float previousSquaredDistance = squaredDistance;
        squaredDistance = newSquaredLength;
        m_separatingAxis = newSeparatingAxis;

        if (previousSquaredDistance - squaredDistance <= KL_EPSILON * previousSquaredDistance)
        {
            m_simplex->lastClosest(m_separatingAxis);
            m_exitCode = 12;
            checkSimplex = true;
            break;
        }

        if (m_iteration > GJK_MAX_ITERATIONS)
        {
            break;
        }
        ++m_iteration;

        if (m_simplex->isFull())
        {
            // Four vertices and the origin still outside: numerical trouble, not a result.
            m_simplex->lastClosest(m_separatingAxis);
            m_exitCode = 13;
            break;
        }
    }

    // A loop that ended at its first support point (exit code 10 under a tiny maximum distance) has an empty
    // simplex: there are no closest points, and the initial axis would pass for a distance of 1 - margin.
    if (checkSimplex && !m_simplex->isEmpty())
    {
        m_simplex->getClosestPoints(pointOnA, pointOnB);
        normalInB = pointOnA - pointOnB;
        const float lengthSquared = m_separatingAxis.length2();
        if (lengthSquared < GJK_SHORT_AXIS_SQUARED)
        {
            m_exitCode = 5;
        }
        if (lengthSquared > KL_EPSILON_SQUARED)
        {
            const float length = klSqrt(lengthSquared);
            normalInB /= length;
            // The margins are moved along the unit axis. The axis length is used rather than the last
            // squared distance: a loop that ended on a tiny closest vector (exit code 6) has not stored
            // that vector's length, and the previous one would leave the points off the surfaces.
            pointOnA -= m_separatingAxis * (marginA / length);
            pointOnB += m_separatingAxis * (marginB / length);
            distance = length - margin;
            isValid = true;
        }
    }

    const bool catchDegeneratePenetrationCase = m_catchDegenerateCases && m_penetrationSolver != nullptr &&
                                                m_exitCode != 0 &&
                                                distance + margin < GJK_PENETRATION_TOLERANCE;

    if ((!isValid || catchDegeneratePenetrationCase) && m_penetrationSolver != nullptr)
    {
        klVector3 tmpPointOnA;
        klVector3 tmpPointOnB;

        ++klPenetrationQueryCount;
        m_separatingAxis.setZero();

        const bool isPenetrating = m_penetrationSolver->calcPenDepth(
            *m_simplex, m_shapeA, m_shapeB, localTransA, localTransB, m_separatingAxis, tmpPointOnA,
            tmpPointOnB, debugDraw, input.m_stackAllocator);

        if (isPenetrating)
        {
            klVector3 tmpNormalInB = tmpPointOnB - tmpPointOnA;
            if (tmpNormalInB.length2() <= KL_EPSILON_SQUARED)
            {
                tmpNormalInB = m_separatingAxis;
            }
            const float normalLengthSquared = tmpNormalInB.length2();
            if (normalLengthSquared > KL_EPSILON_SQUARED)
            {
                tmpNormalInB /= klSqrt(normalLengthSquared);
                const float penetrationDistance = -(tmpPointOnA - tmpPointOnB).length();
                if (!isValid || penetrationDistance < distance)
                {
                    distance = penetrationDistance;
                    pointOnA = tmpPointOnA;
                    pointOnB = tmpPointOnB;
                    normalInB = tmpNormalInB;
                    isValid = true;
                }
            }
        }
        else if (m_separatingAxis.length2() > 0.0f)
        {
            // The solver measured the margin-free shapes as apart: use its closest points instead of failing.
            const float separatedDistance = (tmpPointOnA - tmpPointOnB).length() - margin;
            if (!isValid || separatedDistance < distance)
            {
                // The margins go along the unit axis; a solver may leave the axis unnormalised when the
                // margin-free shapes almost touch.
                const klVector3 axis = m_separatingAxis.safeNormalized();
                distance = separatedDistance;
                pointOnA = tmpPointOnA - axis * marginA;
                pointOnB = tmpPointOnB + axis * marginB;
                normalInB = axis;
                isValid = true;
            }
        }
    }

    if (isValid && (distance < 0.0f || distance * distance < input.m_maxDistanceSquared))
    {
        m_separatingAxis = normalInB;
        m_separatingDistance = distance;
        output.reportContact(normalInB, pointOnB + positionOffset, distance);
    }
}
