#include "collision/broadphase/klQuantizedBvh.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Builds deeper than this split at the median of the leaf order instead of by cost: each such split halves
// the leaves, so no input can make the recursion deeper than this plus log2 of the leaf count.
static const int MAX_COST_SPLIT_DEPTH = 48;

// Bins per axis of the surface-area split.
static const int SPLIT_BIN_COUNT = 32;

klQuantizedBvh::klQuantizedBvh()
    : m_bvhAabbMin(0.0f, 0.0f, 0.0f)
    , m_bvhAabbMax(0.0f, 0.0f, 0.0f)
    , m_bvhQuantization(1.0f, 1.0f, 1.0f)
    , m_curNodeIndex(0)
    , m_useQuantization(false)
{
}

void klAdviseHugePages(const void* data, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole 2 MiB pages inside the block: the advice must not reach memory the block does not own.
    const std::uintptr_t hugePage = std::uintptr_t(1) << 21;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(hugePage - 1);
    if (data != nullptr && end > begin)
    {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

static klVector3 leafCentre(const klBvhLeaf& leaf)
{
    return (leaf.m_aabbMin + leaf.m_aabbMax) * 0.5f;
}

void klQuantizedBvh::build(klArray<klBvhLeaf>& leaves, bool useQuantization)
{
    m_contiguousNodes.clear();
    m_quantizedContiguousNodes.clear();
    m_leafIds.clear();
    m_wideNodes.reset(0);
    m_curNodeIndex = 0;
    const int count = leaves.size();
    m_bvhAabbMin.setValue(0.0f, 0.0f, 0.0f);
    m_bvhAabbMax.setValue(0.0f, 0.0f, 0.0f);
    m_bvhQuantization.setValue(1.0f, 1.0f, 1.0f);
    m_useQuantization = useQuantization;
    for (int i = 0; i < count; ++i)
    {
        const klBvhLeaf& leaf = leaves[i];
        if (leaf.m_partId < 0 || leaf.m_partId > KL_BVH_MAX_QUANTIZED_PART || leaf.m_triangleIndex < 0 ||
            leaf.m_triangleIndex > KL_BVH_MAX_QUANTIZED_TRIANGLE)
        {
            m_useQuantization = false;
        }
        if (i == 0)
        {
            m_bvhAabbMin = leaf.m_aabbMin;
            m_bvhAabbMax = leaf.m_aabbMax;
        }
        m_bvhAabbMin.setMin(leaf.m_aabbMin);
        m_bvhAabbMax.setMax(leaf.m_aabbMax);
    }
    if (count == 0)
    {
        return;
    }
    // The bounds grow by a small part of their size (and of their distance from the origin, so that a
    // flat or far-away mesh still gets a grid step float can resolve), which keeps every box strictly
    // inside the grid.
    const klVector3 extent = m_bvhAabbMax - m_bvhAabbMin;
    const float size = klMax(klMax(extent.x(), extent.y()), extent.z());
    const float reach = klMax(m_bvhAabbMin.absolute().length(), m_bvhAabbMax.absolute().length());
    const float grow = klMax(size * 1.0e-4f, reach * 1.0e-6f) + 1.0e-30f;
    const klVector3 growth(grow, grow, grow);
    m_bvhAabbMin -= growth;
    m_bvhAabbMax += growth;
    const klVector3 grown = m_bvhAabbMax - m_bvhAabbMin;
    // 65533 grid units, not 65535: the maximum of a box rounds up by one and sets the lowest bit.
    m_bvhQuantization = klVector3(65533.0f / grown.x(), 65533.0f / grown.y(), 65533.0f / grown.z());

    // Reserved, advised and only then filled: a large hierarchy's pages are faulted in as huge pages, so
    // that a ray's walk down a deep tree does not miss the address translation cache at every level.
    const int nodeCount = 2 * count - 1;
    if (m_useQuantization)
    {
        m_quantizedContiguousNodes.reserve(nodeCount);
        klAdviseHugePages(m_quantizedContiguousNodes.data(), sizeof(klQuantizedBvhNode) * size_t(nodeCount));
        m_quantizedContiguousNodes.resize(nodeCount);
    }
    else
    {
        m_contiguousNodes.reserve(nodeCount);
        klAdviseHugePages(m_contiguousNodes.data(), sizeof(klBvhNode) * size_t(nodeCount));
        m_contiguousNodes.resize(nodeCount);
    }
    m_leafIds.reserve(count);
    const int builtNodes = m_useQuantization ? m_quantizedContiguousNodes.size() : m_contiguousNodes.size();
    if (builtNodes < nodeCount || m_leafIds.capacity() < count)
    {
        // Out of memory: an empty hierarchy, which no query walks, rather than one with missing nodes.
        m_contiguousNodes.clear();
        m_quantizedContiguousNodes.clear();
        m_leafIds.clear();
        return;
    }
    buildSubtree(leaves.data(), count, 0);
#if defined(__SSE2__)
    // Only the SSE walk reads the wide nodes.
    if (m_useQuantization)
    {
        buildWideNodes();
    }
#endif
}

/// Half the surface area of a quantized node's grid box.
static float gridHalfArea(const klQuantizedBvhNode& node)
{
    const float x = float(node.m_quantizedAabbMax[0] - node.m_quantizedAabbMin[0]);
    const float y = float(node.m_quantizedAabbMax[1] - node.m_quantizedAabbMin[1]);
    const float z = float(node.m_quantizedAabbMax[2] - node.m_quantizedAabbMin[2]);
    return x * y + y * z + z * x;
}

void klQuantizedBvh::buildWideNodes()
{
    // Collapsing two binary levels gives about a third as many wide nodes as leaves: counted first, so
    // that the nodes are written once in their final storage.
    int wideCount = 0;
    collapseSubtree(0, wideCount);
    m_wideNodes.reset(wideCount);
    if (m_wideNodes.size() < wideCount)
    {
        // Out of memory: the binary walk serves.
        m_wideNodes.reset(0);
        return;
    }
    int next = 0;
    collapseSubtree(0, next);
}

int klQuantizedBvh::collapseSubtree(int binaryNode, int& nextWideNode)
{
    const klQuantizedBvhNode* nodes = m_quantizedContiguousNodes.data();
    const int wideIndex = nextWideNode++;
    // The node's children in the binary hierarchy, the largest internal one replaced by its own two
    // children while there is room; a lone root leaf is the only child of its node.
    int children[4] = {binaryNode, 0, 0, 0};
    int count = 1;
    while (count < 4)
    {
        int widest = -1;
        for (int j = 0; j < count; ++j)
        {
            if (!nodes[children[j]].isLeaf() &&
                (widest < 0 || gridHalfArea(nodes[children[j]]) > gridHalfArea(nodes[children[widest]])))
            {
                widest = j;
            }
        }
        if (widest < 0)
        {
            break;
        }
        const int left = children[widest] + 1;
        children[widest] = left;
        children[count++] = left + (nodes[left].isLeaf() ? 1 : nodes[left].getEscapeIndex());
    }
    int references[4] = {KL_WIDE_BVH_EMPTY, KL_WIDE_BVH_EMPTY, KL_WIDE_BVH_EMPTY, KL_WIDE_BVH_EMPTY};
    for (int j = 0; j < count; ++j)
    {
        const klQuantizedBvhNode& node = nodes[children[j]];
        references[j] = node.isLeaf() ? ~node.getLeafIndex() : collapseSubtree(children[j], nextWideNode);
    }
    if (m_wideNodes.size() == 0)
    {
        return wideIndex;
    }
    klWideBvhNode& wide = m_wideNodes[wideIndex];
    for (int j = 0; j < 4; ++j)
    {
        for (int k = 0; k < 3; ++k)
        {
            wide.m_min[k][j] = j < count ? nodes[children[j]].m_quantizedAabbMin[k] : 0;
            wide.m_max[k][j] = j < count ? nodes[children[j]].m_quantizedAabbMax[k] : 0;
        }
        wide.m_children[j] = references[j];
    }
    return wideIndex;
}

/// Cost of the best binned surface-area split of leaves (count of them) along axis (bin out: the last bin
/// of the left side); false when no bin boundary separates them.
static bool bestSplitOnAxis(const klBvhLeaf* leaves, int count, int axis, const klVector3& centreMin,
                            const klVector3& centreMax, float& bestCost, int& bestBin)
{
    const float spread = centreMax[axis] - centreMin[axis];
    if (!(spread > 0.0f))
    {
        return false;
    }
    const float binScale = float(SPLIT_BIN_COUNT) / spread;
    int binCount[SPLIT_BIN_COUNT] = {};
    klVector3 binMin[SPLIT_BIN_COUNT];
    klVector3 binMax[SPLIT_BIN_COUNT];
    for (int i = 0; i < count; ++i)
    {
        int bin = int((leafCentre(leaves[i])[axis] - centreMin[axis]) * binScale);
        bin = bin < 0 ? 0 : (bin >= SPLIT_BIN_COUNT ? SPLIT_BIN_COUNT - 1 : bin);
        if (binCount[bin] == 0)
        {
            binMin[bin] = leaves[i].m_aabbMin;
            binMax[bin] = leaves[i].m_aabbMax;
        }
        binMin[bin].setMin(leaves[i].m_aabbMin);
        binMax[bin].setMax(leaves[i].m_aabbMax);
        ++binCount[bin];
    }
    // Cost of splitting after bin b: area times count on each side, swept from the right, then the left.
    float rightCost[SPLIT_BIN_COUNT];
    int rightCount = 0;
    klVector3 sideMin;
    klVector3 sideMax;
    for (int b = SPLIT_BIN_COUNT - 1; b > 0; --b)
    {
        if (binCount[b] > 0)
        {
            if (rightCount == 0)
            {
                sideMin = binMin[b];
                sideMax = binMax[b];
            }
            sideMin.setMin(binMin[b]);
            sideMax.setMax(binMax[b]);
            rightCount += binCount[b];
        }
        rightCost[b] = rightCount > 0 ? klHalfSurfaceArea(sideMin, sideMax) * float(rightCount) : 0.0f;
    }
    int leftCount = 0;
    bool found = false;
    for (int b = 0; b < SPLIT_BIN_COUNT - 1; ++b)
    {
        if (binCount[b] > 0)
        {
            if (leftCount == 0)
            {
                sideMin = binMin[b];
                sideMax = binMax[b];
            }
            sideMin.setMin(binMin[b]);
            sideMax.setMax(binMax[b]);
            leftCount += binCount[b];
        }
        if (leftCount == 0 || leftCount == count)
        {
            continue;
        }
        const float cost = klHalfSurfaceArea(sideMin, sideMax) * float(leftCount) + rightCost[b + 1];
        if (!found || cost < bestCost)
        {
            bestBin = b;
            bestCost = cost;
            found = true;
        }
    }
    return found;
}

/// Index of the first leaf of the right half after splitting leaves (count of them) by the cheapest
/// binned surface-area split along the axis of widest centre spread; 0 when no bin boundary separates
/// them. Only that axis is tried: on finely subdivided scans, trying all three built trees whose rays
/// took a quarter longer.
static int costSplit(klBvhLeaf* leaves, int count)
{
    klVector3 centreMin = leafCentre(leaves[0]);
    klVector3 centreMax = centreMin;
    for (int i = 1; i < count; ++i)
    {
        const klVector3 c = leafCentre(leaves[i]);
        centreMin.setMin(c);
        centreMax.setMax(c);
    }
    const int bestAxis = (centreMax - centreMin).maxAxis();
    int bestBin = 0;
    float bestCost = 0.0f;
    if (!bestSplitOnAxis(leaves, count, bestAxis, centreMin, centreMax, bestCost, bestBin))
    {
        return 0;
    }
    const float binScale = float(SPLIT_BIN_COUNT) / (centreMax[bestAxis] - centreMin[bestAxis]);
    klBvhLeaf* middle =
        std::partition(leaves, leaves + count,
                       [&](const klBvhLeaf& leaf)
                       {
                           int bin = int((leafCentre(leaf)[bestAxis] - centreMin[bestAxis]) * binScale);
                           bin = bin < 0 ? 0 : (bin >= SPLIT_BIN_COUNT ? SPLIT_BIN_COUNT - 1 : bin);
                           return bin <= bestBin;
                       });
    return int(middle - leaves);
}

int klQuantizedBvh::buildSubtree(klBvhLeaf* leaves, int count, int depth)
{
    const int nodeIndex = m_curNodeIndex++;
    if (count == 1)
    {
        setLeafNode(nodeIndex, leaves[0]);
        return nodeIndex;
    }
    klVector3 boxMin = leaves[0].m_aabbMin;
    klVector3 boxMax = leaves[0].m_aabbMax;
    for (int i = 1; i < count; ++i)
    {
        boxMin.setMin(leaves[i].m_aabbMin);
        boxMax.setMax(leaves[i].m_aabbMax);
    }
    int split = depth < MAX_COST_SPLIT_DEPTH ? costSplit(leaves, count) : 0;
    if (split <= 0 || split >= count)
    {
        split = count / 2;
    }
    buildSubtree(leaves, split, depth + 1);
    buildSubtree(leaves + split, count - split, depth + 1);
    setNodeBox(nodeIndex, boxMin, boxMax);
    setInternalNode(nodeIndex, m_curNodeIndex - nodeIndex);
    return nodeIndex;
}

void klQuantizedBvh::setNodeBox(int nodeIndex, const klVector3& boxMin, const klVector3& boxMax)
{
    if (m_useQuantization)
    {
        quantizeClamped(m_quantizedContiguousNodes[nodeIndex].m_quantizedAabbMin, boxMin, false);
        quantizeClamped(m_quantizedContiguousNodes[nodeIndex].m_quantizedAabbMax, boxMax, true);
    }
    else
    {
        m_contiguousNodes[nodeIndex].m_aabbMinOrg = boxMin;
        m_contiguousNodes[nodeIndex].m_aabbMaxOrg = boxMax;
    }
}

void klQuantizedBvh::setLeafNode(int nodeIndex, const klBvhLeaf& leaf)
{
    // Leaves are set in the order of the depth-first build, which is leaf order.
    const int leafIndex = m_leafIds.size();
    const klBvhLeafId id = {leaf.m_partId, leaf.m_triangleIndex};
    m_leafIds.push_back(id);
    setNodeBox(nodeIndex, leaf.m_aabbMin, leaf.m_aabbMax);
    if (m_useQuantization)
    {
        m_quantizedContiguousNodes[nodeIndex].m_escapeIndexOrLeafIndex = leafIndex;
    }
    else
    {
        klBvhNode& node = m_contiguousNodes[nodeIndex];
        node.m_escapeIndex = -1;
        node.m_leafIndex = leafIndex;
    }
}

void klQuantizedBvh::setInternalNode(int nodeIndex, int escapeIndex)
{
    if (m_useQuantization)
    {
        m_quantizedContiguousNodes[nodeIndex].m_escapeIndexOrLeafIndex = -escapeIndex;
    }
    else
    {
        klBvhNode& node = m_contiguousNodes[nodeIndex];
        node.m_escapeIndex = escapeIndex;
        node.m_leafIndex = -1;
    }
}

void klQuantizedBvh::quantizeClamped(unsigned short* out, const klVector3& point, bool isMax) const
{
    for (int k = 0; k < 3; ++k)
    {
        // Written so that NaN clamps to the minimum.
        float c = point[k];
        if (!(c >= m_bvhAabbMin[k]))
        {
            c = m_bvhAabbMin[k];
        }
        if (c > m_bvhAabbMax[k])
        {
            c = m_bvhAabbMax[k];
        }
        float v = (c - m_bvhAabbMin[k]) * m_bvhQuantization[k];
        v = klMin(v, 65534.0f);
        if (isMax)
        {
            out[k] = (unsigned short)((unsigned short)(v + 1.0f) | 1);
        }
        else
        {
            out[k] = (unsigned short)((unsigned short)v & 0xFFFE);
        }
    }
}

namespace
{

/// The template walks' visitor shape over a node callback; never shortens the segment.
struct NodeCallbackVisitor
{
    const klQuantizedBvh* m_hierarchy;
    klNodeOverlapCallback* m_callback;

    void visitLeaf(int leafIndex)
    {
        const klBvhLeafId& id = m_hierarchy->getLeafId(leafIndex);
        m_callback->visitNode(id.m_partId, id.m_triangleIndex);
    }

    float hitFraction() const { return 1.0f; }
};

} // namespace

void klQuantizedBvh::castRayThroughNodes(klNodeOverlapCallback* visitor, const klVector3& from,
                                         const klVector3& to) const
{
    if (visitor == nullptr)
    {
        return;
    }
    NodeCallbackVisitor adapter = {this, visitor};
    walkRay(adapter, from, to);
}

void klQuantizedBvh::reportAabbOverlappingNodes(klNodeOverlapCallback* visitor, const klVector3& boxMin,
                                                const klVector3& boxMax) const
{
    if (visitor == nullptr)
    {
        return;
    }
    NodeCallbackVisitor adapter = {this, visitor};
    walkBox(adapter, boxMin, boxMax);
}

/// Checks the subtree at nodeIndex: returns the index after it, or -1 when an escape index or a box is
/// wrong. contains(parent, child) tells whether a child's box lies in its parent's.
template <class Nodes, class IsLeaf, class Escape, class Contains>
static int validateSubtree(const Nodes& nodes, int nodeIndex, int end, const IsLeaf& isLeaf,
                           const Escape& escape, const Contains& contains)
{
    if (nodeIndex >= end)
    {
        return -1;
    }
    if (isLeaf(nodes[nodeIndex]))
    {
        return nodeIndex + 1;
    }
    const int left = nodeIndex + 1;
    const int right = validateSubtree(nodes, left, end, isLeaf, escape, contains);
    if (right < 0 || !contains(nodes[nodeIndex], nodes[left]) || right >= end ||
        !contains(nodes[nodeIndex], nodes[right]))
    {
        return -1;
    }
    const int after = validateSubtree(nodes, right, end, isLeaf, escape, contains);
    if (after < 0 || after - nodeIndex != escape(nodes[nodeIndex]))
    {
        return -1;
    }
    return after;
}

/// Checks that the wide nodes form a tree reaching each of leafCount leaves exactly once.
static bool validateWideNodes(const klCacheLineArray<klWideBvhNode>& nodes, int leafCount)
{
    klArray<int> leafSeen;
    leafSeen.resize(leafCount, 0);
    klArray<int> nodeSeen;
    nodeSeen.resize(nodes.size(), 0);
    klArray<int> pending;
    pending.push_back(0);
    while (!pending.empty())
    {
        const int node = pending.back();
        pending.pop_back();
        if (node < 0 || node >= nodes.size() || nodeSeen[node]++ != 0)
        {
            return false;
        }
        for (int j = 0; j < 4; ++j)
        {
            const int child = nodes[node].m_children[j];
            if (child >= 0)
            {
                pending.push_back(child);
            }
            else if (child != KL_WIDE_BVH_EMPTY && (~child >= leafCount || leafSeen[~child]++ != 0))
            {
                return false;
            }
        }
    }
    for (int i = 0; i < leafCount; ++i)
    {
        if (leafSeen[i] != 1)
        {
            return false;
        }
    }
    for (int i = 0; i < nodes.size(); ++i)
    {
        if (nodeSeen[i] != 1)
        {
            return false;
        }
    }
    return true;
}

bool klQuantizedBvh::validate() const
{
    if (m_curNodeIndex == 0)
    {
        return true;
    }
    if (m_wideNodes.size() > 0 && !validateWideNodes(m_wideNodes, m_leafIds.size()))
    {
        return false;
    }
    if (m_useQuantization)
    {
        const auto contains = [](const klQuantizedBvhNode& parent, const klQuantizedBvhNode& child)
        {
            for (int k = 0; k < 3; ++k)
            {
                if (child.m_quantizedAabbMin[k] < parent.m_quantizedAabbMin[k] ||
                    child.m_quantizedAabbMax[k] > parent.m_quantizedAabbMax[k])
                {
                    return false;
                }
            }
            return true;
        };
        return validateSubtree(
                   m_quantizedContiguousNodes, 0, m_curNodeIndex,
                   [](const klQuantizedBvhNode& node) { return node.isLeaf(); },
                   [](const klQuantizedBvhNode& node) { return node.getEscapeIndex(); },
                   contains) == m_curNodeIndex;
    }
    const auto contains = [](const klBvhNode& parent, const klBvhNode& child)
    {
        for (int k = 0; k < 3; ++k)
        {
            if (child.m_aabbMinOrg[k] < parent.m_aabbMinOrg[k] ||
                child.m_aabbMaxOrg[k] > parent.m_aabbMaxOrg[k])
            {
                return false;
            }
        }
        return true;
    };
    return validateSubtree(
               m_contiguousNodes, 0, m_curNodeIndex,
               [](const klBvhNode& node) { return node.m_escapeIndex == -1; },
               [](const klBvhNode& node) { return node.m_escapeIndex; }, contains) == m_curNodeIndex;
}
