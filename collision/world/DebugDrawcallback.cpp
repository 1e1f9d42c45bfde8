#include "collision/world/DebugDrawcallback.h"

#include "collision/world/klIDebugDraw.h"
#include "math/klScalar.h"

DebugDrawcallback::DebugDrawcallback(klIDebugDraw* debugDrawer, const klTransform& worldTransform,
                                     const klVector3& color)
    : m_debugDrawer(debugDrawer)
    , m_color(color)
    , m_worldTransform(worldTransform)
{
}

void DebugDrawcallback::handleTriangle(klVector3* triangle, int /*partId*/, int /*triangleIndex*/)
{
    const klVector3 w0 = m_worldTransform(triangle[0]);
    const klVector3 w1 = m_worldTransform(triangle[1]);
    const klVector3 w2 = m_worldTransform(triangle[2]);
    const klVector3 centre = (w0 + w1 + w2) * 0.33333334f;
    // A triangle without area (relative to its edges) has no normal: its normal segment is left out rather
    // than drawn to NaN or along rounding noise.
    const klVector3 e1 = w1 - w0;
    const klVector3 e2 = w2 - w0;
    const klVector3 normal = e1.cross(e2);
    if (normal.length2() > 16.0f * KL_EPSILON_SQUARED * e1.length2() * e2.length2())
    {
        m_debugDrawer->drawSegment(centre, centre + normal.normalized(), klVector3(1.0f, 1.0f, 0.0f));
    }
    m_debugDrawer->drawSegment(w0, w1, m_color);
    m_debugDrawer->drawSegment(w1, w2, m_color);
    m_debugDrawer->drawSegment(w2, w0, m_color);
}

void DebugDrawcallback::handleIndexedTriangle(klVector3* triangle, int partId, int triangleIndex)
{
    handleTriangle(triangle, partId, triangleIndex);
}
