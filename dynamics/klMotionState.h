#pragma once

#include "math/klAlignedAllocator.h"
#include "math/klTransform.h"

/// The channel through which a body takes its start transform and hands back the transform to draw.
/// The application owns it; a body only points to it.
class klMotionState
{
public:
    virtual ~klMotionState() {}

    /// The body's centre-of-mass transform (out-parameter).
    virtual void readBodyTransform(klTransform& transform) const = 0;

    /// Receives the body's new centre-of-mass transform.
    virtual void writeBodyTransform(const klTransform& transform) = 0;
};

/// Keeps the drawn transform of a body whose centre of mass sits at m_bodyOffset in the drawn frame.
class klDefaultMotionState : public klMotionState
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR();

    explicit klDefaultMotionState(const klTransform& startTransform = klTransform::getIdentity(),
                                  const klTransform& centerOfMassOffset = klTransform::getIdentity())
        : m_graphicsTransform(startTransform)
        , m_bodyOffset(centerOfMassOffset)
        , m_startTransform(startTransform)
        , m_userPointer(nullptr)
    {
    }

    /// m_graphicsTransform * inverse(m_bodyOffset), the exact inverse of writeBodyTransform.
    void readBodyTransform(klTransform& transform) const override
    {
        // The offset is applied on the right in both directions: with it on the left here, a rotated start
        // transform and an offset would not commute and the body would jump on its first write.
        transform = m_graphicsTransform * m_bodyOffset.inverse();
    }

    /// m_graphicsTransform = transform * m_bodyOffset.
    void writeBodyTransform(const klTransform& transform) override
    {
        m_graphicsTransform = transform * m_bodyOffset;
    }

    klTransform m_graphicsTransform;
    klTransform m_bodyOffset;
    klTransform m_startTransform;
    void* m_userPointer;
};
