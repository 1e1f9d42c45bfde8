#pragma once

#include "collision/shapes/klCollisionShape.h"
#include "math/klAlignedAllocator.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Abstract convex shape: everything convex queries need is its support mapping, with and without the
/// collision margin. Allocated with 16-byte alignment.
class klConvexShape : public klCollisionShape
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR()

    ~klConvexShape() override {}

    /// Point of the shape, margin included, furthest along direction (shape frame; direction need not be
    /// unit length).
    virtual klVector3 localSupport(const klVector3& direction) const = 0;

    /// The same for the shape without its margin.
    virtual klVector3 localSupportNoMargin(const klVector3& direction) const = 0;

    /// localSupportNoMargin for each of count unit directions (supports out, count entries).
    virtual void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports,
                                           int count) const = 0;

    /// World box from six support queries; conservative (the margin is counted twice).
    virtual void computeAabbBySupport(const klTransform& transform, klVector3& aabbMin,
                                      klVector3& aabbMax) const = 0;

    /// Number of extra directions a sampling penetration solver should try.
    virtual int getPenetrationDirectionCount() const = 0;

    /// Extra direction index (direction out; left unchanged for an index the shape does not have).
    virtual void getPenetrationDirection(int index, klVector3& direction) const = 0;

    // Non-virtual dispatch on m_shapeType for the hot loops (GJK, EPA, casts): the primitives are answered
    // inline, every other type goes through the virtual operation, with identical results. The
    // definitions read the concrete primitives, so they live in klConvexShapeDispatch.h.

    /// getMargin() without a virtual call for the primitive types.
    inline float getMarginByType() const;

    /// localSupportNoMargin(direction) without a virtual call for the primitive types.
    inline klVector3 localSupportNoMarginByType(const klVector3& direction) const;

    /// localSupportNoMarginByType plus the guarded unit direction times getMarginByType(); unlike
    /// localSupport the margin term is added even when the margin is 0.
    inline klVector3 localSupportByType(const klVector3& direction) const;
};
