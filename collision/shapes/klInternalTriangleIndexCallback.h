#pragma once

#include "math/klVector3.h"

/// Visitor over the indexed triangles of a mesh (used while building mesh hierarchies).
class klInternalTriangleIndexCallback
{
public:
    virtual ~klInternalTriangleIndexCallback() {}

    /// triangle points to three vertices in the mesh frame; partId is the mesh part and triangleIndex the
    /// triangle's index within that part.
    virtual void handleIndexedTriangle(klVector3* triangle, int partId, int triangleIndex) = 0;
};
