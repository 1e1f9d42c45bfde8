#pragma once

#include "math/klTransform.h"
#include "math/klVector3.h"

class klSerializer;

/// Shape type numbers stored in klCollisionShape::m_shapeType. Collision dispatch, ray queries, drawing and
/// snapshot records switch on them, so the numbers are fixed; of these types only the sphere, cylinder and
/// compound have classes in this library so far.
enum klShapeType
{
    SHAPE_BOX = 0,
    SHAPE_TRIANGLE = 1,
    SHAPE_CONVEX_TRIANGLE_MESH = 3,
    SHAPE_CONVEX_HULL = 4,
    SHAPE_CONVEX_POINT_SET = 5,
    /// Boundary: types below it are polyhedral.
    SHAPE_FIRST_IMPLICIT_CONVEX = 7,
    SHAPE_SPHERE = 8,
    SHAPE_MULTI_SPHERE = 9,
    SHAPE_CAPSULE = 10,
    SHAPE_CONE = 11,
    SHAPE_CYLINDER = 13,
    SHAPE_UNIFORM_SCALING = 14,
    SHAPE_BOX_2D = 17,
    SHAPE_CONVEX_2D = 18,
    SHAPE_CUSTOM_CONVEX = 19,
    /// Boundary: types below it are convex.
    SHAPE_FIRST_CONCAVE = 20,
    SHAPE_TRIANGLE_MESH = 21,
    SHAPE_SCALED_TRIANGLE_MESH = 22,
    SHAPE_STATIC_PLANE = 28,
    /// Boundary: concave types lie strictly between SHAPE_FIRST_CONCAVE and this.
    SHAPE_LAST_CONCAVE = 30,
    SHAPE_COMPOUND = 31,
    /// Set by the base constructor until a concrete shape sets its own type.
    SHAPE_INVALID = 35
};

/// Default collision margin of convex shapes (world units).
constexpr float KL_CONVEX_DISTANCE_MARGIN = 0.04f;

inline bool klIsPolyhedralShapeType(int shapeType)
{
    return shapeType < SHAPE_FIRST_IMPLICIT_CONVEX;
}

inline bool klIsConvexShapeType(int shapeType)
{
    return shapeType < SHAPE_FIRST_CONCAVE;
}

inline bool klIsConcaveShapeType(int shapeType)
{
    return shapeType > SHAPE_FIRST_CONCAVE && shapeType < SHAPE_LAST_CONCAVE;
}

inline bool klIsCompoundShapeType(int shapeType)
{
    return shapeType == SHAPE_COMPOUND;
}

/// Diagonal of the inertia tensor of a solid box of the given mass and full edge lengths.
inline klVector3 klBoxInertia(float mass, const klVector3& lengths)
{
    const float lx2 = lengths.x() * lengths.x();
    const float ly2 = lengths.y() * lengths.y();
    const float lz2 = lengths.z() * lengths.z();
    return klVector3(ly2 + lz2, lx2 + lz2, lx2 + ly2) * (mass / 12.0f);
}

/// Abstract base of every collision shape. The creator owns a shape and deletes it after the objects that
/// refer to it; collision objects only point to their shape.
class klCollisionShape
{
public:
    klCollisionShape()
        : m_shapeType(SHAPE_INVALID)
        , m_userPointer(nullptr)
    {
    }

    virtual ~klCollisionShape() {}

    /// World-space box (aabbMin, aabbMax out) containing the shape, margin included, placed at transform.
    virtual void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const = 0;

    /// Sphere around the box of the shape under the identity transform (center, radius out).
    virtual void computeBoundingSphere(klVector3& center, float& radius) const;

    /// Length of the bounding-sphere centre plus its radius: how far a point of the shape can be from the
    /// shape origin.
    virtual float getAngularMotionRadius() const;

    virtual float getContactBreakingDistance(float factor) const { return getAngularMotionRadius() * factor; }

    virtual void setLocalScaling(const klVector3& scaling) = 0;

    virtual const klVector3& getLocalScaling() const = 0;

    /// Diagonal of the inertia tensor in the shape frame (inertia out).
    virtual void computeLocalInertia(float mass, klVector3& inertia) const = 0;

    virtual const char* getName() const = 0;

    virtual void setMargin(float margin) = 0;

    virtual float getMargin() const = 0;

    /// Size of the shape's snapshot record (klCollisionShapeData for the base).
    virtual int getSerializedSize() const;

    /// Fills the shape's snapshot record at dataBuffer; returns the record's type name.
    virtual const char* serialize(void* dataBuffer, klSerializer* serializer) const;

    /// Writes the shape as one "SHAP" chunk with its own address as the old pointer; nothing when the
    /// serializer refuses the chunk.
    virtual void serializeShapeChunk(klSerializer* serializer) const;

    int getShapeType() const { return m_shapeType; }

    bool isPolyhedral() const { return klIsPolyhedralShapeType(m_shapeType); }

    bool isConvex() const { return klIsConvexShapeType(m_shapeType); }

    bool isConcave() const { return klIsConcaveShapeType(m_shapeType); }

    bool isCompound() const { return klIsCompoundShapeType(m_shapeType); }

    /// Opaque slot for the application (the GL shape drawer caches its data here); the library never reads
    /// it.
    void* getUserPointer() const { return m_userPointer; }

    void setUserPointer(void* userPointer) { m_userPointer = userPointer; }

protected:
    int m_shapeType;
    void* m_userPointer;
};
