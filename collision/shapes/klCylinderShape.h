#pragma once

#include "collision/shapes/klConvexInternalShape.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Margin-free support of a cylinder centred on the origin along axis UP_AXIS (0, 1 or 2), with radius
/// halfExtents[radial axis] and half height halfExtents[UP_AXIS]; the radial axis is the lower index of the
/// two that are not UP_AXIS. A direction with no radial part picks the rim point on the radial axis; a
/// direction perpendicular to the axis picks the top rim.
template <int UP_AXIS>
inline klVector3 klCylinderLocalSupportOnAxis(const klVector3& halfExtents, const klVector3& direction)
{
    // Fixed indices per axis so that the hot path needs no index arithmetic.
    constexpr int RADIAL_AXIS = UP_AXIS == 0 ? 1 : 0;
    constexpr int OTHER_AXIS = UP_AXIS == 2 ? 1 : 2;
    const float radius = halfExtents.m_floats[RADIAL_AXIS];
    const float halfHeight = halfExtents.m_floats[UP_AXIS];
    const float dRadial = direction.m_floats[RADIAL_AXIS];
    const float dOther = direction.m_floats[OTHER_AXIS];
    klVector3 support;
    const float s = klSqrt(dRadial * dRadial + dOther * dOther);
    if (s != 0.0f)
    {
        support.m_floats[RADIAL_AXIS] = dRadial * radius / s;
        support.m_floats[OTHER_AXIS] = dOther * radius / s;
    }
    else
    {
        support.m_floats[RADIAL_AXIS] = radius;
        support.m_floats[OTHER_AXIS] = 0.0f;
    }
    support.m_floats[UP_AXIS] = direction.m_floats[UP_AXIS] < 0.0f ? -halfHeight : halfHeight;
    return support;
}

/// klCylinderLocalSupportOnAxis for an axis known only at run time (0 = x, 2 = z, anything else = y).
inline klVector3 klCylinderLocalSupport(const klVector3& halfExtents, int upAxis, const klVector3& direction)
{
    switch (upAxis)
    {
        case 0:
            return klCylinderLocalSupportOnAxis<0>(halfExtents, direction);
        case 2:
            return klCylinderLocalSupportOnAxis<2>(halfExtents, direction);
        default:
            return klCylinderLocalSupportOnAxis<1>(halfExtents, direction);
    }
}

/// Solid cylinder along the y axis, centred on the origin. Its outer size (half extents with margin) stays
/// fixed when the margin or the scaling changes: the stored dimensions are the outer half extents minus the
/// margin. The y cylinder reads the radius from x and the half height from y.
class klCylinderShape : public klConvexInternalShape
{
public:
    /// halfExtents are the outer half extents (margin included), before scaling.
    explicit klCylinderShape(const klVector3& halfExtents);

    ~klCylinderShape() override {}

    /// Box of the outer half extents rotated by transform's basis, centred on its origin.
    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override;

    /// Keeps the unscaled outer size and rescales it; an axis whose old scaling was 0 stays flat.
    void setLocalScaling(const klVector3& scaling) override;

    /// Box approximation over the outer half extents.
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "CylinderY"; }

    /// Keeps the outer half extents unchanged.
    void setMargin(float margin) override;

    /// klCylinderShapeData.
    int getSerializedSize() const override;

    const char* serialize(void* dataBuffer, klSerializer* serializer) const override;

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return klCylinderLocalSupportOnAxis<1>(m_implicitShapeDimensions, direction);
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports, int count) const override
    {
        for (int i = 0; i < count; ++i)
        {
            supports[i] = klCylinderLocalSupportOnAxis<1>(m_implicitShapeDimensions, directions[i]);
        }
    }

    /// Outer radius (half extents with margin along the first radial axis).
    virtual float getRadius() const { return outerHalfExtents().x(); }

    /// Half extents with margin.
    klVector3 outerHalfExtents() const { return outerDimensions(); }

    /// Half extents without margin.
    const klVector3& innerHalfExtents() const { return m_implicitShapeDimensions; }

    int getUpAxis() const { return m_upAxis; }

protected:
    int m_upAxis;
};

/// Cylinder along the x axis: radius in y, half height in x.
class klCylinderShapeX : public klCylinderShape
{
public:
    explicit klCylinderShapeX(const klVector3& halfExtents)
        : klCylinderShape(halfExtents)
    {
        m_upAxis = 0;
    }

    const char* getName() const override { return "CylinderX"; }

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return klCylinderLocalSupportOnAxis<0>(m_implicitShapeDimensions, direction);
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports, int count) const override
    {
        for (int i = 0; i < count; ++i)
        {
            supports[i] = klCylinderLocalSupportOnAxis<0>(m_implicitShapeDimensions, directions[i]);
        }
    }

    float getRadius() const override { return outerHalfExtents().y(); }
};

/// Cylinder along the z axis: radius in x, half height in z.
class klCylinderShapeZ : public klCylinderShape
{
public:
    explicit klCylinderShapeZ(const klVector3& halfExtents)
        : klCylinderShape(halfExtents)
    {
        m_upAxis = 2;
    }

    const char* getName() const override { return "CylinderZ"; }

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return klCylinderLocalSupportOnAxis<2>(m_implicitShapeDimensions, direction);
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports, int count) const override
    {
        for (int i = 0; i < count; ++i)
        {
            supports[i] = klCylinderLocalSupportOnAxis<2>(m_implicitShapeDimensions, directions[i]);
        }
    }

    float getRadius() const override { return outerHalfExtents().x(); }
};
