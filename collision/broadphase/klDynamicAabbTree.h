#pragma once

#include "math/klArray.h"
#include "math/klVector3.h"

/// Axis-aligned box given by its two corners; only x, y and z take part in the box relations.
class klAabbVolume
{
public:
    klAabbVolume() {}

    klAabbVolume(const klVector3& boxMin, const klVector3& boxMax)
        : m_min(boxMin)
        , m_max(boxMax)
    {
    }

    klVector3 m_min;
    klVector3 m_max;
};

/// Inclusive on every axis: a.min <= b.min and b.max <= a.max. False when any component is NaN.
inline bool klAabbContains(const klAabbVolume& a, const klAabbVolume& b)
{
    return a.m_min[0] <= b.m_min[0] && a.m_min[1] <= b.m_min[1] && a.m_min[2] <= b.m_min[2] &&
           b.m_max[0] <= a.m_max[0] && b.m_max[1] <= a.m_max[1] && b.m_max[2] <= a.m_max[2];
}

/// Boxes that only touch on a face, an edge or a corner overlap. False when any component is NaN.
inline bool klAabbOverlaps(const klAabbVolume& a, const klAabbVolume& b)
{
    return a.m_min[0] <= b.m_max[0] && b.m_min[0] <= a.m_max[0] && a.m_min[1] <= b.m_max[1] &&
           b.m_min[1] <= a.m_max[1] && a.m_min[2] <= b.m_max[2] && b.m_min[2] <= a.m_max[2];
}

/// Manhattan distance of the doubled centres.
inline float klAabbProximity(const klAabbVolume& a, const klAabbVolume& b)
{
    const klVector3 d = (a.m_min + a.m_max) - (b.m_min + b.m_max);
    return klFabs(d[0]) + klFabs(d[1]) + klFabs(d[2]);
}

inline bool klAabbEqual(const klAabbVolume& a, const klAabbVolume& b)
{
    return a.m_min == b.m_min && a.m_max == b.m_max;
}

/// Smaller of two components, taking the other one when one is NaN: a NaN box never spreads into the boxes
/// of its ancestors, so it cannot hide its valid siblings from queries.
inline float klAabbMinComponent(float a, float b)
{
    return (b < a || a != a) ? b : a;
}

inline float klAabbMaxComponent(float a, float b)
{
    return (b > a || a != a) ? b : a;
}

/// Smallest box holding both (component-wise minimum of the minima and maximum of the maxima).
inline klAabbVolume klAabbMerge(const klAabbVolume& a, const klAabbVolume& b)
{
    return klAabbVolume(
        klVector3(klAabbMinComponent(a.m_min[0], b.m_min[0]), klAabbMinComponent(a.m_min[1], b.m_min[1]),
                  klAabbMinComponent(a.m_min[2], b.m_min[2])),
        klVector3(klAabbMaxComponent(a.m_max[0], b.m_max[0]), klAabbMaxComponent(a.m_max[1], b.m_max[1]),
                  klAabbMaxComponent(a.m_max[2], b.m_max[2])));
}

/// Node of a klDynamicAabbTree; a leaf exactly when its second child is null. Owned by its tree.
class klAabbTreeNode
{
public:
    bool isLeaf() const { return m_children[1] == nullptr; }

    bool isInternal() const { return m_children[1] != nullptr; }

    klAabbVolume m_volume;
    klAabbTreeNode* m_parent;

    union
    {
        klAabbTreeNode* m_children[2];
        /// Payload of a leaf; shares storage with the first child pointer.
        void* m_data;
    };
};

/// Visitor of the tree traversals; the traversals ignore everything these report back.
class klAabbTreeCallback
{
public:
    virtual ~klAabbTreeCallback() {}

    /// A leaf reached by queryVolume or castRay.
    virtual void processLeaf(const klAabbTreeNode* leaf) { (void)leaf; }

    /// Two overlapping leaves found by findOverlappingLeafPairs, leafA from the first root's subtree.
    virtual void processPair(const klAabbTreeNode* leafA, const klAabbTreeNode* leafB)
    {
        (void)leafA;
        (void)leafB;
    }
};

/// Binary tree of boxes over a changing set of leaves, each carrying one opaque payload pointer that the
/// tree does not own. The tree owns its nodes; leaves keep their identity until removed.
class klDynamicAabbTree
{
public:
    /// A pair of nodes on the work stack of findOverlappingLeafPairs.
    struct NodePair
    {
        NodePair()
            : m_a(nullptr)
            , m_b(nullptr)
        {
        }

        NodePair(const klAabbTreeNode* a, const klAabbTreeNode* b)
            : m_a(a)
            , m_b(b)
        {
        }

        const klAabbTreeNode* m_a;
        const klAabbTreeNode* m_b;
    };

    /// Entries of the ray cast's and the box query's work stacks kept on the call stack; deeper traversals
    /// move to a heap stack bounded by the node count.
    static constexpr int FIXED_RAY_STACK = 128;
    static constexpr int FIXED_QUERY_STACK = 64;

    klDynamicAabbTree();
    ~klDynamicAabbTree();

    klDynamicAabbTree(const klDynamicAabbTree&) = delete;
    klDynamicAabbTree& operator=(const klDynamicAabbTree&) = delete;

    /// Releases every node and resets the tree to empty, leaf count included.
    void clear();

    klAabbTreeNode* insert(const klAabbVolume& volume, void* data);

    void remove(klAabbTreeNode* leaf);

    /// Re-inserts the leaf with the new box; the leaf node keeps its identity.
    void updateLeaf(klAabbTreeNode* leaf, const klAabbVolume& volume);

    /// Does nothing and returns false while the stored box contains volume. Otherwise grows volume (in place)
    /// by margin on every side and then by velocity on the side each component points to, re-inserts the
    /// leaf with it and returns true.
    bool updateLeaf(klAabbTreeNode* leaf, klAabbVolume& volume, const klVector3& velocity, float margin);

    /// Re-inserts passes leaves chosen by m_rebalancePath; negative passes means one per leaf.
    void rebalance(int passes);

    /// Reports every leaf under root whose box overlaps volume (touching counts), child 1 before child 0.
    void queryVolume(const klAabbTreeNode* root, const klAabbVolume& volume,
                     klAabbTreeCallback& callback) const;

    /// Reports every overlapping pair (leaf of A, leaf of B); with rootA == rootB every pair of distinct
    /// leaves inside that subtree once. Uses m_pairStack, so it is not reentrant on one tree.
    void findOverlappingLeafPairs(const klAabbTreeNode* rootA, const klAabbTreeNode* rootB,
                                  klAabbTreeCallback& callback);

    /// Reports every leaf whose box, grown by the cast box [boxMin, boxMax], is crossed by the ray
    /// origin + t * direction for some t in (0, rayLength). invDir holds 1 / direction (1e30 for a zero
    /// component), signs[i] is 1 where invDir[i] < 0. rayLength stays fixed during the traversal.
    inline void castRay(const klAabbTreeNode* root, const klVector3& origin, const klVector3& invDir,
                        const unsigned int signs[3], float rayLength, const klVector3& boxMin,
                        const klVector3& boxMax, klAabbTreeCallback& callback) const;

    /// Checks parent links, child counts, that internal boxes contain their children, the leaf count and
    /// that the free cache is not linked into the tree. Meant for tests and debugging; it walks every node.
    bool validate() const;

    /// Number of nodes on the longest root-to-leaf path (0 for an empty tree, 1 for a single leaf).
    int computeHeight() const;

    klAabbTreeNode* m_root;
    klAabbTreeNode* m_freeNode;
    int m_reinsertLevels;
    int m_leafCount;
    unsigned int m_rebalancePath;
    klArray<NodePair> m_pairStack;

private:
    /// A node with both children null; data (the leaf payload) shares storage with the first child.
    klAabbTreeNode* createNode(klAabbTreeNode* parent, const klAabbVolume& volume, void* data);
    void releaseNode(klAabbTreeNode* node);
    void releaseSubtree(klAabbTreeNode* node);
    void insertLeafAt(klAabbTreeNode* start, klAabbTreeNode* leaf);
    klAabbTreeNode* detachLeaf(klAabbTreeNode* leaf);
    klAabbTreeNode* promoteByAddress(klAabbTreeNode* node);

    /// Depth-first walk under root, child 1 before child 0: enters every node for which crossesNode(node)
    /// holds and reports the leaves among them. FixedStack entries live on the call stack, so an ordinary
    /// walk costs no allocation; a deeper one moves to a heap stack (it ends early if that fails), which
    /// never needs more slots than the tree has nodes since every pending entry is a distinct node.
    template <int FixedStack, typename NodeTest>
    static void walk(const klAabbTreeNode* root, const NodeTest& crossesNode, klAabbTreeCallback& callback);
};

/// Slab test of one node's box grown by the cast box; true when the ray is inside it for some parameter in
/// (0, rayLength). A node with a NaN bound is never hit.
inline bool klRayCrossesNode(const klAabbTreeNode* node, const klVector3& origin, const klVector3& invDir,
                             const unsigned int signs[3], float rayLength, const klVector3& boxMin,
                             const klVector3& boxMax)
{
    // Slab ends of the box grown by the cast box: the near end is the minimum (less boxMax) on an axis the
    // ray runs up, the maximum (less boxMin) on one it runs down.
    const klVector3& low = node->m_volume.m_min;
    const klVector3& high = node->m_volume.m_max;
    const float lowX = low[0] - boxMax[0];
    const float highX = high[0] - boxMin[0];
    const float lowY = low[1] - boxMax[1];
    const float highY = high[1] - boxMin[1];
    float tmin = ((signs[0] ? highX : lowX) - origin[0]) * invDir[0];
    float tmax = ((signs[0] ? lowX : highX) - origin[0]) * invDir[0];
    const float tymin = ((signs[1] ? highY : lowY) - origin[1]) * invDir[1];
    const float tymax = ((signs[1] ? lowY : highY) - origin[1]) * invDir[1];
    // The rejections are written as negated tests so that a NaN slab end (a NaN box, origin or direction)
    // rejects the node; for ordinary values they are the plain tmin > tymax or tymin > tmax.
    if (!(tmin <= tymax) || !(tymin <= tmax))
    {
        return false;
    }
    if (tymin > tmin)
    {
        tmin = tymin;
    }
    if (tymax < tmax)
    {
        tmax = tymax;
    }
    const float lowZ = low[2] - boxMax[2];
    const float highZ = high[2] - boxMin[2];
    const float tzmin = ((signs[2] ? highZ : lowZ) - origin[2]) * invDir[2];
    const float tzmax = ((signs[2] ? lowZ : highZ) - origin[2]) * invDir[2];
    if (!(tmin <= tzmax) || !(tzmin <= tmax))
    {
        return false;
    }
    if (tzmin > tmin)
    {
        tmin = tzmin;
    }
    if (tzmax < tmax)
    {
        tmax = tzmax;
    }
    return tmin < rayLength && tmax > 0.0f;
}

template <int FixedStack, typename NodeTest>
inline void klDynamicAabbTree::walk(const klAabbTreeNode* root, const NodeTest& crossesNode,
                                    klAabbTreeCallback& callback)
{
    if (!root)
    {
        return;
    }
    const klAabbTreeNode* fixedStack[FixedStack];
    const klAabbTreeNode** stack = fixedStack;
    int capacity = FixedStack;
    int depth = 1;
    stack[0] = root;
    while (depth > 0)
    {
        const klAabbTreeNode* node = stack[--depth];
        if (!crossesNode(node))
        {
            continue;
        }
        if (node->isInternal())
        {
            if (depth > capacity - 2)
            {
                const int grown = capacity * 2;
                void* block =
                    klAllocAligned(sizeof(const klAabbTreeNode*) * static_cast<std::size_t>(grown), 16);
                if (!block)
                {
                    break;
                }
                const klAabbTreeNode** grownStack = static_cast<const klAabbTreeNode**>(block);
                for (int i = 0; i < depth; ++i)
                {
                    grownStack[i] = stack[i];
                }
                if (stack != fixedStack)
                {
                    klFreeAligned(stack);
                }
                stack = grownStack;
                capacity = grown;
            }
            stack[depth++] = node->m_children[0];
            stack[depth++] = node->m_children[1];
        }
        else
        {
            callback.processLeaf(node);
        }
    }
    if (stack != fixedStack)
    {
        klFreeAligned(stack);
    }
}

inline void klDynamicAabbTree::castRay(const klAabbTreeNode* root, const klVector3& origin,
                                       const klVector3& invDir, const unsigned int signs[3], float rayLength,
                                       const klVector3& boxMin, const klVector3& boxMax,
                                       klAabbTreeCallback& callback) const
{
    walk<FIXED_RAY_STACK>(
        root,
        [&](const klAabbTreeNode* node)
        { return klRayCrossesNode(node, origin, invDir, signs, rayLength, boxMin, boxMax); },
        callback);
}
