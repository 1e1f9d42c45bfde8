#pragma once

#include "collision/broadphase/klBroadphaseRayCallback.h"
#include "collision/world/klCollisionWorld.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

#if defined(__SSE__)
#include <emmintrin.h>
#endif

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
    klTransform m_rayFromTransform;
    klTransform m_rayToTransform;
    const klCollisionWorld* m_world;
    klCollisionWorld::RayResultCallback& m_resultCallback;

private:
    friend class klRayQuery;

    /// Direction data of a segment (to - from): inverse unit direction, its signs and the length along it.
    /// NaN for a zero-length segment, as the constructor gives.
    void setSegment(const klVector3& segment);

    /// New segment ends with the direction data of the last setSegment (the ray length is restored).
    void setEnds(const klVector3& rayFrom, const klVector3& rayTo)
    {
        m_rayFrom = rayFrom;
        m_rayTo = rayTo;
        m_rayFromTransform.setOrigin(rayFrom);
        m_rayToTransform.setOrigin(rayTo);
        m_rayLength = m_segmentLength;
    }

    /// m_rayLength at the start of the query: the segment length along the unit direction.
    float m_segmentLength;
};

// Inline so that a query builds its callback without a call, and without the stores a call would keep.
inline klSingleRayCallback::klSingleRayCallback(const klVector3& rayFrom, const klVector3& rayTo,
                                                const klCollisionWorld* world,
                                                klCollisionWorld::RayResultCallback& resultCallback)
    : m_rayFrom(rayFrom)
    , m_rayTo(rayTo)
    , m_world(world)
    , m_resultCallback(resultCallback)
{
    m_rayFromTransform.setOrigin(rayFrom);
    m_rayToTransform.setOrigin(rayTo);
    setSegment(rayTo - rayFrom);
}

inline void klSingleRayCallback::setSegment(const klVector3& segment)
{
    const klVector3 direction = segment * (1.0f / klSqrt(segment.length2()));
#if defined(__SSE__)
    // The same correctly rounded quotients as one division per lane, with 1e30 where d is exactly 0.
    const __m128 d = _mm_load_ps(&direction[0]);
    const __m128 isZero = _mm_cmpeq_ps(d, _mm_setzero_ps());
    const __m128 quotient =
        _mm_div_ps(_mm_set1_ps(1.0f), _mm_or_ps(d, _mm_and_ps(isZero, _mm_set1_ps(1.0f))));
    const __m128 inverse =
        _mm_or_ps(_mm_andnot_ps(isZero, quotient), _mm_and_ps(isZero, _mm_set1_ps(KL_ZERO_RECIPROCAL)));
    // Lane 3 of the vector stays 0.
    _mm_store_ps(&m_inverseDirection[0], _mm_and_ps(inverse, _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1))));
    const int negative = _mm_movemask_ps(_mm_cmplt_ps(inverse, _mm_setzero_ps()));
    m_directionSigns[0] = (unsigned int)negative & 1u;
    m_directionSigns[1] = ((unsigned int)negative >> 1) & 1u;
    m_directionSigns[2] = ((unsigned int)negative >> 2) & 1u;
#else
    m_inverseDirection.setValue(direction[0] == 0.0f ? KL_ZERO_RECIPROCAL : 1.0f / direction[0],
                                direction[1] == 0.0f ? KL_ZERO_RECIPROCAL : 1.0f / direction[1],
                                direction[2] == 0.0f ? KL_ZERO_RECIPROCAL : 1.0f / direction[2]);
    m_directionSigns[0] = m_inverseDirection[0] < 0.0f ? 1u : 0u;
    m_directionSigns[1] = m_inverseDirection[1] < 0.0f ? 1u : 0u;
    m_directionSigns[2] = m_inverseDirection[2] < 0.0f ? 1u : 0u;
#endif
    m_rayLength = direction.dot(segment);
    m_segmentLength = m_rayLength;
}
