/*
 * Presents a child convex shape at another size by forwarding queries to it and multiplying the
 * results by one factor. The child is called without a null check, so it must be valid for as long
 * as the wrapper is used.
 */
#include "collision/shapes/klUniformScalingShape.h"

#include "math/klScalar.h"

klUniformScalingShape::klUniformScalingShape(klConvexShape* childShape, float factor)
    : m_childConvexShape(childShape)
    , m_uniformScalingFactor(klIsFinite(factor) ? klFabs(factor) : 1.0f)
{
    m_shapeType = SHAPE_UNIFORM_SCALING;
}

void klUniformScalingShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    klVector3 childInertia;
    m_childConvexShape->computeLocalInertia(mass, childInertia);
    // The mass is passed on unchanged and inertia grows with length squared, so factor 2 gives
    // four times the child's inertia.
    inertia = childInertia * (m_uniformScalingFactor * m_uniformScalingFactor);
}

void klUniformScalingShape::setMargin(float margin)
{
    // A zero factor shrinks every margin to nothing; the child keeps its own then.
    if (m_uniformScalingFactor > 0.0f)
    {
        // Margin 0.1 with factor 2 stores 0.05 in the child, which getMargin turns back into 0.1.
        // Other users of a shared child see the change too.
        m_childConvexShape->setMargin(margin / m_uniformScalingFactor);
    }
}

void klUniformScalingShape::batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports,
                                                      int count) const
{
    // Directions need no adjusting, because a uniform scale does not change which point is
    // farthest.
    m_childConvexShape->batchLocalSupportNoMargin(directions, supports, count);
    for (int i = 0; i < count; ++i)
    {
        supports[i] *= m_uniformScalingFactor;
    }
}

void klUniformScalingShape::computeAabbBySupport(const klTransform& transform, klVector3& aabbMin,
                                                 klVector3& aabbMax) const
{
    aabbMin.setValue(0.0f, 0.0f, 0.0f);
    aabbMax.setValue(0.0f, 0.0f, 0.0f);
    for (int i = 0; i < 3; ++i)
    {
        klVector3 axis(0.0f, 0.0f, 0.0f);
        axis[i] = 1.0f;
        // Multiplying from the left applies the transposed basis, taking the world axis into the
        // shape frame.
        const klVector3 localAxis = axis * transform.getBasis();
        aabbMax[i] = transform(localSupport(localAxis))[i];
        aabbMin[i] = transform(localSupport(-localAxis))[i];
    }
}
