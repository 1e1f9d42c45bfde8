/*
 * Casts rays by preparing one reused callback and then traversing the broadphase. The callback
 * holds the direction data of one segment at a time, so castRay and parallel rays share it, and
 * m_parallelState records whether the parallel data must be reloaded.
 */
#include "collision/world/klRayQuery.h"

#include "math/klScalar.h"

#include <typeinfo>

/// The broadphase when it is exactly a klDbvtBroadphase, else null (a derived class may cast rays its own
/// way).
static klDbvtBroadphase* treeBroadphaseOf(klBroadphaseInterface* broadphase)
{
    // The null test must come first, as typeid on a dereferenced null polymorphic pointer throws.
    return broadphase != nullptr && &typeid(*broadphase) == &typeid(klDbvtBroadphase)
               ? static_cast<klDbvtBroadphase*>(broadphase)
               : nullptr;
}

/// The squared length of a segment with a direction: positive and finite.
static bool isCastableLength(float lengthSquared)
{
    // NaN fails the first comparison, and a length whose square overflows to infinity fails the
    // second.
    return lengthSquared > 0.0f && klIsFinite(lengthSquared);
}

klRayQuery::klRayQuery(const klCollisionWorld& world, klCollisionWorld::RayResultCallback& resultCallback)
    : m_rayCallback(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 0.0f, 0.0f), &world, resultCallback)
    , m_noCastBox(0.0f, 0.0f, 0.0f)
    , m_broadphase(world.m_broadphase)
    , m_treeBroadphase(treeBroadphaseOf(world.m_broadphase))
    , m_parallelSegment(0.0f, 0.0f, 0.0f)
    , m_parallelState(NO_PARALLEL_SEGMENT)
{
}

void klRayQuery::castRay(const klVector3& rayFrom, const klVector3& rayTo)
{
    const klVector3 segment = rayTo - rayFrom;
    const float lengthSquared = segment.length2();
    if (!isCastableLength(lengthSquared))
    {
        // Returning before the callback is touched leaves loaded parallel data valid.
        return;
    }
    m_rayCallback.setSegment(segment, lengthSquared);
    m_rayCallback.setEnds(rayFrom, rayTo);
    if (m_parallelState == PARALLEL_LOADED)
    {
        // setSegment has just overwritten the parallel direction, so the next castParallelRay must
        // reload it.
        m_parallelState = PARALLEL_STORED;
    }
    castPrepared();
}

void klRayQuery::setParallelSegment(const klVector3& segment)
{
    m_parallelSegment = segment;
    m_parallelState = isCastableLength(segment.length2()) ? PARALLEL_STORED : NO_PARALLEL_SEGMENT;
}

void klRayQuery::loadParallelSegment()
{
    m_rayCallback.setSegment(m_parallelSegment);
    m_parallelState = PARALLEL_LOADED;
}
