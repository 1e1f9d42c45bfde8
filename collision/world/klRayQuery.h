#pragma once

#include "collision/broadphase/klBroadphaseInterface.h"
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klSingleRayCallback.h"
#include "math/klVector3.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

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
        if (m_parallelState != PARALLEL_LOADED)
        {
            if (m_parallelState == NO_PARALLEL_SEGMENT)
            {
                return;
            }
            loadParallelSegment();
        }
#if defined(__SSE__)
        // rayFrom + the segment lane by lane: the bits of klVector3's sum, without its scalar round trip.
        klVector3 rayTo;
        _mm_store_ps(&rayTo[0], _mm_add_ps(_mm_load_ps(&rayFrom[0]), _mm_load_ps(&m_parallelSegment[0])));
        m_rayCallback.setEnds(rayFrom, rayTo);
#else
        m_rayCallback.setEnds(rayFrom, rayFrom + m_parallelSegment);
#endif
        castPrepared();
    }

private:
    /// Puts the parallel segment's direction data back into the callback (after a castRay).
    void loadParallelSegment();

    /// Runs the broadphase traversal with the callback as prepared.
    void castPrepared()
    {
        if (m_treeBroadphase != nullptr)
        {
            // The same traversal without the virtual call, inline in the caller's loop.
            m_treeBroadphase->klDbvtBroadphase::castRay(m_rayCallback.m_rayFrom, m_rayCallback.m_rayTo,
                                                        m_rayCallback, m_noCastBox, m_noCastBox);
        }
        else
        {
            m_broadphase->castRay(m_rayCallback.m_rayFrom, m_rayCallback.m_rayTo, m_rayCallback, m_noCastBox,
                                  m_noCastBox);
        }
    }

    klSingleRayCallback m_rayCallback;
    /// The zero cast box of rays, kept so that no ray builds one.
    const klVector3 m_noCastBox;
    klBroadphaseInterface* m_broadphase;
    /// m_broadphase when it is exactly a klDbvtBroadphase (whose ray traversal is then called directly),
    /// else null.
    klDbvtBroadphase* m_treeBroadphase;
    klVector3 m_parallelSegment;

    /// What castParallelRay can use of m_parallelSegment.
    enum ParallelState : unsigned char
    {
        /// None set yet, or not castable: parallel rays hit nothing.
        NO_PARALLEL_SEGMENT,
        /// Castable, but the callback holds another segment's direction data (castRay overwrote it).
        PARALLEL_STORED,
        /// Castable, with its direction data in the callback.
        PARALLEL_LOADED
    };

    ParallelState m_parallelState;
};
