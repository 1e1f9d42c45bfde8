#pragma once

#include "math/klAlignedAllocator.h"
#include "math/klArray.h"
#include "math/klVector3.h"

class klConvexShape;

/// Small triangle mesh of a convex shape for drawing: the hull of the shape's support points (margin
/// included) in the 42 sample directions and the shape's own preferred directions, in the shape's frame.
/// Refers to the shape without owning it.
class klShapeHull
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR()

    explicit klShapeHull(const klConvexShape* shape);

    /// Builds the hull; false (and an empty hull) when the samples span no solid. The margin argument is
    /// not used: the samples already include the shape's margin.
    bool buildFromSupport(float margin);

    int vertexCount() const { return m_hullVertices.size(); }

    int indexCount() const { return m_indexCount; }

    int triangleCount() const { return m_indexCount / 3; }

    const klVector3* getVertexPointer() const { return m_hullVertices.data(); }

    /// Three vertex indices per triangle, counter-clockwise seen from outside.
    const unsigned int* getIndexPointer() const { return m_hullIndices.data(); }

private:
    klArray<klVector3> m_hullVertices;
    klArray<unsigned int> m_hullIndices;
    int m_indexCount;
    const klConvexShape* m_sourceShape;
};
