#pragma once

#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klConcaveShape.h"
#include "collision/shapes/klWrapperShape.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klTriangleCallback;
class klTriangleRaycastCallback;

/// A triangle mesh shape scaled per axis without rebuilding its hierarchy (SHAPE_SCALED_TRIANGLE_MESH), so
/// that one mesh can be placed at several sizes. Queries map into the child's frame, walk its hierarchy
/// and scale the triangles back. The child is not owned. A scaling with a zero or non-finite component
/// has no triangles.
class klScaledBvhTriangleMeshShape : public klConcaveShape, public klShapeWrapper
{
public:
    klScaledBvhTriangleMeshShape(klBvhTriangleMeshShape* childShape, const klVector3& localScaling);

    ~klScaledBvhTriangleMeshShape() override {}

    /// The child's local box scaled (mirrored corners reordered), margin included, placed at transform.
    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override;

    /// Stored as given: a negative component mirrors the mesh.
    void setLocalScaling(const klVector3& scaling) override { m_localScaling = scaling; }

    const klVector3& getLocalScaling() const override { return m_localScaling; }

    const char* getName() const override { return "SCALEDBVHTRIANGLEMESH"; }

    /// klTriangleMeshShapeData with a child, the base record without one.
    int getSerializedSize() const override;

    /// The child's mesh record under this shape's own name and type, its scaling the product of the
    /// storage's and this shape's (what the queries see).
    const char* serialize(void* dataBuffer, klSerializer* serializer) const override;

    void visitTrianglesInBox(klTriangleCallback* callback, const klVector3& boxMin,
                             const klVector3& boxMax) const override;

    /// The scaled triangles the segment from-to (this shape's frame) may cross, tested by callback inline;
    /// the walk is bounded by its hit fraction as in klBvhTriangleMeshShape::performRaycast.
    void performRaycast(klTriangleRaycastCallback* callback, const klVector3& from,
                        const klVector3& to) const;

    klCollisionShape* getWrappedShape() const override { return m_childShape; }

    klBvhTriangleMeshShape* getChildShape() const { return m_childShape; }

private:
    /// Whether every scaling component is finite and non-zero.
    bool hasUsableScaling() const;

    klVector3 m_localScaling;
    klBvhTriangleMeshShape* m_childShape;
};
