#include "collision/narrowphase/klExactSphereCast.h"

#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

// Newton steps allowed for a hit on a cylinder's rounded rim; a direct hit needs three or four.
static const int CYLINDER_RIM_MAX_ITERATIONS = 24;
// A segment that starts farther than this many bounding radii away is first moved up to the bounding sphere:
// the quadratics below subtract squared lengths, which lose the shape's size against a distant start.
static const float FAR_START_RADII = 8.0f;

namespace
{

/// A moving point c0 + t * d, t in [0, 1], in B's frame against B's core grown by radius.
struct LocalSegment
{
    klVector3 c0;
    klVector3 d;
};

/// The first contact found: time along the local segment and B-frame normal.
struct LocalHit
{
    float t = 0.0f;
    klVector3 normal;
};

/// A cylinder core along axis Up, with the indices of its two radial axes: fixed at compile time, so that
/// the code reads each component directly.
template <int Up>
struct CylinderCore
{
    static constexpr int upAxis = Up;
    static constexpr int i = Up == 0 ? 1 : 0;
    static constexpr int j = Up == 2 ? 1 : 2;
    float coreRadius;
    float halfHeight;
    float radius; // the grown part: both margins
};

} // namespace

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

/// B a sphere: its core is a point at the origin.
static bool castAgainstPoint(const LocalSegment& s, float radius, LocalHit& hit)
{
    // |c0 + t d|^2 = radius^2; the conditions are written so that NaN input misses.
    const float c = s.c0.length2() - radius * radius;
    const float b = s.c0.dot(s.d);
    const float a = s.d.length2();
    if (!(c > 0.0f && b < 0.0f))
    {
        // Starting inside or touching, or not approaching.
        return false;
    }
    float t = 0.0f;
    if (!enteringRootWithinMotion(a, b, c, t))
    {
        return false;
    }
    hit.t = t;
    hit.normal = (s.c0 + s.d * t).safeNormalized();
    return true;
}

/// Whether c0 lies inside or on the grown cylinder. The shape lies within the outer cylinder, so only a start
/// inside that needs the exact distance to the core.
template <class Core>
static bool startsInsideOrTouching(const klVector3& c0, const Core& core)
{
    const float radialSquared = c0[core.i] * c0[core.i] + c0[core.j] * c0[core.j];
    const float outerHalfHeight = core.halfHeight + core.radius;
    const float outerRadius = core.coreRadius + core.radius;
    if (klFabs(c0[core.upAxis]) > outerHalfHeight || radialSquared > outerRadius * outerRadius)
    {
        return false;
    }
    const float radialGap = klSqrt(radialSquared) - core.coreRadius;
    const float axialGap = klFabs(c0[core.upAxis]) - core.halfHeight;
    const float rg = radialGap > 0.0f ? radialGap : 0.0f;
    const float ag = axialGap > 0.0f ? axialGap : 0.0f;
    return !(rg * rg + ag * ag > core.radius * core.radius);
}

enum FlatPartOutcome
{
    FLAT_PART_MISS, // the segment misses the whole shape
    FLAT_PART_HIT,
    FLAT_PART_NONE // no flat part hit; a rim may still be
};

/// The flat cap facing the motion: the plane u = -sign(du) * outerHalfHeight, entered from outside the slab.
template <class Core>
static FlatPartOutcome castAgainstCap(const LocalSegment& s, const Core& core, LocalHit& hit)
{
    const float u0 = s.c0[core.upAxis];
    const float du = s.d[core.upAxis];
    const float outerHalfHeight = core.halfHeight + core.radius;
    if (!(klFabs(u0) > outerHalfHeight && u0 * du < 0.0f))
    {
        return FLAT_PART_NONE;
    }
    const float capU = u0 > 0.0f ? outerHalfHeight : -outerHalfHeight;
    const float t = (capU - u0) / du;
    if (!(t <= 1.0f))
    {
        return FLAT_PART_MISS;
    }
    const float pi = s.c0[core.i] + s.d[core.i] * t;
    const float pj = s.c0[core.j] + s.d[core.j] * t;
    if (!(pi * pi + pj * pj <= core.coreRadius * core.coreRadius))
    {
        return FLAT_PART_NONE;
    }
    hit.t = t;
    hit.normal.setZero();
    hit.normal[core.upAxis] = u0 > 0.0f ? 1.0f : -1.0f;
    return FLAT_PART_HIT;
}

/// The straight side: the infinite cylinder of the outer radius, entered from outside. A line that passes
/// outside it misses the whole shape, which lies inside it.
template <class Core>
static FlatPartOutcome castAgainstSide(const LocalSegment& s, const Core& core, LocalHit& hit)
{
    const float outerRadius = core.coreRadius + core.radius;
    const float a = s.d[core.i] * s.d[core.i] + s.d[core.j] * s.d[core.j];
    const float b = s.c0[core.i] * s.d[core.i] + s.c0[core.j] * s.d[core.j];
    const float c = s.c0[core.i] * s.c0[core.i] + s.c0[core.j] * s.c0[core.j] - outerRadius * outerRadius;
    if (!(c > 0.0f && b < 0.0f))
    {
        return FLAT_PART_NONE;
    }
    float t = 0.0f;
    if (!enteringRootWithinMotion(a, b, c, t))
    {
        return FLAT_PART_MISS;
    }
    if (!(klFabs(s.c0[core.upAxis] + s.d[core.upAxis] * t) <= core.halfHeight))
    {
        return FLAT_PART_NONE;
    }
    const float pi = s.c0[core.i] + s.d[core.i] * t;
    const float pj = s.c0[core.j] + s.d[core.j] * t;
    const float inverseLength = 1.0f / klSqrt(pi * pi + pj * pj);
    hit.t = t;
    hit.normal.setZero();
    hit.normal[core.i] = pi * inverseLength;
    hit.normal[core.j] = pj * inverseLength;
    return FLAT_PART_HIT;
}

/// Clips the segment to the outer cylinder (slab and infinite side): the interval [enter, leave] and the
/// outer normal where it enters (zero when it starts inside), the direction of a hit on a sharp rim. False
/// when the segment misses the outer cylinder.
template <class Core>
static bool clipToOuterCylinder(const LocalSegment& s, const Core& core, float& enter, float& leave,
                                klVector3& enterNormal)
{
    const float u0 = s.c0[core.upAxis];
    const float du = s.d[core.upAxis];
    const float outerHalfHeight = core.halfHeight + core.radius;
    const float outerRadius = core.coreRadius + core.radius;
    enter = 0.0f;
    leave = 1.0f;
    enterNormal.setZero();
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
            enterNormal[core.upAxis] = du < 0.0f ? 1.0f : -1.0f;
        }
        klSetMin(leave, t1);
    }
    else if (!(klFabs(u0) <= outerHalfHeight))
    {
        return false;
    }
    const float a = s.d[core.i] * s.d[core.i] + s.d[core.j] * s.d[core.j];
    const float b = s.c0[core.i] * s.d[core.i] + s.c0[core.j] * s.d[core.j];
    const float c = s.c0[core.i] * s.c0[core.i] + s.c0[core.j] * s.c0[core.j] - outerRadius * outerRadius;
    if (a > 0.0f)
    {
        const float discriminant = b * b - a * c;
        if (!(discriminant >= 0.0f))
        {
            return false;
        }
        const float root = klSqrt(discriminant);
        const float t0 = (-b - root) / a;
        if (t0 > enter)
        {
            enter = t0;
            enterNormal.setZero();
            enterNormal[core.i] = s.c0[core.i] + s.d[core.i] * t0;
            enterNormal[core.j] = s.c0[core.j] + s.d[core.j] * t0;
        }
        klSetMin(leave, (-b + root) / a);
    }
    else if (!(c <= 0.0f))
    {
        return false;
    }
    return enter <= leave;
}

/// The rounded rims, by Newton's method on the gap g(t) = distance(c0 + t d, core) - radius from enter on.
/// g is convex in t and not negative at enter (the outer cylinder touches the shape only on the flat parts,
/// excluded before). Newton's method started left of the first root of a convex function approaches it
/// monotonically from the left; a slope that is not negative while the gap is positive proves a miss.
template <class Core>
static bool castAgainstRim(const LocalSegment& s, const Core& core, float enter, float leave,
                           const klVector3& enterNormal, LocalHit& hit)
{
    const float radialSquared = s.c0[core.i] * s.c0[core.i] + s.c0[core.j] * s.c0[core.j];
    const float tolerance = 1e-6f * (1.0f + klFabs(s.c0[core.upAxis]) + klSqrt(radialSquared) + s.d.length());
    float t = enter;
    klVector3 lastOffset = enterNormal;
    for (int iteration = 0; iteration < CYLINDER_RIM_MAX_ITERATIONS; ++iteration)
    {
        const klVector3 p = s.c0 + s.d * t;
        klVector3 q = p;
        const float pRadialSquared = p[core.i] * p[core.i] + p[core.j] * p[core.j];
        if (pRadialSquared > core.coreRadius * core.coreRadius)
        {
            const float scale = core.coreRadius / klSqrt(pRadialSquared);
            q[core.i] = p[core.i] * scale;
            q[core.j] = p[core.j] * scale;
        }
        klClamp(q[core.upAxis], -core.halfHeight, core.halfHeight);
        const klVector3 offset = p - q;
        const float distance = offset.length();
        const float gap = distance - core.radius;
        if (gap <= tolerance)
        {
            // Without a margin the hit lies on the core itself; its direction is the last one seen outside.
            const klVector3 direction = distance > tolerance ? offset : lastOffset;
            if (!(direction.length2() > 0.0f))
            {
                return false;
            }
            hit.t = t;
            hit.normal = direction.normalized();
            return true;
        }
        lastOffset = offset;
        const float slope = s.d.dot(offset) / distance;
        if (!(slope < 0.0f))
        {
            return false;
        }
        t -= gap / slope;
        if (!(t <= leave))
        {
            return false;
        }
    }
    // Only a segment that grazes a rim converges this slowly; count it as passing by.
    return false;
}

/// B a cylinder: flat caps and the straight side in closed form, the rounded rims by Newton's method.
template <class Core>
static bool castAgainstCylinder(const LocalSegment& s, const Core& core, LocalHit& hit)
{
    if (startsInsideOrTouching(s.c0, core))
    {
        return false;
    }
    const FlatPartOutcome cap = castAgainstCap(s, core, hit);
    if (cap != FLAT_PART_NONE)
    {
        return cap == FLAT_PART_HIT;
    }
    const FlatPartOutcome side = castAgainstSide(s, core, hit);
    if (side != FLAT_PART_NONE)
    {
        return side == FLAT_PART_HIT;
    }
    // No flat part is hit. The shape lies inside the outer cylinder, so a segment that misses that cylinder
    // misses the shape; one that crosses it can only meet a rounded rim.
    float enter = 0.0f;
    float leave = 1.0f;
    klVector3 enterNormal;
    if (!clipToOuterCylinder(s, core, enter, leave, enterNormal))
    {
        return false;
    }
    return castAgainstRim(s, core, enter, leave, enterNormal, hit);
}

/// Moves a start that lies far outside the bounding sphere (radius boundingRadius about B's origin) up to
/// where the segment's line could first reach that sphere, and rescales the motion to end where it ended;
/// skipped is the fraction of the motion moved over (0 when nothing moved). Without this the quadratics
/// would cancel: at 1e4 radii the squared start distance keeps no digit of the shape's size. False when the
/// motion ends before it could reach the bounding sphere: no contact then.
static bool moveStartNearShape(LocalSegment& s, float boundingRadius, float& skipped)
{
    const float lengthSquared = s.d.length2();
    if (!(lengthSquared > 0.0f))
    {
        return true;
    }
    // Closest approach of the line to the origin, less twice the time to cross the bounding radius: no
    // contact happens earlier, and the new start stays clear of the shape. A start that moves away is left
    // to the plain form, which rejects it.
    const float reach = -s.c0.dot(s.d) / lengthSquared - 2.0f * boundingRadius / klSqrt(lengthSquared);
    if (reach >= 1.0f)
    {
        return false;
    }
    if (reach > 0.0f)
    {
        skipped = reach;
        s.c0 += s.d * reach;
        s.d *= 1.0f - reach;
    }
    return true;
}

/// Whether the segment can reach B's bounding sphere; a start farther than FAR_START_RADII bounding radii is
/// moved near it first (skipped out, 0 when nothing moved).
static inline bool approachShape(LocalSegment& s, float boundingRadius, float& skipped)
{
    const float farSquared = FAR_START_RADII * FAR_START_RADII * boundingRadius * boundingRadius;
    return !(s.c0.length2() > farSquared) || moveStartNearShape(s, boundingRadius, skipped);
}

/// The cylinder along axis Up, grown by its margin and radiusA.
template <int Up>
static bool castAgainstCylinderAlong(const klCylinderShape* cylinder, float radiusA, LocalSegment& s,
                                     LocalHit& hit, float& skipped)
{
    CylinderCore<Up> core;
    const klVector3& inner = cylinder->innerHalfExtents();
    core.coreRadius = inner[core.i];
    core.halfHeight = inner[Up];
    core.radius = radiusA + cylinder->klConvexInternalShape::getMargin();
    // The grown cylinder lies within coreRadius + halfHeight + radius of its centre.
    return approachShape(s, core.coreRadius + core.halfHeight + core.radius, skipped) &&
           castAgainstCylinder(s, core, hit);
}

/// B a sphere or a cylinder, grown by its margin and radiusA: the hit in B's frame, with the fraction of the
/// motion skipped before the segment's start (skipped out).
static inline bool castAgainstShape(const klConvexShape* shapeB, float radiusA, LocalSegment& s,
                                    LocalHit& hit, float& skipped)
{
    // The margins are read without the type switch: the pair's types are known here.
    if (shapeB->getShapeType() == SHAPE_SPHERE)
    {
        const float radius = radiusA + static_cast<const klSphereShape*>(shapeB)->getRadius();
        return approachShape(s, radius, skipped) && castAgainstPoint(s, radius, hit);
    }
    const klCylinderShape* cylinder = static_cast<const klCylinderShape*>(shapeB);
    const int upAxis = cylinder->getUpAxis();
    if (upAxis == 0)
    {
        return castAgainstCylinderAlong<0>(cylinder, radiusA, s, hit, skipped);
    }
    if (upAxis == 1)
    {
        return castAgainstCylinderAlong<1>(cylinder, radiusA, s, hit, skipped);
    }
    return castAgainstCylinderAlong<2>(cylinder, radiusA, s, hit, skipped);
}

bool klExactSphereCast::computeTimeOfImpact(const klConvexShape* shapeA, const klConvexShape* shapeB,
                                            const klTransform& fromA, const klTransform& toA,
                                            const klTransform& fromB, const klTransform& toB,
                                            klConvexCast::CastResult& result)
{
    const klVector3 r = (toA.getOrigin() - fromA.getOrigin()) - (toB.getOrigin() - fromB.getOrigin());
    const float radiusA = static_cast<const klSphereShape*>(shapeA)->getRadius();
    const klMatrix3x3& basisB = fromB.getBasis();
    LocalSegment segment;
    segment.c0 = (fromA.getOrigin() - fromB.getOrigin()) * basisB;
    segment.d = r * basisB;
    LocalHit hit;
    float skipped = 0.0f;
    if (!castAgainstShape(shapeB, radiusA, segment, hit, skipped))
    {
        return false;
    }
    if (skipped > 0.0f)
    {
        hit.t = skipped + (1.0f - skipped) * hit.t;
    }
    const klVector3 normal = basisB * hit.normal;
    if (!(normal.dot(r) < -result.m_penetrationAllowance))
    {
        return false;
    }
    klVector3 centreA;
    centreA.setInterpolate(fromA.getOrigin(), toA.getOrigin(), hit.t);
    result.m_hitFraction = hit.t;
    result.m_hitNormal = normal;
    result.m_hitPoint = centreA - normal * radiusA;
    return true;
}

/// a - b lane by lane: the bits of klVector3's difference, without its scalar round trip.
static inline klVector3 differenceOf(const klVector3& a, const klVector3& b)
{
#if defined(__SSE__)
    klVector3 difference;
    _mm_store_ps(&difference[0], _mm_sub_ps(_mm_load_ps(&a[0]), _mm_load_ps(&b[0])));
    return difference;
#else
    return a - b;
#endif
}

bool klExactSphereCast::castPoint(const klConvexShape* shape, const klTransform& transform,
                                  const klVector3& rayFrom, const klVector3& rayTo, float& fraction,
                                  klVector3& normal)
{
    // computeTimeOfImpact with A a point moving from rayFrom to rayTo and B still: the same operations in
    // the same order, so the same bits.
    const klVector3 r = differenceOf(rayTo, rayFrom);
    const klMatrix3x3& basisB = transform.getBasis();
    LocalSegment segment;
    segment.c0 = klExactSphereCast::intoFrame(differenceOf(rayFrom, transform.getOrigin()), basisB);
    segment.d = klExactSphereCast::intoFrame(r, basisB);
    LocalHit hit;
    float skipped = 0.0f;
    if (!castAgainstShape(shape, 0.0f, segment, hit, skipped))
    {
        return false;
    }
    if (skipped > 0.0f)
    {
        hit.t = skipped + (1.0f - skipped) * hit.t;
    }
    normal = klExactSphereCast::outOfFrame(basisB, hit.normal);
    if (!(normal.dot(r) < -0.0f))
    {
        return false;
    }
    fraction = hit.t;
    return true;
}
