/*
 * Answers a box's geometric queries from one stored vector, the margin-free half extents in
 * m_implicitShapeDimensions. Construction and changes of margin or scaling go through base helpers
 * that work in outer dimensions, and the bounding box and inertia use the outer size too. Corners,
 * edges, face planes and containment read the margin-free vector, while getPlane pairs a face
 * normal with a point on the outer surface.
 */
#include "collision/shapes/klBoxShape.h"

klBoxShape::klBoxShape(const klVector3& halfExtents)
{
    m_shapeType = SHAPE_BOX;
    setOuterHalfExtents(halfExtents * m_localScaling);
}

void klBoxShape::computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const
{
    computeOuterDimensionsAabb(transform, aabbMin, aabbMax);
}

void klBoxShape::setLocalScaling(const klVector3& scaling)
{
    rescaleOuterDimensions(scaling);
}

void klBoxShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    // klBoxInertia wants full edge lengths, hence the doubling: half extents (1, 2, 3) and mass 12
    // give lengths (2, 4, 6) and inertia (52, 40, 20).
    inertia = klBoxInertia(mass, outerHalfExtents() * 2.0f);
}

void klBoxShape::setMargin(float margin)
{
    setMarginKeepingOuterDimensions(margin);
}

void klBoxShape::batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports, int count) const
{
    for (int i = 0; i < count; ++i)
    {
        supports[i] = klBoxSignSelect(m_implicitShapeDimensions, directions[i]);
    }
}

void klBoxShape::getPenetrationDirection(int index, klVector3& direction) const
{
    if (index < 0 || index >= 6)
    {
        return;
    }
    direction.setZero();
    direction[index / 2] = (index % 2) == 0 ? 1.0f : -1.0f;
}

void klBoxShape::getEdge(int index, klVector3& pointA, klVector3& pointB) const
{
    // Corner numbers are getVertex's sign bits, so the ends of an edge differ in one bit: 5 and 7
    // differ in bit 1, an edge along y.
    static const int EDGE_VERTICES[12][2] = {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {0, 4}, {1, 5},
                                             {2, 6}, {3, 7}, {4, 5}, {4, 6}, {5, 7}, {6, 7}};
    int vertexA = 0;
    int vertexB = 0;
    // An index out of range leaves both ends at corner 0, an edge of zero length.
    if (index >= 0 && index < 12)
    {
        vertexA = EDGE_VERTICES[index][0];
        vertexB = EDGE_VERTICES[index][1];
    }
    getVertex(vertexA, pointA);
    getVertex(vertexB, pointB);
}

void klBoxShape::getVertex(int index, klVector3& vertex) const
{
    const klVector3& h = m_implicitShapeDimensions;
    vertex.setValue((index & 1) ? -h.x() : h.x(), (index & 2) ? -h.y() : h.y(), (index & 4) ? -h.z() : h.z());
}

void klBoxShape::getPlane(klVector3& normal, klVector3& supportPoint, int index) const
{
    // Zeroed first because getFacePlane writes nothing for an index out of range; the normal is
    // then zero.
    float plane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    getFacePlane(plane, index);
    normal.setValue(plane[0], plane[1], plane[2]);
    // The support along the face's own normal: a point of that face (margin included), so that the normal
    // and the point describe the same plane.
    supportPoint = localSupport(normal);
}

bool klBoxShape::containsPoint(const klVector3& point, float tolerance) const
{
    const klVector3& h = m_implicitShapeDimensions;
    for (int i = 0; i < 3; ++i)
    {
        // Written so that a NaN coordinate is outside.
        if (!(point[i] <= h[i] + tolerance && point[i] >= -h[i] - tolerance))
        {
            return false;
        }
    }
    return true;
}

void klBoxShape::getFacePlane(float plane[4], int index) const
{
    if (index < 0 || index >= 6)
    {
        return;
    }
    const int axis = index / 2;
    plane[0] = 0.0f;
    plane[1] = 0.0f;
    plane[2] = 0.0f;
    plane[axis] = (index % 2) == 0 ? 1.0f : -1.0f;
    // Both faces of an axis share this constant: for index 3 the normal is -y, and at y = -h the
    // sum is h - h = 0.
    plane[3] = -m_implicitShapeDimensions[axis];
}
