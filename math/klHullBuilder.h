#pragma once

#include "math/klArray.h"
#include "math/klVector3.h"

/// Bits of klHullDescription::m_flags.
enum klHullFlag
{
    /// Triangle index output (three indices per face) instead of polygon records.
    HULL_TRIANGLES = 1,
    /// Reverse the winding of every output face.
    HULL_REVERSE_ORDER = 2
};

/// Outcome of klHullBuilder::buildConvexHull.
enum klHullStatus
{
    HULL_OK = 0,
    HULL_FAILED = 1
};

/// Input of the hull builder: a strided point list and the build limits. The points stay the caller's.
struct klHullDescription
{
    klHullDescription()
        : m_flags(HULL_TRIANGLES)
        , m_vertexCount(0)
        , m_vertices(nullptr)
        , m_vertexStride(sizeof(klVector3))
        , m_normalEpsilon(0.001f)
        , m_maxVertices(4096)
        , m_maxFaces(4096)
    {
    }

    unsigned int m_flags;
    unsigned int m_vertexCount;
    /// First point: three consecutive floats (x, y, z); need not be 16-byte aligned.
    const void* m_vertices;
    /// Bytes from one point to the next (at least 12).
    unsigned int m_vertexStride;
    /// Points closer than this in every coordinate, measured after scaling the input's box to unit
    /// extents, are merged.
    float m_normalEpsilon;
    /// Step budget: at most this many hull vertices are placed (0: practically unbounded).
    unsigned int m_maxVertices;
    /// Not used by the builder.
    unsigned int m_maxFaces;
};

/// Output of the hull builder. Triangle output: three indices per face. Polygon output: four entries per
/// face (the corner count 3, then the corners). Faces wind counter-clockwise seen from outside unless
/// HULL_REVERSE_ORDER was asked for.
struct klHullResult
{
    klHullResult()
        : m_polygons(false)
        , m_outputVertexCount(0)
        , m_faceCount(0)
        , m_outputIndexCount(0)
    {
    }

    bool m_polygons;
    unsigned int m_outputVertexCount;
    klArray<klVector3> m_outputVertices;
    unsigned int m_faceCount;
    unsigned int m_outputIndexCount;
    klArray<unsigned int> m_outputIndices;
};

/// Working triangle of the hull builder: neighbor k lies across the edge opposite corner k.
struct klHullFace
{
    int m_corners[3];
    int m_neighbors[3];
    /// Index in the triangle list; -1 once the triangle is removed (its slot stays).
    int m_id;
    /// Farthest point beyond the triangle, -1 when none or not usable.
    int m_apex;
    /// Height of that point above the triangle's plane.
    float m_apexDistance;
};

/// Convex hull of a point set by incremental expansion from a tetrahedron. Nearly equal points are merged;
/// flat, linear and single-point sets are replaced by a small box around them. Reusable: every build starts
/// afresh, and the working storage is kept between builds.
class klHullBuilder
{
public:
    /// HULL_OK with result filled; input that spans no solid (fewer than four points, or all of them in
    /// one plane or on one line) gets a box around it. HULL_FAILED with result emptied when there is no
    /// point, a coordinate is not finite or the stride is shorter than three floats.
    klHullStatus buildConvexHull(const klHullDescription& description, klHullResult& result);

    /// Empties the result's arrays and counts.
    void releaseResult(klHullResult& result);

    /// For each input point of the last build, the index of the merged point standing for it (empty when
    /// the input was replaced by a box).
    const klArray<int>& getVertexRemap() const { return m_vertexRemap; }

private:
    struct KdNode
    {
        klVector3 m_center;
        klVector3 m_halfExtent;
        /// Leaves: first entry of m_kdOrder and entry count; inner nodes: first child and -1.
        int m_first;
        int m_count;
        int m_parent;
        /// Points below the node that are not excluded.
        int m_allowed;
    };

    struct ApexEntry
    {
        float m_distance;
        int m_triangle;
    };

    bool cleanVertices(const klHullDescription& description, int& keptCount, klVector3& scale);
    void replaceByBox(const klVector3& center, klVector3 extent, int& keptCount);
    int findMergePartner(const klVector3& p, float normalEpsilon) const;
    void insertInMergeGrid(int kept, float cell);
    bool collectHullTriangles(int count, unsigned int budget, klArray<unsigned int>& indices);
    bool growHull(int count, unsigned int budget);
    bool findInitialSimplex(int simplex[4], float flatHeight);
    bool addPoint(int v, int seed, float epsilon, const klVector3& center);
    void computeApex(klHullFace& face);
    int extremePointFiltered(const klVector3& direction, int hint) const;
    void excludePoint(int i);
    void collectProbeCandidates(const klVector3& direction, int m, float tilt);
    int bestProbeCandidate(const klVector3& probe) const;
    void assignOrphans(int firstFace, float margin);
    int extremePoint(const klVector3& direction);
    bool splitTriangle(int t, int v);
    bool linkAcross(int triangle, int a, int b, int newNeighbor);
    int neighborAcross(const klHullFace& face, int a, int b) const;
    klVector3 faceNormal(const klHullFace& face) const;
    float heightAbove(const klHullFace& face, const klVector3& p) const;
    int createFace(int a, int b, int c, int na, int nb, int nc);
    void removeFace(int t);
    void buildKdTree(int count);
    void pushApex(int t);
    int popBestApex();

    klArray<klHullFace> m_triangles;
    klArray<int> m_vertexRemap;

    // Working storage kept between builds.
    klArray<klVector3> m_points;
    klArray<int> m_pointSource;
    klArray<unsigned char> m_allow;
    klArray<unsigned char> m_isExtreme;
    klArray<int> m_mergeHeads;
    klArray<int> m_mergeNext;
    klArray<int> m_mergeKept;
    float m_mergeCell = 1.0f;
    klArray<KdNode> m_kdNodes;
    klArray<int> m_kdOrder;
    klArray<klVector3> m_kdPoints;
    klArray<int> m_kdLeafOf;
    klArray<ApexEntry> m_apexHeap;
    klArray<int> m_visible;
    klArray<int> m_faceStamp;
    int m_stamp = 0;
    klArray<int> m_vertexUse;
    klArray<int> m_faceHead;
    klArray<int> m_pointNext;
    klArray<int> m_orphans;
    float m_dropMargin = 0.0f;
    klArray<int> m_candidates;
    klArray<int> m_planeFaces;
    klArray<klVector3> m_planes;
    klArray<float> m_planeOffsets;
    float m_pointRadius = 0.0f;
    klVector3 m_outputOffset;
    klVector3 m_outputScale;
};
