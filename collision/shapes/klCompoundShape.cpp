/*
 * Groups child shapes under one shape, combines their boxes and inertia, and writes them to
 * snapshots. The child array and the optional tree describe the same children: an entry holds its
 * leaf, and the leaf holds the entry's index. Adding, removing, moving and rescaling children must
 * therefore update both sides. Additions and removals also raise the revision, so that users can
 * notice that their child lists are out of date.
 */
#include "collision/shapes/klCompoundShape.h"

#include "collision/broadphase/klDynamicAabbTree.h"
#include "math/klSerializer.h"
#include "math/klSerializerSchema.h"

#include <cstdint>

// Every field of both snapshot records is named here, so a field added to either struct needs a
// line of its own.
KL_CHECK_RECORD_SIZE(klCompoundShapeChildData);
KL_CHECK_RECORD_FIELD(klCompoundShapeChildData, m_transform);
KL_CHECK_RECORD_FIELD(klCompoundShapeChildData, m_childShape);
KL_CHECK_RECORD_FIELD(klCompoundShapeChildData, m_childShapeType);
KL_CHECK_RECORD_FIELD(klCompoundShapeChildData, m_childMargin);
KL_CHECK_RECORD_SIZE(klCompoundShapeData);
KL_CHECK_RECORD_FIELD(klCompoundShapeData, m_collisionShapeData);
KL_CHECK_RECORD_FIELD(klCompoundShapeData, m_childShapePtr);
KL_CHECK_RECORD_FIELD(klCompoundShapeData, m_numChildShapes);
KL_CHECK_RECORD_FIELD(klCompoundShapeData, m_collisionMargin);

// Scaling starts at 1 so that the first setLocalScaling yields a ratio equal to the requested
// scaling. Without a tree, every child's m_node stays null, and the other methods test for that.
klCompoundShape::klCompoundShape(bool enableDynamicAabbTree)
    : m_localScaling(1.0f, 1.0f, 1.0f)
    , m_collisionMargin(0.0f)
    , m_updateRevision(1)
    , m_dynamicAabbTree(enableDynamicAabbTree ? new klDynamicAabbTree() : nullptr)
{
    m_shapeType = SHAPE_COMPOUND;
}

klCompoundShape::~klCompoundShape()
{
    // Only the tree is owned; the child shapes are left to their creator. Deleting a null tree
    // does nothing.
    delete m_dynamicAabbTree;
}

/// The tree leaf's payload for a child index.
static void* childIndexData(int index)
{
    // Widening to pointer size first keeps the integer-to-pointer cast well matched. Index 0
    // typically becomes a null pointer, so null leaf data still names a child.
    return reinterpret_cast<void*>(static_cast<std::intptr_t>(index));
}

void klCompoundShape::getChildAabb(int index, klVector3& aabbMin, klVector3& aabbMax) const
{
    const klCompoundShapeChild& child = m_children[index];
    child.m_childShape->computeAabb(child.m_transform, aabbMin, aabbMax);
}

void klCompoundShape::refreshChildTree()
{
    // With a tree, every entry has a leaf, because addChildShape drops a child whose leaf could
    // not be made; the loop below needs no null test.
    if (m_dynamicAabbTree == nullptr)
    {
        return;
    }
    for (int i = 0; i < m_children.size(); ++i)
    {
        klAabbVolume volume;
        getChildAabb(i, volume.m_min, volume.m_max);
        m_dynamicAabbTree->updateLeaf(m_children[i].m_node, volume);
    }
}

void klCompoundShape::computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const
{
    const int count = m_children.size();
    if (count == 0)
    {
        // The loop does not run for an empty compound, so this point box goes straight on to the
        // margin step.
        aabbMin = transform.getOrigin();
        aabbMax = transform.getOrigin();
    }
    for (int i = 0; i < count; ++i)
    {
        klVector3 childMin;
        klVector3 childMax;
        // The product takes child coordinates through the compound frame into the frame that
        // transform leads to.
        m_children[i].m_childShape->computeAabb(transform * m_children[i].m_transform, childMin, childMax);
        if (i == 0)
        {
            // The first box seeds the result; merging into the caller's incoming values would let
            // stale numbers enlarge it.
            aabbMin = childMin;
            aabbMax = childMax;
        }
        else
        {
            aabbMin.setMin(childMin);
            aabbMax.setMax(childMax);
        }
    }
    const klVector3 margin(m_collisionMargin, m_collisionMargin, m_collisionMargin);
    aabbMin -= margin;
    aabbMax += margin;
}

// Works by ratio because children hold already scaled values. Going from scaling 2 to 3 on an axis
// gives ratio 1.5: a child origin at 4 moves to 6, and a child scaling of 2 becomes 3, so a
// child's own proportions survive.
void klCompoundShape::setLocalScaling(const klVector3& scaling)
{
    const klVector3 newScaling = scaling.absolute();
    klVector3 ratio;
    for (int i = 0; i < 3; ++i)
    {
        // A zero scaling has already collapsed the axis; dividing by it would spread NaN into the children.
        ratio[i] = m_localScaling[i] != 0.0f ? newScaling[i] / m_localScaling[i] : 0.0f;
    }
    for (int i = 0; i < m_children.size(); ++i)
    {
        klCompoundShapeChild& child = m_children[i];
        child.m_transform.setOrigin(child.m_transform.getOrigin() * ratio);
        child.m_childShape->setLocalScaling(child.m_childShape->getLocalScaling() * ratio);
    }
    // Stored only now, since the ratios above need the old scaling; the leaves are then re-boxed
    // because child origins and sizes have both changed.
    m_localScaling = newScaling;
    refreshChildTree();
}

void klCompoundShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    klVector3 aabbMin;
    klVector3 aabbMax;
    computeAabb(klTransform::getIdentity(), aabbMin, aabbMax);
    // Only the side lengths count, margin included: a box from -1 to 3 contributes length 4, and
    // its offset from the compound origin has no effect.
    inertia = klBoxInertia(mass, aabbMax - aabbMin);
}

/// True when target is shape or a child at any depth below it. Children of an existing compound never form a
/// cycle (addChildShape refuses one), so the walk ends; budget bounds the work over sub-compounds shared
/// along many paths, and running out counts as found.
static bool klShapeReaches(const klCollisionShape* shape, const klCollisionShape* target, int& budget)
{
    if (shape == target)
    {
        return true;
    }
    if (!shape->isCompound())
    {
        return false;
    }
    // Passed by reference, so the whole walk shares one count; only compounds use it up, since
    // other shapes have returned already.
    if (--budget < 0)
    {
        return true;
    }
    const klCompoundShape* compound = static_cast<const klCompoundShape*>(shape);
    for (int i = 0; i < compound->getNumChildShapes(); ++i)
    {
        if (klShapeReaches(compound->getChildShape(i), target, budget))
        {
            return true;
        }
    }
    return false;
}

void klCompoundShape::addChildShape(const klTransform& localTransform, klCollisionShape* shape)
{
    // A null child would crash every query that walks the children, and a compound below itself (directly or
    // through other compounds) would make those walks recurse forever.
    int budget = 1 << 20;
    if (shape == nullptr || klShapeReaches(shape, this, budget))
    {
        return;
    }
    klCompoundShapeChild child;
    child.m_transform = localTransform;
    child.m_childShape = shape;
    // Type and margin are copied at this moment; a later setMargin on the child does not reach
    // this entry, and serialize writes the copy.
    child.m_childShapeType = shape->getShapeType();
    child.m_childMargin = shape->getMargin();
    child.m_node = nullptr;
    if (m_dynamicAabbTree != nullptr)
    {
        klAabbVolume volume;
        shape->computeAabb(localTransform, volume.m_min, volume.m_max);
        // The current size is the index the child will get from push_back, so the leaf is labelled
        // before the entry exists.
        child.m_node = m_dynamicAabbTree->insert(volume, childIndexData(m_children.size()));
        if (child.m_node == nullptr)
        {
            return; // out of memory for the tree: the child is not added
        }
    }
    const int before = m_children.size();
    m_children.push_back(child);
    // An unchanged size means the append failed. The leaf is taken out again, or the tree would
    // report an index with no entry.
    if (m_children.size() == before)
    {
        if (child.m_node != nullptr)
        {
            m_dynamicAabbTree->remove(child.m_node);
        }
        return;
    }
    ++m_updateRevision;
}

void klCompoundShape::removeChildShape(klCollisionShape* shape)
{
    // Walk down so that the entry swapped in from the end has already been examined.
    for (int i = m_children.size() - 1; i >= 0; --i)
    {
        // There is no early exit, as one shape may be added several times. For A, B, A, removing A
        // drops index 2, keeps B at 1, then drops index 0, where B moves in.
        if (m_children[i].m_childShape == shape)
        {
            removeChildShapeByIndex(i);
        }
    }
}

void klCompoundShape::removeChildShapeByIndex(int index)
{
    if (index < 0 || index >= m_children.size())
    {
        return;
    }
    if (m_children[index].m_node != nullptr)
    {
        // The leaf goes first, while the entry that points to it still exists.
        m_dynamicAabbTree->remove(m_children[index].m_node);
    }
    // If the removed child was the last one, index now equals the size and no leaf needs a new
    // label.
    m_children.removeAtIndex(index);
    // The former last child now has this index: its leaf says so.
    if (index < m_children.size() && m_children[index].m_node != nullptr)
    {
        m_children[index].m_node->m_data = childIndexData(index);
    }
    ++m_updateRevision;
}

void klCompoundShape::updateChildTransform(int index, const klTransform& localTransform)
{
    if (index < 0 || index >= m_children.size())
    {
        return;
    }
    // Must precede getChildAabb, which reads the stored transform. The revision stays the same, as
    // it tracks additions and removals only.
    m_children[index].m_transform = localTransform;
    if (m_children[index].m_node != nullptr)
    {
        klAabbVolume volume;
        getChildAabb(index, volume.m_min, volume.m_max);
        m_dynamicAabbTree->updateLeaf(m_children[index].m_node, volume);
    }
}

int klCompoundShape::getSerializedSize() const
{
    return int(sizeof(klCompoundShapeData));
}

const char* klCompoundShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    klCompoundShapeData* data = static_cast<klCompoundShapeData*>(dataBuffer);
    klCollisionShape::serialize(&data->m_collisionShapeData, serializer);
    data->m_collisionMargin = m_collisionMargin;
    const int count = m_children.size();
    data->m_numChildShapes = count;
    data->m_childShapePtr = nullptr;
    if (count == 0)
    {
        return "klCompoundShapeData";
    }
    const void* children = m_children.data();
    klChunk* chunk = serializer->allocateChunk(int(sizeof(klCompoundShapeChildData)), count);
    if (chunk == nullptr)
    {
        return "klCompoundShapeData";
    }
    // The live array's address identifies the chunk: the same pointer goes to completeChunk below,
    // which ties this reference to the written records.
    data->m_childShapePtr = static_cast<klCompoundShapeChildData*>(serializer->uniquePointer(children));
    klCompoundShapeChildData* records = static_cast<klCompoundShapeChildData*>(chunk->m_oldAddress);
    for (int i = 0; i < count; ++i)
    {
        const klCompoundShapeChild& child = m_children[i];
        child.m_transform.serialize(records[i].m_transform);
        // Refers to the child by its unique pointer, so its own chunk can be written later, after
        // this array is complete.
        records[i].m_childShape =
            static_cast<klCollisionShapeData*>(serializer->uniquePointer(child.m_childShape));
        records[i].m_childShapeType = child.m_childShapeType;
        records[i].m_childMargin = child.m_childMargin;
    }
    serializer->completeChunk(chunk, "klCompoundShapeChildData", KL_CHUNK_ARRAY, children);
    // Each child shape once per snapshot, however many compounds or objects share it.
    for (int i = 0; i < count; ++i)
    {
        const klCollisionShape* shape = m_children[i].m_childShape;
        if (serializer->findChunkPointer(shape) == nullptr)
        {
            shape->serializeShapeChunk(serializer);
        }
    }
    return "klCompoundShapeData";
}
