#include "collision/shapes/klConvexInternalShape.h"

void klConvexInternalShape::computeAabbBySupport(const klTransform& transform, klVector3& aabbMin,
                                                 klVector3& aabbMax) const
{
    // Deliberately conservative: localSupport already includes the margin and it is added once more here,
    // so the box is larger than the shape by one margin on every side.
    const float margin = getMargin();
    const klMatrix3x3& basis = transform.getBasis();
    for (int i = 0; i < 3; ++i)
    {
        // Row i of the basis is the world axis i seen from the shape frame (transpose(basis) * e_i).
        const klVector3 localAxis = basis[i];
        const klVector3 upper = transform(localSupport(localAxis));
        aabbMax[i] = upper[i] + margin;
        const klVector3 lower = transform(localSupport(-localAxis));
        aabbMin[i] = lower[i] - margin;
    }
    aabbMin[3] = 0.0f;
    aabbMax[3] = 0.0f;
}

void klConvexInternalShape::computeOuterDimensionsAabb(const klTransform& transform, klVector3& aabbMin,
                                                       klVector3& aabbMax) const
{
    const klVector3 extent = transform.getBasis().absolute() * outerDimensions();
    aabbMin = transform.getOrigin() - extent;
    aabbMax = transform.getOrigin() + extent;
}

void klConvexInternalShape::rescaleOuterDimensions(const klVector3& scaling)
{
    const klVector3 outer = outerDimensions();
    klVector3 unscaledOuter;
    for (int i = 0; i < 3; ++i)
    {
        // A zero scaling has flattened the axis and lost its unscaled size; dividing would give NaN.
        unscaledOuter[i] = m_localScaling[i] != 0.0f ? outer[i] / m_localScaling[i] : 0.0f;
    }
    klConvexInternalShape::setLocalScaling(scaling);
    setOuterHalfExtents(unscaledOuter * m_localScaling);
}

void klConvexInternalShape::setMarginKeepingOuterDimensions(float margin)
{
    const klVector3 outer = outerDimensions();
    klConvexInternalShape::setMargin(margin);
    setOuterHalfExtents(outer);
}
