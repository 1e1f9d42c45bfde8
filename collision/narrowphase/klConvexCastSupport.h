#pragma once

#include "collision/shapes/klConvexShapeDispatch.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// World support mapping, margin included, of one shape in a convex cast: the inline type dispatch with the
/// margin read once, so the cast loops make no virtual call for the primitive shapes. Stack-only helper.
class klConvexCastSupport
{
public:
    explicit klConvexCastSupport(const klConvexShape* shape)
        : m_shape(shape)
        , m_margin(shape->getMarginByType())
        , m_isPoint(shape->getShapeType() == SHAPE_SPHERE && m_margin == 0.0f)
    {
    }

    /// The world point of the shape placed by transform that lies furthest along the world direction; equal
    /// to transform(localSupport(direction * basis)).
    klVector3 supportWorld(const klTransform& transform, const klVector3& direction) const
    {
        if (m_isPoint)
        {
            // A sphere of radius 0: the whole shape is its origin.
            return transform.getOrigin();
        }
        const klVector3 localDirection = direction * transform.getBasis();
        klVector3 support = m_shape->localSupportNoMarginByType(localDirection);
        if (m_margin != 0.0f)
        {
            support += localDirection.safeNormalized() * m_margin;
        }
        return transform(support);
    }

    /// Size of a cast's pair, the reference of its relative tolerances: the largest half extent of either
    /// shape's box, margins included, so that a point cast against a shape takes the shape's. Two virtual
    /// calls per cast.
    static float pairSize(const klConvexShape* shapeA, const klConvexShape* shapeB)
    {
        return klMax(largestHalfExtent(shapeA), largestHalfExtent(shapeB));
    }

private:
    static float largestHalfExtent(const klConvexShape* shape)
    {
        klVector3 boxMin;
        klVector3 boxMax;
        shape->computeAabb(klTransform::getIdentity(), boxMin, boxMax);
        const klVector3 halfExtents = (boxMax - boxMin) * 0.5f;
        return klMax(halfExtents.x(), klMax(halfExtents.y(), halfExtents.z()));
    }

    const klConvexShape* m_shape;
    float m_margin;
    bool m_isPoint;
};
