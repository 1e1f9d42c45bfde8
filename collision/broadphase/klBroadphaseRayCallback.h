#pragma once

#include "collision/broadphase/klBroadphaseAabbCallback.h"
#include "math/klVector3.h"

/// Ray visitor that also carries the slab-test data of its ray; its creator fills the fields for every ray,
/// the broadphase only reads them. A visitor may lower m_rayLength from processProxy: the traversal then
/// skips the boxes the ray enters beyond it.
class klBroadphaseRayCallback : public klBroadphaseAabbCallback
{
public:
    klBroadphaseRayCallback()
        : m_rayLength(0.0f)
    {
        m_directionSigns[0] = 0;
        m_directionSigns[1] = 0;
        m_directionSigns[2] = 0;
    }

    /// Per axis 1/d of the unit ray direction d, or 1e30 where d is exactly 0.
    klVector3 m_inverseDirection;
    /// 1 where m_inverseDirection is negative, else 0.
    unsigned int m_directionSigns[3];
    /// Length of the segment along d (d dot (to - from)).
    float m_rayLength;
};
