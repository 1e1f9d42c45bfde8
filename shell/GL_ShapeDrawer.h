#pragma once

#include "math/klAlignedAllocator.h"
#include "math/klArray.h"
#include "math/klShapeHull.h"
#include "math/klVector3.h"

class klCollisionShape;
class klConvexShape;

/// A hull edge with the unit normals of its two faces (the second is the first one negated until the
/// neighbouring face is seen) and its two hull vertex indices.
struct klShapeCacheEdge
{
    klVector3 m_normals[2];
    int m_vertexIndices[2];
};

/// Drawing data of one convex shape, made on its first draw: the hull of its support samples and the
/// hull's edges for shadow silhouettes. The drawer owns it; the shape's user pointer refers to it.
struct klShapeCache
{
    KL_DECLARE_ALIGNED_ALLOCATOR()

    explicit klShapeCache(const klConvexShape* shape)
        : m_hull(shape)
    {
    }

    klShapeHull m_hull;
    klArray<klShapeCacheEdge> m_edges;
};

/// Draws collision shapes with fixed-function OpenGL for the demo framework, which owns it, and the shadow
/// volumes of the stencil shadows. Every GL call must come with a current context. The drawer must
/// outlive the shapes it has drawn (they keep pointing at its caches), or those shapes must not be drawn
/// again.
class GL_ShapeDrawer
{
public:
    GL_ShapeDrawer();
    virtual ~GL_ShapeDrawer();

    /// Draws shape at m (column-major 4x4: rotation columns, then the origin) in colour over the current
    /// model-view matrix, left unchanged. debugMode holds the demo's debug bits: 1 wire frame (convex
    /// shapes draw nothing, concave ones their edges in red, green and blue, unlit), 8192 box edges as
    /// lines. The bounds limit the triangles of concave shapes (shape frame); mesh triangles show both
    /// faces. Leaves the GL state as it found it.
    virtual void drawShape(const float* m, const klCollisionShape* shape, const klVector3& colour,
                           int debugMode, const klVector3& boundsMin, const klVector3& boundsMax);

    /// Draws the shadow volume of shape at m: every silhouette edge of a convex shape's hull, seen along
    /// extrusion, swept by extrusion (shape frame) as a quad; for a concave shape, the three edges of each
    /// triangle within the bounds. Planes cast none.
    virtual void drawShadow(const float* m, const klVector3& extrusion, const klCollisionShape* shape,
                            const klVector3& boundsMin, const klVector3& boundsMax);

    /// The shape's cache, made (and its hull built) on first use.
    klShapeCache* shapeCacheFor(const klConvexShape* shape);

    /// A sphere of latitude and longitude quad strips around the origin, with unit normals.
    static void drawSphere(float radius, int latitudes, int longitudes);

    /// Project the checker texture onto the shapes drawn.
    void setTexturingOn(bool on) { m_texturingOn = on; }

    bool isTexturingOn() const { return m_texturingOn; }

    /// GL name of the checker texture, 0 until a textured draw made it.
    unsigned int checkerTexture() const { return m_checkerTexture; }

    int cacheCount() const { return m_shapeCaches.size(); }

private:
    /// The texture, colour and geometry of a shape without a drawing of its own: solids, planes and
    /// concave shapes' triangles.
    void drawTextured(const klCollisionShape* shape, int type, const klVector3& colour, int debugMode,
                      const klVector3& boundsMin, const klVector3& boundsMax);
    void drawConvexSolid(const klConvexShape* shape, int type);
    void beginTexturing();

    klArray<klShapeCache*> m_shapeCaches;
    unsigned int m_checkerTexture;
    bool m_texturingOn;
    bool m_textureSetUp;
};
