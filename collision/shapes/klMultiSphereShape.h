#pragma once

#include "collision/shapes/klCollisionShapeData.h"
#include "collision/shapes/klConvexInternalShape.h"
#include "math/klArray.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Snapshot record of one sphere of a multi-sphere.
struct klPositionAndRadius
{
    klVector3FloatData m_pos;
    float m_radius;
};

/// Snapshot record of a multi-sphere: the convex part and the spheres, written as an array chunk.
struct klMultiSphereShapeData
{
    klConvexInternalShapeData m_convexInternalShapeData;
    klPositionAndRadius* m_localPositionArrayPtr;
    int m_localPositionArraySize;
    char m_padding[4];
};

/// Convex hull of several spheres (a rounded shape such as a lozenge or a rounded triangle), each with its
/// own centre and radius in the shape frame, all scaled by the local scaling (radii by its x component).
/// The margin is the smallest radius, capped at the default margin; the core is the hull of the spheres
/// shrunk by it.
class klMultiSphereShape : public klConvexInternalShape
{
public:
    /// count spheres; negative radii count as 0 and non-finite spheres are left out.
    klMultiSphereShape(const klVector3* positions, const float* radii, int count);

    ~klMultiSphereShape() override {}

    /// Stores the absolute value and rescales the margin with the radii.
    void setLocalScaling(const klVector3& scaling) override;

    /// Box approximation over the local box.
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "MultiSphere"; }

    /// Exactly the hull's support: the best sphere's centre plus its radius along the unit direction.
    klVector3 localSupport(const klVector3& direction) const override;

    klVector3 localSupportNoMargin(const klVector3& direction) const override
    {
        return localSupport(direction) - direction.safeNormalized() * m_collisionMargin;
    }

    void batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports, int count) const override
    {
        for (int i = 0; i < count; ++i)
        {
            supports[i] = localSupportNoMargin(directions[i]);
        }
    }

    /// klMultiSphereShapeData.
    int getSerializedSize() const override;

    /// Fills the record and writes the unscaled spheres as one array chunk of klPositionAndRadius.
    const char* serialize(void* dataBuffer, klSerializer* serializer) const override;

    /// Ignored: the margin follows the radii.
    void setMargin(float /*margin*/) override {}

    int getSphereCount() const { return m_localPositions.size(); }

    /// Scaled centre of sphere index.
    klVector3 getSpherePosition(int index) const { return m_localPositions[index] * m_localScaling; }

    /// Scaled radius of sphere index.
    float getSphereRadius(int index) const { return m_radii[index] * m_localScaling.x(); }

private:
    void updateMargin();

    klArray<klVector3> m_localPositions;
    klArray<float> m_radii;
};
