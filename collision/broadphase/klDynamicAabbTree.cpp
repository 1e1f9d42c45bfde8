#include "collision/broadphase/klDynamicAabbTree.h"

#include "collision/broadphase/klQuantizedBvh.h"
#include "math/klAlignedAllocator.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <new>

klDynamicAabbTree::klDynamicAabbTree()
    : m_root(nullptr)
    , m_freeNode(nullptr)
    , m_reinsertLevels(-1)
    , m_leafCount(0)
    , m_rebalancePath(0)
    , m_revision(1)
    , m_wideRevision(0)
    , m_wideNodes(nullptr)
    , m_wideRoot(1)
    , m_wideLeafLanes(nullptr)
    , m_wideCount(0)
    , m_wideCapacity(0)
    , m_nextBlockNodes(FIRST_BLOCK_NODES)
    , m_freeInternal(nullptr)
{
}

klDynamicAabbTree::~klDynamicAabbTree()
{
    clear();
    m_pairStack.clear();
}

klAabbTreeNode* klDynamicAabbTree::createNode(klAabbTreeNode* parent, const klAabbVolume& volume, void* data,
                                              bool internal)
{
    // Leaves and internal nodes come from blocks of their own, so that the internal nodes a walk reads lie
    // close together.
    klAabbTreeNode*& freeList = internal ? m_freeInternal : m_freeNode;
    if (!freeList)
    {
        // A new block joins the free list in address order, so that nodes created one after another (a
        // top-down build, depth first) lie one after another.
        const int count = m_nextBlockNodes;
        void* storage = klAllocAligned(sizeof(klAabbTreeNode) * static_cast<std::size_t>(count), 64);
        if (!storage)
        {
            return nullptr;
        }
        klAabbTreeNode* block = static_cast<klAabbTreeNode*>(storage);
        m_nodeBlocks.push_back(block);
        if (m_nodeBlocks.size() == 0 || m_nodeBlocks.back() != block)
        {
            klFreeAligned(storage);
            return nullptr;
        }
        for (int i = count - 1; i >= 0; --i)
        {
            klAabbTreeNode* node = new (&block[i]) klAabbTreeNode();
            node->m_children[1] = nullptr;
            node->m_data = freeList;
            node->m_parent = nullptr;
            freeList = node;
        }
        m_nextBlockNodes = klMin(count * 2, LARGEST_BLOCK_NODES);
    }
    klAabbTreeNode* node = freeList;
    freeList = static_cast<klAabbTreeNode*>(node->m_data);
    node->m_parent = parent;
    node->m_volume = volume;
    node->m_children[1] = nullptr;
    node->m_data = data;
    return node;
}

void klDynamicAabbTree::releaseNode(klAabbTreeNode* node, bool internal)
{
    klAabbTreeNode*& freeList = internal ? m_freeInternal : m_freeNode;
    // The last released node is the next one created, so the remove-then-insert of an update reuses it.
    node->m_children[1] = nullptr;
    node->m_data = freeList;
    node->m_parent = nullptr;
    freeList = node;
}

void klDynamicAabbTree::linkChild(klAabbTreeNode* parent, int slot, klAabbTreeNode* child)
{
    parent->m_children[slot] = child;
    child->m_parent = parent;
    for (int k = 0; k < 3; ++k)
    {
        parent->m_childBounds[4 * k + slot] = child->m_volume.m_min[k];
        parent->m_childBounds[4 * k + 2 + slot] = child->m_volume.m_max[k];
    }
}

void klDynamicAabbTree::setVolume(klAabbTreeNode* node, const klAabbVolume& volume)
{
    node->m_volume = volume;
    klAabbTreeNode* parent = node->m_parent;
    if (parent)
    {
        const int slot = parent->m_children[1] == node ? 1 : 0;
        for (int k = 0; k < 3; ++k)
        {
            parent->m_childBounds[4 * k + slot] = volume.m_min[k];
            parent->m_childBounds[4 * k + 2 + slot] = volume.m_max[k];
        }
    }
}

void klDynamicAabbTree::clear()
{
    for (int i = 0; i < m_nodeBlocks.size(); ++i)
    {
        klFreeAligned(m_nodeBlocks[i]);
    }
    m_nodeBlocks.clear();
    m_nextBlockNodes = FIRST_BLOCK_NODES;
    m_freeNode = nullptr;
    m_freeInternal = nullptr;
    m_root = nullptr;
    m_leafCount = 0;
    m_reinsertLevels = -1;
    m_pairStack.clear();
    m_rebalancePath = 0;
    klFreeAligned(m_wideNodes);
    m_wideNodes = nullptr;
    m_wideLeafLanes = nullptr;
    m_wideCount = 0;
    m_wideCapacity = 0;
    m_widePending.clear();
    m_wideCollapse.clear();
    touch();
}

namespace
{
/// Half the surface area of a box; NaN or infinite for a box that has such components (or is empty).
float halfArea(const klAabbVolume& box)
{
    return klHalfSurfaceArea(box.m_min, box.m_max);
}
} // namespace

void klDynamicAabbTree::insertLeafAt(klAabbTreeNode* start, klAabbTreeNode* leaf)
{
    if (!m_root)
    {
        m_root = leaf;
        leaf->m_parent = nullptr;
        return;
    }
    klAabbTreeNode* sibling = start ? start : m_root;
    const klAabbVolume& box = leaf->m_volume;
    const klVector3 leafCentre = box.m_min + box.m_max;
    while (sibling->isInternal())
    {
        // Descent to the nearer child by centre distance (klCentreProximity of each child's box, read from
        // the child bounds); ties go to child 1.
        const float* bounds = sibling->m_childBounds;
        float proximity[2];
        for (int i = 0; i < 2; ++i)
        {
            proximity[i] = klFabs(leafCentre[0] - (bounds[i] + bounds[2 + i])) +
                           klFabs(leafCentre[1] - (bounds[4 + i] + bounds[6 + i]));
            proximity[i] += klFabs(leafCentre[2] - (bounds[8 + i] + bounds[10 + i]));
        }
        sibling = sibling->m_children[proximity[1] <= proximity[0] ? 1 : 0];
    }
    klAabbTreeNode* parent = sibling->m_parent;
    // Every caller leaves a released node on the free list, so this takes no allocation.
    klAabbTreeNode* node = createNode(parent, klAabbMerge(leaf->m_volume, sibling->m_volume), nullptr, true);
    assert(node && "insertLeafAt needs a free node");
    const int slot = (parent && parent->m_children[1] == sibling) ? 1 : 0;
    linkChild(node, 0, sibling);
    linkChild(node, 1, leaf);
    if (parent)
    {
        linkChild(parent, slot, node);
        // Grow the ancestors until one already holds the grown box.
        klAabbTreeNode* child = node;
        while (parent)
        {
            if (klAabbContains(parent->m_volume, child->m_volume))
            {
                break;
            }
            setVolume(parent, klAabbMerge(parent->m_children[0]->m_volume, parent->m_children[1]->m_volume));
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
        linkChild(grandParent, grandParent->m_children[0] == parent ? 0 : 1, sibling);
        releaseNode(parent, true);
        // Shrink the ancestors; once a box stops changing, the ones above it cannot change either.
        klAabbTreeNode* node = grandParent;
        while (node)
        {
            const klAabbVolume saved = node->m_volume;
            setVolume(node, klAabbMerge(node->m_children[0]->m_volume, node->m_children[1]->m_volume));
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
    releaseNode(parent, true);
    return m_root;
}

klAabbTreeNode* klDynamicAabbTree::insert(const klAabbVolume& volume, void* data, const void* hint)
{
    klAabbTreeNode* leaf = createNode(nullptr, volume, data, false);
    if (!leaf)
    {
        return nullptr;
    }
    leaf->m_hint = hint;
    if (m_root && !m_freeInternal)
    {
        // The parent the leaf gets is taken now, so that insertLeafAt cannot fail half way.
        klAabbTreeNode* spare = createNode(nullptr, volume, nullptr, true);
        if (!spare)
        {
            releaseNode(leaf, false);
            return nullptr;
        }
        releaseNode(spare, true);
    }
    insertLeafAt(m_root, leaf);
    ++m_leafCount;
    touch();
    return leaf;
}

void klDynamicAabbTree::remove(klAabbTreeNode* leaf)
{
    assert(holdsLeaf(leaf) && "remove takes a leaf of this tree");
    assert(m_leafCount > 0);
    detachLeaf(leaf);
    releaseNode(leaf, false);
    --m_leafCount;
    touch();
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
    touch();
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
    klAabbTreeNode* child0 = node->m_children[0];
    klAabbTreeNode* child1 = node->m_children[1];
    // The parent takes over node's children and box, node the parent's place and box.
    const klAabbVolume parentVolume = parent->m_volume;
    parent->m_volume = node->m_volume;
    node->m_volume = parentVolume;
    linkChild(parent, 0, child0);
    linkChild(parent, 1, child1);
    if (grandParent)
    {
        linkChild(grandParent, grandParent->m_children[1] == parent ? 1 : 0, node);
    }
    else
    {
        m_root = node;
        node->m_parent = nullptr;
    }
    linkChild(node, i, parent);
    linkChild(node, j, sibling);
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
    touch();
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

/// A leaf and the doubled centre of its box, the key of the top-down build's splits.
struct klLeafCentre
{
    klAabbTreeNode* m_leaf;
    klVector3 m_centre;
    /// The leaf's box, kept here so that the splits read no tree node.
    klAabbVolume m_box;
};

namespace
{
/// Bins per axis of the top-down build's surface-area split search.
constexpr int SPLIT_BINS = 16;
/// Leaves that the top-down build parts at the median, where binning costs more than it gains.
constexpr int SMALL_SPLIT = 8;

/// The box no point is in: merging anything into it gives that thing.
klAabbVolume emptyVolume()
{
    const klVector3 high(KL_ZERO_RECIPROCAL, KL_ZERO_RECIPROCAL, KL_ZERO_RECIPROCAL);
    return klAabbVolume(high, -high);
}

/// Bin of a centre coordinate; a NaN or an out-of-range value goes to an end bin.
int binOf(float coordinate, float low, float scale)
{
    float f = (coordinate - low) * scale;
    f = f > 0.0f ? f : 0.0f;
    f = f < static_cast<float>(SPLIT_BINS - 1) ? f : static_cast<float>(SPLIT_BINS - 1);
    return static_cast<int>(f);
}

/// The split of the surface-area heuristic over centres binned along axis: after the bin where the leaves
/// on each side, weighted by the area of their box, cost least. False when no split parts the leaves with a
/// finite cost (every centre in one bin, or boxes too large to measure).
bool findAreaSplit(const klLeafCentre* leaves, int count, const klVector3& low, const klVector3& high,
                   int axis, int& splitBin, float& splitScale)
{
    float bestCost = KL_ZERO_RECIPROCAL;
    bool found = false;
    const float spread = high[axis] - low[axis];
    if (!(spread > 0.0f) || !(spread < KL_ZERO_RECIPROCAL))
    {
        return false;
    }
    const float scale = static_cast<float>(SPLIT_BINS) / spread;
    splitScale = scale;
    int binCount[SPLIT_BINS] = {};
    klAabbVolume binBox[SPLIT_BINS];
    for (int b = 0; b < SPLIT_BINS; ++b)
    {
        binBox[b] = emptyVolume();
    }
    for (int i = 0; i < count; ++i)
    {
        const int b = binOf(leaves[i].m_centre[axis], low[axis], scale);
        ++binCount[b];
        binBox[b] = klAabbMerge(binBox[b], leaves[i].m_box);
    }
    // Right-hand sides first, then a sweep from the left.
    float rightCost[SPLIT_BINS];
    klAabbVolume right = emptyVolume();
    int rightCount = 0;
    for (int b = SPLIT_BINS - 1; b > 0; --b)
    {
        right = klAabbMerge(right, binBox[b]);
        rightCount += binCount[b];
        rightCost[b] = halfArea(right) * static_cast<float>(rightCount);
    }
    klAabbVolume left = emptyVolume();
    int leftCount = 0;
    for (int b = 0; b < SPLIT_BINS - 1; ++b)
    {
        left = klAabbMerge(left, binBox[b]);
        leftCount += binCount[b];
        if (leftCount == 0 || leftCount == count)
        {
            continue;
        }
        const float cost = halfArea(left) * static_cast<float>(leftCount) + rightCost[b + 1];
        if (cost < bestCost)
        {
            bestCost = cost;
            splitBin = b;
            found = true;
        }
    }
    return found;
}
} // namespace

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
    // Along the axis where the centres spread most.
    const klVector3 spread = high - low;
    const int axis =
        spread[0] >= spread[1] ? (spread[0] >= spread[2] ? 0 : 2) : (spread[1] >= spread[2] ? 1 : 2);
    int bin = 0;
    float scale = 0.0f;
    int half = 0;
    if (count > SMALL_SPLIT && findAreaSplit(leaves, count, low, high, axis, bin, scale))
    {
        const float splitLow = low[axis];
        half = static_cast<int>(std::partition(leaves, leaves + count,
                                               [axis, bin, splitLow, scale](const klLeafCentre& leaf) {
                                                   return binOf(leaf.m_centre[axis], splitLow, scale) <= bin;
                                               }) -
                                leaves);
    }
    else
    {
        // A few leaves, or centres that the bins cannot part: the median. Ties on the axis fall back to the
        // other coordinates, so that the split depends on the boxes only.
        half = count / 2;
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
    }
    // The nodes freed by rebuildTopDown are reused, so this takes no allocation.
    klAabbTreeNode* node = createNode(parent, klAabbVolume(), nullptr, true);
    klAabbTreeNode* child0 = buildSubtree(leaves, half, node);
    klAabbTreeNode* child1 = buildSubtree(leaves + half, count - half, node);
    node->m_volume = klAabbMerge(child0->m_volume, child1->m_volume);
    linkChild(node, 0, child0);
    linkChild(node, 1, child1);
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
    klArray<klAabbTreeNode*> internals;
    internals.reserve(m_leafCount - 1);
    if (leaves.capacity() < m_leafCount || internals.capacity() < m_leafCount - 1)
    {
        return;
    }
    // Collect the leaves and the internal nodes in one walk.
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
            entry.m_box = node->m_volume;
            entry.m_centre = node->m_volume.m_min + node->m_volume.m_max;
            for (int k = 0; k < 3; ++k)
            {
                // A NaN key would break the splits' ordering; such leaves sort last.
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
        internals.push_back(node);
    }
    // The internal nodes are released highest address first, so that the build, which takes them from the
    // free list depth first, lays each node's first child right after it.
    std::sort(internals.data(), internals.data() + internals.size(),
              [](const klAabbTreeNode* a, const klAabbTreeNode* b)
              { return reinterpret_cast<std::uintptr_t>(a) > reinterpret_cast<std::uintptr_t>(b); });
    for (int i = 0; i < internals.size(); ++i)
    {
        releaseNode(internals[i], true);
    }
    m_root = buildSubtree(leaves.data(), leaves.size(), nullptr);
    m_root->m_parent = nullptr;
    touch();
}

const klWideAabbNode* klDynamicAabbTree::refreshWideNodes() const
{
    std::unique_lock<std::mutex> lock(m_wideMutex, std::try_to_lock);
    if (!lock.owns_lock())
    {
        return nullptr;
    }
    if (m_wideRevision.load(std::memory_order_relaxed) != m_revision)
    {
        buildWideNodes();
        m_wideRevision.store(m_revision, std::memory_order_release);
    }
    return m_wideCount > 0 ? m_wideNodes : nullptr;
}

void klDynamicAabbTree::spreadWideLanes(int entry, int lanesLeft, klWideLane* lanes, int& count) const
{
    const klWideCollapse& node = m_wideCollapse[entry];
    const int split = node.m_split[lanesLeft - 1];
    for (int slot = 0; slot < 2; ++slot)
    {
        const int childLanes = slot == 0 ? split : lanesLeft - split;
        const int child = node.m_children[slot];
        if (child < 0 || m_wideCollapse[child].m_oneLane[childLanes - 1])
        {
            lanes[count++] = klWideLane{node.m_node->m_children[slot], klChildBox(*node.m_node, slot), child};
        }
        else
        {
            spreadWideLanes(child, childLanes, lanes, count);
        }
    }
}

void klDynamicAabbTree::buildWideNodes() const
{
    m_wideCount = 0;
    if (!m_root || m_root->isLeaf())
    {
        return;
    }
    // Which internal nodes become wide nodes: the choice with the least sum of their areas, the surface
    // area heuristic's measure of the node tests a ray makes, among all that give each wide node at most
    // four lanes. Found bottom up over the internal nodes, listed parents first (breadth first) with their
    // areas from the parents' child bounds and whether a child is a leaf from its first line, so that this
    // pass reads one cache line per binary node.
    // A tree of n leaves has n - 1 internal nodes.
    klArray<klWideCollapse>& collapse = m_wideCollapse;
    const int internalCount = m_leafCount - 1;
    collapse.resize(internalCount);
    if (collapse.size() != internalCount)
    {
        return;
    }
    collapse[0].m_node = m_root;
    collapse[0].m_area = halfArea(m_root->m_volume);
    int listed = 1;
    for (int i = 0; i < listed; ++i)
    {
        klWideCollapse& node = collapse[i];
        for (int slot = 0; slot < 2; ++slot)
        {
            const klAabbTreeNode* child = node.m_node->m_children[slot];
            node.m_children[slot] = -1;
            if (child->isInternal() && listed < internalCount)
            {
                klWideCollapse& entry = collapse[listed];
                entry.m_node = child;
                entry.m_area = halfArea(klChildBox(*node.m_node, slot));
                node.m_children[slot] = listed++;
            }
        }
    }
    for (int i = collapse.size() - 1; i >= 0; --i)
    {
        klWideCollapse& node = collapse[i];
        // The cost of a child spread over k lanes; a leaf costs nothing.
        const auto childCost = [&collapse](int child, int k)
        { return child < 0 ? 0.0f : collapse[child].m_cost[k - 1]; };
        float spread[4];
        for (int k = 2; k <= 4; ++k)
        {
            node.m_split[k - 1] = 1;
            spread[k - 1] = childCost(node.m_children[0], 1) + childCost(node.m_children[1], k - 1);
            for (int left = 2; left < k; ++left)
            {
                const float cost =
                    childCost(node.m_children[0], left) + childCost(node.m_children[1], k - left);
                if (cost < spread[k - 1])
                {
                    spread[k - 1] = cost;
                    node.m_split[k - 1] = static_cast<unsigned char>(left);
                }
            }
        }
        node.m_cost[0] = node.m_area + spread[3];
        node.m_oneLane[0] = true;
        node.m_split[0] = 1;
        for (int k = 2; k <= 4; ++k)
        {
            // Spreading saves a wide node, so it wins ties (and a NaN box's comparisons).
            node.m_oneLane[k - 1] = node.m_cost[0] < spread[k - 1];
            node.m_cost[k - 1] = node.m_oneLane[k - 1] ? node.m_cost[0] : spread[k - 1];
        }
    }
    // A wide node takes up one internal node per child beyond the first; with the small subtrees near the
    // leaves, which fill fewer lanes, there are somewhat fewer than half as many wide nodes as leaves.
    const int initialCapacity = m_leafCount / 2 + m_leafCount / 16 + 16;
    klArray<klWidePending>& pending = m_widePending;
    pending.resize(0);
    pending.push_back(klWidePending{0, -1, 0});
    while (pending.size() > 0)
    {
        const klWidePending next = pending.back();
        pending.pop_back();
        if (m_wideCount == m_wideCapacity)
        {
            const int grown = m_wideCapacity > 0 ? 2 * m_wideCapacity : initialCapacity;
            const std::size_t nodeBytes = sizeof(klWideAabbNode) * static_cast<std::size_t>(grown);
            const std::size_t bytes = nodeBytes + sizeof(klWideLeafLanes) * static_cast<std::size_t>(grown);
            void* storage = klAllocAligned(bytes, 64);
            if (!storage)
            {
                m_wideCount = 0;
                return;
            }
            // Large copies are read at random: huge pages spare the walks most address translation misses.
            klAdviseHugePages(storage, bytes);
            klWideAabbNode* grownNodes = static_cast<klWideAabbNode*>(storage);
            klWideLeafLanes* grownLeafLanes =
                reinterpret_cast<klWideLeafLanes*>(static_cast<char*>(storage) + nodeBytes);
            std::copy(m_wideNodes, m_wideNodes + m_wideCount, grownNodes);
            std::copy(m_wideLeafLanes, m_wideLeafLanes + m_wideCount, grownLeafLanes);
            klFreeAligned(m_wideNodes);
            m_wideNodes = grownNodes;
            m_wideLeafLanes = grownLeafLanes;
            m_wideCapacity = grown;
        }
        const int index = m_wideCount++;
        klWideLane lanes[4];
        int count = 0;
        spreadWideLanes(next.m_entry, 4, lanes, count);
        klWideAabbNode& wide = m_wideNodes[index];
        klWideLeafLanes& wideLeaves = m_wideLeafLanes[index];
        std::uintptr_t leafMask = 0;
        for (int j = 0; j < 4; ++j)
        {
            const bool used = j < count;
            for (int k = 0; k < 3; ++k)
            {
                wide.m_bounds[k][j] =
                    used ? lanes[j].m_box.m_min[k] : std::numeric_limits<float>::quiet_NaN();
                wide.m_bounds[3 + k][j] =
                    used ? lanes[j].m_box.m_max[k] : std::numeric_limits<float>::quiet_NaN();
            }
            const bool leaf = used && lanes[j].m_entry < 0;
            wide.m_children[j] = leaf ? reinterpret_cast<std::uintptr_t>(lanes[j].m_node->m_data) : 0;
            wideLeaves.m_leaves[j] = leaf ? lanes[j].m_node : nullptr;
            wideLeaves.m_hints[j] = leaf ? lanes[j].m_node->m_hint : nullptr;
            if (used && !leaf)
            {
                pending.push_back(klWidePending{lanes[j].m_entry, index, j});
            }
            leafMask |= leaf ? std::uintptr_t(1) << j : 0;
        }
        const std::uintptr_t reference = klWideNodeReference(static_cast<std::uintptr_t>(index), leafMask);
        if (next.m_parent >= 0)
        {
            m_wideNodes[next.m_parent].m_children[next.m_lane] = reference;
        }
        else
        {
            m_wideRoot = reference;
        }
    }
}

void klDynamicAabbTree::walkOverlaps(const klAabbTreeNode* root, const klAabbVolume& volume,
                                     const klAabbTreeNode* excluded, klAabbTreeCallback& callback)
{
    if (!root || root == excluded || !klAabbOverlaps(root->m_volume, volume))
    {
        return;
    }
    const klAabbTreeNode* fixedStack[FIXED_QUERY_STACK];
    const klAabbTreeNode** stack = fixedStack;
    int capacity = FIXED_QUERY_STACK;
    int depth = 1;
    stack[0] = root;
    while (depth > 0)
    {
        const klAabbTreeNode* node = stack[--depth];
        if (node->isLeaf())
        {
            callback.processLeaf(node);
            continue;
        }
        if (depth > capacity - 2)
        {
            const klAabbTreeNode** grownStack = klGrowNodeStack(stack, fixedStack, depth, capacity);
            if (!grownStack)
            {
                break;
            }
            stack = grownStack;
        }
        // Child 0 is pushed first, so that child 1 is visited first.
        const klAabbTreeNode* child0 = node->m_children[0];
        const klAabbTreeNode* child1 = node->m_children[1];
        const int overlaps = klChildrenOverlap(*node, volume);
        if ((overlaps & 1) != 0 && child0 != excluded)
        {
            stack[depth++] = child0;
        }
        if ((overlaps & 2) != 0 && child1 != excluded)
        {
            stack[depth++] = child1;
        }
    }
    if (stack != fixedStack)
    {
        klFreeAligned(stack);
    }
}

void klDynamicAabbTree::queryVolume(const klAabbTreeNode* root, const klAabbVolume& volume,
                                    klAabbTreeCallback& callback) const
{
    walkOverlaps(root, volume, nullptr, callback);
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
    walkOverlaps(root, leaf->m_volume, leaf, pairWithLeaf);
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

/// True when the child bounds of parent hold box in slot, component for component (NaN matching NaN).
static bool holdsChildBounds(const klAabbTreeNode& parent, int slot, const klAabbVolume& box)
{
    for (int k = 0; k < 3; ++k)
    {
        const float low = parent.m_childBounds[4 * k + slot];
        const float high = parent.m_childBounds[4 * k + 2 + slot];
        const bool lowSame = low == box.m_min[k] || (low != low && box.m_min[k] != box.m_min[k]);
        const bool highSame = high == box.m_max[k] || (high != high && box.m_max[k] != box.m_max[k]);
        if (!lowSame || !highSame)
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
        if (++nodes > nodeLimit || node == m_freeNode || node == m_freeInternal)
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
            if (!child || child->m_parent != node || !containsChild(node->m_volume, child->m_volume) ||
                !holdsChildBounds(*node, i, child->m_volume))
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
