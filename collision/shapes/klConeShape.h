#pragma once

#include "collision/shapes/klConvexInternalShape.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Margin-free support of a cone with its apex at +height/2 along axis upAxis and its base circle of
/// radius at -height/2: the apex when direction is within the apex's normal cone (sinAngle is
/// radius / slant length), otherwise the base rim point along direction's radial part, or the base
/// centre when it has none.
inline klVector3 klConeLocalSupport(float radius, float height, float sinAngle, int upAxis,
                                    const klVector3& direction)
{
    const int radialAxis = (upAxis + 1) % 3;
    const int otherAxis = (upAxis + 2) % 3;
    klVector3 support(0.0f, 0.0f, 0.0f);
    if (direction[upAxis] > direction.length() * sinAngle)
    {
        support[upAxis] = 0.5f * height;
        return support;
    }
    const float dRadial = direction[radialAxis];
    const float dOther = direction[otherAxis];
    const float s = klSqrt(dRadial * dRadial + dOther * dOther);
    support[upAxis] = -0.5f * height;
    if (s > 0.0f)
    {
        support[radialAxis] = dRadial * radius / s;
        support[otherAxis] = dOther * radius / s;
    }
    return support;
}

/// Solid cone along the y axis, centred on its axis' midpoint, apex up; the margin lies outside the given
/// radius and height. Scaling scales the radius by the first radial component and the height by the up
/// component.
class klConeShape : public klConvexInternalShape
{
public:
    /// Radius of the base and height before scaling; negative values count as 0.
    klConeShape(float radius, float height);

    ~klConeShape() override {}

    void setLocalScaling(const klVector3& scaling) override;

    /// Box approximation over the outer extents.
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "Cone"; }

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return klConeLocalSupport(m_radius, m_height, m_sinAngle, m_upIndex, direction);
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports, int count) const override
    {
        for (int i = 0; i < count; ++i)
        {
            supports[i] = klConeLocalSupport(m_radius, m_height, m_sinAngle, m_upIndex, directions[i]);
        }
    }

    /// Scaled base radius.
    float getRadius() const { return m_radius; }

    /// Scaled height, apex to base.
    float getHeight() const { return m_height; }

    /// Axis index (0, 1, 2) from the base to the apex.
    int getConeUpIndex() const { return m_upIndex; }

protected:
    klConeShape(float radius, float height, int upIndex);

    void updateScaledDimensions();

    float m_radius;
    float m_height;
    float m_sinAngle;
    int m_upIndex;
};

/// Cone along the x axis, apex towards +x.
class klConeShapeX : public klConeShape
{
public:
    klConeShapeX(float radius, float height)
        : klConeShape(radius, height, 0)
    {
    }

    const char* getName() const override { return "ConeX"; }
};

/// Cone along the z axis, apex towards +z.
class klConeShapeZ : public klConeShape
{
public:
    klConeShapeZ(float radius, float height)
        : klConeShape(radius, height, 2)
    {
    }

    const char* getName() const override { return "ConeZ"; }
};
