#pragma once

#include "collision/shapes/klConvexInternalShape.h"
#include "math/klVector3.h"

/// Abstract convex shape given by vertices, edges and face planes; its generic support mapping scans the
/// vertices. Base of the box and the triangle.
class klPolyhedralConvexShape : public klConvexInternalShape
{
public:
    ~klPolyhedralConvexShape() override {}

    /// Never reached by the concrete shapes, which give their own inertia: the box of the shape's extents.
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    /// The vertex with the largest dot product with direction (the first of equal ones wins); a zero
    /// direction scans along (1, 0, 0).
    klVector3 localSupportNoMargin(const klVector3& direction) const override;

    /// Per unnormalised direction; the winning dot product is left in the fourth lane of each support.
    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports,
                                   int count) const override;

    virtual int getVertexCount() const = 0;

    virtual int getEdgeCount() const = 0;

    /// Endpoints of edge index (pointA, pointB out), margin excluded.
    virtual void getEdge(int index, klVector3& pointA, klVector3& pointB) const = 0;

    /// Vertex index (vertex out), margin excluded.
    virtual void getVertex(int index, klVector3& vertex) const = 0;

    virtual int getPlaneCount() const = 0;

    /// Unit outward normal and a point of face index (normal, supportPoint out).
    virtual void getPlane(klVector3& normal, klVector3& supportPoint, int index) const = 0;

    /// Whether point (shape frame) lies inside the margin-free shape, widened by tolerance.
    virtual bool containsPoint(const klVector3& point, float tolerance) const = 0;

protected:
    klPolyhedralConvexShape() {}
};
