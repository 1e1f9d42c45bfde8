#pragma once

#include "math/klVector3.h"

/// The record a broadphase hands out for one collision object; the broadphase that created it owns it.
/// Two proxies interact when (groupA AND maskB) and (groupB AND maskA) are both non-zero.
class klBroadphaseProxy
{
public:
    /// Default filter: group 1, mask with every bit set.
    static constexpr short DEFAULT_FILTER_GROUP = 1;
    static constexpr short DEFAULT_FILTER_MASK = -1;

    klBroadphaseProxy()
        : m_userObject(nullptr)
        , m_filterGroup(DEFAULT_FILTER_GROUP)
        , m_filterMask(DEFAULT_FILTER_MASK)
        , m_proxyId(0)
    {
    }

    /// The collision world stores its klCollisionObject here.
    void* m_userObject;
    short m_filterGroup;
    short m_filterMask;
    /// 1 for the first proxy of a broadphase, increasing; orders the two proxies of a pair.
    int m_proxyId;
    /// Box last given to the broadphase, world space.
    klVector3 m_boundsMin;
    klVector3 m_boundsMax;
};

/// The filter test shared by the pair cache and the ray and box callbacks, on the 16-bit group and mask.
inline bool klFilterPasses(short groupA, short maskA, short groupB, short maskB)
{
    return (groupA & maskB) != 0 && (groupB & maskA) != 0;
}
