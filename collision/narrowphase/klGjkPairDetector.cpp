#include "collision/narrowphase/klGjkPairDetector.h"

#include "collision/narrowphase/klConvexPenetrationDepthSolver.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klConvexShapeDispatch.h"
#include "collision/shapes/klCylinderShape.h"
#include "math/klScalar.h"
#include "math/klTransform.h"

int klGjkQueryCount = 0;
int klPenetrationQueryCount = 0;

// Every tolerance below is relative, so that a pair scaled by any factor gives the same answer scaled alike.
// The reference quantities are the squared distance |v|^2 and the simplex's size, the largest squared length
// of its vertices (rounding errors of the closest vector grow with the vertices it is computed from).

// Relative accuracy of the squared distance at which the iteration stops.
static const float GJK_RELATIVE_ERROR_SQUARED = 1.0e-6f;
// A closest vector shorter than this, squared and relative to the simplex's size, means that the
// margin-free shapes touch.
static const float GJK_TOUCHING_SQUARED = 1.0e-6f;
// Separating axes shorter than this, squared and relative to the simplex's size, mark the result as
// degenerate (GJK_EXIT_SHORT_AXIS).
static const float GJK_SHORT_AXIS_SQUARED = 1.0e-4f;
// Core distances below this fraction of the simplex's size are handed to the penetration solver as well.
// The closed form for a sphere leaves core distances below this fraction of the other shape's size to the
// iteration, so that near-touching pairs meet the same rules either way.
static const float GJK_PENETRATION_TOLERANCE = 0.01f;
static const int GJK_MAX_ITERATIONS = 1000;
// A step whose squared distance changes by no more than rounding has stalled. It still goes on while its
// support point left a gap |v|^2 - v.w above this fraction of |v|^2: the normal is then bounded only by
// acos(1 - gap), and a far support point joining a thin simplex (a line contact) turns the closest vector
// by far more than its length changes. At 1e-5 the bound is 0.26 degrees.
static const float GJK_STALL_GAP = 1.0e-5f;
// Stalled steps in a row after which the loop ends anyway: rounding can make two support points take
// turns without the distance moving.
static const int GJK_MAX_STALLED_STEPS = 4;

namespace
{

/// How the iteration ended, in the midpoint-shifted frame.
struct GjkLoopOutcome
{
    float squaredDistance = KL_LARGE_FLOAT;
    /// Some support point w had a positive dot(axis, w): its support plane separates the margin-free shapes,
    /// which is what proves them apart.
    bool separated = false;
    bool checkSimplex = false;
    /// The last simplex update made the distance grow (rounding on a badly shaped simplex): the closest
    /// points of the simplex before it are the answer.
    bool usePreviousPoints = false;
    /// Consecutive steps that left the squared distance unchanged within rounding.
    int stalledSteps = 0;
    klVector3 previousPointOnA;
    klVector3 previousPointOnB;
};

/// One closest-point candidate of the query, in the midpoint-shifted frame; pointOnA and pointOnB carry the
/// margins.
struct GjkContact
{
    bool valid = false;
    float distance = 0.0f;
    klVector3 normal;
    klVector3 pointOnA;
    klVector3 pointOnB;
};

/// The query's two transforms moved by the midpoint of their origins.
struct ShiftedPair
{
    klTransform transformA;
    klTransform transformB;
    klVector3 offset;
};

} // namespace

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
    , m_exitCode(GJK_EXIT_NONE)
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

/// Works relative to the midpoint of the two origins: far from the world origin the differences keep their
/// precision. The midpoint is added back on reporting.
static ShiftedPair shiftToMidpoint(const klTransform& transformA, const klTransform& transformB)
{
    ShiftedPair pair;
    pair.transformA = transformA;
    pair.transformB = transformB;
    pair.offset = (transformA.getOrigin() + transformB.getOrigin()) * 0.5f;
    pair.transformA.getOrigin() -= pair.offset;
    pair.transformB.getOrigin() -= pair.offset;
    return pair;
}

/// A sphere against a sphere or a cylinder, in either order, in closed form: a sphere's margin-free core is
/// its centre, so the closest points are those of a point and a point or a solid cylinder. False (and
/// nothing set) for other pairs and for cores that touch or nearly touch, which the iteration handles. Like
/// the iteration it notes cores farther apart than the query's maximum distance in the exit code.
static bool closestPointsOfSpherePair(klGjkPairDetector& detector, const ShiftedPair& pair,
                                      float maxDistanceSquared, GjkContact& contact)
{
    const int typeA = detector.m_shapeA->getShapeType();
    const int typeB = detector.m_shapeB->getShapeType();
    const bool sphereIsA = typeA == SHAPE_SPHERE;
    const int otherType = sphereIsA ? typeB : typeA;
    if (!(sphereIsA || typeB == SHAPE_SPHERE) || !(otherType == SHAPE_SPHERE || otherType == SHAPE_CYLINDER))
    {
        return false;
    }
    const klConvexShape* other = sphereIsA ? detector.m_shapeB : detector.m_shapeA;
    const klTransform& otherTransform = sphereIsA ? pair.transformB : pair.transformA;
    const klVector3& centre = sphereIsA ? pair.transformA.getOrigin() : pair.transformB.getOrigin();
    klVector3 closest = otherTransform.getOrigin();
    float nearTouchingSquared = 0.0f;
    if (otherType == SHAPE_CYLINDER)
    {
        const klCylinderShape* cylinder = static_cast<const klCylinderShape*>(other);
        const int up = cylinder->getUpAxis();
        const int i = up == 0 ? 1 : 0;
        const int j = up == 2 ? 1 : 2;
        const klVector3& core = cylinder->innerHalfExtents();
        klVector3 local = (centre - otherTransform.getOrigin()) * otherTransform.getBasis();
        const float radialSquared = local[i] * local[i] + local[j] * local[j];
        if (radialSquared > core[i] * core[i])
        {
            const float scale = core[i] / klSqrt(radialSquared);
            local[i] *= scale;
            local[j] *= scale;
        }
        klClamp(local[up], -core[up], core[up]);
        closest = otherTransform(local);
        nearTouchingSquared =
            GJK_PENETRATION_TOLERANCE * GJK_PENETRATION_TOLERANCE * (core[i] * core[i] + core[up] * core[up]);
    }
    const klVector3 offset = centre - closest;
    const float distanceSquared = offset.length2();
    if (!(distanceSquared > nearTouchingSquared && distanceSquared > KL_EPSILON_SQUARED * centre.length2() &&
          distanceSquared <= KL_MAX_FLOAT))
    {
        return false;
    }
    if (distanceSquared > maxDistanceSquared)
    {
        detector.m_exitCode = GJK_EXIT_BEYOND_MAX_DISTANCE;
    }
    const float coreDistance = klSqrt(distanceSquared);
    // The normal points from B towards A.
    const klVector3 normal = (sphereIsA ? offset : -offset) / coreDistance;
    const klVector3& coreA = sphereIsA ? centre : closest;
    const klVector3& coreB = sphereIsA ? closest : centre;
    contact.valid = true;
    contact.normal = normal;
    contact.pointOnA = coreA - normal * detector.m_marginA;
    contact.pointOnB = coreB + normal * detector.m_marginB;
    contact.distance = coreDistance - (detector.m_marginA + detector.m_marginB);
    return true;
}

/// The exit test made before a support point joins the simplex; GJK_EXIT_NONE to go on.
static int exitBeforeAdding(klVoronoiSimplexSolver& simplex, const klVector3& w, float delta,
                            float squaredDistance, float maxDistanceSquared)
{
    // The support plane proves the margin-free shapes farther apart than the query cares about.
    if (delta > 0.0f && delta * delta > squaredDistance * maxDistanceSquared)
    {
        return GJK_EXIT_BEYOND_MAX_DISTANCE;
    }
    // A repeated support point cannot bring the simplex closer. The merge distance is relative to the
    // current distance: the distance it lets the answer miss by is at most that merge distance.
    if (simplex.containsVertex(w, squaredDistance))
    {
        return GJK_EXIT_DUPLICATE_VERTEX;
    }
    // |v|^2 - v.w bounds how much closer any point of the difference can be than v itself.
    const float f0 = squaredDistance - delta;
    const float f1 = squaredDistance * GJK_RELATIVE_ERROR_SQUARED;
    if (f0 <= f1)
    {
        return f0 <= 0.0f ? GJK_EXIT_NO_PROGRESS : GJK_EXIT_INSUFFICIENT_PROGRESS;
    }
    return GJK_EXIT_NONE;
}

/// Adds the support point (w, p, q), whose gap |v|^2 - v.w was measured against the current axis v, and moves
/// the axis to the new closest vector. Returns false when the loop ends, with the reason in the detector's
/// exit code; the iteration limit leaves that code at GJK_EXIT_NONE.
static bool advanceSimplex(klGjkPairDetector& detector, const klVector3& w, const klVector3& p,
                           const klVector3& q, float gap, GjkLoopOutcome& outcome)
{
    klVoronoiSimplexSolver& simplex = *detector.m_simplex;
    simplex.lastClosestPoints(outcome.previousPointOnA, outcome.previousPointOnB);
    simplex.addVertex(w, p, q);

    klVector3 newAxis;
    if (!simplex.closest(newAxis))
    {
        // The axis keeps its old value, and so do the simplex's cached closest points.
        detector.m_exitCode = GJK_EXIT_SIMPLEX_FAILED;
        outcome.checkSimplex = true;
        return false;
    }
    const float newSquaredLength = newAxis.length2();
    if (!(newSquaredLength <= KL_MAX_FLOAT))
    {
        // NaN or infinite input: nothing of this simplex is usable, and continuing would only spin until
        // the iteration limit.
        detector.m_exitCode = GJK_EXIT_SIMPLEX_FAILED;
        return false;
    }
    // Written with <= so that a closest vector of exactly zero (the origin inside) always counts.
    if (newSquaredLength <= GJK_TOUCHING_SQUARED * simplex.maxVertexLengthSquared())
    {
        detector.m_separatingAxis = newAxis;
        detector.m_exitCode = GJK_EXIT_TOUCHING;
        outcome.checkSimplex = true;
        return false;
    }

    const float previousSquaredDistance = outcome.squaredDistance;
    const klVector3 previousAxis = detector.m_separatingAxis;
    outcome.squaredDistance = newSquaredLength;
    detector.m_separatingAxis = newAxis;
    const float shrink = previousSquaredDistance - newSquaredLength;
    if (shrink > KL_EPSILON * previousSquaredDistance)
    {
        outcome.stalledSteps = 0;
    }
    else if (shrink < -KL_EPSILON * previousSquaredDistance ||
             gap <= GJK_STALL_GAP * previousSquaredDistance ||
             ++outcome.stalledSteps >= GJK_MAX_STALLED_STEPS)
    {
        // The distance stopped shrinking. When it grew by more than rounding, the last step on a badly
        // shaped simplex was spoilt, and the simplex before it holds the better answer.
        if (newSquaredLength > previousSquaredDistance)
        {
            outcome.squaredDistance = previousSquaredDistance;
            outcome.usePreviousPoints = true;
            detector.m_separatingAxis = previousAxis;
        }
        detector.m_exitCode = GJK_EXIT_CONVERGED;
        outcome.checkSimplex = true;
        return false;
    }

    if (detector.m_iteration > GJK_MAX_ITERATIONS)
    {
        return false;
    }
    ++detector.m_iteration;
    if (simplex.isFull())
    {
        // Four vertices and the origin still outside: numerical trouble, not a result.
        detector.m_exitCode = GJK_EXIT_SIMPLEX_FULL;
        return false;
    }
    return true;
}

/// The GJK iteration on the margin-free shapes placed by the shifted pair.
static GjkLoopOutcome iterate(klGjkPairDetector& detector, const ShiftedPair& pair, const klMatrix3x3& basisA,
                              const klMatrix3x3& basisB, bool check2d, float maxDistanceSquared)
{
    GjkLoopOutcome outcome;
    klVoronoiSimplexSolver& simplex = *detector.m_simplex;
    simplex.reset();
    for (;;)
    {
        const klVector3& axis = detector.m_separatingAxis;
        klVector3 p = pair.transformA(detector.m_shapeA->localSupportNoMarginByType((-axis) * basisA));
        klVector3 q = pair.transformB(detector.m_shapeB->localSupportNoMarginByType(axis * basisB));
        if (check2d)
        {
            p[2] = 0.0f;
            q[2] = 0.0f;
        }
        const klVector3 w = p - q;
        const float delta = axis.dot(w);
        outcome.separated = outcome.separated || delta > 0.0f;

        const int exitCode = exitBeforeAdding(simplex, w, delta, outcome.squaredDistance, maxDistanceSquared);
        if (exitCode != GJK_EXIT_NONE)
        {
            detector.m_exitCode = exitCode;
            outcome.checkSimplex = true;
            return outcome;
        }
        if (!advanceSimplex(detector, w, p, q, outcome.squaredDistance - delta, outcome))
        {
            return outcome;
        }
    }
}

/// Closest points of the simplex, moved out by the margins. Only a loop that met a support plane separating
/// the margin-free shapes has proved them apart; anything else (they touch or overlap, or the iteration
/// failed) gives no contact here.
static GjkContact finishWithMargins(klGjkPairDetector& detector, const GjkLoopOutcome& outcome)
{
    GjkContact contact;
    klVoronoiSimplexSolver& simplex = *detector.m_simplex;
    // A loop that ended at its first support point (a tiny maximum distance) has an empty simplex: there
    // are no closest points, and the initial axis would pass for a distance of 1 - margin.
    if (!outcome.checkSimplex || simplex.isEmpty() || !outcome.separated)
    {
        return contact;
    }
    if (outcome.usePreviousPoints)
    {
        contact.pointOnA = outcome.previousPointOnA;
        contact.pointOnB = outcome.previousPointOnB;
    }
    else
    {
        simplex.getClosestPoints(contact.pointOnA, contact.pointOnB);
    }
    const float lengthSquared = detector.m_separatingAxis.length2();
    if (lengthSquared < GJK_SHORT_AXIS_SQUARED * simplex.maxVertexLengthSquared())
    {
        detector.m_exitCode = GJK_EXIT_SHORT_AXIS;
    }
    if (!(lengthSquared > KL_EPSILON_SQUARED))
    {
        return contact;
    }
    const float length = klSqrt(lengthSquared);
    // The normal is the closest vector itself, which the simplex solver forms from the support points near
    // the origin; the difference of the points on A and B would bring in their rounding at the shapes' size.
    contact.normal = detector.m_separatingAxis / length;
    // The margins are moved along the unit axis. The axis length is used rather than the last squared
    // distance: a loop that ended on a tiny closest vector (GJK_EXIT_TOUCHING) has not stored that
    // vector's length, and the previous one would leave the points off the surfaces.
    contact.pointOnA -= detector.m_separatingAxis * (detector.m_marginA / length);
    contact.pointOnB += detector.m_separatingAxis * (detector.m_marginB / length);
    contact.distance = length - (detector.m_marginA + detector.m_marginB);
    contact.valid = true;
    return contact;
}

/// Whether the penetration solver is consulted: always when there is no contact, and, with degenerate cases
/// caught, also when the margin-free shapes are near touching against the simplex's size.
static bool needsPenetrationSolver(const klGjkPairDetector& detector, const GjkContact& contact)
{
    if (detector.m_penetrationSolver == nullptr)
    {
        return false;
    }
    if (!contact.valid)
    {
        return true;
    }
    const float coreDistance = contact.distance + detector.m_marginA + detector.m_marginB;
    return detector.m_catchDegenerateCases && detector.m_exitCode != GJK_EXIT_NONE &&
           coreDistance * coreDistance < GJK_PENETRATION_TOLERANCE * GJK_PENETRATION_TOLERANCE *
                                             detector.m_simplex->maxVertexLengthSquared();
}

/// Runs the penetration solver and keeps its answer when it is deeper than contact (or contact has none).
/// seedable: the simplex holds the iteration's support points unchanged (not flattened for planar shapes).
static void consultPenetrationSolver(klGjkPairDetector& detector, const ShiftedPair& pair, bool seedable,
                                     klIDebugDraw* debugDraw, klStackAlloc* stackAllocator,
                                     GjkContact& contact)
{
    klVector3 pointOnA;
    klVector3 pointOnB;
    ++klPenetrationQueryCount;
    detector.m_separatingAxis.setZero();
    // An iteration that ended on touching cores left a simplex around the origin (or next to it), from
    // which a solver can start instead of searching again.
    klConvexPenetrationDepthSolver& solver = *detector.m_penetrationSolver;
    const bool isPenetrating =
        seedable && detector.m_exitCode == GJK_EXIT_TOUCHING
            ? solver.calcPenDepthFromSimplex(*detector.m_simplex, detector.m_shapeA, detector.m_shapeB,
                                             pair.transformA, pair.transformB, detector.m_separatingAxis,
                                             pointOnA, pointOnB, debugDraw, stackAllocator)
            : solver.calcPenDepth(*detector.m_simplex, detector.m_shapeA, detector.m_shapeB, pair.transformA,
                                  pair.transformB, detector.m_separatingAxis, pointOnA, pointOnB, debugDraw,
                                  stackAllocator);

    if (isPenetrating)
    {
        klVector3 normal = pointOnB - pointOnA;
        if (normal.length2() <= KL_EPSILON_SQUARED)
        {
            normal = detector.m_separatingAxis;
        }
        const float normalLengthSquared = normal.length2();
        if (normalLengthSquared > KL_EPSILON_SQUARED)
        {
            const float depthDistance = -(pointOnA - pointOnB).length();
            if (!contact.valid || depthDistance < contact.distance)
            {
                contact.distance = depthDistance;
                contact.pointOnA = pointOnA;
                contact.pointOnB = pointOnB;
                contact.normal = normal / klSqrt(normalLengthSquared);
                contact.valid = true;
            }
        }
    }
    else if (detector.m_separatingAxis.length2() > 0.0f)
    {
        // The solver measured the margin-free shapes as apart: use its closest points instead of failing.
        const float separatedDistance =
            (pointOnA - pointOnB).length() - (detector.m_marginA + detector.m_marginB);
        if (!contact.valid || separatedDistance < contact.distance)
        {
            // The margins go along the unit axis; a solver may leave the axis unnormalised when the
            // margin-free shapes almost touch.
            const klVector3 axis = detector.m_separatingAxis.safeNormalized();
            contact.distance = separatedDistance;
            contact.pointOnA = pointOnA - axis * detector.m_marginA;
            contact.pointOnB = pointOnB + axis * detector.m_marginB;
            contact.normal = axis;
            contact.valid = true;
        }
    }
}

void klGjkPairDetector::findClosestPoints(const QueryInput& input, Result& output, klIDebugDraw* debugDraw,
                                          bool swapResults)
{
    (void)swapResults;
    m_separatingDistance = 0.0f;
    const ShiftedPair pair = shiftToMidpoint(input.m_transformA, input.m_transformB);
    const bool check2d =
        isPlanarShapeType(m_shapeA->getShapeType()) && isPlanarShapeType(m_shapeB->getShapeType());
    ++klGjkQueryCount;

    m_iteration = 0;
    m_separatingAxis.setValue(0.0f, 1.0f, 0.0f);
    m_exitCode = GJK_EXIT_NONE;
    GjkContact contact;
    // A sphere against a sphere or a cylinder needs no iteration; its answer is exact.
    if (!closestPointsOfSpherePair(*this, pair, input.m_maxDistanceSquared, contact))
    {
        const GjkLoopOutcome outcome =
            iterate(*this, pair, input.m_transformA.getBasis(), input.m_transformB.getBasis(), check2d,
                    input.m_maxDistanceSquared);
        contact = finishWithMargins(*this, outcome);
        if (needsPenetrationSolver(*this, contact))
        {
            consultPenetrationSolver(*this, pair, !check2d, debugDraw, input.m_stackAllocator, contact);
        }
    }

    if (contact.valid &&
        (contact.distance < 0.0f || contact.distance * contact.distance < input.m_maxDistanceSquared))
    {
        m_separatingAxis = contact.normal;
        m_separatingDistance = contact.distance;
        output.reportContact(contact.normal, contact.pointOnB + pair.offset, contact.distance);
    }
}
