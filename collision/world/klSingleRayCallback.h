#pragma once

#include "collision/broadphase/klBroadphaseRayCallback.h"
#include "collision/world/klCollisionWorld.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Broadphase visitor of one ray query: filters each proxy the segment's box test reaches and runs the exact
/// test on its object. Lives on the caller's stack; a renderer may rewrite every field for each ray.
class klSingleRayCallback : public klBroadphaseRayCallback
{
public:
    /// Caches the unit direction data of the segment for the slab test (1e30 for a zero component).
    klSingleRayCallback(const klVector3& rayFrom, const klVector3& rayTo, const klCollisionWorld* world,
                        klCollisionWorld::RayResultCallback& resultCallback);

    /// Exact test of the proxy's object unless a hit at fraction 0 was already found; the broadphase ignores
    /// the result.
    bool processProxy(klBroadphaseProxy* proxy) override;

    klVector3 m_rayFrom;
    klVector3 m_rayTo;
    klTransform m_rayFromTransform;
    klTransform m_rayToTransform;
    const klCollisionWorld* m_world;
    klCollisionWorld::RayResultCallback& m_resultCallback;
};
