/*
 * Implements a capsule as an axis segment plus a radius. The unscaled radius and half height sit
 * in two slots of m_implicitShapeDimensions, while the scaled radius is kept in m_collisionMargin,
 * where the bounds and the inertia read it. A change of scaling therefore has to refresh the
 * margin as well.
 */
#include "collision/shapes/klCapsuleShape.h"

#include "math/klMatrix3x3.h"
#include "math/klScalar.h"
#include "math/klSerializer.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

KL_CHECK_RECORD_SIZE(klCapsuleShapeData);
KL_CHECK_RECORD_FIELD(klCapsuleShapeData, m_convexInternalShapeData);
KL_CHECK_RECORD_FIELD(klCapsuleShapeData, m_upAxis);
KL_CHECK_RECORD_FIELD(klCapsuleShapeData, m_padding);

/// Non-negative, with NaN as 0.
static float nonNegative(float value)
{
    return value > 0.0f ? value : 0.0f;
}

klCapsuleShape::klCapsuleShape(float radius, float halfHeight)
    : klCapsuleShape(radius, halfHeight, 1)
{
}

klCapsuleShape::klCapsuleShape(float radius, float halfHeight, int upAxis)
    : m_upAxis(upAxis)
{
    m_shapeType = SHAPE_CAPSULE;
    m_implicitShapeDimensions.setValue(0.0f, 0.0f, 0.0f);
    // upAxis must be 0, 1 or 2. For 1 the radius goes to slot (1 + 2) % 3 = 0 and the half height
    // to slot 1; slot 2 stays 0.
    m_implicitShapeDimensions[radiusAxis()] = nonNegative(radius);
    m_implicitShapeDimensions[m_upAxis] = nonNegative(halfHeight);
    m_collisionMargin = nonNegative(radius);
}

void klCapsuleShape::computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const
{
    // The segment's box, rotated, grown by the radius on every side.
    klVector3 halfAxis(0.0f, 0.0f, 0.0f);
    halfAxis[m_upAxis] = getHalfHeight();
    const klMatrix3x3 absBasis = transform.getBasis().absolute();
    const float radius = getRadius();
    // The radius is added after the rotation because a sphere looks the same from every direction.
    // Radius 0.5 and half height 1, turned from y onto x, give (1.5, 0.5, 0.5).
    const klVector3 extent =
        klVector3(absBasis[0].dot(halfAxis), absBasis[1].dot(halfAxis), absBasis[2].dot(halfAxis)) +
        klVector3(radius, radius, radius);
    aabbMin = transform.getOrigin() - extent;
    aabbMax = transform.getOrigin() + extent;
}

void klCapsuleShape::setLocalScaling(const klVector3& scaling)
{
    klConvexInternalShape::setLocalScaling(scaling);
    // Needs the scaling the base call has just stored. Starting from the unscaled radius keeps
    // repeated calls from compounding: radius 0.5 scaled by 2 and then by 3 ends at 1.5, not 3.
    m_collisionMargin = m_implicitShapeDimensions[radiusAxis()] * m_localScaling[radiusAxis()];
}

void klCapsuleShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    const float radius = getRadius();
    klVector3 lengths(2.0f * radius, 2.0f * radius, 2.0f * radius);
    // Adds the straight part to the two caps: radius 0.5 and half height 1 give lengths (1, 3, 1)
    // for a y capsule.
    lengths[m_upAxis] += 2.0f * getHalfHeight();
    inertia = klBoxInertia(mass, lengths);
}

int klCapsuleShape::getSerializedSize() const
{
    return int(sizeof(klCapsuleShapeData));
}

const char* klCapsuleShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    klCapsuleShapeData* data = static_cast<klCapsuleShapeData*>(dataBuffer);
    klConvexInternalShape::serialize(&data->m_convexInternalShapeData, serializer);
    data->m_upAxis = m_upAxis;
    return "klCapsuleShapeData";
}
