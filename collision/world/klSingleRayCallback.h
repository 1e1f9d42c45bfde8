#pragma once

#include "collision/broadphase/klBroadphaseRayCallback.h"
#include "collision/world/klCollisionWorld.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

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
