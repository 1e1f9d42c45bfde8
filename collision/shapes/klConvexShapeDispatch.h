#pragma once

// Definitions of klConvexShape's non-virtual support dispatch. They read the concrete primitives, so they
// live here, below every primitive header, rather than in klConvexShape.h: include this header wherever
// getMarginByType, localSupportNoMarginByType or localSupportByType is called.

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCapsuleShape.h"
#include "collision/shapes/klConeShape.h"
#include "collision/shapes/klConvexInternalShape.h"
#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klMultiSphereShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "math/klVector3.h"

// Non-virtual support dispatch of klConvexShape (declared there). Each case must give exactly what the
// virtual operation of the same shape gives.

inline float klConvexShape::getMarginByType() const
{
    switch (m_shapeType)
    {
        // Every shape of these types stores its margin in klConvexInternalShape::m_collisionMargin.
        case SHAPE_BOX:
        case SHAPE_TRIANGLE:
        case SHAPE_CONVEX_HULL:
        case SHAPE_CONVEX_POINT_SET:
        case SHAPE_CAPSULE:
        case SHAPE_CYLINDER:
            return static_cast<const klConvexInternalShape*>(this)->m_collisionMargin;
        case SHAPE_SPHERE:
        {
            const klConvexInternalShape* sphere = static_cast<const klConvexInternalShape*>(this);
            return sphere->m_implicitShapeDimensions.x() * sphere->m_localScaling.x();
        }
        default:
            return getMargin();
    }
}

// Where a caller's shape is a local of known type, GCC still inlines the cases of the other types and
// then warns that, say, the triangle's corners lie beyond a cylinder object; those cases never run for it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"

// The support mapping runs in the innermost loops of GJK and EPA: inlined there, a box's or cylinder's case
// costs a few instructions, where a call passes the point back through memory.
#if defined(__GNUC__)
#define KL_SUPPORT_INLINE inline __attribute__((always_inline))
#else
#define KL_SUPPORT_INLINE inline
#endif

KL_SUPPORT_INLINE klVector3 klConvexShape::localSupportNoMarginByType(const klVector3& direction) const
{
    switch (m_shapeType)
    {
        case SHAPE_BOX:
            return klBoxSignSelect(static_cast<const klBoxShape*>(this)->innerHalfExtents(), direction);
        case SHAPE_TRIANGLE:
        {
            const klVector3* vertices = static_cast<const klTriangleShape*>(this)->m_vertices;
            return vertices[klTriangleSupportIndex(vertices, direction)];
        }
        case SHAPE_SPHERE:
            return klVector3(0.0f, 0.0f, 0.0f);
        case SHAPE_CYLINDER:
        {
            const klCylinderShape* cylinder = static_cast<const klCylinderShape*>(this);
            return klCylinderLocalSupport(cylinder->innerHalfExtents(), cylinder->getUpAxis(), direction);
        }
        case SHAPE_CAPSULE:
        {
            const klCapsuleShape* capsule = static_cast<const klCapsuleShape*>(this);
            return klCapsuleLocalSupport(capsule->getHalfHeight(), capsule->getUpAxis(), direction);
        }
        case SHAPE_CONE:
        {
            // The X and Z cones differ only in the stored axis, so the qualified call is theirs too.
            return static_cast<const klConeShape*>(this)->klConeShape::localSupportNoMargin(direction);
        }
        case SHAPE_MULTI_SPHERE:
            return static_cast<const klMultiSphereShape*>(this)->klMultiSphereShape::localSupportNoMargin(
                direction);
        default:
            return localSupportNoMargin(direction);
    }
}

#pragma GCC diagnostic pop

inline klVector3 klConvexShape::localSupportByType(const klVector3& direction) const
{
    return localSupportNoMarginByType(direction) + direction.safeNormalized() * getMarginByType();
}
