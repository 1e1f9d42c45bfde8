#include "collision/narrowphase/klExactSphereCast.h"

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

#if defined(__GNUC__)
#define KL_OUT_OF_LINE __attribute__((noinline))
#define KL_INLINE inline __attribute__((always_inline))
#else
#define KL_OUT_OF_LINE
#define KL_INLINE inline
#endif

// Newton steps allowed for a hit on a cylinder's rounded rim; a direct hit needs three or four.
static const int CYLINDER_RIM_MAX_ITERATIONS = 24;
// A segment that starts farther than this many bounding radii away is first moved up to the bounding sphere:
// the quadratics below subtract squared lengths, which lose the shape's size against a distant start.
static const float FAR_START_RADII = 8.0f;
// A box's rounded parts come in at most seven pieces along a segment: its six slab crossings split it.
static const int BOX_ROUNDED_PIECES = 7;
// Where no rounded part is hit, an entry point this far outside a face (relative to the segment's
// coordinates on each axis along the face) still counts as on it: the rounding of the entry point, which a
// sharp box (margin 0) has only.
static const float BOX_FACE_RELATIVE_TOLERANCE = 1e-6f;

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
KL_INLINE static bool enteringRootWithinMotion(float a, float b, float c, float& t)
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
KL_INLINE static bool castAgainstPoint(const LocalSegment& s, float radius, LocalHit& hit)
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
KL_INLINE static bool startsInsideOrTouching(const klVector3& c0, const Core& core)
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
KL_INLINE static FlatPartOutcome castAgainstCap(const LocalSegment& s, const Core& core, LocalHit& hit)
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
KL_INLINE static FlatPartOutcome castAgainstSide(const LocalSegment& s, const Core& core, LocalHit& hit)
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

/// The rounded rims of a cylinder whose flat parts the segment misses. The shape lies inside the outer
/// cylinder, so a segment that misses that cylinder misses the shape; one that crosses it can only meet a
/// rounded rim. Kept out of line: few rays get here, and inlined it would cost the flat parts' path
/// registers.
template <class Core>
KL_OUT_OF_LINE static bool castAgainstRims(const LocalSegment& s, const Core& core, LocalHit& hit)
{
    float enter = 0.0f;
    float leave = 1.0f;
    klVector3 enterNormal;
    if (!clipToOuterCylinder(s, core, enter, leave, enterNormal))
    {
        return false;
    }
    return castAgainstRim(s, core, enter, leave, enterNormal, hit);
}

/// B a cylinder: flat caps and the straight side in closed form, the rounded rims by Newton's method.
template <class Core>
KL_INLINE static bool castAgainstCylinder(const LocalSegment& s, const Core& core, LocalHit& hit)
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
    return castAgainstRims(s, core, hit);
}

/// The times at which the segment crosses a box core's slabs |x_k| = h_k: lo[k] <= hi[k] where it moves along
/// axis k; an axis it does not move along is inside the slab for all times (lo -KL_LARGE_FLOAT) or for none
/// (lo KL_LARGE_FLOAT).
struct BoxCoreCrossings
{
    float lo[3];
    float hi[3];
};

/// Whether the box core (half extents h, non-negative and finite, not all zero) grown by radius can be hit;
/// NaN fails.
static inline bool isCastableBox(const klVector3& h, float radius)
{
    const float sum = h[0] + h[1] + h[2] + radius;
    return klMin(klMin(h[0], h[1]), klMin(h[2], radius)) >= 0.0f && sum > 0.0f && sum < KL_LARGE_FLOAT;
}

/// Whether c0 lies inside or on the box core grown by radius: its distance to the core (the length of its
/// excess over the half extents) is at most radius. A NaN coordinate adds nothing here; the clipping after
/// this rejects it.
static inline bool startsInsideOrTouchingBox(const klVector3& c0, const klVector3& h, float radius)
{
    float excessSquared = 0.0f;
    for (int k = 0; k < 3; ++k)
    {
        const float excess = klMax(klFabs(c0[k]) - h[k], 0.0f);
        excessSquared += excess * excess;
    }
    return !(excessSquared > radius * radius);
}

/// Clips the segment to the outer box (the core grown by radius on every side, sharp): the interval
/// [enter, leave] within [0, 1] and the axis of the face it enters through (-1 when it starts inside), with
/// the times it crosses the core's slabs. False when the segment misses the outer box.
KL_INLINE static bool clipToOuterBox(const LocalSegment& s, const klVector3& h, float radius, float& enter,
                                     float& leave, int& enterAxis, BoxCoreCrossings& crossings)
{
    enter = 0.0f;
    leave = 1.0f;
    enterAxis = -1;
    for (int k = 0; k < 3; ++k)
    {
        const float c = s.c0[k];
        const float d = s.d[k];
        const float outer = h[k] + radius;
        if (d == 0.0f)
        {
            if (!(klFabs(c) <= outer))
            {
                return false;
            }
            crossings.lo[k] = klFabs(c) <= h[k] ? -KL_LARGE_FLOAT : KL_LARGE_FLOAT;
            crossings.hi[k] = KL_LARGE_FLOAT;
            continue;
        }
        // The near side is the one the segment moves towards.
        const float inverse = 1.0f / d;
        const float nearOuter = d > 0.0f ? -outer : outer;
        const float nearCore = d > 0.0f ? -h[k] : h[k];
        const float tNear = (nearOuter - c) * inverse;
        if (tNear > enter)
        {
            enter = tNear;
            enterAxis = k;
        }
        klSetMin(leave, (-nearOuter - c) * inverse);
        crossings.lo[k] = (nearCore - c) * inverse;
        crossings.hi[k] = (-nearCore - c) * inverse;
    }
    return enter <= leave;
}

/// The box's flat face entered at enter: the entry point lies within the core's extent, widened by
/// tolerance, on the two other axes.
KL_INLINE static bool entersFace(const LocalSegment& s, const klVector3& h, float enter, int enterAxis,
                                 float relativeTolerance, LocalHit& hit)
{
    if (enterAxis < 0)
    {
        return false;
    }
    const int i = enterAxis == 0 ? 1 : 0;
    const int j = enterAxis == 2 ? 1 : 2;
    // The entry point's coordinate on axis k is rounded by about the size of the segment's own terms there.
    const float toleranceI = relativeTolerance * (klFabs(s.c0[i]) + klFabs(s.d[i]));
    const float toleranceJ = relativeTolerance * (klFabs(s.c0[j]) + klFabs(s.d[j]));
    if (!(klFabs(s.c0[i] + s.d[i] * enter) - h[i] <= toleranceI &&
          klFabs(s.c0[j] + s.d[j] * enter) - h[j] <= toleranceJ))
    {
        return false;
    }
    hit.t = enter;
    hit.normal.setZero();
    hit.normal[enterAxis] = s.d[enterAxis] > 0.0f ? -1.0f : 1.0f;
    return true;
}

/// The rounded edges and corners, exactly. With e_k(t) = max(|x_k(t)| - h_k, 0) the segment's excess over the
/// core's slab k, the squared gap F(t) = |e(t)|^2 - radius^2 is convex in t (the squared distance to a convex
/// set) and, between the slab crossings, a quadratic: in u = t' - t from a piece's start t, with E_k the
/// excesses there and s_k = -|d_k| before slab k and +|d_k| after it, F = A u^2 + 2 B u + C with A = sum
/// s_k^2, B = sum E_k s_k and C = |E|^2 - radius^2 (the sums over the axes outside their slabs). The first
/// root of a convex F with F(start) > 0 lies in the first piece whose quadratic reaches zero within it; a
/// piece along which F does not fall (B >= 0) proves a miss.
static bool castAgainstRoundedParts(const LocalSegment& s, const klVector3& h, float radius,
                                    const BoxCoreCrossings& crossings, float t, float leave, LocalHit& hit)
{
    const float radiusSquared = radius * radius;
    for (int piece = 0; piece < BOX_ROUNDED_PIECES; ++piece)
    {
        const klVector3 p = s.c0 + s.d * t;
        float pieceEnd = leave;
        float a = 0.0f;
        float b = 0.0f;
        float c = -radiusSquared;
        for (int k = 0; k < 3; ++k)
        {
            float slope = klFabs(s.d[k]);
            if (t < crossings.lo[k])
            {
                slope = -slope;
                klSetMin(pieceEnd, crossings.lo[k]);
            }
            else if (t < crossings.hi[k])
            {
                klSetMin(pieceEnd, crossings.hi[k]);
                continue;
            }
            const float excess = klMax(klFabs(p[k]) - h[k], 0.0f);
            a += slope * slope;
            b += excess * slope;
            c += excess * excess;
        }
        float u = 0.0f;
        if (c > 0.0f)
        {
            if (!(b < 0.0f))
            {
                return false;
            }
            const float discriminant = b * b - a * c;
            if (discriminant >= 0.0f)
            {
                u = c / (-b + klSqrt(discriminant));
            }
            if (!(discriminant >= 0.0f && t + u <= pieceEnd))
            {
                if (!(pieceEnd < leave))
                {
                    return false;
                }
                t = pieceEnd;
                continue;
            }
        }
        // The hit: the normal is the excess direction there (the core's closest point to the hit point). One
        // at the very start is a start that touches within rounding: no hit.
        const float tHit = t + u;
        if (!(tHit > 0.0f))
        {
            return false;
        }
        const klVector3 q = s.c0 + s.d * tHit;
        klVector3 normal;
        for (int k = 0; k < 3; ++k)
        {
            const float excess = klMax(klFabs(q[k]) - h[k], 0.0f);
            normal[k] = q[k] < 0.0f ? -excess : excess;
        }
        const float lengthSquared = normal.length2();
        if (!(lengthSquared > 0.0f))
        {
            // On the sharp core itself (no margin): left to the face test within rounding.
            return false;
        }
        hit.t = tHit;
        hit.normal = normal * (1.0f / klSqrt(lengthSquared));
        return true;
    }
    return false;
}

/// B a box: its core (half extents h) grown by radius has flat faces, edges rounded into quarter cylinders
/// and corners into eighth spheres. A segment that enters the outer box through a face within the core's
/// extent hits that face; one that misses the outer box misses the shape inside it; otherwise only a rounded
/// part can be hit, and failing that a face within rounding.
KL_INLINE static bool castAgainstBox(const LocalSegment& s, const klVector3& h, float radius, LocalHit& hit)
{
    if (!isCastableBox(h, radius) || startsInsideOrTouchingBox(s.c0, h, radius))
    {
        return false;
    }
    float enter = 0.0f;
    float leave = 1.0f;
    int enterAxis = -1;
    BoxCoreCrossings crossings;
    if (!clipToOuterBox(s, h, radius, enter, leave, enterAxis, crossings))
    {
        return false;
    }
    if (entersFace(s, h, enter, enterAxis, 0.0f, hit) ||
        castAgainstRoundedParts(s, h, radius, crossings, enter, leave, hit))
    {
        return true;
    }
    return entersFace(s, h, enter, enterAxis, BOX_FACE_RELATIVE_TOLERANCE, hit);
}

/// Moves a start that lies far outside the bounding sphere (radius boundingRadius about B's origin) up to
/// where the segment's line could first reach that sphere, and rescales the motion to end where it ended;
/// skipped is the fraction of the motion moved over (0 when nothing moved). Without this the quadratics
/// would cancel: at 1e4 radii the squared start distance keeps no digit of the shape's size. False when the
/// motion ends before it could reach the bounding sphere: no contact then.
KL_INLINE static bool moveStartNearShape(LocalSegment& s, float boundingRadius, float& skipped)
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

/// moveStartNearShape as a call, for the shapes whose own test needs the registers more.
KL_OUT_OF_LINE static bool moveStartNearShapeCalled(LocalSegment& s, float boundingRadius, float& skipped)
{
    return moveStartNearShape(s, boundingRadius, skipped);
}

/// Whether the segment can reach B's bounding sphere; a start farther than FAR_START_RADII bounding radii is
/// moved near it first (skipped out, 0 when nothing moved). InlineMove: the move is inlined (the sphere's
/// short test has the registers to spare, and among many spheres most starts are far).
template <bool InlineMove = false>
static inline bool approachShape(LocalSegment& s, float boundingRadius, float& skipped)
{
    const float farSquared = FAR_START_RADII * FAR_START_RADII * boundingRadius * boundingRadius;
    return !(s.c0.length2() > farSquared) ||
           (InlineMove ? moveStartNearShape(s, boundingRadius, skipped)
                       : moveStartNearShapeCalled(s, boundingRadius, skipped));
}

/// The cylinder along axis Up, grown by its margin and radiusA.
template <int Up>
KL_INLINE static bool castAgainstCylinderAlong(const klCylinderShape* cylinder, float radiusA,
                                               LocalSegment& s, LocalHit& hit, float& skipped)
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

/// The box grown by its margin and radiusA.
KL_INLINE static bool castAgainstBoxShapeInline(const klBoxShape* box, float radiusA, LocalSegment& s,
                                                LocalHit& hit, float& skipped)
{
    const klVector3& inner = box->innerHalfExtents();
    const float radius = radiusA + box->klConvexInternalShape::getMargin();
    // The grown box lies within the sum of its core's half extents and radius of its centre.
    return approachShape<true>(s, inner[0] + inner[1] + inner[2] + radius, skipped) &&
           castAgainstBox(s, inner, radius, hit);
}

/// castAgainstBoxShapeInline as a call: inlined into a dispatch over all kinds, it would cost the sphere's
/// and cylinder's paths registers and instructions.
KL_OUT_OF_LINE static bool castAgainstBoxShape(const klBoxShape* box, float radiusA, LocalSegment& s,
                                               LocalHit& hit, float& skipped)
{
    return castAgainstBoxShapeInline(box, radiusA, s, hit, skipped);
}

/// The shape kinds of the closed form, each with its own cast: a cylinder along one of the three axes, a
/// sphere or a box.
enum ClosedFormKind
{
    CYLINDER_ALONG_X,
    CYLINDER_ALONG_Y,
    CYLINDER_ALONG_Z,
    SPHERE,
    BOX
};

/// B of the given kind (which the caller has checked), grown by its margin and radiusA: the hit in B's
/// frame, with the fraction of the motion skipped before the segment's start (skipped out). OwnFunction: the
/// caller serves this kind alone, so that the box's test is inlined too.
template <ClosedFormKind Kind, bool OwnFunction = false>
KL_INLINE static bool castAgainstKind(const klConvexShape* shapeB, float radiusA, LocalSegment& s,
                                      LocalHit& hit, float& skipped)
{
    // The margins are read without the type switch: the pair's types are known here.
    if (Kind == SPHERE)
    {
        const float radius = radiusA + static_cast<const klSphereShape*>(shapeB)->getRadius();
        return approachShape<true>(s, radius, skipped) && castAgainstPoint(s, radius, hit);
    }
    if (Kind == BOX)
    {
        const klBoxShape* box = static_cast<const klBoxShape*>(shapeB);
        return OwnFunction ? castAgainstBoxShapeInline(box, radiusA, s, hit, skipped)
                           : castAgainstBoxShape(box, radiusA, s, hit, skipped);
    }
    constexpr int upAxis = Kind == CYLINDER_ALONG_X ? 0 : Kind == CYLINDER_ALONG_Y ? 1 : 2;
    return castAgainstCylinderAlong<upAxis>(static_cast<const klCylinderShape*>(shapeB), radiusA, s, hit,
                                            skipped);
}

/// The kind of a sphere, box or cylinder.
static inline ClosedFormKind closedFormKindOf(const klConvexShape* shape)
{
    // The cylinder comes first, the shape the demo's rays meet.
    const int type = shape->getShapeType();
    if (type == SHAPE_CYLINDER)
    {
        const int upAxis = static_cast<const klCylinderShape*>(shape)->getUpAxis();
        return upAxis == 0 ? CYLINDER_ALONG_X : upAxis == 1 ? CYLINDER_ALONG_Y : CYLINDER_ALONG_Z;
    }
    return type == SHAPE_SPHERE ? SPHERE : BOX;
}

/// B a sphere, a box or a cylinder, grown by its margin and radiusA: castAgainstKind of its kind.
static inline bool castAgainstShape(const klConvexShape* shapeB, float radiusA, LocalSegment& s,
                                    LocalHit& hit, float& skipped)
{
    switch (closedFormKindOf(shapeB))
    {
        case CYLINDER_ALONG_X:
            return castAgainstKind<CYLINDER_ALONG_X>(shapeB, radiusA, s, hit, skipped);
        case CYLINDER_ALONG_Y:
            return castAgainstKind<CYLINDER_ALONG_Y>(shapeB, radiusA, s, hit, skipped);
        case CYLINDER_ALONG_Z:
            return castAgainstKind<CYLINDER_ALONG_Z>(shapeB, radiusA, s, hit, skipped);
        case SPHERE:
            return castAgainstKind<SPHERE>(shapeB, radiusA, s, hit, skipped);
        default:
            return castAgainstKind<BOX>(shapeB, radiusA, s, hit, skipped);
    }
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

/// castPoint for a shape of the given kind. Each kind has its own function, so that the registers of one
/// kind's test do not depend on the others'.
template <ClosedFormKind Kind>
KL_OUT_OF_LINE static bool castPointAgainstKind(const klConvexShape* shape, const klTransform& transform,
                                                const klVector3& rayFrom, const klVector3& rayTo,
                                                float& fraction, klVector3& normal)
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
    if (!castAgainstKind<Kind, true>(shape, 0.0f, segment, hit, skipped))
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

bool klExactSphereCast::castPoint(const klConvexShape* shape, const klTransform& transform,
                                  const klVector3& rayFrom, const klVector3& rayTo, float& fraction,
                                  klVector3& normal)
{
    switch (closedFormKindOf(shape))
    {
        case CYLINDER_ALONG_X:
            return castPointAgainstKind<CYLINDER_ALONG_X>(shape, transform, rayFrom, rayTo, fraction, normal);
        case CYLINDER_ALONG_Y:
            return castPointAgainstKind<CYLINDER_ALONG_Y>(shape, transform, rayFrom, rayTo, fraction, normal);
        case CYLINDER_ALONG_Z:
            return castPointAgainstKind<CYLINDER_ALONG_Z>(shape, transform, rayFrom, rayTo, fraction, normal);
        case SPHERE:
            return castPointAgainstKind<SPHERE>(shape, transform, rayFrom, rayTo, fraction, normal);
        default:
            return castPointAgainstKind<BOX>(shape, transform, rayFrom, rayTo, fraction, normal);
    }
}
