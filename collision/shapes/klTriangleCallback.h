#pragma once

#include "math/klVector3.h"

/// Visitor that a concave shape hands its triangles to (visitTrianglesInBox); lives on the caller's stack.
class klTriangleCallback
{
public:
    virtual ~klTriangleCallback() {}

    /// triangle points to three vertices in the concave shape's frame; partId is the mesh part and
    /// triangleIndex the triangle's index within that part.
    virtual void handleTriangle(klVector3* triangle, int partId, int triangleIndex) = 0;
};
