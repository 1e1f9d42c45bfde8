#pragma once

#include "collision/shapes/klConvexShape.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Generic convex shape with a stored local scaling, margin-free implicit dimensions and a collision
/// margin; base of the concrete convex primitives.
class klConvexInternalShape : public klConvexShape
{
public:
    ~klConvexInternalShape() override {}

    /// Box by support queries (computeAabbBySupport).
    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override
    {
        computeAabbBySupport(transform, aabbMin, aabbMax);
    }

    /// Stores the component-wise absolute value.
    void setLocalScaling(const klVector3& scaling) override { m_localScaling = scaling.absolute(); }

    const klVector3& getLocalScaling() const override { return m_localScaling; }

    void setMargin(float margin) override { m_collisionMargin = margin; }

    float getMargin() const override { return m_collisionMargin; }

    /// klConvexInternalShapeData.
    int getSerializedSize() const override;

    const char* serialize(void* dataBuffer, klSerializer* serializer) const override;

    /// Margin-free support plus the guarded unit direction times getMargin(); nothing is added when the
    /// margin is 0.
    klVector3 localSupport(const klVector3& direction) const override;

    void computeAabbBySupport(const klTransform& transform, klVector3& aabbMin,
                              klVector3& aabbMax) const override;

    int getPenetrationDirectionCount() const override { return 0; }

    void getPenetrationDirection(int /*index*/, klVector3& /*direction*/) const override {}

    /// Defining dimensions with the margin taken out (half extents, or the sphere radius in x).
    const klVector3& getImplicitShapeDimensions() const { return m_implicitShapeDimensions; }

protected:
    klConvexInternalShape()
        : m_localScaling(1.0f, 1.0f, 1.0f)
        , m_collisionMargin(KL_CONVEX_DISTANCE_MARGIN)
    {
    }

    /// For the shapes whose outer size is fixed (box, cylinder): dimensions = outer - margin, with the margin
    /// first lowered to the smallest outer half extent (never below 0), so that a shape smaller than the
    /// default margin keeps its size instead of turning inside out.
    void setOuterHalfExtents(const klVector3& outer)
    {
        const float smallest = klMin(klMin(outer.x(), outer.y()), outer.z());
        if (m_collisionMargin > smallest)
        {
            m_collisionMargin = smallest > 0.0f ? smallest : 0.0f;
        }
        const float margin = m_collisionMargin;
        m_implicitShapeDimensions = outer - klVector3(margin, margin, margin);
    }

    /// The dimensions with the margin added back: the outer half extents of a box or cylinder.
    klVector3 outerDimensions() const
    {
        const float margin = getMargin();
        return m_implicitShapeDimensions + klVector3(margin, margin, margin);
    }

    /// World box of the outer half extents turned and moved by transform.
    void computeOuterDimensionsAabb(const klTransform& transform, klVector3& aabbMin,
                                    klVector3& aabbMax) const;

    /// New local scaling that scales the outer half extents (margin included) from the old scaling's size.
    void rescaleOuterDimensions(const klVector3& scaling);

    /// New margin that keeps the outer half extents (it is lowered to fit a shape smaller than it).
    void setMarginKeepingOuterDimensions(float margin);

    klVector3 m_localScaling;
    klVector3 m_implicitShapeDimensions;
    float m_collisionMargin;

    friend class klConvexShape;
};

inline klVector3 klConvexInternalShape::localSupport(const klVector3& direction) const
{
    klVector3 support = localSupportNoMargin(direction);
    const float margin = getMargin();
    if (margin != 0.0f)
    {
        support += direction.safeNormalized() * margin;
    }
    return support;
}
