#pragma once

#include "collision/shapes/klInternalTriangleIndexCallback.h"
#include "collision/shapes/klTriangleCallback.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klIDebugDraw;

/// Draws the triangles a concave shape or a mesh hands out: each one's edges in the colour, and a yellow
/// unit segment along its normal from its centre. Lives on the caller's stack; the drawer is not owned.
class DebugDrawcallback : public klTriangleCallback, public klInternalTriangleIndexCallback
{
public:
    /// worldTransform places the triangles' vertices in the world.
    DebugDrawcallback(klIDebugDraw* debugDrawer, const klTransform& worldTransform, const klVector3& color);

    void handleTriangle(klVector3* triangle, int partId, int triangleIndex) override;

    /// Draws as handleTriangle does.
    void handleIndexedTriangle(klVector3* triangle, int partId, int triangleIndex) override;

private:
    klIDebugDraw* m_debugDrawer;
    klVector3 m_color;
    klTransform m_worldTransform;
};
