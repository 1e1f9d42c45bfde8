#include "collision/world/klSingleRayCallback.h"

#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/world/klCollisionObject.h"
#include "math/klScalar.h"

#if defined(__SSE__)
#include <emmintrin.h>
#endif

// The cut-off behind the closest hit keeps this much room (relative to the segment length plus the
// distance of its start from the origin, so that it scales with the scene and covers the rounding of the
// slab test's parameters, which grows with both) ...
static const float RAY_CUTOFF_RELATIVE_SLACK = 1.0f / 4096.0f;
// ... plus an absolute allowance: the iterative convex cast accepts a hit up to about 0.02 outside the
// surface, in world units whatever the scene's size, so an object whose box starts just beyond the closest
// hit may still report one slightly before it.
static const float RAY_CUTOFF_ABSOLUTE_SLACK = 0.05f;

klSingleRayCallback::klSingleRayCallback(const klVector3& rayFrom, const klVector3& rayTo,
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

void klSingleRayCallback::setSegment(const klVector3& segment)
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

bool klSingleRayCallback::processProxy(klBroadphaseProxy* proxy)
{
    // A hit at the very start cannot be beaten; the broadphase keeps visiting but nothing more is tested.
    if (m_resultCallback.m_closestFraction == 0.0f)
    {
        return false;
    }
    klCollisionObject* object = static_cast<klCollisionObject*>(proxy->m_userObject);
    if (m_resultCallback.acceptsProxy(object->getBroadphaseHandle()))
    {
        klCollisionWorld::rayTestSingle(m_rayFromTransform, m_rayToTransform, object,
                                        object->getRootCollisionShape(), object->getWorldTransform(),
                                        m_resultCallback);
    }
    // Exact tests report only hits below the closest fraction, and every object lies inside its box, so a
    // box that the ray enters beyond the closest hit (plus the slack) cannot give a hit the callback takes.
    // A callback that wants every hit keeps its fraction at 1, which cuts nothing.
    const float fraction = m_resultCallback.m_closestFraction;
    if (fraction < 1.0f)
    {
        const float reach =
            klFabs(m_rayFrom[0]) + klFabs(m_rayFrom[1]) + klFabs(m_rayFrom[2]) + m_segmentLength;
        const float cutoff =
            fraction * m_segmentLength + reach * RAY_CUTOFF_RELATIVE_SLACK + RAY_CUTOFF_ABSOLUTE_SLACK;
        if (cutoff < m_rayLength)
        {
            m_rayLength = cutoff;
        }
    }
    return true;
}
