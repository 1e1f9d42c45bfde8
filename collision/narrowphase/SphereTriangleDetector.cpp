#include "collision/narrowphase/SphereTriangleDetector.h"

#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "math/klScalar.h"
#include "math/klTransform.h"

/// Nearest point of segment a-b to c (nearest out) and its squared distance.
static float nearestOnSegment(const klVector3& a, const klVector3& b, const klVector3& c, klVector3& nearest)
{
    const klVector3 v = b - a;
    klVector3 d = c - a;
    float t = v.dot(d);
    if (t > 0.0f)
    {
        const float vv = v.dot(v);
        if (t < vv)
        {
            t /= vv;
            d -= v * t;
        }
        else
        {
            t = 1.0f;
            d -= v;
        }
    }
    else
    {
        t = 0.0f;
    }
    nearest = a + v * t;
    return d.dot(d);
}

/// The centre projects inside the triangle (edges included) when it lies on the inner side of all three
/// edge planes, whichever way the normal points.
static bool centreAboveFace(const klVector3* t, const klVector3& normal, const klVector3& c)
{
    int positive = 0;
    for (int i = 0; i < 3; ++i)
    {
        const klVector3 edge = t[(i + 1) % 3] - t[i];
        if (edge.cross(normal).dot(c - t[i]) > 0.0f)
        {
            ++positive;
        }
    }
    return positive == 3 || positive == 0;
}

SphereTriangleDetector::SphereTriangleDetector(const klSphereShape* sphere, const klTriangleShape* triangle,
                                               float contactThreshold)
    : m_sphere(sphere)
    , m_triangle(triangle)
    , m_contactThreshold(contactThreshold)
{
}

bool SphereTriangleDetector::collideInTriangleFrame(const klVector3& centre, klVector3& point,
                                                    klVector3& normal, float& distance) const
{
    const klVector3* t = m_triangle->getVertices();
    const float radius = m_sphere->getRadius();
    const klVector3 e1 = t[1] - t[0];
    const klVector3 e2 = t[2] - t[0];
    const klVector3 cross = e1.cross(e2);
    // Zero area relative to the edge lengths (this also refuses NaN corners): there is no plane to meet.
    const float crossSquared = cross.length2();
    if (!(crossSquared > KL_EPSILON_SQUARED * e1.length2() * e2.length2()))
    {
        return false;
    }
    klVector3 n = cross / klSqrt(crossSquared);
    float h = (centre - t[0]).dot(n);
    if (h < 0.0f)
    {
        h = -h;
        n = -n;
    }
    if (!(h < radius && h < radius + m_contactThreshold))
    {
        return false;
    }
    klVector3 q;
    if (centreAboveFace(t, n, centre))
    {
        q = centre - n * h;
    }
    else
    {
        // The nearest edge point, ties to the earlier edge. Taking the last edge within reach instead would
        // pick a farther edge near a corner and report a wrong depth and normal.
        const float reach = (radius + m_contactThreshold) * (radius + m_contactThreshold);
        float best = reach;
        bool found = false;
        for (int i = 0; i < m_triangle->getEdgeCount(); ++i)
        {
            klVector3 a;
            klVector3 b;
            m_triangle->getEdge(i, a, b);
            klVector3 nearest;
            const float d2 = nearestOnSegment(a, b, centre, nearest);
            if (d2 < best)
            {
                best = d2;
                q = nearest;
                found = true;
            }
        }
        if (!found)
        {
            return false;
        }
    }
    const klVector3 w = centre - q;
    const float w2 = w.length2();
    if (!(w2 < radius * radius))
    {
        return false;
    }
    const float length = klSqrt(w2);
    point = q;
    // A centre on the triangle itself leaves no direction: the face normal stands in.
    normal = length > KL_EPSILON * radius ? w / length : n;
    distance = -(radius - length);
    return true;
}

void SphereTriangleDetector::findClosestPoints(const QueryInput& input, Result& output,
                                               klIDebugDraw* /*debugDraw*/, bool swapResults)
{
    const klTransform& transformB = input.m_transformB;
    const klVector3 centre = transformB.invXform(input.m_transformA.getOrigin());
    klVector3 point;
    klVector3 normal;
    float distance;
    if (!collideInTriangleFrame(centre, point, normal, distance))
    {
        return;
    }
    const klVector3 normalInWorld = transformB.getBasis() * normal;
    const klVector3 pointInWorld = transformB(point);
    if (swapResults)
    {
        output.reportContact(-normalInWorld, pointInWorld + normalInWorld * distance, distance);
    }
    else
    {
        output.reportContact(normalInWorld, pointInWorld, distance);
    }
}
