#pragma once

#include "collision/broadphase/klRayLanes.h"
#include "math/klAlignedAllocator.h"
#include "math/klArray.h"
#include "math/klScalar.h"
#include "math/klVector3.h"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// Node of the unquantized hierarchy, in depth-first order.
struct klBvhNode
{
    klVector3 m_aabbMinOrg;
    klVector3 m_aabbMaxOrg;
    /// -1 for a leaf; for an internal node the number of nodes in its subtree, itself included.
    int m_escapeIndex;
    /// A leaf's position in leaf order (see klQuantizedBvh::build); -1 for an internal node.
    int m_leafIndex;
};

/// Node of the quantized hierarchy: a box on the 16-bit grid of the hierarchy's bounds.
struct klQuantizedBvhNode
{
    unsigned short m_quantizedAabbMin[3];
    unsigned short m_quantizedAabbMax[3];
    /// At least 0: a leaf, the value its position in leaf order; negative: an internal node whose escape
    /// index is minus the value.
    int m_escapeIndexOrLeafIndex;

    bool isLeaf() const { return m_escapeIndexOrLeafIndex >= 0; }

    int getLeafIndex() const { return m_escapeIndexOrLeafIndex; }

    int getEscapeIndex() const { return -m_escapeIndexOrLeafIndex; }
};

/// One leaf to build from: a triangle's box and its part and index.
struct klBvhLeaf
{
    klVector3 m_aabbMin;
    klVector3 m_aabbMax;
    int m_partId;
    int m_triangleIndex;
};

/// What a leaf stands for: its triangle's part and index.
struct klBvhLeafId
{
    int m_partId;
    int m_triangleIndex;
};

/// Told of every leaf a walk reaches.
class klNodeOverlapCallback
{
public:
    virtual ~klNodeOverlapCallback() {}

    virtual void visitNode(int partId, int triangleIndex) = 0;
};

/// Entries of walkRayOrdered's stack: more than the deepest tree the build makes (a cost-split depth bound
/// of 48 plus halving splits below it).
constexpr int KL_BVH_RAY_STACK = 128;

/// Largest part id and triangle index a quantized leaf can hold.
constexpr int KL_BVH_MAX_QUANTIZED_PART = 1023;
constexpr int KL_BVH_MAX_QUANTIZED_TRIANGLE = 0x1FFFFF;

/// Asks the system to back the whole 2 MiB pages inside data..data + bytes (an allocation not yet
/// touched) with huge pages; a hint only, ignored where unsupported.
void klAdviseHugePages(const void* data, size_t bytes);

/// Half the surface area of the box boxMin..boxMax: the cost measure of both hierarchies' area splits.
inline float klHalfSurfaceArea(const klVector3& boxMin, const klVector3& boxMax)
{
    const klVector3 e = boxMax - boxMin;
    return e.x() * e.y() + e.y() * e.z() + e.z() * e.x();
}

/// Owning array of plain records of 64 bytes, each on a 64-byte boundary so that it fills exactly one
/// cache line; the storage is advised for huge pages (a large array is read at random).
template <class T>
class klCacheLineArray
{
public:
    static_assert(sizeof(T) == 64, "one record per cache line");

    klCacheLineArray()
        : m_data(nullptr)
        , m_size(0)
    {
    }

    klCacheLineArray(const klCacheLineArray& other)
        : m_data(nullptr)
        , m_size(0)
    {
        *this = other;
    }

    klCacheLineArray& operator=(const klCacheLineArray& other)
    {
        if (this != &other)
        {
            reset(other.m_size);
            for (int i = 0; i < m_size; ++i)
            {
                m_data[i] = other.m_data[i];
            }
        }
        return *this;
    }

    ~klCacheLineArray() { klFreeAligned(m_data); }

    /// Replaces the contents with size records, not yet filled (none when the allocation fails).
    void reset(int size)
    {
        klFreeAligned(m_data);
        m_data = nullptr;
        m_size = 0;
        if (size <= 0)
        {
            return;
        }
        const size_t bytes = sizeof(T) * size_t(size);
        m_data = static_cast<T*>(klAllocAligned(bytes, 64));
        if (m_data != nullptr)
        {
            klAdviseHugePages(m_data, bytes);
            m_size = size;
        }
    }

    int size() const { return m_size; }

    T* data() { return m_data; }

    const T* data() const { return m_data; }

    T& operator[](int i) { return m_data[i]; }

    const T& operator[](int i) const { return m_data[i]; }

private:
    T* m_data;
    int m_size;
};

/// Node of the four-wide hierarchy the ordered ray walk uses: up to four children of a quantized node
/// (the nodes below it in the binary hierarchy, their grid boxes unchanged), boxes stored axis by axis so
/// that one pass tests all four. A child of at least 0 is a wide node; KL_WIDE_BVH_EMPTY an unused slot;
/// any other negative value v the leaf ~v.
struct klWideBvhNode
{
    unsigned short m_min[3][4];
    unsigned short m_max[3][4];
    int m_children[4];
};

constexpr int KL_WIDE_BVH_EMPTY = -2147483647 - 1;

/// Bounding volume hierarchy over triangle boxes, stored as a flat array in depth-first order so that
/// walks need no stack: a missed internal node skips its subtree with one addition. Built top down with a
/// binned surface-area split; quantized to 16-bit boxes on request when every leaf id fits.
class klQuantizedBvh
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR()

    klQuantizedBvh();

    /// Rebuilds the hierarchy over leaves, which it reorders in place into leaf order: the order in which a
    /// depth-first walk meets them, and the leaf index the template walks report. Quantized when
    /// useQuantization is asked for and every part id and triangle index is within
    /// KL_BVH_MAX_QUANTIZED_PART and KL_BVH_MAX_QUANTIZED_TRIANGLE; unquantized otherwise.
    void build(klArray<klBvhLeaf>& leaves, bool useQuantization);

    /// Every leaf whose box the segment from-to (hierarchy frame) crosses, to visitor.
    void castRayThroughNodes(klNodeOverlapCallback* visitor, const klVector3& from,
                             const klVector3& to) const;

    /// Every leaf whose box overlaps boxMin..boxMax (inclusive), to visitor.
    void reportAabbOverlappingNodes(klNodeOverlapCallback* visitor, const klVector3& boxMin,
                                    const klVector3& boxMax) const;

    /// The walk of castRayThroughNodes for a visitor with visitLeaf(leafIndex) (the leaf's position in
    /// leaf order; getLeafId names its triangle) and hitFraction(): nodes entered beyond the visitor's
    /// current fraction of the segment are skipped, so a visitor that shortens its segment as it finds
    /// hits prunes the rest of the walk.
    template <class Visitor>
    inline void walkRay(Visitor& visitor, const klVector3& from, const klVector3& to) const;

    /// The leaves of walkRay (no others, none twice) in near-to-far order of the ray's entry into their
    /// parents' boxes, with the same visitor contract: subtrees entered beyond the visitor's hit fraction
    /// are skipped, so a closest-hit visitor stops early. The visitor also has prefetchLeaf(leafIndex),
    /// told of a leaf that may be visited later (a hint: it may never be). Uses a small stack, which the
    /// build's depth bound keeps in range.
    template <class Visitor>
    inline void walkRayOrdered(Visitor& visitor, const klVector3& from, const klVector3& to) const;

    /// The walk of reportAabbOverlappingNodes for a visitor with visitLeaf(leafIndex).
    template <class Visitor>
    inline void walkBox(Visitor& visitor, const klVector3& boxMin, const klVector3& boxMax) const;

    /// The two grid corners of p clamped to the bounds: minima even, maxima odd, so rounding widens.
    void quantizeClamped(unsigned short* out, const klVector3& point, bool isMax) const;

    klVector3 dequantize(const unsigned short* grid) const
    {
        return klVector3(float(grid[0]) / m_bvhQuantization.x() + m_bvhAabbMin.x(),
                         float(grid[1]) / m_bvhQuantization.y() + m_bvhAabbMin.y(),
                         float(grid[2]) / m_bvhQuantization.z() + m_bvhAabbMin.z());
    }

    int getNodeCount() const { return m_curNodeIndex; }

    /// Leaves of the last build, in leaf order.
    int getLeafCount() const { return m_leafIds.size(); }

    /// The part and triangle of the leaf at leafIndex in leaf order.
    const klBvhLeafId& getLeafId(int leafIndex) const { return m_leafIds[leafIndex]; }

    bool isQuantized() const { return m_useQuantization; }

    const klVector3& getBvhAabbMin() const { return m_bvhAabbMin; }

    const klVector3& getBvhAabbMax() const { return m_bvhAabbMax; }

    /// Debug check of the layout: escape indices span their subtrees, children lie inside their parents.
    bool validate() const;

private:
    /// The segment's start on the quantization grid and the inverse of its direction there (a zero
    /// component takes a huge finite inverse).
    void rayToGrid(const klVector3& from, const klVector3& direction, float gridFrom[3],
                   float gridInverse[3]) const
    {
        for (int k = 0; k < 3; ++k)
        {
            gridFrom[k] = (from[k] - m_bvhAabbMin[k]) * m_bvhQuantization[k];
            const float gridDirection = direction[k] * m_bvhQuantization[k];
            gridInverse[k] = gridDirection != 0.0f ? 1.0f / gridDirection : KL_LARGE_FLOAT;
        }
    }

    int buildSubtree(klBvhLeaf* leaves, int count, int depth);
    void buildWideNodes();
    int collapseSubtree(int binaryNode, int& nextWideNode);
    void setNodeBox(int nodeIndex, const klVector3& boxMin, const klVector3& boxMax);
    void setLeafNode(int nodeIndex, const klBvhLeaf& leaf);
    void setInternalNode(int nodeIndex, int escapeIndex);

    klVector3 m_bvhAabbMin;
    klVector3 m_bvhAabbMax;
    klVector3 m_bvhQuantization;
    int m_curNodeIndex;
    bool m_useQuantization;
    klArray<klBvhNode> m_contiguousNodes;
    klArray<klQuantizedBvhNode> m_quantizedContiguousNodes;
    /// The quantized hierarchy collapsed to four-wide nodes for ray walks (empty when unquantized).
    klCacheLineArray<klWideBvhNode> m_wideNodes;
    /// Part and triangle of each leaf, in leaf order.
    klArray<klBvhLeafId> m_leafIds;
};

/// Per-axis slab test of the box lo..hi against the ray from + t * direction (invDirection its per-axis
/// inverse): true when the ray enters the box at some t in [0, tMax].
inline bool klBvhRayEntersBox(const float* lo, const float* hi, const float* from, const float* invDirection,
                              float tMax)
{
    float tEnter = 0.0f;
    float tLeave = tMax;
    for (int k = 0; k < 3; ++k)
    {
        const float t0 = (lo[k] - from[k]) * invDirection[k];
        const float t1 = (hi[k] - from[k]) * invDirection[k];
        tEnter = klMax(tEnter, klMin(t0, t1));
        tLeave = klMin(tLeave, klMax(t0, t1));
    }
    return tEnter <= tLeave;
}

template <class Visitor>
inline void klQuantizedBvh::walkRay(Visitor& visitor, const klVector3& from, const klVector3& to) const
{
    const int end = m_curNodeIndex;
    if (end == 0)
    {
        return;
    }
    // The segment is walked in its own parameter, 0 at from and 1 at to, so the visitor's hit fraction
    // bounds it directly. A zero direction component takes a huge finite inverse (not infinity, whose
    // product with a zero distance would be NaN).
    const klVector3 direction = to - from;
    float invDirection[3];
    for (int k = 0; k < 3; ++k)
    {
        invDirection[k] = direction[k] != 0.0f ? 1.0f / direction[k] : KL_LARGE_FLOAT;
    }
    if (m_useQuantization)
    {
        // Grid coordinates are an affine map of each axis, which leaves the segment's parameter unchanged:
        // the slab test runs on the integer boxes directly, without dequantizing them.
        float gridFrom[3];
        float gridInverse[3];
        rayToGrid(from, direction, gridFrom, gridInverse);
        unsigned short segmentMin[3];
        unsigned short segmentMax[3];
        klVector3 lo = from;
        klVector3 hi = from;
        lo.setMin(to);
        hi.setMax(to);
        quantizeClamped(segmentMin, lo, false);
        quantizeClamped(segmentMax, hi, true);
        const klQuantizedBvhNode* nodes = m_quantizedContiguousNodes.data();
        int i = 0;
        while (i < end)
        {
            const klQuantizedBvhNode& node = nodes[i];
            bool rayHit = false;
            if (segmentMin[0] <= node.m_quantizedAabbMax[0] && segmentMax[0] >= node.m_quantizedAabbMin[0] &&
                segmentMin[1] <= node.m_quantizedAabbMax[1] && segmentMax[1] >= node.m_quantizedAabbMin[1] &&
                segmentMin[2] <= node.m_quantizedAabbMax[2] && segmentMax[2] >= node.m_quantizedAabbMin[2])
            {
                const float boxLo[3] = {float(node.m_quantizedAabbMin[0]), float(node.m_quantizedAabbMin[1]),
                                        float(node.m_quantizedAabbMin[2])};
                const float boxHi[3] = {float(node.m_quantizedAabbMax[0]), float(node.m_quantizedAabbMax[1]),
                                        float(node.m_quantizedAabbMax[2])};
                rayHit = klBvhRayEntersBox(boxLo, boxHi, gridFrom, gridInverse, visitor.hitFraction());
            }
            const bool leaf = node.isLeaf();
            if (leaf && rayHit)
            {
                visitor.visitLeaf(node.getLeafIndex());
            }
            i += (rayHit || leaf) ? 1 : node.getEscapeIndex();
        }
        return;
    }
    klVector3 segmentMin = from;
    klVector3 segmentMax = from;
    segmentMin.setMin(to);
    segmentMax.setMax(to);
    const klBvhNode* nodes = m_contiguousNodes.data();
    int i = 0;
    while (i < end)
    {
        const klBvhNode& node = nodes[i];
        bool rayHit = false;
        if (segmentMin[0] <= node.m_aabbMaxOrg[0] && segmentMax[0] >= node.m_aabbMinOrg[0] &&
            segmentMin[1] <= node.m_aabbMaxOrg[1] && segmentMax[1] >= node.m_aabbMinOrg[1] &&
            segmentMin[2] <= node.m_aabbMaxOrg[2] && segmentMax[2] >= node.m_aabbMinOrg[2])
        {
            rayHit = klBvhRayEntersBox(node.m_aabbMinOrg.m_floats, node.m_aabbMaxOrg.m_floats, from.m_floats,
                                       invDirection, visitor.hitFraction());
        }
        const bool leaf = node.m_escapeIndex == -1;
        if (leaf && rayHit)
        {
            visitor.visitLeaf(node.m_leafIndex);
        }
        i += (rayHit || leaf) ? 1 : node.m_escapeIndex;
    }
}

/// Slab test returning the entry parameter: true when the ray from + t * direction enters lo..hi at some t
/// in [0, tMax], with tEnter (out) the first such t.
inline bool klBvhRayEntry(const float* lo, const float* hi, const float* from, const float* invDirection,
                          float tMax, float& tEnter)
{
    float enter = 0.0f;
    float leave = tMax;
    for (int k = 0; k < 3; ++k)
    {
        const float t0 = (lo[k] - from[k]) * invDirection[k];
        const float t1 = (hi[k] - from[k]) * invDirection[k];
        enter = klMax(enter, klMin(t0, t1));
        leave = klMin(leave, klMax(t0, t1));
    }
    tEnter = enter;
    return enter <= leave;
}

/// What the ordered walk needs of one node type: the box of a quantized node on the grid.
struct klQuantizedNodeAccess
{
    const klQuantizedBvhNode* m_nodes;

    bool isLeaf(int i) const { return m_nodes[i].isLeaf(); }

    int escape(int i) const { return m_nodes[i].getEscapeIndex(); }

    int leafIndex(int i) const { return m_nodes[i].getLeafIndex(); }

    bool entry(int i, const float* from, const float* invDirection, float tMax, float& tEnter) const
    {
        const klQuantizedBvhNode& node = m_nodes[i];
        const float lo[3] = {float(node.m_quantizedAabbMin[0]), float(node.m_quantizedAabbMin[1]),
                             float(node.m_quantizedAabbMin[2])};
        const float hi[3] = {float(node.m_quantizedAabbMax[0]), float(node.m_quantizedAabbMax[1]),
                             float(node.m_quantizedAabbMax[2])};
        return klBvhRayEntry(lo, hi, from, invDirection, tMax, tEnter);
    }
};

/// The same for float boxes.
struct klFloatNodeAccess
{
    const klBvhNode* m_nodes;

    bool isLeaf(int i) const { return m_nodes[i].m_escapeIndex == -1; }

    int escape(int i) const { return m_nodes[i].m_escapeIndex; }

    int leafIndex(int i) const { return m_nodes[i].m_leafIndex; }

    bool entry(int i, const float* from, const float* invDirection, float tMax, float& tEnter) const
    {
        return klBvhRayEntry(m_nodes[i].m_aabbMinOrg.m_floats, m_nodes[i].m_aabbMaxOrg.m_floats, from,
                             invDirection, tMax, tEnter);
    }
};

/// Entry of the ordered walks' stack: a subtree still to walk and the parameter at which the ray enters it.
struct klBvhRayStackEntry
{
    int m_node;
    float m_enter;
};

/// Back to the nearest waiting subtree that the ray enters no later than hitFraction: false when none is
/// left, else true with node (out) its entry's node and depth lowered past it.
inline bool klBvhPopRayStack(const klBvhRayStackEntry* stack, int& depth, float hitFraction, int& node)
{
    do
    {
        if (depth == 0)
        {
            return false;
        }
        --depth;
    } while (stack[depth].m_enter > hitFraction);
    node = stack[depth].m_node;
    return true;
}

/// Depth-first walk that descends into the nearer child first and keeps the farther one, with its entry
/// parameter, on a stack; popped subtrees entered beyond the visitor's current fraction are dropped.
template <class Access, class Visitor>
inline void klBvhWalkRayOrdered(const Access& nodes, Visitor& visitor, const float* from,
                                const float* invDirection)
{
    klBvhRayStackEntry stack[KL_BVH_RAY_STACK];
    int depth = 0;
    float enter = 0.0f;
    if (!nodes.entry(0, from, invDirection, visitor.hitFraction(), enter))
    {
        return;
    }
    int node = 0;
    for (;;)
    {
        if (nodes.isLeaf(node))
        {
            visitor.visitLeaf(nodes.leafIndex(node));
        }
        else
        {
            const int left = node + 1;
            const int right = left + (nodes.isLeaf(left) ? 1 : nodes.escape(left));
            const float tMax = visitor.hitFraction();
            float leftEnter = 0.0f;
            float rightEnter = 0.0f;
            const bool hitLeft = nodes.entry(left, from, invDirection, tMax, leftEnter);
            const bool hitRight = nodes.entry(right, from, invDirection, tMax, rightEnter);
            if (hitLeft && hitRight && depth < KL_BVH_RAY_STACK)
            {
                const bool leftFirst = leftEnter <= rightEnter;
                stack[depth].m_node = leftFirst ? right : left;
                stack[depth].m_enter = leftFirst ? rightEnter : leftEnter;
                ++depth;
                node = leftFirst ? left : right;
                continue;
            }
            if (hitLeft || hitRight)
            {
                node = hitLeft ? left : right;
                continue;
            }
        }
        if (!klBvhPopRayStack(stack, depth, visitor.hitFraction(), node))
        {
            return;
        }
    }
}

#if defined(__SSE2__)
/// Entries of the four-wide walk's stack: a node pushes at most three, once per level of a tree no deeper
/// than the binary one.
constexpr int KL_WIDE_BVH_RAY_STACK = 3 * KL_BVH_RAY_STACK;

/// Parameters at which the ray (from, inverse: one axis of it in every lane) meets four grid planes of that
/// axis, the 16-bit coordinates in the low half of packed, or in the high half with High.
template <bool High>
inline __m128 klBvhPlaneParameters(__m128i packed, __m128 from, __m128 inverse)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i coordinates = High ? _mm_unpackhi_epi16(packed, zero) : _mm_unpacklo_epi16(packed, zero);
    return _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(coordinates), from), inverse);
}

/// The ordered walk on four-wide nodes: all four child boxes in one pass, the entered children sorted
/// by entry parameter, the nearest walked next and the others kept on the stack (a kept leaf's triangle
/// fetched ahead of time). from and invDirection are the ray on the grid.
template <class Visitor>
inline void klBvhWalkWideRay(const klWideBvhNode* nodes, Visitor& visitor, const float* from,
                             const float* invDirection)
{
    const __m128 fromX = _mm_set1_ps(from[0]);
    const __m128 fromY = _mm_set1_ps(from[1]);
    const __m128 fromZ = _mm_set1_ps(from[2]);
    const __m128 inverseX = _mm_set1_ps(invDirection[0]);
    const __m128 inverseY = _mm_set1_ps(invDirection[1]);
    const __m128 inverseZ = _mm_set1_ps(invDirection[2]);
    const __m128i empty = _mm_set1_epi32(KL_WIDE_BVH_EMPTY);
    klBvhRayStackEntry stack[KL_WIDE_BVH_RAY_STACK];
    int depth = 0;
    // A child reference: a wide node when at least 0, else a leaf.
    int child = 0;
    for (;;)
    {
        if (child < 0)
        {
            visitor.visitLeaf(~child);
            if (!klBvhPopRayStack(stack, depth, visitor.hitFraction(), child))
            {
                return;
            }
            continue;
        }
        const klWideBvhNode& node = nodes[child];
        const __m128i minXY = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&node.m_min[0][0]));
        const __m128i minZMaxX = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&node.m_min[2][0]));
        const __m128i maxYZ = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&node.m_max[1][0]));
        const __m128i children = _mm_loadu_si128(reinterpret_cast<const __m128i*>(node.m_children));
        const __m128 t0X = klBvhPlaneParameters<false>(minXY, fromX, inverseX);
        const __m128 t0Y = klBvhPlaneParameters<true>(minXY, fromY, inverseY);
        const __m128 t0Z = klBvhPlaneParameters<false>(minZMaxX, fromZ, inverseZ);
        const __m128 t1X = klBvhPlaneParameters<true>(minZMaxX, fromX, inverseX);
        const __m128 t1Y = klBvhPlaneParameters<false>(maxYZ, fromY, inverseY);
        const __m128 t1Z = klBvhPlaneParameters<true>(maxYZ, fromZ, inverseZ);
        __m128 enter;
        __m128 leave;
        klSlabLanes(t0X, t1X, t0Y, t1Y, t0Z, t1Z, _mm_setzero_ps(), _mm_set1_ps(visitor.hitFraction()), enter,
                    leave);
        int hits = _mm_movemask_ps(_mm_cmple_ps(enter, leave)) &
                   ~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(children, empty)));
        if (hits == 0)
        {
            if (!klBvhPopRayStack(stack, depth, visitor.hitFraction(), child))
            {
                return;
            }
            continue;
        }
        alignas(16) float enters[4];
        alignas(16) int references[4];
        _mm_store_ps(enters, enter);
        _mm_store_si128(reinterpret_cast<__m128i*>(references), children);
        if ((hits & (hits - 1)) == 0)
        {
            child = references[klLowestBit4(hits)];
            continue;
        }
        // Two to four children entered: sorted farthest first, all but the nearest kept.
        float sortedEnter[4];
        int sortedChild[4];
        const int count = klSortEnteredLanes(hits, enters, references, sortedEnter, sortedChild);
        // The build's depth bound keeps the stack in range; the test only guards against a broken tree.
        for (int k = 0; k < count - 1 && depth < KL_WIDE_BVH_RAY_STACK; ++k)
        {
            if (sortedChild[k] < 0)
            {
                visitor.prefetchLeaf(~sortedChild[k]);
            }
            else
            {
                _mm_prefetch(reinterpret_cast<const char*>(&nodes[sortedChild[k]]), _MM_HINT_T0);
            }
            stack[depth].m_node = sortedChild[k];
            stack[depth].m_enter = sortedEnter[k];
            ++depth;
        }
        child = sortedChild[count - 1];
    }
}
#endif

template <class Visitor>
inline void klQuantizedBvh::walkRayOrdered(Visitor& visitor, const klVector3& from, const klVector3& to) const
{
    if (m_curNodeIndex == 0)
    {
        return;
    }
    const klVector3 direction = to - from;
    if (m_useQuantization)
    {
        float gridFrom[3];
        float gridInverse[3];
        rayToGrid(from, direction, gridFrom, gridInverse);
#if defined(__SSE2__)
        if (m_wideNodes.size() > 0)
        {
            klBvhWalkWideRay(m_wideNodes.data(), visitor, gridFrom, gridInverse);
            return;
        }
#endif
        const klQuantizedNodeAccess access = {m_quantizedContiguousNodes.data()};
        klBvhWalkRayOrdered(access, visitor, gridFrom, gridInverse);
        return;
    }
    float invDirection[3];
    for (int k = 0; k < 3; ++k)
    {
        invDirection[k] = direction[k] != 0.0f ? 1.0f / direction[k] : KL_LARGE_FLOAT;
    }
    const klFloatNodeAccess access = {m_contiguousNodes.data()};
    klBvhWalkRayOrdered(access, visitor, from.m_floats, invDirection);
}

template <class Visitor>
inline void klQuantizedBvh::walkBox(Visitor& visitor, const klVector3& boxMin, const klVector3& boxMax) const
{
    const int end = m_curNodeIndex;
    // A NaN corner overlaps nothing; the comparisons below would let the clamped grid box through.
    if (end == 0 || !(boxMin[0] <= boxMax[0] && boxMin[1] <= boxMax[1] && boxMin[2] <= boxMax[2]))
    {
        return;
    }
    if (m_useQuantization)
    {
        // A box entirely outside the bounds would be clamped onto them: test the bounds first.
        if (boxMin[0] > m_bvhAabbMax[0] || boxMin[1] > m_bvhAabbMax[1] || boxMin[2] > m_bvhAabbMax[2] ||
            boxMax[0] < m_bvhAabbMin[0] || boxMax[1] < m_bvhAabbMin[1] || boxMax[2] < m_bvhAabbMin[2])
        {
            return;
        }
        unsigned short queryMin[3];
        unsigned short queryMax[3];
        quantizeClamped(queryMin, boxMin, false);
        quantizeClamped(queryMax, boxMax, true);
        const klQuantizedBvhNode* nodes = m_quantizedContiguousNodes.data();
        int i = 0;
        while (i < end)
        {
            const klQuantizedBvhNode& node = nodes[i];
            const bool overlap =
                queryMin[0] <= node.m_quantizedAabbMax[0] && queryMax[0] >= node.m_quantizedAabbMin[0] &&
                queryMin[1] <= node.m_quantizedAabbMax[1] && queryMax[1] >= node.m_quantizedAabbMin[1] &&
                queryMin[2] <= node.m_quantizedAabbMax[2] && queryMax[2] >= node.m_quantizedAabbMin[2];
            const bool leaf = node.isLeaf();
            if (leaf && overlap)
            {
                visitor.visitLeaf(node.getLeafIndex());
            }
            i += (overlap || leaf) ? 1 : node.getEscapeIndex();
        }
        return;
    }
    const klBvhNode* nodes = m_contiguousNodes.data();
    int i = 0;
    while (i < end)
    {
        const klBvhNode& node = nodes[i];
        const bool overlap = boxMin[0] <= node.m_aabbMaxOrg[0] && boxMax[0] >= node.m_aabbMinOrg[0] &&
                             boxMin[1] <= node.m_aabbMaxOrg[1] && boxMax[1] >= node.m_aabbMinOrg[1] &&
                             boxMin[2] <= node.m_aabbMaxOrg[2] && boxMax[2] >= node.m_aabbMinOrg[2];
        const bool leaf = node.m_escapeIndex == -1;
        if (leaf && overlap)
        {
            visitor.visitLeaf(node.m_leafIndex);
        }
        i += (overlap || leaf) ? 1 : node.m_escapeIndex;
    }
}
