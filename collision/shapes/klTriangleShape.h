#pragma once

#include "collision/shapes/klPolyhedralConvexShape.h"
#include "math/klVector3.h"

/// Index of the triangle corner with the largest dot product with direction; equal values keep the lower
/// index.
inline int klTriangleSupportIndex(const klVector3* vertices, const klVector3& direction)
{
    const float t0 = direction.dot(vertices[0]);
    const float t1 = direction.dot(vertices[1]);
    const float t2 = direction.dot(vertices[2]);
    int best = t1 > t0 ? 1 : 0;
    const float bestDot = best == 1 ? t1 : t0;
    if (t2 > bestDot)
    {
        best = 2;
    }
    return best;
}

/// A single triangle with corners 0, 1, 2 in the shape frame, rounded by the margin: a standalone shape and
/// the per-triangle proxy of mesh collision. Its normal is normalise((c1 - c0) x (c2 - c0)).
class klTriangleShape : public klPolyhedralConvexShape
{
public:
    klTriangleShape(const klVector3& p0, const klVector3& p1, const klVector3& p2);

    ~klTriangleShape() override {}

    /// A flat shape has no inertia: (0, 0, 0).
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "Triangle"; }

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return m_vertices[klTriangleSupportIndex(m_vertices, direction)];
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports,
                                   int count) const override;

    int getPenetrationDirectionCount() const override { return 2; }

    /// The normal for index 0, the negated normal otherwise.
    void getPenetrationDirection(int index, klVector3& direction) const override;

    int getVertexCount() const override { return 3; }

    int getEdgeCount() const override { return 3; }

    /// Corners index and (index + 1) mod 3.
    void getEdge(int index, klVector3& pointA, klVector3& pointB) const override;

    void getVertex(int index, klVector3& vertex) const override { vertex = m_vertices[index]; }

    int getPlaneCount() const override { return 1; }

    void getPlane(klVector3& normal, klVector3& supportPoint, int index) const override
    {
        getFacePlane(index, normal, supportPoint);
    }

    /// Within tolerance of the triangle's plane and inside its three edges widened by tolerance. A
    /// degenerate triangle contains nothing.
    bool containsPoint(const klVector3& point, float tolerance) const override;

    /// The normal, and corner 0 as the point of the plane.
    virtual void getFacePlane(int index, klVector3& normal, klVector3& point) const;

    /// normalise((c1 - c0) x (c2 - c0)); not finite for a degenerate triangle.
    klVector3 calcNormal() const
    {
        return (m_vertices[1] - m_vertices[0]).cross(m_vertices[2] - m_vertices[0]).normalized();
    }

    const klVector3* getVertices() const { return m_vertices; }

    /// Public so that mesh collision can re-aim one proxy triangle per mesh triangle.
    klVector3 m_vertices[3];
};
