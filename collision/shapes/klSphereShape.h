#pragma once

#include "collision/shapes/klConvexInternalShape.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Sphere centred on the origin. It is all margin: its core is a single point and its margin is its
/// radius (scaled by the x scaling), so setMargin has no visible effect.
class klSphereShape : public klConvexInternalShape
{
public:
    explicit klSphereShape(float radius)
    {
        m_shapeType = SHAPE_SPHERE;
        m_implicitShapeDimensions.setX(radius);
        m_collisionMargin = radius;
    }

    ~klSphereShape() override {}

    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override
    {
        const float margin = getRadius();
        const klVector3 extent(margin, margin, margin);
        aabbMin = transform.getOrigin() - extent;
        aabbMax = transform.getOrigin() + extent;
    }

    void computeLocalInertia(float mass, klVector3& inertia) const override
    {
        const float margin = getRadius();
        const float element = 0.4f * mass * margin * margin;
        inertia.setValue(element, element, element);
    }

    const char* getName() const override { return "SPHERE"; }

    /// The scaled radius; the stored m_collisionMargin is never read.
    float getMargin() const override { return getRadius(); }

    /// Always the guarded unit direction times the radius, even for radius 0.
    klVector3 localSupport(const klVector3& direction) const override
    {
        return direction.safeNormalized() * getRadius();
    }

    klVector3 localSupportNoMargin(const klVector3& /*direction*/) const override
    {
        return klVector3(0.0f, 0.0f, 0.0f);
    }

    void batchLocalSupportNoMargin(const klVector3* /*directions*/, klVector3* supports,
                                   int count) const override
    {
        for (int i = 0; i < count; ++i)
        {
            supports[i].setValue(0.0f, 0.0f, 0.0f);
        }
    }

    /// Radius times the x scaling (same value as getMargin, without the virtual call).
    float getRadius() const { return m_implicitShapeDimensions.x() * m_localScaling.x(); }
};
