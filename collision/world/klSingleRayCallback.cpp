#include "collision/world/klSingleRayCallback.h"

#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/world/klCollisionObject.h"
#include "math/klScalar.h"

// The cut-off behind the closest hit keeps this much room (relative to the segment length plus the
// distance of its start from the origin, so that it scales with the scene and covers the rounding of the
// slab test's parameters, which grows with both) ...
static const float RAY_CUTOFF_RELATIVE_SLACK = 1.0f / 4096.0f;
// ... plus an absolute allowance. The iterative convex cast (shapes without a closed form) accepts a hit up
// to about 0.02 of the pair's size outside the surface, so an object whose box starts just beyond the
// closest hit may still report one slightly before it. The two terms cover that for such objects with half
// extents up to about 2.5 units, or up to about 1/80 of the ray's reach; a larger one whose surface lies
// within its own tolerance behind the closest hit may lose that near tie to the nearer object.
static const float RAY_CUTOFF_ABSOLUTE_SLACK = 0.05f;

template <bool ClosestCallback>
inline bool klSingleRayCallback::visitProxy(klBroadphaseProxy* proxy)
{
    klCollisionWorld::RayResultCallback& resultCallback = m_resultCallback;
    // A hit at the very start cannot be beaten; the broadphase keeps visiting but nothing more is tested.
    if (resultCallback.m_closestFraction == 0.0f)
    {
        return false;
    }
    klCollisionObject* object = static_cast<klCollisionObject*>(proxy->m_userObject);
    // The world's proxies are their objects' handles: the default filter reads the proxy at hand, without
    // waiting for the object.
    const bool accepted = ClosestCallback
                              ? klFilterPasses(proxy->m_filterGroup, proxy->m_filterMask,
                                               resultCallback.m_filterGroup, resultCallback.m_filterMask)
                              : resultCallback.acceptsProxy(object->getBroadphaseHandle());
    if (accepted)
    {
        const klCollisionShape* shape = object->getRootCollisionShape();
        // Spheres, boxes and cylinders take their closed form here, without the shape dispatch of
        // rayTestSingle.
        if (klExactSphereCast::hasClosedFormForPoint(shape))
        {
            // The callback's ray transforms keep the identity basis of their construction.
            klRayTestClosedForm<true, ClosestCallback>(m_rayFrom, m_rayTo, m_rayFromTransform.getBasis(),
                                                       object, static_cast<const klConvexShape*>(shape),
                                                       object->getWorldTransform(), resultCallback);
        }
        else
        {
            m_rayFromTransform.setOrigin(m_rayFrom);
            m_rayToTransform.setOrigin(m_rayTo);
            klCollisionWorld::rayTestSingle(m_rayFromTransform, m_rayToTransform, object, shape,
                                            object->getWorldTransform(), resultCallback);
        }
    }
    // Exact tests report only hits below the closest fraction, and every object lies inside its box, so a
    // box that the ray enters beyond the closest hit (plus the slack) cannot give a hit the callback takes.
    // A callback that wants every hit keeps its fraction at 1, which cuts nothing.
    const float fraction = resultCallback.m_closestFraction;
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

bool klSingleRayCallback::processProxy(klBroadphaseProxy* proxy)
{
    return m_closestCallback ? visitProxy<true>(proxy) : visitProxy<false>(proxy);
}
