#pragma once

#include "collision/shapes/klTriangleCallback.h"
#include "math/klVector3.h"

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

    klVector3 m_rayFrom;
    klVector3 m_rayTo;
    unsigned int m_flags;
    float m_hitFraction;
};

inline void klTriangleRaycastCallback::handleTriangleInline(const klVector3* triangle, int partId,
                                                            int triangleIndex)
{
    const klVector3& c0 = triangle[0];
    const klVector3& c1 = triangle[1];
    const klVector3& c2 = triangle[2];
    // The plane test uses the unnormalised normal: the square root is taken only once a hit is certain.
    klVector3 n = (c1 - c0).cross(c2 - c0);
    const float d = c0.dot(n);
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
    // The edge tolerance scales with |n|^2 like the products it is compared with, so it does not depend on
    // the triangle's size; slightly negative, so that a segment through a shared edge meets both sides.
    const float edgeTolerance = -0.0001f * n.length2();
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
