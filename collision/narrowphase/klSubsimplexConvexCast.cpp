#include "collision/narrowphase/klSubsimplexConvexCast.h"

#include "collision/narrowphase/klConvexCastSupport.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klScalar.h"

// The iteration stops once the simplex is this close (squared) to the origin.
static const float SUBSIMPLEX_EPSILON_SQUARED = 1.0e-4f;
static const int SUBSIMPLEX_MAX_ITERATIONS = 32;

// Newton steps allowed for a hit on a cylinder's rounded rim; a direct hit needs three or four.
static const int CYLINDER_RIM_MAX_ITERATIONS = 24;

enum ClosedFormOutcome
{
    CLOSED_FORM_MISS,
    CLOSED_FORM_HIT
};

/// Entering root of a t^2 + 2 b t + c = 0 for a start outside (c > 0) that approaches (b < 0), in the form
/// that does not cancel: t = c / (-b + sqrt(b^2 - a c)). False when the line misses (the discriminant is
/// negative or NaN) or enters beyond t = 1; t out.
static bool enteringRootWithinMotion(float a, float b, float c, float& t)
{
    const float discriminant = b * b - a * c;
    if (!(discriminant >= 0.0f))
    {
        return false;
    }
    t = c / (-b + klSqrt(discriminant));
    return t <= 1.0f;
}

/// First contact of a moving sphere (centre c0 + t * d in B's frame, t in [0, 1]) with the core of B grown by
/// radius, for a core that is a point (B a sphere). Hit time and B-frame normal out.
static ClosedFormOutcome castAgainstPoint(const klVector3& c0, const klVector3& d, float radius,
                                          float& hitTime, klVector3& normal)
{
    // |c0 + t d|^2 = radius^2; the conditions are written so that NaN input misses.
    const float c = c0.length2() - radius * radius;
    const float b = c0.dot(d);
    const float a = d.length2();
    if (!(c > 0.0f && b < 0.0f))
    {
        // Starting inside or touching, or not approaching.
        return CLOSED_FORM_MISS;
    }
    float t = 0.0f;
    if (!enteringRootWithinMotion(a, b, c, t))
    {
        return CLOSED_FORM_MISS;
    }
    hitTime = t;
    normal = (c0 + d * t).safeNormalized();
    return CLOSED_FORM_HIT;
}

/// The same for a cylinder core along upAxis with the given core radius and half height: flat caps and the
/// straight side in closed form, the rounded rims by Newton's method on the distance to the core.
static ClosedFormOutcome castAgainstCylinder(const klVector3& c0, const klVector3& d, int upAxis,
                                             float coreRadius, float halfHeight, float radius, float& hitTime,
                                             klVector3& normal)
{
    const int i = upAxis == 0 ? 1 : 0;
    const int j = upAxis == 2 ? 1 : 2;
    const float u0 = c0[upAxis];
    const float du = d[upAxis];

    const float radialSquared = c0[i] * c0[i] + c0[j] * c0[j];
    const float outerHalfHeight = halfHeight + radius;
    const float outerRadius = coreRadius + radius;

    // A start inside or touching the grown shape means no hit. The shape lies within the outer cylinder, so
    // only a start inside that needs the exact distance to the core.
    if (!(klFabs(u0) > outerHalfHeight || radialSquared > outerRadius * outerRadius))
    {
        const float radialGap = klSqrt(radialSquared) - coreRadius;
        const float axialGap = klFabs(u0) - halfHeight;
        const float rg = radialGap > 0.0f ? radialGap : 0.0f;
        const float ag = axialGap > 0.0f ? axialGap : 0.0f;
        if (!(rg * rg + ag * ag > radius * radius))
        {
            return CLOSED_FORM_MISS;
        }
    }

    // Cap facing the motion: the plane u = -sign(du) * outerHalfHeight, entered from outside the slab.
    if (klFabs(u0) > outerHalfHeight && u0 * du < 0.0f)
    {
        const float capU = u0 > 0.0f ? outerHalfHeight : -outerHalfHeight;
        const float t = (capU - u0) / du;
        if (!(t <= 1.0f))
        {
            return CLOSED_FORM_MISS;
        }
        const float pi = c0[i] + d[i] * t;
        const float pj = c0[j] + d[j] * t;
        if (pi * pi + pj * pj <= coreRadius * coreRadius)
        {
            hitTime = t;
            normal.setZero();
            normal[upAxis] = u0 > 0.0f ? 1.0f : -1.0f;
            return CLOSED_FORM_HIT;
        }
    }

    // Side: the infinite cylinder of the outer radius, entered from outside.
    const float a = d[i] * d[i] + d[j] * d[j];
    const float b = c0[i] * d[i] + c0[j] * d[j];
    const float c = radialSquared - outerRadius * outerRadius;
    if (c > 0.0f && b < 0.0f)
    {
        // A line that passes outside the outer cylinder misses the whole shape, which lies inside it.
        float t = 0.0f;
        if (!enteringRootWithinMotion(a, b, c, t))
        {
            return CLOSED_FORM_MISS;
        }
        const float pu = u0 + du * t;
        if (klFabs(pu) <= halfHeight)
        {
            hitTime = t;
            normal.setZero();
            const float pi = c0[i] + d[i] * t;
            const float pj = c0[j] + d[j] * t;
            const float inverseLength = 1.0f / klSqrt(pi * pi + pj * pj);
            normal[i] = pi * inverseLength;
            normal[j] = pj * inverseLength;
            return CLOSED_FORM_HIT;
        }
    }

    // No flat part is hit. The shape lies inside the outer cylinder, so a segment that misses that cylinder
    // misses the shape; one that crosses it can only meet a rounded rim.
    float enter = 0.0f;
    float leave = 1.0f;
    // Normal of the outer cylinder where the segment enters it (zero when it starts inside): the direction
    // of a hit on a sharp rim, where the distance to the core vanishes.
    klVector3 enterNormal;
    if (du != 0.0f)
    {
        float t0 = (-outerHalfHeight - u0) / du;
        float t1 = (outerHalfHeight - u0) / du;
        if (t0 > t1)
        {
            klSwap(t0, t1);
        }
        if (t0 > enter)
        {
            enter = t0;
            enterNormal.setZero();
            enterNormal[upAxis] = du < 0.0f ? 1.0f : -1.0f;
        }
        klSetMin(leave, t1);
    }
    else if (!(klFabs(u0) <= outerHalfHeight))
    {
        return CLOSED_FORM_MISS;
    }
    if (a > 0.0f)
    {
        const float discriminant = b * b - a * c;
        if (!(discriminant >= 0.0f))
        {
            return CLOSED_FORM_MISS;
        }
        const float root = klSqrt(discriminant);
        const float t0 = (-b - root) / a;
        if (t0 > enter)
        {
            enter = t0;
            enterNormal.setZero();
            enterNormal[i] = c0[i] + d[i] * t0;
            enterNormal[j] = c0[j] + d[j] * t0;
        }
        klSetMin(leave, (-b + root) / a);
    }
    else if (!(c <= 0.0f))
    {
        return CLOSED_FORM_MISS;
    }
    if (!(enter <= leave))
    {
        return CLOSED_FORM_MISS;
    }

    // The gap g(t) = distance(c0 + t d, core) - radius is convex in t and not negative at enter (the outer
    // cylinder touches the shape only on the flat parts, excluded above). Newton's method started left of
    // the first root of a convex function approaches it monotonically from the left; a slope that is not
    // negative while the gap is positive proves a miss.
    const float tolerance = 1e-6f * (1.0f + klFabs(u0) + klSqrt(radialSquared) + klSqrt(a + du * du));
    float t = enter;
    klVector3 lastOffset = enterNormal;
    for (int iteration = 0; iteration < CYLINDER_RIM_MAX_ITERATIONS; ++iteration)
    {
        const klVector3 p = c0 + d * t;
        klVector3 q = p;
        const float pRadialSquared = p[i] * p[i] + p[j] * p[j];
        if (pRadialSquared > coreRadius * coreRadius)
        {
            const float scale = coreRadius / klSqrt(pRadialSquared);
            q[i] = p[i] * scale;
            q[j] = p[j] * scale;
        }
        klClamp(q[upAxis], -halfHeight, halfHeight);
        const klVector3 offset = p - q;
        const float distance = offset.length();
        const float gap = distance - radius;
        if (gap <= tolerance)
        {
            // Without a margin the hit lies on the core itself; its direction is the last one seen outside.
            const klVector3 direction = distance > tolerance ? offset : lastOffset;
            if (!(direction.length2() > 0.0f))
            {
                return CLOSED_FORM_MISS;
            }
            hitTime = t;
            normal = direction.normalized();
            return CLOSED_FORM_HIT;
        }
        lastOffset = offset;
        const float slope = d.dot(offset) / distance;
        if (!(slope < 0.0f))
        {
            return CLOSED_FORM_MISS;
        }
        t -= gap / slope;
        if (!(t <= leave))
        {
            return CLOSED_FORM_MISS;
        }
    }
    // Only a segment that grazes a rim converges this slowly; count it as passing by.
    return CLOSED_FORM_MISS;
}

/// Exact cast of a sphere (a point when its radius is 0) against a sphere or a cylinder rounded by both
/// margins. Fills result on a hit with the same conventions as the iteration.
static ClosedFormOutcome castSphereClosedForm(const klConvexShape* shapeA, const klConvexShape* shapeB,
                                              const klTransform& fromA, const klTransform& toA,
                                              const klTransform& fromB, const klVector3& r,
                                              klConvexCast::CastResult& result)
{
    float hitTime = 0.0f;
    const float radiusA = shapeA->getMarginByType();
    const float radius = radiusA + shapeB->getMarginByType();
    const klMatrix3x3& basisB = fromB.getBasis();
    const klVector3 c0 = (fromA.getOrigin() - fromB.getOrigin()) * basisB;
    const klVector3 d = r * basisB;
    klVector3 localNormal;
    ClosedFormOutcome outcome;
    if (shapeB->getShapeType() == SHAPE_SPHERE)
    {
        outcome = castAgainstPoint(c0, d, radius, hitTime, localNormal);
    }
    else
    {
        const klCylinderShape* cylinder = static_cast<const klCylinderShape*>(shapeB);
        const int upAxis = cylinder->getUpAxis();
        const klVector3& core = cylinder->innerHalfExtents();
        const float coreRadius = core[upAxis == 0 ? 1 : 0];
        outcome = castAgainstCylinder(c0, d, upAxis, coreRadius, core[upAxis], radius, hitTime, localNormal);
    }
    if (outcome != CLOSED_FORM_HIT)
    {
        return outcome;
    }
    const klVector3 normal = basisB * localNormal;
    if (!(normal.dot(r) < -result.m_penetrationAllowance))
    {
        return CLOSED_FORM_MISS;
    }
    klVector3 centreA;
    centreA.setInterpolate(fromA.getOrigin(), toA.getOrigin(), hitTime);
    result.m_hitFraction = hitTime;
    result.m_hitNormal = normal;
    result.m_hitPoint = centreA - normal * radiusA;
    return CLOSED_FORM_HIT;
}

static bool hasClosedForm(const klConvexShape* shapeA, const klConvexShape* shapeB)
{
    const int typeB = shapeB->getShapeType();
    return shapeA->getShapeType() == SHAPE_SPHERE && (typeB == SHAPE_SPHERE || typeB == SHAPE_CYLINDER);
}

bool klSubsimplexConvexCast::computeTimeOfImpact(const klTransform& fromA, const klTransform& toA,
                                                 const klTransform& fromB, const klTransform& toB,
                                                 CastResult& result)
{
    const klVector3 linearMotionA = toA.getOrigin() - fromA.getOrigin();
    const klVector3 linearMotionB = toB.getOrigin() - fromB.getOrigin();
    const klVector3 r = linearMotionA - linearMotionB;

    // The ray query's case, a point against a sphere or cylinder, is answered exactly in closed form: the
    // iteration below needs a dozen or more passes there (each with a tetrahedron query) and resolves the
    // surface only to about 0.01. Its results agree with the iteration's to that accuracy.
    if (hasClosedForm(m_shapeA, m_shapeB))
    {
        return castSphereClosedForm(m_shapeA, m_shapeB, fromA, toA, fromB, r, result) == CLOSED_FORM_HIT;
    }

    // Conservative advancement on the simplex itself: whenever a support plane separates the shapes, move
    // both along the motion up to that plane (the time of impact is never overshot), then keep refining
    // the same simplex. See G. van den Bergen, "Ray Casting against General Convex Objects with
    // Application to Continuous Collision Detection" (2004).
    m_simplexSolver->reset();

    const klConvexCastSupport supportA(m_shapeA);
    const klConvexCastSupport supportB(m_shapeB);

    float lambda = 0.0f;
    klTransform interpolatedTransA = fromA;
    klTransform interpolatedTransB = fromB;
    klVector3 n;

    const klVector3 startPointB = supportB.supportWorld(fromB, r);
    klVector3 v = supportA.supportWorld(fromA, -r) - startPointB;
    float distanceSquared = v.length2();

    int iterationsLeft = SUBSIMPLEX_MAX_ITERATIONS;
    while (distanceSquared > SUBSIMPLEX_EPSILON_SQUARED && iterationsLeft-- > 0)
    {
        const klVector3 supportVertexA = supportA.supportWorld(interpolatedTransA, -v);
        const klVector3 supportVertexB = supportB.supportWorld(interpolatedTransB, v);
        const klVector3 w = supportVertexA - supportVertexB;

        if (lambda > 1.0f)
        {
            return false;
        }

        const float vDotW = v.dot(w);
        if (vDotW > 0.0f)
        {
            const float vDotR = v.dot(r);
            if (vDotR >= -KL_EPSILON_SQUARED)
            {
                // Separated along v and not approaching along it: no impact.
                return false;
            }
            lambda = lambda - vDotW / vDotR;
            interpolatedTransA.getOrigin().setInterpolate(fromA.getOrigin(), toA.getOrigin(), lambda);
            interpolatedTransB.getOrigin().setInterpolate(fromB.getOrigin(), toB.getOrigin(), lambda);
            n = v;
        }

        // A vertex that is (nearly) present already would make the sub-simplex degenerate.
        if (!m_simplexSolver->containsVertex(w))
        {
            m_simplexSolver->addVertex(w, supportVertexA, supportVertexB);
        }
        if (m_simplexSolver->closest(v))
        {
            distanceSquared = v.length2();
        }
        else
        {
            distanceSquared = 0.0f;
        }
    }

    // The last advancement may have passed the end of the motion just before the loop stopped.
    if (lambda > 1.0f)
    {
        return false;
    }

    result.m_hitFraction = lambda;
    if (n.length2() >= KL_EPSILON_SQUARED)
    {
        result.m_hitNormal = n.normalized();
    }
    else
    {
        result.m_hitNormal.setZero();
    }

    // Written as "not approaching" so that a NaN motion is rejected as well. A start inside or touching
    // leaves the normal zero and is rejected here unless the allowance is negative.
    if (!(result.m_hitNormal.dot(r) < -result.m_penetrationAllowance))
    {
        return false;
    }

    // Shapes touching at the start ran no iteration (only a negative allowance gets here): the simplex is
    // empty and would hand back stale points, so the contact is the start support point of B.
    if (m_simplexSolver->isEmpty())
    {
        result.m_hitPoint = startPointB;
        return true;
    }
    klVector3 hitA;
    klVector3 hitB;
    m_simplexSolver->getClosestPoints(hitA, hitB);
    result.m_hitPoint = hitB;
    return true;
}
