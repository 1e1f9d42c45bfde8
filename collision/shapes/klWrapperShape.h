#pragma once

#include "collision/shapes/klCollisionShape.h"

/// What every wrapper shape (SHAPE_UNIFORM_SCALING, SHAPE_SCALED_TRIANGLE_MESH) offers besides its shape
/// base: the shape it wraps. The library's wrappers derive from their convex or concave base and from
/// this; code that walks shape trees (such as the demo's clean-up) reaches it by a cross cast.
class klShapeWrapper
{
public:
    virtual ~klShapeWrapper() {}

    /// The wrapped shape, not owned by the wrapper; may be null.
    virtual klCollisionShape* getWrappedShape() const = 0;
};

/// Base for an application's own wrapper shapes of those types that are neither convex nor concave.
class klWrapperShape : public klCollisionShape, public klShapeWrapper
{
};
