#pragma once

#include "collision/shapes/klCollisionShape.h"
#include "math/klAlignedAllocator.h"
#include "math/klVector3.h"

class klTriangleCallback;

/// Abstract concave shape (types strictly between SHAPE_FIRST_CONCAVE and SHAPE_LAST_CONCAVE): a set of
/// triangles that collision and ray queries visit a box at a time. Allocated with 16-byte alignment.
class klConcaveShape : public klCollisionShape
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR()

    klConcaveShape()
        : m_collisionMargin(0.0f)
    {
    }

    ~klConcaveShape() override {}

    /// Margin given to every triangle in contact generation (default 0).
    void setMargin(float margin) override { m_collisionMargin = margin; }

    float getMargin() const override { return m_collisionMargin; }

    /// A concave shape is static: (0, 0, 0).
    void computeLocalInertia(float /*mass*/, klVector3& inertia) const override
    {
        inertia.setValue(0.0f, 0.0f, 0.0f);
    }

    /// Calls callback->handleTriangle for every triangle whose box may overlap boxMin..boxMax (shape frame,
    /// inclusive); triangles with non-finite or coincident corners are never handed out.
    virtual void visitTrianglesInBox(klTriangleCallback* callback, const klVector3& boxMin,
                                     const klVector3& boxMax) const = 0;

protected:
    float m_collisionMargin;
};
