#pragma once

#include "collision/shapes/klPolyhedralConvexShape.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Sign-select of halfExtents by direction: component i is +h[i] when direction[i] >= 0, else -h[i].
inline klVector3 klBoxSignSelect(const klVector3& halfExtents, const klVector3& direction)
{
    return klVector3(direction.x() >= 0.0f ? halfExtents.x() : -halfExtents.x(),
                     direction.y() >= 0.0f ? halfExtents.y() : -halfExtents.y(),
                     direction.z() >= 0.0f ? halfExtents.z() : -halfExtents.z());
}

/// Solid box centred on the origin of its frame. Its outer size (half extents with margin) stays fixed
/// when the margin or the scaling changes: the stored dimensions are the outer half extents minus the
/// margin.
class klBoxShape : public klPolyhedralConvexShape
{
public:
    /// halfExtents are the outer half extents (margin included).
    explicit klBoxShape(const klVector3& halfExtents);

    ~klBoxShape() override {}

    /// Box of the outer half extents rotated by transform's basis, centred on its origin.
    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override;

    /// Keeps the unscaled outer size and rescales it; an axis whose old scaling was 0 stays flat.
    void setLocalScaling(const klVector3& scaling) override;

    /// Solid box of the outer half extents.
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "Box"; }

    /// Keeps the outer half extents unchanged.
    void setMargin(float margin) override;

    klVector3 localSupport(const klVector3& direction) const override
    {
        return klBoxSignSelect(outerHalfExtents(), direction);
    }

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return klBoxSignSelect(m_implicitShapeDimensions, direction);
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports,
                                   int count) const override;

    int getPenetrationDirectionCount() const override { return 6; }

    /// The axis directions +x, -x, +y, -y, +z, -z for indices 0 to 5.
    void getPenetrationDirection(int index, klVector3& direction) const override;

    int getVertexCount() const override { return 8; }

    int getEdgeCount() const override { return 12; }

    void getEdge(int index, klVector3& pointA, klVector3& pointB) const override;

    /// Bit 0, 1, 2 of index select the negative x, y, z half extent.
    void getVertex(int index, klVector3& vertex) const override;

    int getPlaneCount() const override { return 6; }

    /// The unit outward normal of face index and the corner of that face (margin included) that the support
    /// along the normal picks.
    void getPlane(klVector3& normal, klVector3& supportPoint, int index) const override;

    /// Inside the margin-free box widened by tolerance on every side.
    bool containsPoint(const klVector3& point, float tolerance) const override;

    /// Face index 0 to 5 as a unit normal (plane x, y, z) and constant (plane[3]) with
    /// normal . x + constant = 0 on the margin-free face; other indices leave plane unchanged.
    virtual void getFacePlane(float plane[4], int index) const;

    /// Half extents with margin.
    klVector3 outerHalfExtents() const { return outerDimensions(); }

    /// Half extents without margin.
    const klVector3& innerHalfExtents() const { return m_implicitShapeDimensions; }
};
