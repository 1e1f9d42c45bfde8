#include "collision/shapes/klCylinderShape.h"

klCylinderShape::klCylinderShape(const klVector3& halfExtents)
    : m_upAxis(1)
{
    m_shapeType = SHAPE_CYLINDER;
    setOuterHalfExtents(halfExtents * m_localScaling);
}

void klCylinderShape::computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const
{
    const klVector3 extent = transform.getBasis().absolute() * outerHalfExtents();
    aabbMin = transform.getOrigin() - extent;
    aabbMax = transform.getOrigin() + extent;
}

void klCylinderShape::setLocalScaling(const klVector3& scaling)
{
    const klVector3 outer = outerHalfExtents();
    klVector3 unscaledOuter;
    for (int i = 0; i < 3; ++i)
    {
        // A zero scaling has flattened the axis and lost its unscaled size; dividing would give NaN.
        unscaledOuter[i] = m_localScaling[i] != 0.0f ? outer[i] / m_localScaling[i] : 0.0f;
    }
    klConvexInternalShape::setLocalScaling(scaling);
    setOuterHalfExtents(unscaledOuter * m_localScaling);
}

void klCylinderShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    inertia = klBoxInertia(mass, outerHalfExtents() * 2.0f);
}

void klCylinderShape::setMargin(float margin)
{
    const klVector3 outer = outerHalfExtents();
    klConvexInternalShape::setMargin(margin);
    setOuterHalfExtents(outer);
}
