#pragma once

#include "collision/shapes/klCollisionShape.h"
#include "collision/shapes/klCollisionShapeData.h"
#include "math/klAlignedAllocator.h"
#include "math/klArray.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klAabbTreeNode;
class klDynamicAabbTree;

/// One child of a compound: its placement in the compound frame and its shape (not owned).
struct klCompoundShapeChild
{
    klTransform m_transform;
    klCollisionShape* m_childShape;
    int m_childShapeType;
    float m_childMargin;
    /// Leaf of the child in the compound's tree; null without a tree.
    klAabbTreeNode* m_node;
};

/// Snapshot record of one child: its placement, its shape's record (written as its own shape chunk), the
/// shape's type and margin.
struct klCompoundShapeChildData
{
    klTransformFloatData m_transform;
    klCollisionShapeData* m_childShape;
    int m_childShapeType;
    float m_childMargin;
};

/// Snapshot record of a compound: the base record and the children, written as one array chunk.
struct klCompoundShapeData
{
    klCollisionShapeData m_collisionShapeData;
    klCompoundShapeChildData* m_childShapePtr;
    int m_numChildShapes;
    float m_collisionMargin;
};

/// Rigid group of child shapes, each placed by a transform in the compound frame. The compound does not
/// own its children: their creator deletes them after the compound. By default it keeps a tree over the
/// children's local boxes (leaves carry the child index), through which collision visits only the
/// children near the other object.
class klCompoundShape : public klCollisionShape
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR()

    /// enableDynamicAabbTree: keep the child tree (collision then visits children through it).
    explicit klCompoundShape(bool enableDynamicAabbTree = true);

    ~klCompoundShape() override;

    klCompoundShape(const klCompoundShape&) = delete;
    klCompoundShape& operator=(const klCompoundShape&) = delete;

    /// Union of the children's boxes at transform * child transform, grown by the compound's margin; an
    /// empty compound gives the point box at transform's origin, grown likewise.
    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override;

    /// Stores the absolute value and rescales the child origins and the children's own scaling by the ratio
    /// of new to old scaling (an axis whose old scaling was 0 stays flat). Shared children are rescaled
    /// for every user.
    void setLocalScaling(const klVector3& scaling) override;

    const klVector3& getLocalScaling() const override { return m_localScaling; }

    /// Box approximation over the compound's local box.
    void computeLocalInertia(float mass, klVector3& inertia) const override;

    const char* getName() const override { return "Compound"; }

    /// Extra margin around the union of the children's boxes (default 0: the children carry their own).
    void setMargin(float margin) override { m_collisionMargin = margin; }

    float getMargin() const override { return m_collisionMargin; }

    /// klCompoundShapeData.
    int getSerializedSize() const override;

    /// Fills the record, writes the children as one array chunk of klCompoundShapeChildData, and writes
    /// each child shape's own chunk unless the snapshot holds it already.
    const char* serialize(void* dataBuffer, klSerializer* serializer) const override;

    /// Appends a child; a null shape, the compound itself or a compound that holds this one is ignored.
    void addChildShape(const klTransform& localTransform, klCollisionShape* shape);

    /// Removes every child entry with this shape; the last entry takes a removed entry's index.
    void removeChildShape(klCollisionShape* shape);

    /// Removes the child at index (ignored when out of range); the last entry takes its index.
    void removeChildShapeByIndex(int index);

    int getNumChildShapes() const { return m_children.size(); }

    klCollisionShape* getChildShape(int index) { return m_children[index].m_childShape; }

    const klCollisionShape* getChildShape(int index) const { return m_children[index].m_childShape; }

    /// Placement of child index in the compound frame.
    const klTransform& getChildTransform(int index) const { return m_children[index].m_transform; }

    void updateChildTransform(int index, const klTransform& localTransform);

    /// The optional tree over the children's local boxes (leaf data: the child index); null without one.
    klDynamicAabbTree* getDynamicAabbTree() const { return m_dynamicAabbTree; }

    /// Box of child index in the compound frame (min, max out).
    void getChildAabb(int index, klVector3& aabbMin, klVector3& aabbMax) const;

    /// Changes whenever children are added or removed (collision algorithms rebuild their child lists).
    int getUpdateRevision() const { return m_updateRevision; }

protected:
    klArray<klCompoundShapeChild> m_children;
    klVector3 m_localScaling;
    float m_collisionMargin;
    int m_updateRevision;
    klDynamicAabbTree* m_dynamicAabbTree;

private:
    /// Re-boxes every leaf of the child tree (after a scaling change).
    void refreshChildTree();
};
