#pragma once

#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klWrapperShape.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// A convex shape scaled uniformly about its origin, without copying it: supports, margin and boxes are
/// the child's times the factor. The child is not owned and may be shared by several wrappers.
class klUniformScalingShape : public klConvexShape, public klShapeWrapper
{
public:
    /// factor is taken as its absolute value; a non-finite factor counts as 1.
    klUniformScalingShape(klConvexShape* childShape, float factor);

    ~klUniformScalingShape() override {}

    /// Box by support queries.
    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override
    {
        computeAabbBySupport(transform, aabbMin, aabbMax);
    }

    /// The child's scaling (the factor stays apart).
    void setLocalScaling(const klVector3& scaling) override { m_childConvexShape->setLocalScaling(scaling); }

    const klVector3& getLocalScaling() const override { return m_childConvexShape->getLocalScaling(); }

    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "UniformScalingShape"; }

    /// The child gets margin / factor, so that the scaled margin is margin.
    void setMargin(float margin) override;

    float getMargin() const override { return m_childConvexShape->getMargin() * m_uniformScalingFactor; }

    klVector3 localSupport(const klVector3& direction) const override
    {
        return m_childConvexShape->localSupport(direction) * m_uniformScalingFactor;
    }

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return m_childConvexShape->localSupportNoMargin(direction) * m_uniformScalingFactor;
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports,
                                   int count) const override;

    /// Exact: six support queries with the margin included, no further growth.
    void computeAabbBySupport(const klTransform& transform, klVector3& aabbMin,
                              klVector3& aabbMax) const override;

    int getPenetrationDirectionCount() const override
    {
        return m_childConvexShape->getPenetrationDirectionCount();
    }

    void getPenetrationDirection(int index, klVector3& direction) const override
    {
        m_childConvexShape->getPenetrationDirection(index, direction);
    }

    klCollisionShape* getWrappedShape() const override { return m_childConvexShape; }

    klConvexShape* getChildShape() const { return m_childConvexShape; }

    float getUniformScalingFactor() const { return m_uniformScalingFactor; }

private:
    klConvexShape* m_childConvexShape;
    float m_uniformScalingFactor;
};
