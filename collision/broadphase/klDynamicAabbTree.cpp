#include "collision/broadphase/klDynamicAabbTree.h"

#include "math/klAlignedAllocator.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>

klDynamicAabbTree::klDynamicAabbTree()
    : m_root(nullptr)
    , m_freeNode(nullptr)
    , m_reinsertLevels(-1)
    , m_leafCount(0)
    , m_rebalancePath(0)
{
}

klDynamicAabbTree::~klDynamicAabbTree()
{
    clear();
    m_pairStack.clear();
}

klAabbTreeNode* klDynamicAabbTree::createNode(klAabbTreeNode* parent, const klAabbVolume& volume, void* data)
{
    klAabbTreeNode* node = m_freeNode;
    if (node)
    {
        m_freeNode = nullptr;
    }
    else
    {
        // Corners are read as 4-lane vectors, so nodes are 16-byte aligned.
        node = static_cast<klAabbTreeNode*>(klAllocAligned(sizeof(klAabbTreeNode), 16));
        new (node) klAabbTreeNode;
    }
    node->m_parent = parent;
    node->m_volume = volume;
    node->m_children[1] = nullptr;
    node->m_data = data;
    return node;
}

void klDynamicAabbTree::releaseNode(klAabbTreeNode* node)
{
    // A single cached node makes the remove-then-insert of an update allocation-free.
    klFreeAligned(m_freeNode);
    m_freeNode = node;
}

void klDynamicAabbTree::releaseSubtree(klAabbTreeNode* node)
{
    // Iterative post-order walk through the parent links, so a degenerate (list-shaped) tree cannot exhaust
    // the call stack. Each visit of an internal node hands out its second child and shifts the first one into
    // the second slot; a node whose second slot is empty has no children left and is released.
    klAabbTreeNode* current = node;
    while (current)
    {
        klAabbTreeNode* child = current->m_children[1];
        if (child)
        {
            current->m_children[1] = current->m_children[0];
            current->m_children[0] = nullptr;
            current = child;
            continue;
        }
        klAabbTreeNode* parent = (current == node) ? nullptr : current->m_parent;
        releaseNode(current);
        current = parent;
    }
}

void klDynamicAabbTree::clear()
{
    if (m_root)
    {
        releaseSubtree(m_root);
    }
    klFreeAligned(m_freeNode);
    m_freeNode = nullptr;
    m_root = nullptr;
    m_leafCount = 0;
    m_reinsertLevels = -1;
    m_pairStack.clear();
    m_rebalancePath = 0;
}

void klDynamicAabbTree::insertLeafAt(klAabbTreeNode* start, klAabbTreeNode* leaf)
{
    if (!m_root)
    {
        m_root = leaf;
        leaf->m_parent = nullptr;
        return;
    }
    klAabbTreeNode* sibling = start ? start : m_root;
    const klVector3 leafCentre = leaf->m_volume.m_min + leaf->m_volume.m_max;
    while (sibling->isInternal())
    {
        // Ties go to child 1.
        const float proximity0 = klCentreProximity(leafCentre, sibling->m_children[0]->m_volume);
        const float proximity1 = klCentreProximity(leafCentre, sibling->m_children[1]->m_volume);
        sibling = sibling->m_children[proximity1 <= proximity0 ? 1 : 0];
    }
    klAabbTreeNode* parent = sibling->m_parent;
    klAabbTreeNode* node = createNode(parent, klAabbMerge(leaf->m_volume, sibling->m_volume), nullptr);
    node->m_children[0] = sibling;
    node->m_children[1] = leaf;
    sibling->m_parent = node;
    leaf->m_parent = node;
    if (parent)
    {
        parent->m_children[parent->m_children[0] == sibling ? 0 : 1] = node;
        // Grow the ancestors until one already holds the grown box.
        klAabbTreeNode* child = node;
        while (parent)
        {
            if (klAabbContains(parent->m_volume, child->m_volume))
            {
                break;
            }
            parent->m_volume = klAabbMerge(parent->m_children[0]->m_volume, parent->m_children[1]->m_volume);
            child = parent;
            parent = parent->m_parent;
        }
    }
    else
    {
        m_root = node;
    }
}

klAabbTreeNode* klDynamicAabbTree::detachLeaf(klAabbTreeNode* leaf)
{
    if (leaf == m_root)
    {
        m_root = nullptr;
        return nullptr;
    }
    klAabbTreeNode* parent = leaf->m_parent;
    klAabbTreeNode* grandParent = parent->m_parent;
    klAabbTreeNode* sibling = parent->m_children[parent->m_children[0] == leaf ? 1 : 0];
    if (grandParent)
    {
        grandParent->m_children[grandParent->m_children[0] == parent ? 0 : 1] = sibling;
        sibling->m_parent = grandParent;
        releaseNode(parent);
        // Shrink the ancestors; once a box stops changing, the ones above it cannot change either.
        klAabbTreeNode* node = grandParent;
        while (node)
        {
            const klAabbVolume saved = node->m_volume;
            node->m_volume = klAabbMerge(node->m_children[0]->m_volume, node->m_children[1]->m_volume);
            if (klAabbEqual(saved, node->m_volume))
            {
                return node;
            }
            node = node->m_parent;
        }
        return m_root;
    }
    m_root = sibling;
    sibling->m_parent = nullptr;
    releaseNode(parent);
    return m_root;
}

klAabbTreeNode* klDynamicAabbTree::insert(const klAabbVolume& volume, void* data)
{
    klAabbTreeNode* leaf = createNode(nullptr, volume, data);
    insertLeafAt(m_root, leaf);
    ++m_leafCount;
    return leaf;
}

void klDynamicAabbTree::remove(klAabbTreeNode* leaf)
{
    assert(holdsLeaf(leaf) && "remove takes a leaf of this tree");
    assert(m_leafCount > 0);
    detachLeaf(leaf);
    releaseNode(leaf);
    --m_leafCount;
}

void klDynamicAabbTree::updateLeaf(klAabbTreeNode* leaf, const klAabbVolume& volume)
{
    assert(holdsLeaf(leaf) && "updateLeaf takes a leaf of this tree");
    klAabbTreeNode* start = detachLeaf(leaf);
    if (start)
    {
        if (m_reinsertLevels >= 0)
        {
            for (int i = 0; i < m_reinsertLevels && start->m_parent; ++i)
            {
                start = start->m_parent;
            }
        }
        else
        {
            start = m_root;
        }
    }
    leaf->m_volume = volume;
    insertLeafAt(start, leaf);
}

bool klDynamicAabbTree::updateLeaf(klAabbTreeNode* leaf, klAabbVolume& volume, const klVector3& velocity,
                                   float margin)
{
    assert(holdsLeaf(leaf) && "updateLeaf takes a leaf of this tree");
    if (klAabbContains(leaf->m_volume, volume))
    {
        return false;
    }
    const klVector3 grow(margin, margin, margin);
    volume.m_min -= grow;
    volume.m_max += grow;
    for (int axis = 0; axis < 3; ++axis)
    {
        if (velocity[axis] > 0.0f)
        {
            volume.m_max[axis] += velocity[axis];
        }
        else
        {
            volume.m_min[axis] += velocity[axis];
        }
    }
    updateLeaf(leaf, volume);
    return true;
}

klAabbTreeNode* klDynamicAabbTree::promoteByAddress(klAabbTreeNode* node)
{
    klAabbTreeNode* parent = node->m_parent;
    // Nodes out of address order are swapped on the way down: a cheap, deterministic source of rotations
    // that slowly reshapes the tree without measuring it.
    if (!parent || reinterpret_cast<std::uintptr_t>(parent) <= reinterpret_cast<std::uintptr_t>(node))
    {
        return node;
    }
    const int i = parent->m_children[1] == node ? 1 : 0;
    const int j = 1 - i;
    klAabbTreeNode* sibling = parent->m_children[j];
    klAabbTreeNode* grandParent = parent->m_parent;
    if (grandParent)
    {
        grandParent->m_children[grandParent->m_children[1] == parent ? 1 : 0] = node;
    }
    else
    {
        m_root = node;
    }
    sibling->m_parent = node;
    parent->m_parent = node;
    node->m_parent = grandParent;
    parent->m_children[0] = node->m_children[0];
    parent->m_children[1] = node->m_children[1];
    node->m_children[0]->m_parent = parent;
    node->m_children[1]->m_parent = parent;
    node->m_children[i] = parent;
    node->m_children[j] = sibling;
    const klAabbVolume volume = parent->m_volume;
    parent->m_volume = node->m_volume;
    node->m_volume = volume;
    return parent;
}

void klDynamicAabbTree::rebalance(int passes)
{
    if (passes < 0)
    {
        passes = m_leafCount;
    }
    if (!m_root || passes <= 0)
    {
        return;
    }
    for (int pass = 0; pass < passes; ++pass)
    {
        klAabbTreeNode* node = m_root;
        unsigned int bit = 0;
        while (node->isInternal())
        {
            node = promoteByAddress(node);
            node = node->m_children[(m_rebalancePath >> bit) & 1u];
            bit = (bit + 1u) & 31u;
        }
        klAabbTreeNode* start = detachLeaf(node);
        if (start)
        {
            start = m_root;
        }
        insertLeafAt(start, node);
        ++m_rebalancePath;
    }
}

/// A leaf and the doubled centre of its box, the key of the top-down build's median split.
struct klLeafCentre
{
    klAabbTreeNode* m_leaf;
    klVector3 m_centre;
};

klAabbTreeNode* klDynamicAabbTree::buildSubtree(klLeafCentre* leaves, int count, klAabbTreeNode* parent)
{
    if (count == 1)
    {
        leaves[0].m_leaf->m_parent = parent;
        return leaves[0].m_leaf;
    }
    klVector3 low = leaves[0].m_centre;
    klVector3 high = leaves[0].m_centre;
    for (int i = 1; i < count; ++i)
    {
        low.setMin(leaves[i].m_centre);
        high.setMax(leaves[i].m_centre);
    }
    const klVector3 spread = high - low;
    const int axis =
        spread[0] >= spread[1] ? (spread[0] >= spread[2] ? 0 : 2) : (spread[1] >= spread[2] ? 1 : 2);
    const int half = count / 2;
    // Ties on the axis fall back to the other coordinates, so that the split depends on the boxes only.
    std::nth_element(leaves, leaves + half, leaves + count,
                     [axis](const klLeafCentre& a, const klLeafCentre& b)
                     {
                         for (int k = 0; k < 3; ++k)
                         {
                             const int key = (axis + k) % 3;
                             if (a.m_centre[key] != b.m_centre[key])
                             {
                                 return a.m_centre[key] < b.m_centre[key];
                             }
                         }
                         return false;
                     });
    klAabbTreeNode* node = createNode(parent, klAabbVolume(), nullptr);
    node->m_children[0] = buildSubtree(leaves, half, node);
    node->m_children[1] = buildSubtree(leaves + half, count - half, node);
    node->m_volume = klAabbMerge(node->m_children[0]->m_volume, node->m_children[1]->m_volume);
    return node;
}

void klDynamicAabbTree::rebuildTopDown()
{
    if (!m_root || m_root->isLeaf())
    {
        return;
    }
    klArray<klLeafCentre> leaves;
    leaves.reserve(m_leafCount);
    if (leaves.capacity() < m_leafCount)
    {
        return;
    }
    // Collect the leaves and free the internal nodes in one walk; a node's children are read before it goes.
    klArray<klAabbTreeNode*> stack;
    stack.push_back(m_root);
    while (stack.size() > 0)
    {
        klAabbTreeNode* node = stack.back();
        stack.pop_back();
        if (node->isLeaf())
        {
            klLeafCentre entry;
            entry.m_leaf = node;
            entry.m_centre = node->m_volume.m_min + node->m_volume.m_max;
            for (int k = 0; k < 3; ++k)
            {
                // A NaN key would break the median's ordering; such leaves sort last.
                if (!(entry.m_centre[k] == entry.m_centre[k]))
                {
                    entry.m_centre[k] = KL_LARGE_FLOAT;
                }
            }
            leaves.push_back(entry);
            continue;
        }
        stack.push_back(node->m_children[1]);
        stack.push_back(node->m_children[0]);
        klFreeAligned(node);
    }
    m_root = buildSubtree(leaves.data(), leaves.size(), nullptr);
}

void klDynamicAabbTree::queryVolume(const klAabbTreeNode* root, const klAabbVolume& volume,
                                    klAabbTreeCallback& callback) const
{
    walk<FIXED_QUERY_STACK>(
        root, [&volume](const klAabbTreeNode* node) { return klAabbOverlaps(node->m_volume, volume); },
        callback);
}

void klDynamicAabbTree::findOverlappingLeafPairs(const klAabbTreeNode* rootA, const klAabbTreeNode* rootB,
                                                 klAabbTreeCallback& callback)
{
    if (!rootA || !rootB)
    {
        return;
    }
    m_pairStack.resize(128);
    if (m_pairStack.size() < 128)
    {
        return;
    }
    int threshold = 124;
    int depth = 1;
    m_pairStack[0] = NodePair(rootA, rootB);
    while (depth > 0)
    {
        const NodePair pair = m_pairStack[--depth];
        if (depth > threshold)
        {
            const int grown = m_pairStack.size() * 2;
            m_pairStack.resize(grown);
            if (m_pairStack.size() < grown)
            {
                // Out of memory: stop rather than write past the stack.
                return;
            }
            threshold = grown - 4;
        }
        const klAabbTreeNode* a = pair.m_a;
        const klAabbTreeNode* b = pair.m_b;
        if (a == b)
        {
            if (a->isInternal())
            {
                m_pairStack[depth++] = NodePair(a->m_children[0], a->m_children[0]);
                m_pairStack[depth++] = NodePair(a->m_children[1], a->m_children[1]);
                m_pairStack[depth++] = NodePair(a->m_children[0], a->m_children[1]);
            }
        }
        else if (klAabbOverlaps(a->m_volume, b->m_volume))
        {
            if (a->isInternal())
            {
                if (b->isInternal())
                {
                    m_pairStack[depth++] = NodePair(a->m_children[0], b->m_children[0]);
                    m_pairStack[depth++] = NodePair(a->m_children[1], b->m_children[0]);
                    m_pairStack[depth++] = NodePair(a->m_children[0], b->m_children[1]);
                    m_pairStack[depth++] = NodePair(a->m_children[1], b->m_children[1]);
                }
                else
                {
                    m_pairStack[depth++] = NodePair(a->m_children[0], b);
                    m_pairStack[depth++] = NodePair(a->m_children[1], b);
                }
            }
            else if (b->isInternal())
            {
                m_pairStack[depth++] = NodePair(a, b->m_children[0]);
                m_pairStack[depth++] = NodePair(a, b->m_children[1]);
            }
            else
            {
                callback.processPair(a, b);
            }
        }
    }
}

namespace
{
/// Hands each leaf a walk reaches to processPair as (reached leaf, the given leaf).
class PairWithLeaf : public klAabbTreeCallback
{
public:
    PairWithLeaf(const klAabbTreeNode* leaf, klAabbTreeCallback& callback)
        : m_leaf(leaf)
        , m_callback(callback)
    {
    }

    void processLeaf(const klAabbTreeNode* reached) override { m_callback.processPair(reached, m_leaf); }

private:
    const klAabbTreeNode* m_leaf;
    klAabbTreeCallback& m_callback;
};
} // namespace

void klDynamicAabbTree::findPairsWithLeaf(const klAabbTreeNode* root, const klAabbTreeNode* leaf,
                                          klAabbTreeCallback& callback) const
{
    if (!root || !leaf)
    {
        return;
    }
    // The pair search pushes (child 0, leaf) then (child 1, leaf) and pops the last: child 1 first, as
    // this walk does. A leaf meeting itself reports nothing there, and is skipped here.
    PairWithLeaf pairWithLeaf(leaf, callback);
    const klAabbVolume& volume = leaf->m_volume;
    walk<FIXED_QUERY_STACK>(
        root,
        [&volume, leaf](const klAabbTreeNode* node)
        { return node != leaf && klAabbOverlaps(node->m_volume, volume); },
        pairWithLeaf);
}

/// Containment that skips the child's NaN components: merges never take a NaN corner from a child, so such a
/// component is bounded by the sibling instead.
static bool containsChild(const klAabbVolume& parent, const klAabbVolume& child)
{
    for (int k = 0; k < 3; ++k)
    {
        const bool minOk = parent.m_min[k] <= child.m_min[k] || child.m_min[k] != child.m_min[k];
        const bool maxOk = child.m_max[k] <= parent.m_max[k] || child.m_max[k] != child.m_max[k];
        if (!minOk || !maxOk)
        {
            return false;
        }
    }
    return true;
}

bool klDynamicAabbTree::holdsLeaf(const klAabbTreeNode* node) const
{
    if (!node || !node->isLeaf() || node == m_freeNode)
    {
        return false;
    }
    // Climb to the root; a node of another tree (or a released one) never reaches this tree's root.
    const klAabbTreeNode* top = node;
    for (long long steps = 0; top->m_parent; ++steps)
    {
        if (steps > 2LL * m_leafCount)
        {
            return false;
        }
        top = top->m_parent;
    }
    return top == m_root;
}

bool klDynamicAabbTree::validate() const
{
    if (!m_root)
    {
        return m_leafCount == 0;
    }
    if (m_root->m_parent != nullptr || m_leafCount <= 0)
    {
        return false;
    }
    // A walk that meets more than 2 * leaves - 1 nodes reveals a cycle or a shared child.
    const long long nodeLimit = 2LL * m_leafCount - 1;
    klArray<const klAabbTreeNode*> stack;
    stack.push_back(m_root);
    long long nodes = 0;
    int leaves = 0;
    while (stack.size() > 0)
    {
        const klAabbTreeNode* node = stack.back();
        stack.pop_back();
        if (++nodes > nodeLimit || node == m_freeNode)
        {
            return false;
        }
        if (node->isLeaf())
        {
            ++leaves;
            continue;
        }
        for (int i = 0; i < 2; ++i)
        {
            const klAabbTreeNode* child = node->m_children[i];
            if (!child || child->m_parent != node || !containsChild(node->m_volume, child->m_volume))
            {
                return false;
            }
            stack.push_back(child);
        }
    }
    return leaves == m_leafCount && nodes == nodeLimit;
}

int klDynamicAabbTree::computeHeight() const
{
    if (!m_root)
    {
        return 0;
    }
    klArray<const klAabbTreeNode*> nodeStack;
    klArray<int> depthStack;
    nodeStack.push_back(m_root);
    depthStack.push_back(1);
    int height = 0;
    while (nodeStack.size() > 0)
    {
        const klAabbTreeNode* node = nodeStack.back();
        const int depth = depthStack.back();
        nodeStack.pop_back();
        depthStack.pop_back();
        if (depth > height)
        {
            height = depth;
        }
        if (node->isInternal())
        {
            nodeStack.push_back(node->m_children[0]);
            depthStack.push_back(depth + 1);
            nodeStack.push_back(node->m_children[1]);
            depthStack.push_back(depth + 1);
        }
    }
    return height;
}
