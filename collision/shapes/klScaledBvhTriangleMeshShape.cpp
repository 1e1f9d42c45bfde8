/*
 * Presents a child triangle mesh at another scale by moving each query into the child's frame and
 * the triangles found back out. Box and ray queries divide their input by the scaling, walk the
 * child's hierarchy, and let a small visitor scale each visited leaf before the callback sees it.
 * Both check hasUsableScaling first, because the division needs non-zero components. Serialization
 * lets the child fill the record and then overwrites the parts that belong to this shape.
 */
#include "collision/shapes/klScaledBvhTriangleMeshShape.h"

#include "collision/narrowphase/klTriangleRaycastCallback.h"
#include "collision/shapes/klTriangleCallback.h"
#include "math/klMatrix3x3.h"
#include "math/klScalar.h"

klScaledBvhTriangleMeshShape::klScaledBvhTriangleMeshShape(klBvhTriangleMeshShape* childShape,
                                                           const klVector3& localScaling)
    : m_localScaling(localScaling)
    , m_childShape(childShape)
{
    m_shapeType = SHAPE_SCALED_TRIANGLE_MESH;
}

bool klScaledBvhTriangleMeshShape::hasUsableScaling() const
{
    for (int k = 0; k < 3; ++k)
    {
        if (!klIsFinite(m_localScaling[k]) || m_localScaling[k] == 0.0f)
        {
            return false;
        }
    }
    // The child is part of the answer too, so callers may use m_childShape without another test
    // once this returns true.
    return m_childShape != nullptr;
}

void klScaledBvhTriangleMeshShape::computeAabb(const klTransform& transform, klVector3& aabbMin,
                                               klVector3& aabbMax) const
{
    klVector3 localMin(0.0f, 0.0f, 0.0f);
    klVector3 localMax(0.0f, 0.0f, 0.0f);
    if (m_childShape != nullptr)
    {
        // A negative component swaps the corners: a child box from 1 to 3 in x scaled by -2 gives
        // a = -2 and b = -6, which setMin and setMax turn back into -6 to -2.
        const klVector3 a = m_childShape->getLocalAabbMin() * m_localScaling;
        const klVector3 b = m_childShape->getLocalAabbMax() * m_localScaling;
        localMin = a;
        localMax = a;
        localMin.setMin(b);
        localMax.setMax(b);
    }
    const float margin = getMargin();
    // The margin is added after scaling, so its thickness does not change with the mesh size.
    const klVector3 halfExtents = (localMax - localMin) * 0.5f + klVector3(margin, margin, margin);
    const klMatrix3x3 absBasis = transform.getBasis().absolute();
    const klVector3 center = transform((localMax + localMin) * 0.5f);
    // Each row of the absolute basis sums what the three local half extents contribute to one
    // world axis, which gives the tight box around the rotated local box.
    const klVector3 extent(absBasis[0].dot(halfExtents), absBasis[1].dot(halfExtents),
                           absBasis[2].dot(halfExtents));
    aabbMin = center - extent;
    aabbMax = center + extent;
}

namespace
{

/// The child's triangle at leafIndex with its corners scaled (vertices out).
const klRayTriangle& scaledLeafTriangle(const klBvhTriangleMeshShape* child, const klVector3& scaling,
                                        int leafIndex, klVector3* vertices)
{
    // The returned triangle is the child's own, unscaled; callers take only its part and triangle
    // index from it and use vertices for the geometry.
    const klRayTriangle& triangle = child->getLeafTriangle(leafIndex);
    for (int j = 0; j < 3; ++j)
    {
        vertices[j] = triangle.corner(j) * scaling;
    }
    return triangle;
}

/// Reads each visited child triangle, scales it and hands it on.
struct ScaledTriangleVisitor
{
    const klBvhTriangleMeshShape* m_child;
    klVector3 m_scaling;
    klTriangleCallback* m_callback;

    void visitLeaf(int leafIndex)
    {
        // The corners live on the stack for this one call, so a callback that needs them later has
        // to copy them.
        klVector3 vertices[3];
        const klRayTriangle& triangle = scaledLeafTriangle(m_child, m_scaling, leafIndex, vertices);
        m_callback->handleTriangle(vertices, triangle.m_partId, triangle.m_triangleIndex);
    }

    // Constant because a box query has no nearest hit that could shorten the walk.
    float hitFraction() const { return 1.0f; }
};

/// The same for a ray callback, tested inline in this shape's frame (so that its flags keep their
/// meaning under a mirroring scale); a segment's fraction is the same in both frames.
struct ScaledRaycastVisitor
{
    const klBvhTriangleMeshShape* m_child;
    klVector3 m_scaling;
    klTriangleRaycastCallback* m_callback;

    void visitLeaf(int leafIndex)
    {
        klVector3 vertices[3];
        const klRayTriangle& triangle = scaledLeafTriangle(m_child, m_scaling, leafIndex, vertices);
        m_callback->handleTriangleInline(vertices, triangle.m_partId, triangle.m_triangleIndex);
    }

    // Read from the callback at each call, so a closer hit recorded by an earlier leaf can narrow
    // the rest of the walk.
    float hitFraction() const { return m_callback->m_hitFraction; }

    void prefetchLeaf(int leafIndex) const { m_child->prefetchLeafTriangle(leafIndex); }
};

} // namespace

void klScaledBvhTriangleMeshShape::visitTrianglesInBox(klTriangleCallback* callback, const klVector3& boxMin,
                                                       const klVector3& boxMax) const
{
    if (callback == nullptr || !hasUsableScaling())
    {
        return;
    }
    const klVector3 inverse(1.0f / m_localScaling.x(), 1.0f / m_localScaling.y(), 1.0f / m_localScaling.z());
    const klVector3 a = boxMin * inverse;
    const klVector3 b = boxMax * inverse;
    // Dividing by a negative scale also swaps the ends: a box from 2 to 6 at scale -2 maps to -1
    // and -3, and has to be reordered to -3 to -1.
    klVector3 childMin = a;
    klVector3 childMax = a;
    childMin.setMin(b);
    childMax.setMax(b);
    ScaledTriangleVisitor visitor = {m_childShape, m_localScaling, callback};
    m_childShape->getHierarchy().walkBox(visitor, childMin, childMax);
}

void klScaledBvhTriangleMeshShape::performRaycast(klTriangleRaycastCallback* callback, const klVector3& from,
                                                  const klVector3& to) const
{
    if (callback == nullptr || !hasUsableScaling())
    {
        return;
    }
    const klVector3 inverse(1.0f / m_localScaling.x(), 1.0f / m_localScaling.y(), 1.0f / m_localScaling.z());
    ScaledRaycastVisitor visitor = {m_childShape, m_localScaling, callback};
    // The end points are not reordered, since the segment's direction matters. At scale 2 a
    // segment from 0 to 10 becomes 0 to 5, and a hit at 4 lies at 2 there: fraction 0.4 in both
    // frames.
    m_childShape->getHierarchy().walkRayOrdered(visitor, from * inverse, to * inverse);
}

int klScaledBvhTriangleMeshShape::getSerializedSize() const
{
    // Has to choose by the same null test as serialize, so that the buffer fits the record written
    // into it.
    return m_childShape != nullptr ? m_childShape->getSerializedSize()
                                   : klCollisionShape::getSerializedSize();
}

const char* klScaledBvhTriangleMeshShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    if (m_childShape == nullptr)
    {
        return klCollisionShape::serialize(dataBuffer, serializer);
    }
    klTriangleMeshShapeData* data = static_cast<klTriangleMeshShapeData*>(dataBuffer);
    // The child goes first because it fills in its own name, type and scaling; the next two
    // statements replace them with this shape's values. A storage scaling of 2 under a shape
    // scaling of 3 is written as 6.
    const char* recordType = m_childShape->serialize(dataBuffer, serializer);
    klCollisionShape::serialize(&data->m_collisionShapeData, serializer);
    (m_childShape->getLocalScaling() * m_localScaling).serialize(data->m_meshInterface.m_scaling);
    return recordType;
}
