#include "collision/shapes/klTriangleShape.h"

klTriangleShape::klTriangleShape(const klVector3& p0, const klVector3& p1, const klVector3& p2)
{
    m_shapeType = SHAPE_TRIANGLE;
    m_vertices[0] = p0;
    m_vertices[1] = p1;
    m_vertices[2] = p2;
    // Unused by the triangle; set so that its snapshot record holds no stale bytes.
    m_implicitShapeDimensions.setZero();
}

void klTriangleShape::computeLocalInertia(float /*mass*/, klVector3& inertia) const
{
    inertia.setZero();
}

void klTriangleShape::batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports,
                                                int count) const
{
    for (int i = 0; i < count; ++i)
    {
        supports[i] = m_vertices[klTriangleSupportIndex(m_vertices, directions[i])];
    }
}

void klTriangleShape::getPenetrationDirection(int index, klVector3& direction) const
{
    direction = calcNormal();
    if (index != 0)
    {
        direction = -direction;
    }
}

void klTriangleShape::getEdge(int index, klVector3& pointA, klVector3& pointB) const
{
    pointA = m_vertices[index % 3];
    pointB = m_vertices[(index + 1) % 3];
}

bool klTriangleShape::containsPoint(const klVector3& point, float tolerance) const
{
    const klVector3 normal = calcNormal();
    const float distance = point.dot(normal) - m_vertices[0].dot(normal);
    // Written so that a NaN (a degenerate triangle's normal, or a NaN point) is outside.
    if (!(distance >= -tolerance && distance <= tolerance))
    {
        return false;
    }
    for (int i = 0; i < 3; ++i)
    {
        klVector3 pointA;
        klVector3 pointB;
        getEdge(i, pointA, pointB);
        // (pb - pa) x n points out of the triangle for corners counter-clockwise about the normal.
        const klVector3 edgeNormal = (pointB - pointA).cross(normal).normalized();
        if (!(point.dot(edgeNormal) - pointA.dot(edgeNormal) <= tolerance))
        {
            return false;
        }
    }
    return true;
}

void klTriangleShape::getFacePlane(int /*index*/, klVector3& normal, klVector3& point) const
{
    normal = calcNormal();
    point = m_vertices[0];
}
