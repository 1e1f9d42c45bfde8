#pragma once

#include "collision/broadphase/klBroadphaseRayCallback.h"
#include "collision/narrowphase/klExactSphereCast.h"
#include "collision/world/klCollisionWorld.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

#include <typeinfo>

#if defined(__SSE__)
#include <emmintrin.h>
#endif

/// The exact ray test of an object whose shape has the closed form
/// (klExactSphereCast::hasClosedFormForPoint): a hit below the callback's closest fraction goes to it with
/// the normal in world space, as the point cast of klCollisionWorld::rayTestSingle reports it.
/// The identity matrix times v, with the bits of the matrix product: each component plus the other two times
/// zero (which settles the sign of a zero component, and turns an infinite one into NaN, as the product
/// does).
inline klVector3 klIdentityTimes(const klVector3& v)
{
#if defined(__SSE__)
    const __m128 lanes = _mm_load_ps(&v[0]);
    const __m128 zero = _mm_setzero_ps();
    const __m128 next = _mm_mul_ps(zero, _mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(3, 0, 2, 1)));
    const __m128 last = _mm_mul_ps(zero, _mm_shuffle_ps(lanes, lanes, _MM_SHUFFLE(3, 1, 0, 2)));
    klVector3 product;
    _mm_store_ps(&product[0], _mm_add_ps(_mm_add_ps(lanes, next), last));
    return product;
#else
    return klMatrix3x3::getIdentity() * v;
#endif
}

/// What ClosestRayResultCallback::addHit does with a hit whose normal is in world space, inline: the world's
/// ray queries call it directly when the result callback is exactly a ClosestRayResultCallback.
inline void klTakeClosestHit(klCollisionWorld::ClosestRayResultCallback& resultCallback,
                             klCollisionObject* object, const klVector3& normal, float fraction)
{
    // Callers report only hits below m_closestFraction, so the new hit replaces the old one unconditionally.
    resultCallback.m_closestFraction = fraction;
    resultCallback.m_hitObject = object;
    resultCallback.m_hitNormal = normal;
#if defined(__SSE__)
    // setInterpolate lane by lane, with its bits: from * (1 - f) + to * f.
    const __m128 lanes = _mm_set1_ps(fraction);
    const __m128 rest = _mm_set1_ps(1.0f - fraction);
    _mm_store_ps(&resultCallback.m_hitPoint[0],
                 _mm_add_ps(_mm_mul_ps(_mm_load_ps(&resultCallback.m_rayFrom[0]), rest),
                            _mm_mul_ps(_mm_load_ps(&resultCallback.m_rayTo[0]), lanes)));
#else
    resultCallback.m_hitPoint.setInterpolate(resultCallback.m_rayFrom, resultCallback.m_rayTo, fraction);
#endif
}

/// The segment runs from rayFrom to rayTo; rayBasis is the basis of the ray transforms (the start's), which
/// turns the cast normal into the reported one. IdentityRayBasis: that basis is the identity (as the world's
/// ray queries build it), which spares the general basis product. ClosestCallback: resultCallback is exactly
/// a ClosestRayResultCallback, whose hit is taken without the virtual call.
template <bool IdentityRayBasis = false, bool ClosestCallback = false>
inline void klRayTestClosedForm(const klVector3& rayFrom, const klVector3& rayTo, const klMatrix3x3& rayBasis,
                                klCollisionObject* object, const klConvexShape* shape,
                                const klTransform& objectTransform,
                                klCollisionWorld::RayResultCallback& resultCallback)
{
    float fraction = 0.0f;
    klVector3 castNormal;
    if (!klExactSphereCast::castPoint(shape, objectTransform, rayFrom, rayTo, fraction, castNormal))
    {
        return;
    }
    const float castLengthSquared = castNormal.length2();
    if (castLengthSquared > 0.0001f && fraction < resultCallback.m_closestFraction)
    {
        klVector3 normal = IdentityRayBasis ? klIdentityTimes(castNormal)
                                            : klExactSphereCast::outOfFrame(rayBasis, castNormal);
        // The identity product changes at most the signs of zero components (or turns the vector into NaN
        // where it had an infinite one, which the quotient below gives too), so its length is the cast
        // normal's.
        const float length = IdentityRayBasis ? klSqrt(castLengthSquared) : normal.length();
#if defined(__SSE__)
        // normalize() lane by lane, with its bits: each component times 1 / length.
        _mm_store_ps(&normal[0], _mm_mul_ps(_mm_load_ps(&normal[0]), _mm_set1_ps(1.0f / length)));
#else
        normal *= 1.0f / length;
#endif
        if (ClosestCallback)
        {
            klTakeClosestHit(static_cast<klCollisionWorld::ClosestRayResultCallback&>(resultCallback), object,
                             normal, fraction);
        }
        else
        {
            const klCollisionWorld::RayHit hit(object, nullptr, normal, fraction);
            resultCallback.addHit(hit, true);
        }
    }
}

/// Broadphase visitor of one ray query: filters each proxy the segment's box test reaches and runs the exact
/// test on its object. Built by the world's ray queries (klCollisionWorld::castRay, klRayQuery), which alone
/// write its fields; it lives for one query or, inside a klRayQuery, for many.
class klSingleRayCallback : public klBroadphaseRayCallback
{
public:
    /// Caches the unit direction data of the segment for the slab test (1e30 for a zero component).
    klSingleRayCallback(const klVector3& rayFrom, const klVector3& rayTo, const klCollisionWorld* world,
                        klCollisionWorld::RayResultCallback& resultCallback);

    /// Exact test of the proxy's object unless a hit at fraction 0 was already found; the broadphase ignores
    /// the result. After a hit it lowers m_rayLength to just beyond that hit, so that the broadphase can skip
    /// boxes that start farther along, whose objects could only report hits the callback would refuse.
    bool processProxy(klBroadphaseProxy* proxy) override;

    klVector3 m_rayFrom;
    klVector3 m_rayTo;
    /// The segment's ends with the identity basis, which they keep (processProxy relies on it). A query that
    /// reuses the callback sets their origins only before an exact test that reads them.
    klTransform m_rayFromTransform;
    klTransform m_rayToTransform;
    const klCollisionWorld* m_world;
    klCollisionWorld::RayResultCallback& m_resultCallback;

private:
    friend class klCollisionWorld;
    friend class klRayQuery;

    /// What the public constructor does, for a segment (rayTo - rayFrom) whose squared length the caller has
    /// worked out already: positive and finite.
    klSingleRayCallback(const klVector3& rayFrom, const klVector3& rayTo, const klVector3& segment,
                        float lengthSquared, const klCollisionWorld* world,
                        klCollisionWorld::RayResultCallback& resultCallback);

    /// Direction data of a segment (to - from): inverse unit direction, its signs and the length along it.
    /// NaN for a zero-length segment, as the constructor gives.
    void setSegment(const klVector3& segment) { setSegment(segment, segment.length2()); }

    /// setSegment with the segment's squared length given.
    void setSegment(const klVector3& segment, float lengthSquared);

    /// New segment ends with the direction data of the last setSegment (the ray length is restored). The ray
    /// transforms' origins follow at the first exact test that reads them (processProxy).
    void setEnds(const klVector3& rayFrom, const klVector3& rayTo)
    {
        m_rayFrom = rayFrom;
        m_rayTo = rayTo;
        m_rayLength = m_segmentLength;
    }

    /// processProxy for a result callback that is exactly a ClosestRayResultCallback (ClosestCallback) or any
    /// other.
    template <bool ClosestCallback>
    bool visitProxy(klBroadphaseProxy* proxy);

    /// m_rayLength at the start of the query: the segment length along the unit direction.
    float m_segmentLength;
    /// The result callback is exactly a ClosestRayResultCallback: its filter and addHit are known, and the
    /// visit runs them inline. (A type from another module that compares unequal only takes the general
    /// path.)
    bool m_closestCallback;
};

// Inline so that a query builds its callback without a call, and without the stores a call would keep.
inline klSingleRayCallback::klSingleRayCallback(const klVector3& rayFrom, const klVector3& rayTo,
                                                const klCollisionWorld* world,
                                                klCollisionWorld::RayResultCallback& resultCallback)
    : klSingleRayCallback(rayFrom, rayTo, rayTo - rayFrom, (rayTo - rayFrom).length2(), world, resultCallback)
{
}

inline klSingleRayCallback::klSingleRayCallback(const klVector3& rayFrom, const klVector3& rayTo,
                                                const klVector3& segment, float lengthSquared,
                                                const klCollisionWorld* world,
                                                klCollisionWorld::RayResultCallback& resultCallback)
    : m_rayFrom(rayFrom)
    , m_rayTo(rayTo)
    , m_world(world)
    , m_resultCallback(resultCallback)
    , m_closestCallback(&typeid(resultCallback) == &typeid(klCollisionWorld::ClosestRayResultCallback))
{
    m_rayFromTransform.setOrigin(rayFrom);
    m_rayToTransform.setOrigin(rayTo);
    setSegment(segment, lengthSquared);
}

inline void klSingleRayCallback::setSegment(const klVector3& segment, float lengthSquared)
{
    // 1 / d = length / segment: the reciprocals of the segment's components do not wait for the square root,
    // which only scales them, so the ray's first box test waits for one square root and one product.
    const float length = klSqrt(lengthSquared);
#if defined(__SSE__)
    // Per lane (1 / s) * length, with 1e30 where s is exactly 0 (of either sign).
    const __m128 s = _mm_load_ps(&segment[0]);
    const __m128 isZero = _mm_cmpeq_ps(s, _mm_setzero_ps());
    const __m128 reciprocal =
        _mm_div_ps(_mm_set1_ps(1.0f), _mm_or_ps(s, _mm_and_ps(isZero, _mm_set1_ps(1.0f))));
    const __m128 scaled = _mm_mul_ps(reciprocal, _mm_set1_ps(length));
    const __m128 inverse =
        _mm_or_ps(_mm_andnot_ps(isZero, scaled), _mm_and_ps(isZero, _mm_set1_ps(KL_ZERO_RECIPROCAL)));
    // Lane 3 of the vector stays 0.
    _mm_store_ps(&m_inverseDirection[0], _mm_and_ps(inverse, _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1))));
    // The inverse is negative exactly where the segment is (1e30 where it is zero).
    const int negative = _mm_movemask_ps(_mm_cmplt_ps(s, _mm_setzero_ps()));
    m_directionSigns[0] = (unsigned int)negative & 1u;
    m_directionSigns[1] = ((unsigned int)negative >> 1) & 1u;
    m_directionSigns[2] = ((unsigned int)negative >> 2) & 1u;
#else
    for (int k = 0; k < 3; ++k)
    {
        m_inverseDirection[k] = segment[k] == 0.0f ? KL_ZERO_RECIPROCAL : (1.0f / segment[k]) * length;
        m_directionSigns[k] = segment[k] < 0.0f ? 1u : 0u;
    }
#endif
    m_rayLength = length;
    m_segmentLength = length;
}
