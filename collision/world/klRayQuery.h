#pragma once

#include "collision/broadphase/klBroadphaseInterface.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klSingleRayCallback.h"
#include "math/klVector3.h"

/// Reusable ray query for casting many rays through one world into one result callback: the callbacks and
/// the rays' identity bases are set up once, and so is the direction data of parallel rays. A query belongs
/// to one thread at a time; any number of queries (and klCollisionWorld::castRay calls) may run at once on
/// any threads, as long as nobody modifies the world or its objects meanwhile. The caller resets the
/// result callback before each ray (ClosestRayResultCallback::reset), as for a fresh callback.
class klRayQuery
{
public:
    /// The world and the result callback must outlive the query.
    klRayQuery(const klCollisionWorld& world, klCollisionWorld::RayResultCallback& resultCallback);

    klRayQuery(const klRayQuery&) = delete;
    klRayQuery& operator=(const klRayQuery&) = delete;

    /// The same hits as world.castRay(rayFrom, rayTo, resultCallback): a zero-length or non-finite segment
    /// hits nothing.
    void castRay(const klVector3& rayFrom, const klVector3& rayTo);

    /// Fixes the segment (end minus start) of the rays castParallelRay casts, with their direction data.
    /// A zero-length or non-finite segment makes them hit nothing.
    void setParallelSegment(const klVector3& segment);

    /// Casts rayFrom to rayFrom + the segment of the last setParallelSegment (nothing before the first):
    /// the hits of castRay on that segment, without computing its direction again.
    void castParallelRay(const klVector3& rayFrom)
    {
        if (!m_parallelValid)
        {
            return;
        }
        if (!m_parallelLoaded)
        {
            loadParallelSegment();
        }
        m_rayCallback.setEnds(rayFrom, rayFrom + m_parallelSegment);
        castPrepared();
    }

private:
    /// Puts the parallel segment's direction data back into the callback (after a castRay).
    void loadParallelSegment();

    /// Runs the broadphase traversal with the callback as prepared.
    void castPrepared()
    {
        const klVector3 zero(0.0f, 0.0f, 0.0f);
        m_broadphase->castRay(m_rayCallback.m_rayFrom, m_rayCallback.m_rayTo, m_rayCallback, zero, zero);
    }

    klSingleRayCallback m_rayCallback;
    klBroadphaseInterface* m_broadphase;
    klVector3 m_parallelSegment;
    bool m_parallelValid;
    /// The callback holds the parallel segment's direction data (castRay overwrites it).
    bool m_parallelLoaded;
};
