#pragma once

#include "collision/broadphase/klRayLanes.h"
#include "math/klAlignedAllocator.h"
#include "math/klArray.h"
#include "math/klScalar.h"
#include "math/klVector3.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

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
#if defined(__SSE__)
    // The fourth lanes hold 0 and compare true; a NaN compares false on its lane.
    const __m128 inside = _mm_and_ps(_mm_cmple_ps(_mm_load_ps(&a.m_min[0]), _mm_load_ps(&b.m_min[0])),
                                     _mm_cmple_ps(_mm_load_ps(&b.m_max[0]), _mm_load_ps(&a.m_max[0])));
    return _mm_movemask_ps(inside) == 0xF;
#else
    return a.m_min[0] <= b.m_min[0] && a.m_min[1] <= b.m_min[1] && a.m_min[2] <= b.m_min[2] &&
           b.m_max[0] <= a.m_max[0] && b.m_max[1] <= a.m_max[1] && b.m_max[2] <= a.m_max[2];
#endif
}

/// Boxes that only touch on a face, an edge or a corner overlap. False when any component is NaN.
inline bool klAabbOverlaps(const klAabbVolume& a, const klAabbVolume& b)
{
#if defined(__SSE__)
    const __m128 overlap = _mm_and_ps(_mm_cmple_ps(_mm_load_ps(&a.m_min[0]), _mm_load_ps(&b.m_max[0])),
                                      _mm_cmple_ps(_mm_load_ps(&b.m_min[0]), _mm_load_ps(&a.m_max[0])));
    return _mm_movemask_ps(overlap) == 0xF;
#else
    return a.m_min[0] <= b.m_max[0] && b.m_min[0] <= a.m_max[0] && a.m_min[1] <= b.m_max[1] &&
           b.m_min[1] <= a.m_max[1] && a.m_min[2] <= b.m_max[2] && b.m_min[2] <= a.m_max[2];
#endif
}

/// klAabbProximity of a box whose doubled centre (min + max) is given.
inline float klCentreProximity(const klVector3& doubledCentre, const klAabbVolume& b)
{
#if defined(__SSE__)
    const __m128 d = _mm_sub_ps(_mm_load_ps(&doubledCentre[0]),
                                _mm_add_ps(_mm_load_ps(&b.m_min[0]), _mm_load_ps(&b.m_max[0])));
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), d);
    const __m128 xy = _mm_add_ss(magnitude, _mm_shuffle_ps(magnitude, magnitude, _MM_SHUFFLE(1, 1, 1, 1)));
    return _mm_cvtss_f32(_mm_add_ss(xy, _mm_movehl_ps(magnitude, magnitude)));
#else
    const klVector3 d = doubledCentre - (b.m_min + b.m_max);
    return klFabs(d[0]) + klFabs(d[1]) + klFabs(d[2]);
#endif
}

/// Manhattan distance of the doubled centres, summed as |dx| + |dy| + |dz| in that order.
inline float klAabbProximity(const klAabbVolume& a, const klAabbVolume& b)
{
    return klCentreProximity(a.m_min + a.m_max, b);
}

inline bool klAabbEqual(const klAabbVolume& a, const klAabbVolume& b)
{
#if defined(__SSE__)
    // The fourth lanes hold 0 and compare equal; a NaN compares unequal, as with ==.
    const __m128 same = _mm_and_ps(_mm_cmpeq_ps(_mm_load_ps(&a.m_min[0]), _mm_load_ps(&b.m_min[0])),
                                   _mm_cmpeq_ps(_mm_load_ps(&a.m_max[0]), _mm_load_ps(&b.m_max[0])));
    return _mm_movemask_ps(same) == 0xF;
#else
    return a.m_min == b.m_min && a.m_max == b.m_max;
#endif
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
#if defined(__SSE__)
    // Lane by lane the selections of klAabbMinComponent and klAabbMaxComponent: b where it is smaller
    // (larger) or where a is NaN, else a.
    const __m128 aMin = _mm_load_ps(&a.m_min[0]);
    const __m128 bMin = _mm_load_ps(&b.m_min[0]);
    const __m128 aMax = _mm_load_ps(&a.m_max[0]);
    const __m128 bMax = _mm_load_ps(&b.m_max[0]);
    const __m128 takeMin = _mm_or_ps(_mm_cmplt_ps(bMin, aMin), _mm_cmpunord_ps(aMin, aMin));
    const __m128 takeMax = _mm_or_ps(_mm_cmpgt_ps(bMax, aMax), _mm_cmpunord_ps(aMax, aMax));
    klAabbVolume merged;
    _mm_store_ps(&merged.m_min[0], _mm_or_ps(_mm_and_ps(takeMin, bMin), _mm_andnot_ps(takeMin, aMin)));
    _mm_store_ps(&merged.m_max[0], _mm_or_ps(_mm_and_ps(takeMax, bMax), _mm_andnot_ps(takeMax, aMax)));
    return merged;
#else
    return klAabbVolume(
        klVector3(klAabbMinComponent(a.m_min[0], b.m_min[0]), klAabbMinComponent(a.m_min[1], b.m_min[1]),
                  klAabbMinComponent(a.m_min[2], b.m_min[2])),
        klVector3(klAabbMaxComponent(a.m_max[0], b.m_max[0]), klAabbMaxComponent(a.m_max[1], b.m_max[1]),
                  klAabbMaxComponent(a.m_max[2], b.m_max[2])));
#endif
}

/// Node of a klDynamicAabbTree; a leaf exactly when its second child is null. Owned by its tree, which keeps
/// its nodes in blocks of whole cache lines.
class alignas(64) klAabbTreeNode
{
public:
    bool isLeaf() const { return m_children[1] == nullptr; }

    bool isInternal() const { return m_children[1] != nullptr; }

    union
    {
        /// In an internal node, copies of its two children's boxes that the tree keeps equal to their
        /// m_volume, axis by axis as (child 0 min, child 1 min, child 0 max, child 1 max): the ray walk tests
        /// both children from this node's first cache line, without reading theirs.
        float m_childBounds[12];
        /// In a leaf, an address the ray walks fetch ahead of visiting it (what the visitor reads through the
        /// payload, say), or null.
        const void* m_hint;
    };

    union
    {
        klAabbTreeNode* m_children[2];
        /// Payload of a leaf; shares storage with the first child pointer.
        void* m_data;
    };

    klAabbVolume m_volume;
    klAabbTreeNode* m_parent;
};

/// The box of child slot of an internal node, from its child bounds.
inline klAabbVolume klChildBox(const klAabbTreeNode& node, int slot)
{
    const float* bounds = node.m_childBounds;
    return klAabbVolume(klVector3(bounds[slot], bounds[4 + slot], bounds[8 + slot]),
                        klVector3(bounds[2 + slot], bounds[6 + slot], bounds[10 + slot]));
}

/// klAabbOverlaps of each child's box of an internal node with volume, from its child bounds: bit 0 for
/// child 0, bit 1 for child 1.
inline int klChildrenOverlap(const klAabbTreeNode& node, const klAabbVolume& volume)
{
    const float* bounds = node.m_childBounds;
#if defined(__SSE__)
    // Lanes 0 and 1 compare the minima with the volume's maximum, lanes 2 and 3 the maxima with its minimum.
    __m128 lowOk = _mm_cmple_ps(_mm_loadu_ps(bounds), _mm_set1_ps(volume.m_max[0]));
    __m128 highOk = _mm_cmple_ps(_mm_set1_ps(volume.m_min[0]), _mm_loadu_ps(bounds));
    for (int k = 1; k < 3; ++k)
    {
        const __m128 lanes = _mm_loadu_ps(bounds + 4 * k);
        lowOk = _mm_and_ps(lowOk, _mm_cmple_ps(lanes, _mm_set1_ps(volume.m_max[k])));
        highOk = _mm_and_ps(highOk, _mm_cmple_ps(_mm_set1_ps(volume.m_min[k]), lanes));
    }
    return _mm_movemask_ps(lowOk) & (_mm_movemask_ps(highOk) >> 2) & 3;
#else
    return (klAabbOverlaps(klChildBox(node, 0), volume) ? 1 : 0) |
           (klAabbOverlaps(klChildBox(node, 1), volume) ? 2 : 0);
#endif
}

/// Node of the four-wide copy of a klDynamicAabbTree that ray walks read: the binary tree collapsed so
/// that each node holds up to four of the binary nodes below it (grandchildren where the children are
/// internal), their boxes stored axis by axis for one four-lane slab test, in two cache lines.
struct alignas(64) klWideAabbNode
{
    /// Per lane (child): the box's minimum on x, y and z, then its maximum. NaN in an unused lane, which
    /// no ray enters.
    float m_bounds[6][4];
    /// Per lane: the payload of a leaf of the tree, or the reference (index << 5) | (leaf lanes << 1) | 1 of
    /// a wide node, whose bits 1 to 4 tell which of that node's lanes hold leaves. 0 in an unused lane.
    std::uintptr_t m_children[4];
};

/// The reference of wide node index whose lanes in leafMask hold leaves (klWideAabbNode::m_children), and
/// its parts.
inline std::uintptr_t klWideNodeReference(std::uintptr_t index, std::uintptr_t leafMask)
{
    return (index << 5) | (leafMask << 1) | 1;
}

inline std::uintptr_t klWideNodeIndex(std::uintptr_t reference)
{
    return reference >> 5;
}

inline int klWideLeafMask(std::uintptr_t reference)
{
    return static_cast<int>(reference >> 1) & 15;
}

/// The leaves of the wide node of the same index, in an array of its own (one cache line a node) that the
/// walk reads only where it reaches a leaf: per leaf lane the leaf and its hint, which the walk fetches
/// ahead of the visit without waiting for the leaf's own line. Null in the other lanes.
struct alignas(64) klWideLeafLanes
{
    const klAabbTreeNode* m_leaves[4];
    const void* m_hints[4];
};

struct klRaySlabs;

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
    /// Nodes in the first block a tree allocates; each further block doubles, up to the largest.
    static constexpr int FIRST_BLOCK_NODES = 16;
    static constexpr int LARGEST_BLOCK_NODES = 4096;

    klDynamicAabbTree();
    ~klDynamicAabbTree();

    klDynamicAabbTree(const klDynamicAabbTree&) = delete;
    klDynamicAabbTree& operator=(const klDynamicAabbTree&) = delete;

    /// Releases every node and resets the tree to empty, leaf count included.
    void clear();

    /// A new leaf with payload data. hint (may be null) is an address ray walks fetch ahead of visiting the
    /// leaf; a leaf with a hint has an address for its payload too, which they fetch as well.
    klAabbTreeNode* insert(const klAabbVolume& volume, void* data, const void* hint = nullptr);

    void remove(klAabbTreeNode* leaf);

    /// Re-inserts the leaf with the new box; the leaf node keeps its identity.
    void updateLeaf(klAabbTreeNode* leaf, const klAabbVolume& volume);

    /// Does nothing and returns false while the stored box contains volume. Otherwise grows volume (in place)
    /// by margin on every side and then by velocity on the side each component points to, re-inserts the
    /// leaf with it and returns true.
    bool updateLeaf(klAabbTreeNode* leaf, klAabbVolume& volume, const klVector3& velocity, float margin);

    /// Re-inserts passes leaves chosen by m_rebalancePath; negative passes means one per leaf.
    void rebalance(int passes);

    /// Rebuilds the tree from its leaves, top down: each level splits its leaves along the axis where their
    /// box centres spread most, where the surface-area heuristic over binned centres finds the split cheapest
    /// (at the median for a few leaves, or centres it cannot part). Leaves keep their identity and boxes;
    /// every internal node is made anew, laid out depth first. The same boxes are reported to every query,
    /// in a tree that tests fewer boxes per query than re-insertion one leaf at a time builds.
    void rebuildTopDown();

    /// Reports every leaf under root whose box overlaps volume (touching counts), child 1 before child 0.
    void queryVolume(const klAabbTreeNode* root, const klAabbVolume& volume,
                     klAabbTreeCallback& callback) const;

    /// Reports every overlapping pair (leaf of A, leaf of B); with rootA == rootB every pair of distinct
    /// leaves inside that subtree once. Uses m_pairStack, so it is not reentrant on one tree.
    void findOverlappingLeafPairs(const klAabbTreeNode* rootA, const klAabbTreeNode* rootB,
                                  klAabbTreeCallback& callback);

    /// findOverlappingLeafPairs(root, leaf, callback) for a leaf of any tree: the same pairs (leaf of root's
    /// subtree, leaf) in the same order, by a walk that needs no pair stack (so it is also reentrant).
    void findPairsWithLeaf(const klAabbTreeNode* root, const klAabbTreeNode* leaf,
                           klAabbTreeCallback& callback) const;

    /// Reports every leaf whose box, grown by the cast box [boxMin, boxMax], is crossed by the ray
    /// origin + t * direction for some t in (0, rayLength). invDir holds 1 / direction (1e30 for a zero
    /// component), signs[i] is 1 where invDir[i] < 0. rayLength stays fixed during the traversal.
    inline void castRay(const klAabbTreeNode* root, const klVector3& origin, const klVector3& invDir,
                        const unsigned int signs[3], float rayLength, const klVector3& boxMin,
                        const klVector3& boxMax, klAabbTreeCallback& callback) const;

    /// klWalkRay of the whole tree, on its four-wide copy where there is one: the same leaves reported
    /// (rayLength read again after each), in near-to-far order of the four children of each wide node.
    template <typename VisitLeaf>
    inline void walkRay(const klRaySlabs& ray, const float& rayLength, VisitLeaf&& visitLeaf) const;

    /// The four-wide copy of the tree for ray walks, made now if the tree has changed since it was last
    /// made (the first ray walk after a change pays for it, O(nodes)). Null when the tree has fewer than
    /// two leaves, when memory runs out, or while another thread is making it: the binary walk serves
    /// then, so that no query waits. Safe to call from several threads on an unchanging tree.
    inline const klWideAabbNode* wideNodes() const;

    /// Checks parent links, child counts, that internal boxes contain their children, the leaf count and
    /// that the free cache is not linked into the tree. Meant for tests and debugging; it walks every node.
    bool validate() const;

    /// True when node is one of this tree's leaves (it climbs to the root): the precondition of remove and
    /// updateLeaf, checked by their assertions.
    bool holdsLeaf(const klAabbTreeNode* node) const;

    /// Number of nodes on the longest root-to-leaf path (0 for an empty tree, 1 for a single leaf).
    int computeHeight() const;

    klAabbTreeNode* m_root;
    /// Head of the list of released leaves (linked through m_data), the next one handed out.
    klAabbTreeNode* m_freeNode;
    int m_reinsertLevels;
    int m_leafCount;
    unsigned int m_rebalancePath;
    klArray<NodePair> m_pairStack;

private:
    /// A node with both children null; data (the leaf payload) shares storage with the first child. Null
    /// when a new block of nodes cannot be allocated.
    klAabbTreeNode* createNode(klAabbTreeNode* parent, const klAabbVolume& volume, void* data, bool internal);
    /// Puts node at the head of the free list of its kind; its block stays until clear().
    void releaseNode(klAabbTreeNode* node, bool internal);
    /// Makes child the child in slot of parent, copying its box into the parent's child bounds.
    static void linkChild(klAabbTreeNode* parent, int slot, klAabbTreeNode* child);
    /// Sets the box of node and its copy in the parent's child bounds.
    static void setVolume(klAabbTreeNode* node, const klAabbVolume& volume);
    void insertLeafAt(klAabbTreeNode* start, klAabbTreeNode* leaf);
    klAabbTreeNode* detachLeaf(klAabbTreeNode* leaf);
    klAabbTreeNode* promoteByAddress(klAabbTreeNode* node);
    klAabbTreeNode* buildSubtree(struct klLeafCentre* leaves, int count, klAabbTreeNode* parent);

    /// A new revision: every change of the tree's shape or boxes makes its four-wide copy stale.
    void touch() { ++m_revision; }

    /// wideNodes when the copy is stale: remade under m_wideMutex unless another thread holds it.
    const klWideAabbNode* refreshWideNodes() const;
    /// Collapses the tree into m_wideNodes (m_wideCount 0 when it has fewer than two leaves or memory ran
    /// out).
    void buildWideNodes() const;

    std::uint64_t m_revision;
    /// The revision m_wideNodes was made from; stored (release) once the copy is complete.
    mutable std::atomic<std::uint64_t> m_wideRevision;
    mutable std::mutex m_wideMutex;
    /// The four-wide copy, the root first; its storage is kept and reused by later copies.
    mutable klWideAabbNode* m_wideNodes;
    /// The reference of wide node 0, the root (klWideAabbNode::m_children).
    mutable std::uintptr_t m_wideRoot;
    /// The leaf lanes of m_wideNodes, in the same block after its m_wideCapacity nodes.
    mutable klWideLeafLanes* m_wideLeafLanes;
    mutable int m_wideCount;
    mutable int m_wideCapacity;

    /// A binary node still to collapse (its klWideCollapse entry), and the wide node and lane that will
    /// refer to it.
    struct klWidePending
    {
        int m_entry;
        int m_parent;
        int m_lane;
    };

    /// An internal binary node in the collapse's choice of wide nodes: with k lanes of the wide node above
    /// to fill, m_cost[k - 1] is the least sum of the areas of the wide nodes its subtree makes (what a ray
    /// pays in node tests), m_oneLane[k - 1] whether that takes it as one lane (it becomes a wide node)
    /// rather than spreading it over up to k lanes, giving m_split[k - 1] of them to child 0.
    struct klWideCollapse
    {
        const klAabbTreeNode* m_node;
        float m_area;
        int m_children[2];
        float m_cost[4];
        unsigned char m_split[4];
        bool m_oneLane[4];
    };

    /// A lane the collapse gives a wide node: a binary node, its box and its klWideCollapse entry (-1 for a
    /// leaf).
    struct klWideLane
    {
        const klAabbTreeNode* m_node;
        klAabbVolume m_box;
        int m_entry;
    };

    /// Appends to lanes the lanes that spread entry's subtree over at most lanesLeft of them.
    void spreadWideLanes(int entry, int lanesLeft, klWideLane* lanes, int& count) const;

    /// The entries of the collapse, parents before their children.
    mutable klArray<klWideCollapse> m_wideCollapse;

    /// The collapse's work list, kept so that remaking the copy allocates nothing once it has room.
    mutable klArray<klWidePending> m_widePending;

    /// Blocks the nodes live in, each of 64-byte aligned nodes; the next block holds m_nextBlockNodes.
    klArray<klAabbTreeNode*> m_nodeBlocks;
    int m_nextBlockNodes;
    /// Head of the list of released internal nodes.
    klAabbTreeNode* m_freeInternal;

    /// Depth-first walk under root, child 1 before child 0: enters every node other than excluded whose box
    /// overlaps volume and reports the leaves among them. Children are tested from their parent's child
    /// bounds. FIXED_QUERY_STACK entries live on the call stack, so an ordinary walk costs no allocation; a
    /// deeper one moves to a heap stack (it ends early if that fails), which never needs more slots than
    /// the tree has nodes since every pending entry is a distinct node.
    static void walkOverlaps(const klAabbTreeNode* root, const klAabbVolume& volume,
                             const klAabbTreeNode* excluded, klAabbTreeCallback& callback);
};

/// Doubles a traversal's work stack, keeping its depth entries; the first stack lives on the call stack and
/// is not freed. Null (the old stack untouched) when the allocation fails. capacity is updated in place.
template <typename Entry>
inline Entry* klGrowNodeStack(Entry* stack, Entry* fixedStack, int depth, int& capacity)
{
    const int grown = capacity * 2;
    void* block = klAllocAligned(sizeof(Entry) * static_cast<std::size_t>(grown), 16);
    if (!block)
    {
        return nullptr;
    }
    Entry* grownStack = static_cast<Entry*>(block);
    for (int i = 0; i < depth; ++i)
    {
        grownStack[i] = stack[i];
    }
    if (stack != fixedStack)
    {
        klFreeAligned(stack);
    }
    capacity = grown;
    return grownStack;
}

/// One ray's slab data in the form the node test reads. The cast box is folded into two origins, so that a
/// box grown by it costs the node test nothing: the near plane of an axis is the box minimum less castMax
/// (the low origin carries castMax), the far plane the maximum less castMin. The spare fourth lane gets
/// values whose slab is the whole line, so that four-lane reductions need no masking.
struct klRaySlabs
{
    klRaySlabs(const klVector3& origin, const klVector3& invDir, const klVector3& castMin,
               const klVector3& castMax)
    {
        // Box corners hold 0 in the fourth lane, so its slab runs from -1e30 to +1e30. Every vector holds 0
        // there too, so or-ing in the lane's value sets it. Adding a zero cast box changes no parameter's
        // comparison (at most the sign of a zero), so plain rays take the same path.
#if defined(__SSE__)
        const __m128 o = _mm_load_ps(&origin[0]);
        _mm_store_ps(m_lowOrigin,
                     _mm_or_ps(_mm_add_ps(o, _mm_load_ps(&castMax[0])), _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f)));
        _mm_store_ps(m_highOrigin,
                     _mm_or_ps(_mm_add_ps(o, _mm_load_ps(&castMin[0])), _mm_set_ps(-1.0f, 0.0f, 0.0f, 0.0f)));
        _mm_store_ps(m_invDir,
                     _mm_or_ps(_mm_load_ps(&invDir[0]), _mm_set_ps(KL_ZERO_RECIPROCAL, 0.0f, 0.0f, 0.0f)));
#else
        const bool plainRay = castMin[0] == 0.0f && castMin[1] == 0.0f && castMin[2] == 0.0f &&
                              castMax[0] == 0.0f && castMax[1] == 0.0f && castMax[2] == 0.0f;
        for (int k = 0; k < 3; ++k)
        {
            m_lowOrigin[k] = plainRay ? origin[k] : origin[k] + castMax[k];
            m_highOrigin[k] = plainRay ? origin[k] : origin[k] + castMin[k];
            m_invDir[k] = invDir[k];
        }
        m_lowOrigin[3] = 1.0f;
        m_highOrigin[3] = -1.0f;
        m_invDir[3] = KL_ZERO_RECIPROCAL;
#endif
    }

    alignas(16) float m_lowOrigin[4];
    alignas(16) float m_highOrigin[4];
    alignas(16) float m_invDir[4];
};

/// Slab test of one box; true when the ray is inside it for some parameter in (0, rayLength), touching
/// slabs included, with the parameter where it enters (possibly negative) in tEnter. A box, origin or
/// direction with a NaN slab end is never hit.
inline bool klRayEntersBox(const klAabbVolume& box, const klRaySlabs& ray, float rayLength, float& tEnter)
{
#if defined(__SSE__)
    const __m128 invDir = _mm_load_ps(ray.m_invDir);
    const __m128 t0 =
        _mm_mul_ps(_mm_sub_ps(_mm_load_ps(&box.m_min[0]), _mm_load_ps(ray.m_lowOrigin)), invDir);
    const __m128 t1 =
        _mm_mul_ps(_mm_sub_ps(_mm_load_ps(&box.m_max[0]), _mm_load_ps(ray.m_highOrigin)), invDir);
    // Per axis the entry is the smaller parameter whichever way the ray runs; NaN in either rejects.
    __m128 enter = _mm_min_ps(t0, t1);
    __m128 leave = _mm_max_ps(t0, t1);
    enter = _mm_max_ps(enter, _mm_shuffle_ps(enter, enter, _MM_SHUFFLE(1, 0, 3, 2)));
    leave = _mm_min_ps(leave, _mm_shuffle_ps(leave, leave, _MM_SHUFFLE(1, 0, 3, 2)));
    enter = _mm_max_ss(enter, _mm_shuffle_ps(enter, enter, _MM_SHUFFLE(2, 3, 0, 1)));
    leave = _mm_min_ss(leave, _mm_shuffle_ps(leave, leave, _MM_SHUFFLE(2, 3, 0, 1)));
    tEnter = _mm_cvtss_f32(enter);
    const float tLeave = _mm_cvtss_f32(leave);
    const bool ordered = _mm_movemask_ps(_mm_cmpunord_ps(t0, t1)) == 0;
    return ordered && tEnter <= tLeave && tEnter < rayLength && tLeave > 0.0f;
#else
    tEnter = -KL_ZERO_RECIPROCAL;
    float tLeave = KL_ZERO_RECIPROCAL;
    for (int k = 0; k < 3; ++k)
    {
        const float t0 = (box.m_min[k] - ray.m_lowOrigin[k]) * ray.m_invDir[k];
        const float t1 = (box.m_max[k] - ray.m_highOrigin[k]) * ray.m_invDir[k];
        if (t0 != t0 || t1 != t1)
        {
            return false;
        }
        tEnter = klMax(tEnter, klMin(t0, t1));
        tLeave = klMin(tLeave, klMax(t0, t1));
    }
    return tEnter <= tLeave && tEnter < rayLength && tLeave > 0.0f;
#endif
}

/// klRayEntersBox of two boxes at once (the two children of a node): bit 0 of the result for a, bit 1 for
/// b, with the entry parameters in enterA and enterB. The same answers as two single tests.
inline int klRayEntersBoxes(const klAabbVolume& a, const klAabbVolume& b, const klRaySlabs& ray,
                            float rayLength, float& enterA, float& enterB)
{
#if defined(__SSE__)
    const __m128 invDir = _mm_load_ps(ray.m_invDir);
    const __m128 lowOrigin = _mm_load_ps(ray.m_lowOrigin);
    const __m128 highOrigin = _mm_load_ps(ray.m_highOrigin);
    const __m128 ta0 = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(&a.m_min[0]), lowOrigin), invDir);
    const __m128 ta1 = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(&a.m_max[0]), highOrigin), invDir);
    const __m128 tb0 = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(&b.m_min[0]), lowOrigin), invDir);
    const __m128 tb1 = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(&b.m_max[0]), highOrigin), invDir);
    const __m128 enterLanesA = _mm_min_ps(ta0, ta1);
    const __m128 leaveLanesA = _mm_max_ps(ta0, ta1);
    const __m128 enterLanesB = _mm_min_ps(tb0, tb1);
    const __m128 leaveLanesB = _mm_max_ps(tb0, tb1);
    // Both reductions at once: lanes (ax, bx, ay, by) against (az, bz, aw, bw), then the upper half against
    // the lower, leaves a's result in lane 0 and b's in lane 1.
    __m128 enter =
        _mm_max_ps(_mm_unpacklo_ps(enterLanesA, enterLanesB), _mm_unpackhi_ps(enterLanesA, enterLanesB));
    __m128 leave =
        _mm_min_ps(_mm_unpacklo_ps(leaveLanesA, leaveLanesB), _mm_unpackhi_ps(leaveLanesA, leaveLanesB));
    enter = _mm_max_ps(enter, _mm_movehl_ps(enter, enter));
    leave = _mm_min_ps(leave, _mm_movehl_ps(leave, leave));
    const __m128 hit =
        _mm_and_ps(_mm_and_ps(_mm_cmple_ps(enter, leave), _mm_cmplt_ps(enter, _mm_set1_ps(rayLength))),
                   _mm_cmpgt_ps(leave, _mm_setzero_ps()));
    int mask = _mm_movemask_ps(hit) & 3;
    if (_mm_movemask_ps(_mm_cmpunord_ps(ta0, ta1)) != 0)
    {
        mask &= ~1;
    }
    if (_mm_movemask_ps(_mm_cmpunord_ps(tb0, tb1)) != 0)
    {
        mask &= ~2;
    }
    enterA = _mm_cvtss_f32(enter);
    enterB = _mm_cvtss_f32(_mm_shuffle_ps(enter, enter, _MM_SHUFFLE(1, 1, 1, 1)));
    return mask;
#else
    return (klRayEntersBox(a, ray, rayLength, enterA) ? 1 : 0) |
           (klRayEntersBox(b, ray, rayLength, enterB) ? 2 : 0);
#endif
}

#if defined(KELVRA_COUNT_RAY_NODES)
/// Boxes the ray walks have tested, for profiling builds that define KELVRA_COUNT_RAY_NODES.
inline long long g_klRayBoxTests = 0;
inline long long g_klRayLeafVisits = 0;
#define KL_COUNT_RAY_BOXES(n) (g_klRayBoxTests += (n))
#define KL_COUNT_RAY_LEAF() (++g_klRayLeafVisits)
#else
#define KL_COUNT_RAY_BOXES(n) ((void)0)
#define KL_COUNT_RAY_LEAF() ((void)0)
#endif

/// klRayEntersBoxes of the two children of an internal node, read from its child bounds: bit 0 of the result
/// for child 0, bit 1 for child 1, with the entry parameters in enter0 and enter1. The same answers and
/// parameters as klRayEntersBox of each child's box.
inline int klRayEntersChildren(const klAabbTreeNode& node, const klRaySlabs& ray, float rayLength,
                               float& enter0, float& enter1)
{
    const float* bounds = node.m_childBounds;
#if defined(__SSE__)
    // Lanes (child 0 min, child 1 min, child 0 max, child 1 max) of each axis; swapping the halves pairs
    // each child's two parameters.
    // Per axis k the origins the two minima and the two maxima are measured from, (low, low, high, high),
    // and the inverse direction in every lane: shuffled here, so a ray that never meets an internal node
    // (a world of one object) pays nothing for them.
    const __m128 low = _mm_load_ps(ray.m_lowOrigin);
    const __m128 high = _mm_load_ps(ray.m_highOrigin);
    const __m128 inv = _mm_load_ps(ray.m_invDir);
    const __m128 tx =
        _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(bounds), _mm_shuffle_ps(low, high, _MM_SHUFFLE(0, 0, 0, 0))),
                   _mm_shuffle_ps(inv, inv, _MM_SHUFFLE(0, 0, 0, 0)));
    const __m128 ty =
        _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(bounds + 4), _mm_shuffle_ps(low, high, _MM_SHUFFLE(1, 1, 1, 1))),
                   _mm_shuffle_ps(inv, inv, _MM_SHUFFLE(1, 1, 1, 1)));
    const __m128 tz =
        _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(bounds + 8), _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 2, 2, 2))),
                   _mm_shuffle_ps(inv, inv, _MM_SHUFFLE(2, 2, 2, 2)));
    const __m128 sx = _mm_shuffle_ps(tx, tx, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128 sy = _mm_shuffle_ps(ty, ty, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128 sz = _mm_shuffle_ps(tz, tz, _MM_SHUFFLE(1, 0, 3, 2));
    // The whole-line slab of the single box test's spare lane bounds both ends.
    __m128 enter;
    __m128 leave;
    klSlabLanes(tx, sx, ty, sy, tz, sz, _mm_set1_ps(-KL_ZERO_RECIPROCAL), _mm_set1_ps(KL_ZERO_RECIPROCAL),
                enter, leave);
    const __m128 hit =
        _mm_and_ps(_mm_and_ps(_mm_cmple_ps(enter, leave), _mm_cmplt_ps(enter, _mm_set1_ps(rayLength))),
                   _mm_cmpgt_ps(leave, _mm_setzero_ps()));
    const int nan = _mm_movemask_ps(_mm_or_ps(_mm_cmpunord_ps(tx, ty), _mm_cmpunord_ps(tz, tz)));
    enter0 = _mm_cvtss_f32(enter);
    enter1 = _mm_cvtss_f32(_mm_shuffle_ps(enter, enter, _MM_SHUFFLE(1, 1, 1, 1)));
    return _mm_movemask_ps(hit) & ~(nan | (nan >> 2)) & 3;
#else
    klAabbVolume boxes[2];
    for (int slot = 0; slot < 2; ++slot)
    {
        for (int k = 0; k < 3; ++k)
        {
            boxes[slot].m_min[k] = bounds[4 * k + slot];
            boxes[slot].m_max[k] = bounds[4 * k + 2 + slot];
        }
    }
    return klRayEntersBoxes(boxes[0], boxes[1], ray, rayLength, enter0, enter1);
#endif
}

/// A pending node of the ray walk with the parameter where the ray enters its box.
struct klRayWalkEntry
{
    const klAabbTreeNode* m_node;
    float m_enter;
};

/// The stack walk of klWalkRay below an internal root whose box the ray enters at rootEnter. The nearer of
/// two children hit is walked next without passing through the stack; the farther one waits there with
/// its entry parameter.
template <typename VisitLeaf>
void klWalkRayStack(const klAabbTreeNode* root, float rootEnter, const klRaySlabs& ray,
                    const float& rayLength, VisitLeaf& visitLeaf)
{
    (void)rootEnter;
    klRayWalkEntry fixedStack[klDynamicAabbTree::FIXED_RAY_STACK];
    klRayWalkEntry* stack = fixedStack;
    int capacity = klDynamicAabbTree::FIXED_RAY_STACK;
    int depth = 0;
    const klAabbTreeNode* node = root;
    // Only a visitor changes the length, so a copy read again after each leaf lets it stay in a register.
    float length = rayLength;
    for (;;)
    {
        if (node->isLeaf())
        {
            KL_COUNT_RAY_LEAF();
            visitLeaf(node, node->m_data);
            length = rayLength;
            node = nullptr;
        }
        else
        {
            if (depth >= capacity)
            {
                klRayWalkEntry* grownStack = klGrowNodeStack(stack, fixedStack, depth, capacity);
                if (!grownStack)
                {
                    break;
                }
                stack = grownStack;
            }
            const klAabbTreeNode* child0 = node->m_children[0];
            const klAabbTreeNode* child1 = node->m_children[1];
#if defined(__SSE__)
            // Both children's first lines are fetched while their boxes are tested: the walk reads one of
            // them next, and the farther one later, from the stack.
            _mm_prefetch(reinterpret_cast<const char*>(child0), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(child1), _MM_HINT_T0);
#endif
            float enter0 = 0.0f;
            float enter1 = 0.0f;
            KL_COUNT_RAY_BOXES(2);
            const int hits = klRayEntersChildren(*node, ray, length, enter0, enter1);
            // The nearer child goes first, so that a hit in it cuts the ray before the farther one is
            // reached; on a tie child 1 goes first.
            if (hits == 3)
            {
                const bool nearFirst = enter0 < enter1;
                stack[depth++] = nearFirst ? klRayWalkEntry{child1, enter1} : klRayWalkEntry{child0, enter0};
                node = nearFirst ? child0 : child1;
            }
            else
            {
                node = hits == 1 ? child0 : (hits == 2 ? child1 : nullptr);
            }
        }
        // The ray may have been cut behind a hit since a waiting node was pushed.
        while (!node && depth > 0)
        {
            const klRayWalkEntry& entry = stack[--depth];
            if (entry.m_enter < length)
            {
                node = entry.m_node;
            }
        }
        if (!node)
        {
            break;
        }
    }
    if (stack != fixedStack)
    {
        klFreeAligned(stack);
    }
}

/// The start every ray walk shares: the root's box, then a lone leaf visited at once (a world of one object
/// needs no stack); an internal root entered at rootEnter goes to walkBelow(rootEnter).
template <typename VisitLeaf, typename WalkBelow>
inline void klWalkRayFromRoot(const klAabbTreeNode* root, const klRaySlabs& ray, const float& rayLength,
                              VisitLeaf& visitLeaf, WalkBelow&& walkBelow)
{
    if (!root)
    {
        return;
    }
    float rootEnter = 0.0f;
    KL_COUNT_RAY_BOXES(1);
    if (!klRayEntersBox(root->m_volume, ray, rayLength, rootEnter))
    {
        return;
    }
    if (root->isLeaf())
    {
        visitLeaf(root, root->m_data);
        return;
    }
    walkBelow(rootEnter);
}

/// Depth-first ray walk under root, nearer child first, calling visitLeaf(leaf, payload) for every leaf whose
/// box the ray enters within (0, rayLength). rayLength is read again after every leaf, so a visitor that
/// lowers it makes the walk skip boxes beyond. Allocation-free up to FIXED_RAY_STACK pending nodes; a deeper
/// walk moves to a heap stack (it ends early if that fails).
template <typename VisitLeaf>
inline void klWalkRay(const klAabbTreeNode* root, const klRaySlabs& ray, const float& rayLength,
                      VisitLeaf&& visitLeaf)
{
    klWalkRayFromRoot(root, ray, rayLength, visitLeaf,
                      [&](float rootEnter) { klWalkRayStack(root, rootEnter, ray, rayLength, visitLeaf); });
}

#if defined(__SSE__)
/// A pending child of the four-wide ray walk: a klWideAabbNode::m_children entry, with the leaf's place
/// ((index << 2 | lane) << 1 | 1 of its wide node) for a leaf and 0 for a wide node, and the parameter where
/// the ray enters its box.
struct klWideRayEntry
{
    std::uintptr_t m_child;
    std::uintptr_t m_leafAt;
    float m_enter;
};

/// The place (index << 2 | lane) << 1 | 1 of the leaf in lane of wide node index, or 0 where leafMask says
/// that lane holds a wide node.
inline std::uintptr_t klWideLeafPlace(std::uintptr_t index, int leafMask, int lane)
{
    const std::uintptr_t leafBit = (static_cast<std::uintptr_t>(leafMask) >> lane) & 1;
    return (((index << 2) | static_cast<std::uintptr_t>(lane)) << 1 | 1) & (0 - leafBit);
}

/// Starts fetching the cache line at address.
inline void klPrefetchLine(const void* address)
{
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
}

/// The ray walk on a four-wide copy whose root has reference root: the four child boxes of a node in one
/// slab test (the same answers and entry parameters as klRayEntersChildren), the entered children sorted by
/// entry, the nearest walked next and the others kept on the stack, fetched ahead of time (a waiting leaf's
/// payload and hint rather than the leaf itself). A node pushes at most three entries; FIXED_WIDE_RAY_STACK
/// of them live on the call stack, a deeper walk moves to a heap stack (it ends early if that fails).
template <typename VisitLeaf>
void klWalkWideRay(const klWideAabbNode* nodes, const klWideLeafLanes* leafLanes, std::uintptr_t root,
                   const klRaySlabs& ray, const float& rayLength, VisitLeaf& visitLeaf)
{
    constexpr int FIXED_WIDE_RAY_STACK = 3 * klDynamicAabbTree::FIXED_RAY_STACK / 2;
    const __m128 lowX = _mm_set1_ps(ray.m_lowOrigin[0]);
    const __m128 lowY = _mm_set1_ps(ray.m_lowOrigin[1]);
    const __m128 lowZ = _mm_set1_ps(ray.m_lowOrigin[2]);
    const __m128 highX = _mm_set1_ps(ray.m_highOrigin[0]);
    const __m128 highY = _mm_set1_ps(ray.m_highOrigin[1]);
    const __m128 highZ = _mm_set1_ps(ray.m_highOrigin[2]);
    const __m128 inverseX = _mm_set1_ps(ray.m_invDir[0]);
    const __m128 inverseY = _mm_set1_ps(ray.m_invDir[1]);
    const __m128 inverseZ = _mm_set1_ps(ray.m_invDir[2]);
    klWideRayEntry fixedStack[FIXED_WIDE_RAY_STACK];
    klWideRayEntry* stack = fixedStack;
    int capacity = FIXED_WIDE_RAY_STACK;
    int depth = 0;
    // What is walked next: a wide node's reference (leafAt 0), or a leaf's payload and place.
    std::uintptr_t child = root;
    std::uintptr_t leafAt = 0;
    // Only a visitor changes the length, so a copy read again after each leaf lets it stay in a register.
    float length = rayLength;
    for (;;)
    {
        if (leafAt == 0)
        {
            const std::uintptr_t index = klWideNodeIndex(child);
            const int leafMask = klWideLeafMask(child);
            const klWideAabbNode& node = nodes[index];
            const klWideLeafLanes& leaves = leafLanes[index];
            // The first line is loaded at once; the second, and the leaf lanes where the node has leaves,
            // are fetched beside it rather than after it (a waiting node's were fetched when it was queued).
            klPrefetchLine(reinterpret_cast<const char*>(&node) + 64);
            if (leafMask != 0)
            {
                klPrefetchLine(&leaves);
            }
            const __m128 t0X = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.m_bounds[0]), lowX), inverseX);
            const __m128 t0Y = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.m_bounds[1]), lowY), inverseY);
            const __m128 t0Z = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.m_bounds[2]), lowZ), inverseZ);
            const __m128 t1X = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.m_bounds[3]), highX), inverseX);
            const __m128 t1Y = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.m_bounds[4]), highY), inverseY);
            const __m128 t1Z = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(node.m_bounds[5]), highZ), inverseZ);
            __m128 enter;
            __m128 leave;
            klSlabLanes(t0X, t1X, t0Y, t1Y, t0Z, t1Z, _mm_set1_ps(-KL_ZERO_RECIPROCAL),
                        _mm_set1_ps(KL_ZERO_RECIPROCAL), enter, leave);
            const __m128 hit =
                _mm_and_ps(_mm_and_ps(_mm_cmple_ps(enter, leave), _mm_cmplt_ps(enter, _mm_set1_ps(length))),
                           _mm_cmpgt_ps(leave, _mm_setzero_ps()));
            const __m128 nan = _mm_or_ps(_mm_or_ps(_mm_cmpunord_ps(t0X, t1X), _mm_cmpunord_ps(t0Y, t1Y)),
                                         _mm_cmpunord_ps(t0Z, t1Z));
            const int hits = _mm_movemask_ps(_mm_andnot_ps(nan, hit));
            KL_COUNT_RAY_BOXES(4);
            if (hits != 0)
            {
                if (depth + 5 > capacity)
                {
                    klWideRayEntry* grownStack = klGrowNodeStack(stack, fixedStack, depth, capacity);
                    if (!grownStack)
                    {
                        break;
                    }
                    stack = grownStack;
                }
                // Bits set in each four-bit mask, four bits per mask.
                const int count = static_cast<int>((0x4332322132212110ull >> (4 * hits)) & 15);
                // Every lane goes to the stack slot of its rank, farthest lowest, the lanes not entered to a
                // spare slot above: the nearest lands on top, where it counts as taken at once.
                const __m128i rankLanes = klRankEnteredLanes(enter, _mm_andnot_ps(nan, hit));
                // The nearest is taken from the lanes rather than read back from the stack, so that the
                // next node's address does not wait on the stores.
                const int nearest = klLowestBit4(
                    _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(rankLanes, _mm_set1_epi32(count - 1)))));
                alignas(16) std::int32_t ranks[4];
                alignas(16) float enters[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(ranks), rankLanes);
                _mm_store_ps(enters, enter);
                klWideRayEntry* const slots = stack + depth;
                for (int lane = 0; lane < 4; ++lane)
                {
                    slots[ranks[lane]] = klWideRayEntry{node.m_children[lane],
                                                        klWideLeafPlace(index, leafMask, lane), enters[lane]};
                }
                // Each entered child's lines are fetched now: the nearest's for the next step, the others'
                // for when they come off the stack (a leaf's payload and hint rather than the leaf itself).
                for (int rest = hits; rest != 0; rest &= rest - 1)
                {
                    const int lane = klLowestBit4(rest);
                    const std::uintptr_t reference = node.m_children[lane];
                    if ((leafMask >> lane) & 1)
                    {
                        if (const void* hint = leaves.m_hints[lane])
                        {
                            klPrefetchLine(reinterpret_cast<const void*>(reference));
                            klPrefetchLine(hint);
                        }
                    }
                    else
                    {
                        const char* line = reinterpret_cast<const char*>(&nodes[klWideNodeIndex(reference)]);
                        klPrefetchLine(line);
                        klPrefetchLine(line + 64);
                        if (klWideLeafMask(reference) != 0)
                        {
                            klPrefetchLine(&leafLanes[klWideNodeIndex(reference)]);
                        }
                    }
                }
                depth += count - 1;
                child = node.m_children[nearest];
                leafAt = klWideLeafPlace(index, leafMask, nearest);
                continue;
            }
        }
        else
        {
            KL_COUNT_RAY_LEAF();
            visitLeaf(leafLanes[leafAt >> 3].m_leaves[(leafAt >> 1) & 3], reinterpret_cast<void*>(child));
            length = rayLength;
        }
        // The ray may have been cut behind a hit since a waiting child was pushed.
        bool waiting = false;
        while (depth > 0)
        {
            const klWideRayEntry& entry = stack[--depth];
            if (entry.m_enter < length)
            {
                child = entry.m_child;
                leafAt = entry.m_leafAt;
                waiting = true;
                break;
            }
        }
        if (!waiting)
        {
            break;
        }
    }
    if (stack != fixedStack)
    {
        klFreeAligned(stack);
    }
}
#endif

inline const klWideAabbNode* klDynamicAabbTree::wideNodes() const
{
    if (m_wideRevision.load(std::memory_order_acquire) == m_revision)
    {
        return m_wideCount > 0 ? m_wideNodes : nullptr;
    }
    return refreshWideNodes();
}

template <typename VisitLeaf>
inline void klDynamicAabbTree::walkRay(const klRaySlabs& ray, const float& rayLength,
                                       VisitLeaf&& visitLeaf) const
{
    // A ray that misses the tree, or a tree of one leaf, needs neither the four-wide copy nor a stack.
    klWalkRayFromRoot(m_root, ray, rayLength, visitLeaf,
                      [&](float rootEnter)
                      {
#if defined(__SSE__)
                          if (const klWideAabbNode* wide = wideNodes())
                          {
                              klWalkWideRay(wide, m_wideLeafLanes, m_wideRoot, ray, rayLength, visitLeaf);
                              return;
                          }
#endif
                          klWalkRayStack(m_root, rootEnter, ray, rayLength, visitLeaf);
                      });
}

inline void klDynamicAabbTree::castRay(const klAabbTreeNode* root, const klVector3& origin,
                                       const klVector3& invDir, const unsigned int signs[3], float rayLength,
                                       const klVector3& boxMin, const klVector3& boxMax,
                                       klAabbTreeCallback& callback) const
{
    // The signs only pick each axis's near plane, which the node test finds itself from the parameters.
    (void)signs;
    const klRaySlabs ray(origin, invDir, boxMin, boxMax);
    const auto visitLeaf = [&callback](const klAabbTreeNode* leaf, void*) { callback.processLeaf(leaf); };
    if (root == m_root)
    {
        walkRay(ray, rayLength, visitLeaf);
        return;
    }
    klWalkRay(root, ray, rayLength, visitLeaf);
}
