/*
 * Builds an infinite plane from a normal and a constant, and answers with its world box and a zero
 * inertia. Bad input is replaced in the constructor, so the box code can rely on a finite constant
 * and a unit normal.
 */
#include "collision/shapes/klStaticPlaneShape.h"

#include "math/klScalar.h"

klStaticPlaneShape::klStaticPlaneShape(const klVector3& planeNormal, float planeConstant)
    : m_localScaling(1.0f, 1.0f, 1.0f)
    , m_planeNormal(0.0f, 1.0f, 0.0f)
    , m_planeConstant(klIsFinite(planeConstant) ? planeConstant : 0.0f)
    , m_collisionMargin(0.0f)
{
    m_shapeType = SHAPE_STATIC_PLANE;
    const float lengthSquared = planeNormal.length2();
    // Squares that overflow to infinity or underflow to zero also keep the default normal. The
    // constant is not divided by the length: normal (0, 2, 0) with constant 4 gives y = 4, not y =
    // 2.
    if (lengthSquared > 0.0f && klIsFinite(lengthSquared))
    {
        m_planeNormal = planeNormal / klSqrt(lengthSquared);
    }
}

void klStaticPlaneShape::computeAabb(const klTransform& transform, klVector3& aabbMin,
                                     klVector3& aabbMax) const
{
    aabbMin.setValue(-KL_LARGE_FLOAT, -KL_LARGE_FLOAT, -KL_LARGE_FLOAT);
    aabbMax.setValue(KL_LARGE_FLOAT, KL_LARGE_FLOAT, KL_LARGE_FLOAT);
    const klVector3 worldNormal = transform.getBasis() * m_planeNormal;
    // With a unit normal, normal * constant lies on the plane.
    const klVector3 worldPoint = transform(m_planeNormal * m_planeConstant);
    for (int axis = 0; axis < 3; ++axis)
    {
        const int other1 = (axis + 1) % 3;
        const int other2 = (axis + 2) % 3;
        // Only a plane exactly perpendicular to a world axis is thin along it; any tilt makes it reach every
        // coordinate of that axis.
        if (worldNormal[other1] == 0.0f && worldNormal[other2] == 0.0f && worldNormal[axis] != 0.0f)
        {
            aabbMin[axis] = worldPoint[axis] - m_collisionMargin;
            aabbMax[axis] = worldPoint[axis] + m_collisionMargin;
        }
    }
}

void klStaticPlaneShape::computeLocalInertia(float /*mass*/, klVector3& inertia) const
{
    inertia.setZero();
}
