#pragma once

#include "collision/shapes/klCollisionShapeData.h"
#include "collision/shapes/klConvexInternalShape.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Snapshot record of a capsule: the convex part, then the axis index of its length.
struct klCapsuleShapeData
{
    klConvexInternalShapeData m_convexInternalShapeData;
    int m_upAxis;
    char m_padding[4];
};

/// Margin-free support of a capsule's core: the end of its axis segment (half height halfHeight along
/// axis upAxis) that lies along direction; the top end for a direction perpendicular to the axis.
inline klVector3 klCapsuleLocalSupport(float halfHeight, int upAxis, const klVector3& direction)
{
    klVector3 support(0.0f, 0.0f, 0.0f);
    support[upAxis] = direction[upAxis] < 0.0f ? -halfHeight : halfHeight;
    return support;
}

/// Capsule along the y axis, centred on the origin: the points within its radius of the axis segment
/// from -halfHeight to +halfHeight. Like the sphere it is all margin: the core is the segment and the
/// margin is the radius, so setMargin has no effect. The radius is stored in dimension (up + 2) mod 3 and
/// the half height in dimension up, both scaled by the matching scaling components.
class klCapsuleShape : public klConvexInternalShape
{
public:
    /// radius and half height (of the straight part) before scaling; negative values count as 0.
    klCapsuleShape(float radius, float halfHeight);

    ~klCapsuleShape() override {}

    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override;

    /// Stores the absolute value; the radius follows the scaling of its dimension.
    void setLocalScaling(const klVector3& scaling) override;

    /// Box approximation over the outer extents.
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "CapsuleShape"; }

    /// Ignored: the margin is the radius.
    void setMargin(float /*margin*/) override {}

    /// klCapsuleShapeData.
    int getSerializedSize() const override;

    const char* serialize(void* dataBuffer, klSerializer* serializer) const override;

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return klCapsuleLocalSupport(getHalfHeight(), m_upAxis, direction);
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports, int count) const override
    {
        for (int i = 0; i < count; ++i)
        {
            supports[i] = klCapsuleLocalSupport(getHalfHeight(), m_upAxis, directions[i]);
        }
    }

    int getUpAxis() const { return m_upAxis; }

    /// Scaled radius (the margin).
    float getRadius() const { return m_collisionMargin; }

    /// Scaled half length of the straight part.
    float getHalfHeight() const { return m_implicitShapeDimensions[m_upAxis] * m_localScaling[m_upAxis]; }

protected:
    /// For the X and Z variants: places the dimensions on the axes of upAxis.
    klCapsuleShape(float radius, float halfHeight, int upAxis);

    int radiusAxis() const { return (m_upAxis + 2) % 3; }

    int m_upAxis;
};

/// Capsule along the x axis.
class klCapsuleShapeX : public klCapsuleShape
{
public:
    klCapsuleShapeX(float radius, float halfHeight)
        : klCapsuleShape(radius, halfHeight, 0)
    {
    }

    const char* getName() const override { return "CapsuleX"; }
};

/// Capsule along the z axis.
class klCapsuleShapeZ : public klCapsuleShape
{
public:
    klCapsuleShapeZ(float radius, float halfHeight)
        : klCapsuleShape(radius, halfHeight, 2)
    {
    }

    const char* getName() const override { return "CapsuleZ"; }
};
