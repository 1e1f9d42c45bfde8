#pragma once

#include "collision/shapes/klCollisionShape.h"
#include "collision/shapes/klCollisionShapeData.h"
#include "math/klAlignedAllocator.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Snapshot record of a static plane: the base part, the scaling, the unit normal and the constant.
struct klStaticPlaneShapeData
{
    klCollisionShapeData m_collisionShapeData;
    klVector3FloatData m_localScaling;
    klVector3FloatData m_planeNormal;
    float m_planeConstant;
    char m_pad[4];
};

/// Infinite static plane: the solid half-space below the points x of its frame with
/// normal . x = constant; the normal points out of the solid. Meant for static objects only, since its box
/// spans the world (a moving object with such a box is disabled by the world).
class klStaticPlaneShape : public klCollisionShape
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR()

    /// normal need not be unit length (it is normalised); a zero or non-finite one gives (0, 1, 0).
    klStaticPlaneShape(const klVector3& planeNormal, float planeConstant);

    ~klStaticPlaneShape() override {}

    /// KL_LARGE_FLOAT on every side, except along a world axis that the normal lies on exactly, where the
    /// box is the plane plus and minus the margin.
    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override;

    /// Stored (component-wise absolute value) and written to the snapshot; an infinite plane keeps its
    /// normal and constant.
    void setLocalScaling(const klVector3& scaling) override { m_localScaling = scaling.absolute(); }

    const klVector3& getLocalScaling() const override { return m_localScaling; }

    /// A static plane does not move: (0, 0, 0).
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "STATICPLANE"; }

    /// Stored only: contacts and rays measure against the plane itself.
    void setMargin(float margin) override { m_collisionMargin = margin; }

    float getMargin() const override { return m_collisionMargin; }

    /// klStaticPlaneShapeData.
    int getSerializedSize() const override;

    const char* serialize(void* dataBuffer, klSerializer* serializer) const override;

    /// Unit normal in the shape frame.
    const klVector3& getPlaneNormal() const { return m_planeNormal; }

    float getPlaneConstant() const { return m_planeConstant; }

protected:
    klVector3 m_localScaling;
    klVector3 m_planeNormal;
    float m_planeConstant;
    float m_collisionMargin;
};
