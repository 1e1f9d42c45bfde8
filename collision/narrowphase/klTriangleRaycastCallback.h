#pragma once

#include "collision/shapes/klTriangleCallback.h"
#include "math/klVector3.h"

/// A triangle made ready for the ray test of klTriangleRaycastCallback: its corners, the plane and edge
/// tolerance the test derives from them, and its part and index, in one 64-byte record.
struct klRayTriangle
{
    float m_corners[9];
    /// (c1 - c0) x (c2 - c0), not normalised.
    float m_normal[3];
    /// c0 . m_normal.
    float m_planeOffset;
    float m_edgeTolerance;
    int m_partId;
    int m_triangleIndex;

    /// Fills the record from the triangle's corners exactly as the ray test would derive them itself.
    inline void set(const klVector3* corners, int partId, int triangleIndex);

    klVector3 corner(int j) const
    {
        return klVector3(m_corners[3 * j], m_corners[3 * j + 1], m_corners[3 * j + 2]);
    }
};

static_assert(sizeof(klRayTriangle) == 64, "a prepared triangle fills one cache line");

/// Intersects one segment, given in a concave shape's frame, with every triangle the shape's traversal
/// hands to it; each hit closer than the best so far goes to reportHit, whose result becomes the new best
/// fraction. Lives on the caller's stack for one query.
class klTriangleRaycastCallback : public klTriangleCallback
{
public:
    enum Flags
    {
        /// Skip a triangle when the segment starts on the side its geometric normal points to.
        RAY_FILTER_BACKFACES = 1,
        /// Always report the negated geometric normal, whichever side the segment comes from.
        RAY_KEEP_UNFLIPPED_NORMAL = 2
    };

    klTriangleRaycastCallback(const klVector3& from, const klVector3& to, unsigned int flags = 0)
        : m_rayFrom(from)
        , m_rayTo(to)
        , m_flags(flags)
        , m_hitFraction(1.0f)
    {
    }

    ~klTriangleRaycastCallback() override {}

    void handleTriangle(klVector3* triangle, int partId, int triangleIndex) override
    {
        handleTriangleInline(triangle, partId, triangleIndex);
    }

    /// normal is the unit normal in the shape's frame, facing the segment's start unless
    /// RAY_KEEP_UNFLIPPED_NORMAL is set; returns the new best fraction (the old one to keep every hit).
    virtual float reportHit(const klVector3& normal, float fraction, int partId, int triangleIndex) = 0;

    /// The test of handleTriangle, for traversals that call it directly.
    inline void handleTriangleInline(const klVector3* triangle, int partId, int triangleIndex);

    /// The same test on a prepared triangle (the same result as on its corners).
    inline void handleRayTriangle(const klRayTriangle& triangle);

    /// The plane of a triangle as the test uses it: the unnormalised normal n, the plane offset c0 . n and
    /// the edge tolerance (out), which scales with |n|^2 like the products it is compared with, so that it
    /// does not depend on the triangle's size; slightly negative, so that a segment through a shared edge
    /// meets both sides.
    static void trianglePlane(const klVector3* triangle, klVector3& normal, float& planeOffset,
                              float& edgeTolerance)
    {
        normal = (triangle[1] - triangle[0]).cross(triangle[2] - triangle[0]);
        planeOffset = triangle[0].dot(normal);
        edgeTolerance = -0.0001f * normal.length2();
    }

    klVector3 m_rayFrom;
    klVector3 m_rayTo;
    unsigned int m_flags;
    float m_hitFraction;

private:
    inline void handleTriangleWithPlane(const klVector3& c0, const klVector3& c1, const klVector3& c2,
                                        klVector3 n, float d, float edgeTolerance, int partId,
                                        int triangleIndex);
};

inline void klRayTriangle::set(const klVector3* corners, int partId, int triangleIndex)
{
    for (int j = 0; j < 3; ++j)
    {
        m_corners[3 * j] = corners[j].x();
        m_corners[3 * j + 1] = corners[j].y();
        m_corners[3 * j + 2] = corners[j].z();
    }
    klVector3 normal;
    klTriangleRaycastCallback::trianglePlane(corners, normal, m_planeOffset, m_edgeTolerance);
    m_normal[0] = normal.x();
    m_normal[1] = normal.y();
    m_normal[2] = normal.z();
    m_partId = partId;
    m_triangleIndex = triangleIndex;
}

inline void klTriangleRaycastCallback::handleTriangleInline(const klVector3* triangle, int partId,
                                                            int triangleIndex)
{
    klVector3 n;
    float d = 0.0f;
    float edgeTolerance = 0.0f;
    trianglePlane(triangle, n, d, edgeTolerance);
    handleTriangleWithPlane(triangle[0], triangle[1], triangle[2], n, d, edgeTolerance, partId,
                            triangleIndex);
}

inline void klTriangleRaycastCallback::handleRayTriangle(const klRayTriangle& triangle)
{
    handleTriangleWithPlane(triangle.corner(0), triangle.corner(1), triangle.corner(2),
                            klVector3(triangle.m_normal[0], triangle.m_normal[1], triangle.m_normal[2]),
                            triangle.m_planeOffset, triangle.m_edgeTolerance, triangle.m_partId,
                            triangle.m_triangleIndex);
}

inline void klTriangleRaycastCallback::handleTriangleWithPlane(const klVector3& c0, const klVector3& c1,
                                                               const klVector3& c2, klVector3 n, float d,
                                                               float edgeTolerance, int partId,
                                                               int triangleIndex)
{
    // The plane test uses the unnormalised normal: the square root is taken only once a hit is certain.
    const float distA = n.dot(m_rayFrom) - d;
    const float distB = n.dot(m_rayTo) - d;
    // Both ends on one side, an end in the plane, a degenerate triangle (n = 0) or a NaN: no crossing.
    if (!(distA * distB < 0.0f))
    {
        return;
    }
    if ((m_flags & RAY_FILTER_BACKFACES) != 0 && distA > 0.0f)
    {
        return;
    }
    const float t = distA / (distA - distB);
    if (!(t < m_hitFraction))
    {
        return;
    }
    klVector3 point;
    point.setInterpolate(m_rayFrom, m_rayTo, t);
    const klVector3 e0 = c0 - point;
    const klVector3 e1 = c1 - point;
    const klVector3 e2 = c2 - point;
    // All three edges first and one branch on the result: which edge rejects a point is the hardest
    // branch of the test to predict.
    const bool outside0 = e0.cross(e1).dot(n) < edgeTolerance;
    const bool outside1 = e1.cross(e2).dot(n) < edgeTolerance;
    const bool outside2 = e2.cross(e0).dot(n) < edgeTolerance;
    if ((int(outside0) | int(outside1) | int(outside2)) != 0)
    {
        return;
    }
    n.normalize();
    const bool keepUnflipped = (m_flags & RAY_KEEP_UNFLIPPED_NORMAL) != 0;
    m_hitFraction = reportHit(keepUnflipped || distA <= 0.0f ? -n : n, t, partId, triangleIndex);
}
