/*
 * Passes the cylinder's size, box, scaling and margin work to the base class's outer-dimension
 * helpers, so all four share one convention for the stored half extents.
 */
#include "collision/shapes/klCylinderShape.h"

klCylinderShape::klCylinderShape(const klVector3& halfExtents)
    : m_upAxis(1)
{
    m_shapeType = SHAPE_CYLINDER;
    setOuterHalfExtents(halfExtents * m_localScaling);
}

void klCylinderShape::computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const
{
    computeOuterDimensionsAabb(transform, aabbMin, aabbMax);
}

void klCylinderShape::setLocalScaling(const klVector3& scaling)
{
    rescaleOuterDimensions(scaling);
}

void klCylinderShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    // Doubled because klBoxInertia takes full edge lengths, not half extents.
    inertia = klBoxInertia(mass, outerHalfExtents() * 2.0f);
}

void klCylinderShape::setMargin(float margin)
{
    setMarginKeepingOuterDimensions(margin);
}
