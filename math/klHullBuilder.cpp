#include "math/klHullBuilder.h"

#include "math/klScalar.h"

#include <algorithm>
#include <cstring>

namespace
{

// Extents below this count as flat: the input is then replaced by a box.
const float HULL_FLAT_EXTENT = 1e-6f;
// Points per leaf of the extreme-point search tree.
const int KD_LEAF_SIZE = 32;
// Depth bound of the search tree's traversal stack (a median split keeps the depth near log2 of the
// point count, far below this for any point count that fits in memory).
const int KD_STACK_SIZE = 96;
// Bound on the concavity repairs after one point is added; only a broken surface needs more.
const int HULL_MAX_REPAIRS_PER_STEP = 4096;
// A step budget of 0 means this many steps (practically unbounded).
const unsigned int HULL_UNBOUNDED_BUDGET = 1000000000u;
// Allow marks of the extreme-point search.
const unsigned char ALLOW_EXCLUDED = 0;
const unsigned char ALLOW_CANDIDATE = 1;
const unsigned char ALLOW_CONFIRMED = 3;

klVector3 readPoint(const klHullDescription& description, unsigned int i)
{
    float xyz[3];
    std::memcpy(xyz,
                static_cast<const char*>(description.m_vertices) + size_t(i) * description.m_vertexStride,
                sizeof(xyz));
    return klVector3(xyz[0], xyz[1], xyz[2]);
}

bool isFinitePoint(const klVector3& p)
{
    return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z());
}

unsigned int mergeHash(int ix, int iy, int iz)
{
    return (unsigned(ix) * 73856093u) ^ (unsigned(iy) * 19349663u) ^ (unsigned(iz) * 83492791u);
}

int cellIndex(float coordinate, float cell)
{
    return int(std::floor(coordinate / cell));
}

bool hasCorner(const klHullFace& face, int v)
{
    return face.m_corners[0] == v || face.m_corners[1] == v || face.m_corners[2] == v;
}

bool apexBefore(float distanceA, int triangleA, float distanceB, int triangleB)
{
    // The largest rise wins; equal rises go to the earlier triangle, as a scan in list order would.
    return distanceA > distanceB || (distanceA == distanceB && triangleA < triangleB);
}

} // namespace

klHullStatus klHullBuilder::buildConvexHull(const klHullDescription& description, klHullResult& result)
{
    releaseResult(result);
    m_triangles.resize(0);
    int keptCount = 0;
    klVector3 scale;
    if (!cleanVertices(description, keptCount, scale))
    {
        return HULL_FAILED;
    }
    // Back to the input's scale; the working points stay centred on the input's box, so that the plane
    // and support tests keep their precision far from the origin.
    for (int i = 0; i < keptCount; ++i)
    {
        m_points[i] *= scale;
    }
    m_outputScale = scale;
    klArray<unsigned int>& indices = result.m_outputIndices;
    if (!collectHullTriangles(keptCount, description.m_maxVertices, indices))
    {
        // A flat or linear set in a tilted plane passes the box tests but has no start simplex: it gets the
        // box around its points, like axis-aligned flat input.
        klVector3 lo = m_points[0];
        klVector3 hi = m_points[0];
        for (int i = 1; i < keptCount; ++i)
        {
            lo.setMin(m_points[i]);
            hi.setMax(m_points[i]);
        }
        m_vertexRemap.resize(0);
        replaceByBox((lo + hi) * 0.5f, (hi - lo), keptCount);
        indices.resize(0);
        if (!collectHullTriangles(keptCount, description.m_maxVertices, indices))
        {
            releaseResult(result);
            return HULL_FAILED;
        }
    }

    // Keep the points that a triangle uses, in order of first use, and renumber the indices.
    m_vertexUse.resize(keptCount);
    for (int i = 0; i < keptCount; ++i)
    {
        m_vertexUse[i] = -1;
    }
    for (int i = 0; i < indices.size(); ++i)
    {
        const int v = int(indices[i]);
        if (m_vertexUse[v] < 0)
        {
            m_vertexUse[v] = result.m_outputVertices.size();
            // A merged input point is handed back exactly as given; box corners are made here.
            const int source = m_pointSource[v];
            result.m_outputVertices.push_back(source >= 0 ? readPoint(description, unsigned(source))
                                                          : m_points[v] + m_outputOffset);
        }
        indices[i] = unsigned(m_vertexUse[v]);
    }
    for (int i = 0; i < m_vertexRemap.size(); ++i)
    {
        m_vertexRemap[i] = m_vertexUse[m_vertexRemap[i]];
    }

    const int faceCount = indices.size() / 3;
    const bool reverse = (description.m_flags & HULL_REVERSE_ORDER) != 0;
    if (reverse)
    {
        for (int f = 0; f < faceCount; ++f)
        {
            std::swap(indices[3 * f], indices[3 * f + 2]);
        }
    }
    if ((description.m_flags & HULL_TRIANGLES) == 0)
    {
        // Polygon records: the corner count, then the corners.
        indices.resize(4 * faceCount);
        for (int f = faceCount - 1; f >= 0; --f)
        {
            const unsigned int a = indices[3 * f];
            const unsigned int b = indices[3 * f + 1];
            const unsigned int c = indices[3 * f + 2];
            indices[4 * f] = 3;
            indices[4 * f + 1] = a;
            indices[4 * f + 2] = b;
            indices[4 * f + 3] = c;
        }
        result.m_polygons = true;
    }
    result.m_outputVertexCount = unsigned(result.m_outputVertices.size());
    result.m_faceCount = unsigned(faceCount);
    result.m_outputIndexCount = unsigned(indices.size());
    return HULL_OK;
}

void klHullBuilder::releaseResult(klHullResult& result)
{
    result.m_polygons = false;
    result.m_outputVertexCount = 0;
    result.m_outputVertices.resize(0);
    result.m_faceCount = 0;
    result.m_outputIndexCount = 0;
    result.m_outputIndices.resize(0);
}

bool klHullBuilder::cleanVertices(const klHullDescription& description, int& keptCount, klVector3& scale)
{
    m_vertexRemap.resize(0);
    scale.setValue(1.0f, 1.0f, 1.0f);
    const unsigned int count = description.m_vertexCount;
    if (count == 0 || description.m_vertices == nullptr || description.m_vertexStride < 3 * sizeof(float))
    {
        return false;
    }
    klVector3 lo = readPoint(description, 0);
    klVector3 hi = lo;
    for (unsigned int i = 0; i < count; ++i)
    {
        const klVector3 p = readPoint(description, i);
        if (!isFinitePoint(p))
        {
            return false;
        }
        lo.setMin(p);
        hi.setMax(p);
    }
    const klVector3 extent = hi - lo;
    const klVector3 center = (lo + hi) * 0.5f;
    m_outputOffset = center;
    const int capacity = std::max(int(count), 8);
    m_points.resize(capacity);
    m_pointSource.resize(capacity);

    // Flat, linear or point-like input, and fewer than four points (which cannot span a solid), become a
    // box.
    if (extent.x() < HULL_FLAT_EXTENT || extent.y() < HULL_FLAT_EXTENT || extent.z() < HULL_FLAT_EXTENT ||
        count < 4)
    {
        replaceByBox(klVector3(0.0f, 0.0f, 0.0f), extent, keptCount);
        return true;
    }

    // Merge in unit extents, so that the tolerance is relative to the input's size on every axis.
    scale = extent;
    const klVector3 inverse(1.0f / extent.x(), 1.0f / extent.y(), 1.0f / extent.z());
    const float epsilon = description.m_normalEpsilon;
    const bool merging = epsilon > 0.0f;
    if (merging)
    {
        // Cells twice the tolerance: a partner then lies in p's cell or the neighbour on p's nearer side.
        m_mergeCell = 2.0f * std::max(epsilon, HULL_FLAT_EXTENT);
        int buckets = 16;
        while (buckets < 2 * int(count))
        {
            buckets *= 2;
        }
        m_mergeHeads.resize(buckets);
        for (int b = 0; b < buckets; ++b)
        {
            m_mergeHeads[b] = -1;
        }
        m_mergeNext.resize(0);
        m_mergeKept.resize(0);
    }
    keptCount = 0;
    m_vertexRemap.reserve(int(count));
    for (unsigned int i = 0; i < count; ++i)
    {
        const klVector3 p = (readPoint(description, i) - center) * inverse;
        const int partner = merging ? findMergePartner(p, epsilon) : -1;
        if (partner >= 0)
        {
            // The point farther from the centre survives: it is the better candidate for the hull.
            if (p.length2() > m_points[partner].length2())
            {
                m_points[partner] = p;
                m_pointSource[partner] = int(i);
                insertInMergeGrid(partner, m_mergeCell);
            }
            m_vertexRemap.push_back(partner);
            continue;
        }
        m_points[keptCount] = p;
        m_pointSource[keptCount] = int(i);
        if (merging)
        {
            insertInMergeGrid(keptCount, m_mergeCell);
        }
        m_vertexRemap.push_back(keptCount);
        ++keptCount;
    }

    klVector3 keptLo = m_points[0];
    klVector3 keptHi = m_points[0];
    for (int i = 1; i < keptCount; ++i)
    {
        keptLo.setMin(m_points[i]);
        keptHi.setMax(m_points[i]);
    }
    const klVector3 keptExtent = keptHi - keptLo;
    if (keptExtent.x() >= HULL_FLAT_EXTENT && keptExtent.y() >= HULL_FLAT_EXTENT &&
        keptExtent.z() >= HULL_FLAT_EXTENT && keptCount >= 4)
    {
        return true;
    }
    m_vertexRemap.resize(0);
    replaceByBox((keptLo + keptHi) * 0.5f, keptExtent, keptCount);
    return true;
}

void klHullBuilder::replaceByBox(const klVector3& center, klVector3 extent, int& keptCount)
{
    // A flat axis gets a twentieth of the smallest usable extent, or 0.01 when no axis is usable.
    float smallest = KL_LARGE_FLOAT;
    for (int axis = 0; axis < 3; ++axis)
    {
        if (extent[axis] >= HULL_FLAT_EXTENT && extent[axis] < smallest)
        {
            smallest = extent[axis];
        }
    }
    for (int axis = 0; axis < 3; ++axis)
    {
        if (smallest == KL_LARGE_FLOAT)
        {
            extent[axis] = 0.01f;
        }
        else if (extent[axis] < HULL_FLAT_EXTENT)
        {
            extent[axis] = smallest * 0.05f;
        }
    }
    // Deliberately a full extent each way from the centre: the box is twice the points' own box.
    static const float SIGNS[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                      {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
    if (m_points.size() < 8)
    {
        m_points.resize(8);
        m_pointSource.resize(8);
    }
    for (int i = 0; i < 8; ++i)
    {
        m_points[i] = center + klVector3(SIGNS[i][0], SIGNS[i][1], SIGNS[i][2]) * extent;
        m_pointSource[i] = -1;
    }
    keptCount = 8;
}

int klHullBuilder::findMergePartner(const klVector3& p, float normalEpsilon) const
{
    // The earliest kept point wins, as in a scan of the kept points in order.
    int cells[3][2];
    for (int axis = 0; axis < 3; ++axis)
    {
        const float scaled = p[axis] / m_mergeCell;
        const float base = std::floor(scaled);
        cells[axis][0] = int(base);
        cells[axis][1] = scaled - base < 0.5f ? int(base) - 1 : int(base) + 1;
    }
    const unsigned int mask = unsigned(m_mergeHeads.size() - 1);
    int best = -1;
    for (int corner = 0; corner < 8; ++corner)
    {
        const unsigned int hash =
            mergeHash(cells[0][corner & 1], cells[1][(corner >> 1) & 1], cells[2][(corner >> 2) & 1]);
        for (int e = m_mergeHeads[int(hash & mask)]; e >= 0; e = m_mergeNext[e])
        {
            const int j = m_mergeKept[e];
            const klVector3 d = (m_points[j] - p).absolute();
            if (d.x() < normalEpsilon && d.y() < normalEpsilon && d.z() < normalEpsilon &&
                (best < 0 || j < best))
            {
                best = j;
            }
        }
    }
    return best;
}

void klHullBuilder::insertInMergeGrid(int kept, float cell)
{
    // A replaced point is entered again at its new place; its old entry stays harmless, because
    // candidates are tested at their current position.
    const klVector3& p = m_points[kept];
    const unsigned int mask = unsigned(m_mergeHeads.size() - 1);
    const int bucket =
        int(mergeHash(cellIndex(p.x(), cell), cellIndex(p.y(), cell), cellIndex(p.z(), cell)) & mask);
    m_mergeKept.push_back(kept);
    m_mergeNext.push_back(m_mergeHeads[bucket]);
    m_mergeHeads[bucket] = m_mergeKept.size() - 1;
}

bool klHullBuilder::collectHullTriangles(int count, unsigned int budget, klArray<unsigned int>& indices)
{
    const bool grown = growHull(count, budget);
    if (grown)
    {
        for (int t = 0; t < m_triangles.size(); ++t)
        {
            const klHullFace& face = m_triangles[t];
            if (face.m_id >= 0)
            {
                indices.push_back(unsigned(face.m_corners[0]));
                indices.push_back(unsigned(face.m_corners[1]));
                indices.push_back(unsigned(face.m_corners[2]));
            }
        }
    }
    m_triangles.resize(0);
    return grown;
}

bool klHullBuilder::growHull(int count, unsigned int budget)
{
    if (count < 4)
    {
        return false;
    }
    if (budget == 0)
    {
        budget = HULL_UNBOUNDED_BUDGET;
    }
    klVector3 lo = m_points[0];
    klVector3 hi = m_points[0];
    for (int i = 1; i < count; ++i)
    {
        lo.setMin(m_points[i]);
        hi.setMax(m_points[i]);
    }
    // Every tolerance of the growth is relative to the points' size.
    const float epsilon = (hi - lo).length() * 0.001f;
    m_allow.resize(count);
    m_isExtreme.resize(count);
    for (int i = 0; i < count; ++i)
    {
        m_allow[i] = ALLOW_CANDIDATE;
        m_isExtreme[i] = 0;
    }
    buildKdTree(count);
    m_apexHeap.resize(0);
    m_pointRadius = 0.0f;
    for (int i = 0; i < count; ++i)
    {
        m_pointRadius = std::max(m_pointRadius, m_points[i].length());
    }

    int simplex[4];
    if (!findInitialSimplex(simplex, 0.01f * epsilon))
    {
        return false;
    }
    const klVector3 center =
        (m_points[simplex[0]] + m_points[simplex[1]] + m_points[simplex[2]] + m_points[simplex[3]]) * 0.25f;
    const int p0 = simplex[0];
    const int p1 = simplex[1];
    const int p2 = simplex[2];
    const int p3 = simplex[3];
    createFace(p2, p3, p1, 2, 3, 1);
    createFace(p3, p2, p0, 3, 2, 0);
    createFace(p0, p1, p3, 0, 1, 3);
    createFace(p1, p0, p2, 1, 0, 2);
    for (int k = 0; k < 4; ++k)
    {
        m_isExtreme[simplex[k]] = 1;
    }
    // Outside sets: every point hangs on one face it lies above. A point that lies below every face that
    // replaced its face is inside the hull for good and leaves the extreme-point search (it could never be
    // the answer), which keeps the searches small. The margin keeps points within rounding of a face.
    m_dropMargin = 0.001f * epsilon;
    m_pointNext.resize(count);
    m_orphans.resize(0);
    for (int i = 0; i < count; ++i)
    {
        if (!m_isExtreme[i])
        {
            m_orphans.push_back(i);
        }
    }
    assignOrphans(0, m_dropMargin);
    for (int t = 0; t < 4; ++t)
    {
        computeApex(m_triangles[t]);
        pushApex(t);
    }

    for (unsigned int step = 4; step < budget; ++step)
    {
        const int t = popBestApex();
        if (t < 0 || !(m_triangles[t].m_apexDistance > epsilon))
        {
            break;
        }
        const int v = m_triangles[t].m_apex;
        m_isExtreme[v] = 1;
        if (!addPoint(v, t, epsilon, center))
        {
            return false;
        }
    }
    return true;
}

bool klHullBuilder::addPoint(int v, int seed, float epsilon, const klVector3& center)
{
    const float above = 0.01f * epsilon;
    const int firstNew = m_triangles.size();

    // The faces that v sees form a connected patch around the seed; collect it by flooding across edges.
    if (m_faceStamp.capacity() < m_triangles.size())
    {
        m_faceStamp.reserve(2 * m_triangles.size());
    }
    m_faceStamp.resize(m_triangles.size(), 0);
    ++m_stamp;
    m_visible.resize(0);
    m_visible.push_back(seed);
    m_faceStamp[seed] = m_stamp;
    for (int i = 0; i < m_visible.size(); ++i)
    {
        const klHullFace& face = m_triangles[m_visible[i]];
        for (int k = 0; k < 3; ++k)
        {
            const int n = face.m_neighbors[k];
            if (n < 0 || n >= m_triangles.size() || m_faceStamp[n] == m_stamp || m_triangles[n].m_id < 0)
            {
                continue;
            }
            m_faceStamp[n] = m_stamp;
            if (heightAbove(m_triangles[n], m_points[v]) > above)
            {
                m_visible.push_back(n);
            }
        }
    }
    // Split from the last triangle to the first, the order that the back-to-back repair relies on.
    m_visible.quickSort([](int a, int b) { return a > b; });
    for (int i = 0; i < m_visible.size(); ++i)
    {
        if (m_triangles[m_visible[i]].m_id >= 0 && !splitTriangle(m_visible[i], v))
        {
            return false;
        }
    }

    // Repair: a new triangle that the start simplex's centre sees, or that has no area, folds the surface
    // inwards; splitting its outer neighbor with v removes the fold. Restart after every repair, since a
    // split changes the list's tail.
    int repairs = 0;
    for (int j = m_triangles.size() - 1; j >= 0; --j)
    {
        const klHullFace& face = m_triangles[j];
        if (face.m_id < 0)
        {
            continue;
        }
        if (!hasCorner(face, v))
        {
            break;
        }
        const klVector3& a = m_points[face.m_corners[0]];
        const klVector3& b = m_points[face.m_corners[1]];
        const klVector3& c = m_points[face.m_corners[2]];
        if (heightAbove(face, center) > above || (b - a).cross(c - b).length() < epsilon * epsilon * 0.1f)
        {
            const int outer = face.m_neighbors[0];
            if (++repairs > HULL_MAX_REPAIRS_PER_STEP || outer < 0 || outer >= m_triangles.size() ||
                m_triangles[outer].m_id < 0 || hasCorner(m_triangles[outer], v) || !splitTriangle(outer, v))
            {
                return false;
            }
            j = m_triangles.size();
        }
    }

    assignOrphans(firstNew, m_dropMargin);
    for (int j = m_triangles.size() - 1; j >= firstNew; --j)
    {
        if (m_triangles[j].m_id >= 0)
        {
            computeApex(m_triangles[j]);
            pushApex(j);
        }
    }
    return true;
}

void klHullBuilder::computeApex(klHullFace& face)
{
    const klVector3 n = faceNormal(face);
    face.m_apex = extremePoint(n);
    if (face.m_apex < 0 || m_isExtreme[face.m_apex])
    {
        face.m_apex = -1;
        return;
    }
    face.m_apexDistance = heightAbove(face, m_points[face.m_apex]);
}

bool klHullBuilder::findInitialSimplex(int simplex[4], float flatHeight)
{
    simplex[0] = simplex[1] = simplex[2] = simplex[3] = -1;
    const klVector3 d(0.01f, 0.02f, 1.0f);
    const int p0 = extremePoint(d);
    const int p1 = extremePoint(-d);
    if (p0 < 0 || p1 < 0 || p0 == p1)
    {
        return false;
    }
    const klVector3 b0 = m_points[p0] - m_points[p1];
    if (b0.isZero())
    {
        return false;
    }
    const klVector3 c1 = klVector3(1.0f, 0.02f, 0.0f).cross(b0);
    const klVector3 c2 = klVector3(-0.02f, 1.0f, 0.0f).cross(b0);
    const klVector3 b1 = (c1.length2() > c2.length2() ? c1 : c2).safeNormalized();
    int p2 = extremePoint(b1);
    if (p2 == p0 || p2 == p1)
    {
        p2 = extremePoint(-b1);
    }
    if (p2 < 0 || p2 == p0 || p2 == p1)
    {
        return false;
    }
    const klVector3 cross2 = (m_points[p2] - m_points[p0]).cross(b0);
    if (cross2.isZero())
    {
        return false;
    }
    const klVector3 b2 = cross2.normalized();
    int p3 = extremePoint(b2);
    if (p3 == p0 || p3 == p1 || p3 == p2)
    {
        p3 = extremePoint(-b2);
    }
    if (p3 < 0 || p3 == p0 || p3 == p1 || p3 == p2)
    {
        return false;
    }
    const klVector3& v0 = m_points[p0];
    const klVector3 baseNormal = (m_points[p1] - v0).cross(m_points[p2] - v0);
    const float volume = (m_points[p3] - v0).dot(baseNormal);
    // Points within rounding of one plane (a flat set in a tilted plane) span no solid: treated as flat,
    // with the tolerance below which the growth treats a point as lying on a face.
    if (!(klFabs(volume) > flatHeight * baseNormal.length()))
    {
        return false;
    }
    if (volume < 0.0f)
    {
        std::swap(p2, p3);
    }
    simplex[0] = p0;
    simplex[1] = p1;
    simplex[2] = p2;
    simplex[3] = p3;
    return true;
}

int klHullBuilder::extremePointFiltered(const klVector3& direction, int hint) const
{
    // Branch and bound over the point tree: a node is skipped when even the corner of its box that lies
    // farthest along the direction cannot beat the best point found. It returns exactly what a scan of all
    // allowed points would (the first point with the largest dot product), because the bound is padded
    // for rounding and equal products are resolved by index. An allowed hint (the previous answer, for
    // the tilted probes) starts the search with a tight bound.
    const klVector3 absDirection = direction.absolute();
    int best = -1;
    float bestDot = -KL_MAX_FLOAT;
    if (hint >= 0 && m_allow[hint] != ALLOW_EXCLUDED)
    {
        best = hint;
        bestDot = m_points[hint].dot(direction);
    }
    int stack[KD_STACK_SIZE];
    int top = 0;
    stack[top++] = 0;
    while (top > 0)
    {
        const KdNode& node = m_kdNodes[stack[--top]];
        if (node.m_count >= 0)
        {
            for (int e = node.m_first; e < node.m_first + node.m_count; ++e)
            {
                const float dot = m_kdPoints[e].dot(direction);
                if (best >= 0 && dot < bestDot)
                {
                    continue;
                }
                const int i = m_kdOrder[e];
                if (m_allow[i] != ALLOW_EXCLUDED && (best < 0 || dot > bestDot || i < best))
                {
                    best = i;
                    bestDot = dot;
                }
            }
            continue;
        }
        float bounds[2];
        for (int k = 0; k < 2; ++k)
        {
            const KdNode& child = m_kdNodes[node.m_first + k];
            const float reach = child.m_halfExtent.dot(absDirection);
            const float centre = child.m_center.dot(direction);
            bounds[k] =
                child.m_allowed > 0 ? centre + reach + 1e-5f * (klFabs(centre) + reach) : -KL_MAX_FLOAT;
        }
        const int nearChild = bounds[0] >= bounds[1] ? 0 : 1;
        for (int k = 1; k >= 0; --k)
        {
            const int child = k == 0 ? nearChild : 1 - nearChild;
            if (m_kdNodes[node.m_first + child].m_allowed > 0 && (best < 0 || bounds[child] >= bestDot) &&
                top < KD_STACK_SIZE)
            {
                stack[top++] = node.m_first + child;
            }
        }
    }
    return best;
}

void klHullBuilder::excludePoint(int i)
{
    if (m_allow[i] == ALLOW_EXCLUDED)
    {
        return;
    }
    m_allow[i] = ALLOW_EXCLUDED;
    for (int n = m_kdLeafOf[i]; n >= 0; n = m_kdNodes[n].m_parent)
    {
        --m_kdNodes[n].m_allowed;
    }
}

int klHullBuilder::extremePoint(const klVector3& direction)
{
    // A support point that stays the support under small tilts of the direction: points that only tie
    // (inside a flat face or on an edge) are excluded for the rest of the build, so the hull gets no
    // needless vertices.
    for (;;)
    {
        const int m = extremePointFiltered(direction, -1);
        if (m < 0 || m_allow[m] == ALLOW_CONFIRMED)
        {
            return m;
        }
        const klVector3 uz = direction.cross(klVector3(0.0f, 0.0f, 1.0f));
        const klVector3 uy = direction.cross(klVector3(0.0f, 1.0f, 0.0f));
        const klVector3 u = (uz.length2() > uy.length2() ? uz : uy).safeNormalized();
        const klVector3 w = u.cross(direction);
        // Every probe tilts the direction by at most `tilt`, so only points close to m along the direction
        // can win one: they are gathered once, and each probe scans just them.
        collectProbeCandidates(direction, m, 0.025f * std::max(1.0f, direction.length()));
        int previous = -1;
        for (int angle = 0; angle <= 360; angle += 45)
        {
            const float a = float(angle) * 0.017453292f;
            const int q = bestProbeCandidate(direction + (u * klSin(a) + w * klCos(a)) * 0.025f);
            if (previous == m && q == m)
            {
                m_allow[m] = ALLOW_CONFIRMED;
                return m;
            }
            if (previous != -1 && previous != q)
            {
                // The support changed between two probes: look at the 5-degree steps in between.
                for (int fine = angle - 40; fine <= angle; fine += 5)
                {
                    const float b = float(fine) * 0.017453292f;
                    const int r = bestProbeCandidate(direction + (u * klSin(b) + w * klCos(b)) * 0.025f);
                    if (previous == m && r == m)
                    {
                        m_allow[m] = ALLOW_CONFIRMED;
                        return m;
                    }
                    previous = r;
                }
            }
            previous = q;
        }
        excludePoint(m);
    }
}

void klHullBuilder::collectProbeCandidates(const klVector3& direction, int m, float tilt)
{
    // A probe is d + e with e perpendicular to d and |e| <= tilt, so p can beat m along it only if
    // (p - m).d >= -|p - m| tilt: a thin cap around m on a curved set, or the points level with m. The
    // bound is padded for rounding at the points' size.
    const klVector3& apex = m_points[m];
    const float slack = 1e-5f * m_pointRadius * direction.length();
    const klVector3 absDirection = direction.absolute();
    m_candidates.resize(0);
    int stack[KD_STACK_SIZE];
    int top = 0;
    stack[top++] = 0;
    while (top > 0)
    {
        const KdNode& node = m_kdNodes[stack[--top]];
        if (node.m_allowed <= 0)
        {
            continue;
        }
        const klVector3 offset = node.m_center - apex;
        const float rise = offset.dot(direction) + node.m_halfExtent.dot(absDirection);
        if (rise + (offset.length() + node.m_halfExtent.length()) * tilt + slack < 0.0f)
        {
            continue;
        }
        if (node.m_count >= 0)
        {
            for (int e = node.m_first; e < node.m_first + node.m_count; ++e)
            {
                const int i = m_kdOrder[e];
                const klVector3 d = m_kdPoints[e] - apex;
                if (m_allow[i] != ALLOW_EXCLUDED && d.dot(direction) + d.length() * tilt + slack >= 0.0f)
                {
                    m_candidates.push_back(i);
                }
            }
        }
        else if (top + 2 <= KD_STACK_SIZE)
        {
            stack[top++] = node.m_first;
            stack[top++] = node.m_first + 1;
        }
    }
}

int klHullBuilder::bestProbeCandidate(const klVector3& probe) const
{
    int best = -1;
    float bestDot = -KL_MAX_FLOAT;
    for (int k = 0; k < m_candidates.size(); ++k)
    {
        const int i = m_candidates[k];
        const float dot = m_points[i].dot(probe);
        if (best < 0 || dot > bestDot || (dot == bestDot && i < best))
        {
            best = i;
            bestDot = dot;
        }
    }
    return best;
}

bool klHullBuilder::splitTriangle(int t, int v)
{
    const klHullFace old = m_triangles[t];
    const int a = old.m_corners[0];
    const int b = old.m_corners[1];
    const int c = old.m_corners[2];
    const int k = m_triangles.size();
    createFace(v, b, c, old.m_neighbors[0], k + 1, k + 2);
    createFace(v, c, a, old.m_neighbors[1], k + 2, k);
    createFace(v, a, b, old.m_neighbors[2], k, k + 1);
    if (!linkAcross(old.m_neighbors[0], b, c, k) || !linkAcross(old.m_neighbors[1], c, a, k + 1) ||
        !linkAcross(old.m_neighbors[2], a, b, k + 2))
    {
        return false;
    }
    for (int id = k; id < k + 3; ++id)
    {
        if (m_triangles[id].m_id < 0)
        {
            continue;
        }
        const int other = m_triangles[id].m_neighbors[0];
        if (other < 0 || other >= m_triangles.size())
        {
            return false;
        }
        if (!hasCorner(m_triangles[other], v))
        {
            continue;
        }
        // Back to back: both triangles have the same three corners. Link their outer neighbors across the
        // two edges at v to each other and drop both.
        for (int e = 1; e < 3; ++e)
        {
            const int x = m_triangles[id].m_corners[e];
            const int p = neighborAcross(m_triangles[id], v, x);
            const int q = neighborAcross(m_triangles[other], v, x);
            if (p < 0 || q < 0 || !linkAcross(p, v, x, q) || !linkAcross(q, v, x, p))
            {
                return false;
            }
        }
        removeFace(id);
        removeFace(other);
    }
    removeFace(t);
    return true;
}

bool klHullBuilder::linkAcross(int triangle, int a, int b, int newNeighbor)
{
    if (triangle < 0 || triangle >= m_triangles.size())
    {
        return false;
    }
    klHullFace& face = m_triangles[triangle];
    for (int i = 0; i < 3; ++i)
    {
        const int i1 = (i + 1) % 3;
        if ((face.m_corners[i] == a && face.m_corners[i1] == b) ||
            (face.m_corners[i] == b && face.m_corners[i1] == a))
        {
            face.m_neighbors[(i + 2) % 3] = newNeighbor;
            return true;
        }
    }
    return false;
}

int klHullBuilder::neighborAcross(const klHullFace& face, int a, int b) const
{
    for (int i = 0; i < 3; ++i)
    {
        const int i1 = (i + 1) % 3;
        if ((face.m_corners[i] == a && face.m_corners[i1] == b) ||
            (face.m_corners[i] == b && face.m_corners[i1] == a))
        {
            return face.m_neighbors[(i + 2) % 3];
        }
    }
    return -1;
}

klVector3 klHullBuilder::faceNormal(const klHullFace& face) const
{
    const klVector3& a = m_points[face.m_corners[0]];
    const klVector3& b = m_points[face.m_corners[1]];
    const klVector3& c = m_points[face.m_corners[2]];
    const klVector3 n = (b - a).cross(c - b);
    const float length = n.length();
    if (length == 0.0f)
    {
        return klVector3(1.0f, 0.0f, 0.0f);
    }
    return n / length;
}

float klHullBuilder::heightAbove(const klHullFace& face, const klVector3& p) const
{
    return (p - m_points[face.m_corners[0]]).dot(faceNormal(face));
}

int klHullBuilder::createFace(int a, int b, int c, int na, int nb, int nc)
{
    klHullFace face;
    face.m_corners[0] = a;
    face.m_corners[1] = b;
    face.m_corners[2] = c;
    face.m_neighbors[0] = na;
    face.m_neighbors[1] = nb;
    face.m_neighbors[2] = nc;
    face.m_id = m_triangles.size();
    face.m_apex = -1;
    face.m_apexDistance = 0.0f;
    m_triangles.push_back(face);
    // One entry per triangle, appended (resize would grow the storage by exactly one each time).
    m_faceHead.resize(face.m_id);
    m_faceHead.push_back(-1);
    return face.m_id;
}

void klHullBuilder::removeFace(int t)
{
    m_triangles[t].m_id = -1;
    for (int i = m_faceHead[t]; i >= 0; i = m_pointNext[i])
    {
        m_orphans.push_back(i);
    }
    m_faceHead[t] = -1;
}

void klHullBuilder::assignOrphans(int firstFace, float margin)
{
    m_planeFaces.resize(0);
    m_planes.resize(0);
    m_planeOffsets.resize(0);
    for (int t = firstFace; t < m_triangles.size(); ++t)
    {
        if (m_triangles[t].m_id >= 0)
        {
            const klVector3 n = faceNormal(m_triangles[t]);
            m_planeFaces.push_back(t);
            m_planes.push_back(n);
            m_planeOffsets.push_back(n.dot(m_points[m_triangles[t].m_corners[0]]));
        }
    }
    for (int k = 0; k < m_orphans.size(); ++k)
    {
        const int i = m_orphans[k];
        if (m_isExtreme[i])
        {
            continue;
        }
        int face = -1;
        for (int f = 0; f < m_planes.size() && face < 0; ++f)
        {
            if (m_planes[f].dot(m_points[i]) - m_planeOffsets[f] > -margin)
            {
                face = m_planeFaces[f];
            }
        }
        if (face >= 0)
        {
            m_pointNext[i] = m_faceHead[face];
            m_faceHead[face] = i;
        }
        else
        {
            excludePoint(i);
        }
    }
    m_orphans.resize(0);
}

void klHullBuilder::buildKdTree(int count)
{
    m_kdOrder.resize(count);
    for (int i = 0; i < count; ++i)
    {
        m_kdOrder[i] = i;
    }
    m_kdNodes.resize(0);
    m_kdLeafOf.resize(count);
    KdNode root;
    root.m_first = 0;
    root.m_count = count;
    root.m_parent = -1;
    root.m_allowed = count;
    m_kdNodes.push_back(root);
    // Breadth first: every node is split at the median of its widest axis until the leaves are small.
    for (int n = 0; n < m_kdNodes.size(); ++n)
    {
        const int first = m_kdNodes[n].m_first;
        const int size = m_kdNodes[n].m_count;
        klVector3 lo = m_points[m_kdOrder[first]];
        klVector3 hi = lo;
        for (int e = first + 1; e < first + size; ++e)
        {
            lo.setMin(m_points[m_kdOrder[e]]);
            hi.setMax(m_points[m_kdOrder[e]]);
        }
        m_kdNodes[n].m_center = (lo + hi) * 0.5f;
        m_kdNodes[n].m_halfExtent = (hi - lo) * 0.5f;
        if (size <= KD_LEAF_SIZE)
        {
            for (int e = first; e < first + size; ++e)
            {
                m_kdLeafOf[m_kdOrder[e]] = n;
            }
            continue;
        }
        const int axis = (hi - lo).maxAxis();
        const int half = size / 2;
        int* begin = m_kdOrder.data() + first;
        const klVector3* points = m_points.data();
        std::nth_element(begin, begin + half, begin + size,
                         [points, axis](int a, int b) { return points[a][axis] < points[b][axis]; });
        KdNode left;
        left.m_first = first;
        left.m_count = half;
        left.m_parent = n;
        left.m_allowed = half;
        KdNode right;
        right.m_first = first + half;
        right.m_count = size - half;
        right.m_parent = n;
        right.m_allowed = size - half;
        m_kdNodes[n].m_first = m_kdNodes.size();
        m_kdNodes[n].m_count = -1;
        m_kdNodes.push_back(left);
        m_kdNodes.push_back(right);
    }
    // The leaves' points in tree order, for a linear walk through memory.
    m_kdPoints.resize(count);
    for (int e = 0; e < count; ++e)
    {
        m_kdPoints[e] = m_points[m_kdOrder[e]];
    }
}

void klHullBuilder::pushApex(int t)
{
    const klHullFace& face = m_triangles[t];
    if (face.m_apex < 0)
    {
        return;
    }
    ApexEntry entry;
    entry.m_distance = face.m_apexDistance;
    entry.m_triangle = t;
    m_apexHeap.push_back(entry);
    int i = m_apexHeap.size() - 1;
    while (i > 0)
    {
        const int parent = (i - 1) / 2;
        if (!apexBefore(m_apexHeap[i].m_distance, m_apexHeap[i].m_triangle, m_apexHeap[parent].m_distance,
                        m_apexHeap[parent].m_triangle))
        {
            break;
        }
        m_apexHeap.swap(i, parent);
        i = parent;
    }
}

int klHullBuilder::popBestApex()
{
    // Removed triangles leave stale entries behind; they are dropped here.
    while (m_apexHeap.size() > 0)
    {
        const int t = m_apexHeap[0].m_triangle;
        const int last = m_apexHeap.size() - 1;
        m_apexHeap.swap(0, last);
        m_apexHeap.pop_back();
        int i = 0;
        for (;;)
        {
            const int l = 2 * i + 1;
            const int r = l + 1;
            int best = i;
            if (l < m_apexHeap.size() && apexBefore(m_apexHeap[l].m_distance, m_apexHeap[l].m_triangle,
                                                    m_apexHeap[best].m_distance, m_apexHeap[best].m_triangle))
            {
                best = l;
            }
            if (r < m_apexHeap.size() && apexBefore(m_apexHeap[r].m_distance, m_apexHeap[r].m_triangle,
                                                    m_apexHeap[best].m_distance, m_apexHeap[best].m_triangle))
            {
                best = r;
            }
            if (best == i)
            {
                break;
            }
            m_apexHeap.swap(i, best);
            i = best;
        }
        if (m_triangles[t].m_id >= 0 && m_triangles[t].m_apex >= 0)
        {
            return t;
        }
    }
    return -1;
}
