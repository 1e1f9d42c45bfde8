/*
 * Sets up a cone's dimensions and keeps its scaled radius, height and apex angle ready for support
 * queries. Unscaled sizes stay in the base class, so each rescaling starts from them and builds up
 * no error.
 */
#include "collision/shapes/klConeShape.h"

klConeShape::klConeShape(float radius, float height)
    : klConeShape(radius, height, 1)
{
}

klConeShape::klConeShape(float radius, float height, int upIndex)
    : m_radius(0.0f)
    , m_height(0.0f)
    , m_sinAngle(0.0f)
    , m_upIndex(upIndex)
{
    m_shapeType = SHAPE_CONE;
    m_implicitShapeDimensions.setValue(0.0f, 0.0f, 0.0f);
    // For up axis 1, the radius goes to component 2 and the height to component 1; component 0
    // stays 0.
    m_implicitShapeDimensions[(m_upIndex + 1) % 3] = radius > 0.0f ? radius : 0.0f;
    m_implicitShapeDimensions[m_upIndex] = height > 0.0f ? height : 0.0f;
    updateScaledDimensions();
}

void klConeShape::updateScaledDimensions()
{
    const int radialAxis = (m_upIndex + 1) % 3;
    m_radius = m_implicitShapeDimensions[radialAxis] * m_localScaling[radialAxis];
    m_height = m_implicitShapeDimensions[m_upIndex] * m_localScaling[m_upIndex];
    // Radius 3 and height 4 give slant 5 and a sine of 0.6.
    const float slant = klSqrt(m_radius * m_radius + m_height * m_height);
    // A cone without size is a point: every direction picks the apex, which then is the base centre too.
    m_sinAngle = slant > 0.0f ? m_radius / slant : 0.0f;
}

void klConeShape::setLocalScaling(const klVector3& scaling)
{
    klConvexInternalShape::setLocalScaling(scaling);
    updateScaledDimensions();
}

void klConeShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    const float margin = getMargin();
    // The margin lies outside the cone, so it is added at both ends of each length.
    const float side = 2.0f * (m_radius + margin);
    klVector3 lengths(side, side, side);
    lengths[m_upIndex] = m_height + 2.0f * margin;
    inertia = klBoxInertia(mass, lengths);
}
