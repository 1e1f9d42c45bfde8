#pragma once

#include "collision/shapes/klCollisionShape.h"

/// Interface of the wrapper shape types (SHAPE_UNIFORM_SCALING, SHAPE_SCALED_TRIANGLE_MESH): a shape that
/// wraps one other shape. The library has no wrapper class of its own; applications that use those types
/// derive their wrappers from this, so that code walking shape trees (such as the demo's clean-up) can
/// follow them.
class klWrapperShape : public klCollisionShape
{
public:
    /// The wrapped shape, not owned by the wrapper; may be null.
    virtual klCollisionShape* getWrappedShape() const = 0;
};
