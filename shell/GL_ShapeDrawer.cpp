#include "shell/GL_ShapeDrawer.h"

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCollisionShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klConcaveShape.h"
#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klMultiSphereShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/shapes/klTriangleCallback.h"
#include "collision/shapes/klUniformScalingShape.h"
#include "math/klQuaternion.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "shell/GlutShell.h"

#include <GL/gl.h>
#include <GL/glu.h>

namespace
{

// Demo debug bits the drawer reads.
const int DEBUG_WIREFRAME = 1;
const int DEBUG_FAST_WIREFRAME = 8192;
const int DEBUG_DRAW_AABB_ONLY = 4;

// Checker texture: 256 x 256 texels, 16-texel squares of gray 255 and 180; one repeat per 40 units.
const int CHECKER_SIZE = 256;
const unsigned char CHECKER_LIGHT = 255;
const unsigned char CHECKER_DARK = 180;
const float CHECKER_SCALE = 0.025f;

/// Half extents with margin of a box, or of a custom convex shape drawn as one (the half size of its box,
/// which any shape can give).
klVector3 outerHalfExtents(const klCollisionShape* shape)
{
    if (shape->getShapeType() == SHAPE_BOX)
    {
        return static_cast<const klBoxShape*>(shape)->outerHalfExtents();
    }
    klVector3 aabbMin;
    klVector3 aabbMax;
    shape->computeAabb(klTransform::getIdentity(), aabbMin, aabbMax);
    return (aabbMax - aabbMin) * 0.5f;
}

klVector3 column(const float* m, int c)
{
    return klVector3(m[4 * c], m[4 * c + 1], m[4 * c + 2]);
}

void vertex(const klVector3& p)
{
    glVertex3f(p.x(), p.y(), p.z());
}

void normal(const klVector3& n)
{
    glNormal3f(n.x(), n.y(), n.z());
}

/// The flat outline of a custom convex shape, in the plane of m's first two columns.
void drawCustomOutline(const float* m, const klVector3& e)
{
    const klVector3 o = column(m, 3);
    const klVector3 c0 = column(m, 0) * e.x();
    const klVector3 c1 = column(m, 1) * e.y();
    glColor3f(1.0f, 1.0f, 1.0f);
    glDisable(GL_LIGHTING);
    glLineWidth(2.0f);
    glBegin(GL_LINE_LOOP);
    vertex(o - c0 - c1);
    vertex(o - c0 + c1);
    vertex(o + c0 + c1);
    vertex(o + c0 - c1);
    glEnd();
}

/// The twelve edges of a box, transformed here rather than by the matrix stack.
void drawBoxEdges(const float* m, const klVector3& e)
{
    const klVector3 o = column(m, 3);
    const klVector3 x = column(m, 0) * e.x();
    const klVector3 y = column(m, 1) * e.y();
    const klVector3 z = column(m, 2) * e.z();
    glBegin(GL_LINE_LOOP);
    vertex(o - x - y - z);
    vertex(o + x - y - z);
    vertex(o + x + y - z);
    vertex(o - x + y - z);
    vertex(o - x + y + z);
    vertex(o + x + y + z);
    vertex(o + x - y + z);
    vertex(o - x - y + z);
    glEnd();
    glBegin(GL_LINES);
    vertex(o + x - y - z);
    vertex(o + x - y + z);
    vertex(o + x + y - z);
    vertex(o + x + y + z);
    vertex(o - x - y - z);
    vertex(o - x + y - z);
    vertex(o - x - y + z);
    vertex(o - x + y + z);
    glEnd();
}

void drawSolidBox(const klVector3& e)
{
    // Corner i takes -e on an axis when that axis's bit (1, 2, 4) of i is set.
    klVector3 corners[8];
    for (int i = 0; i < 8; ++i)
    {
        corners[i].setValue(i & 1 ? -e.x() : e.x(), i & 2 ? -e.y() : e.y(), i & 4 ? -e.z() : e.z());
    }
    static const int TRIANGLES[12][3] = {{0, 1, 2}, {3, 2, 1}, {4, 0, 6}, {6, 0, 2}, {5, 1, 4}, {4, 1, 0},
                                         {7, 3, 1}, {7, 1, 5}, {5, 4, 7}, {7, 4, 6}, {7, 2, 3}, {7, 6, 2}};
    glBegin(GL_TRIANGLES);
    for (const auto& t : TRIANGLES)
    {
        const klVector3& a = corners[t[0]];
        const klVector3& b = corners[t[1]];
        const klVector3& c = corners[t[2]];
        // The corners wind counter-clockwise seen from outside, so this normal points out of the box.
        normal((b - a).cross(c - a).normalized());
        vertex(a);
        vertex(b);
        vertex(c);
    }
    glEnd();
}

/// Two crossing lines, 200 units long, through the plane's point nearest the origin.
void drawPlane(const klStaticPlaneShape& plane)
{
    const klVector3& n = plane.getPlaneNormal();
    const klVector3 o = n * plane.getPlaneConstant();
    klVector3 u;
    klVector3 w;
    perpendicularBasis(n, u, w);
    glBegin(GL_LINES);
    vertex(o + u * 100.0f);
    vertex(o - u * 100.0f);
    vertex(o + w * 100.0f);
    vertex(o - w * 100.0f);
    glEnd();
}

void transformToGl(const klTransform& t, float* m)
{
    t.getOpenGLMatrix(m);
    m[3] = 0.0f;
    m[7] = 0.0f;
    m[11] = 0.0f;
}

/// diag(s, s, s, 1) as an OpenGL matrix.
void scalingToGl(float s, float* m)
{
    for (int i = 0; i < 16; ++i)
    {
        m[i] = i % 5 == 0 ? s : 0.0f;
    }
    m[15] = 1.0f;
}

/// Draws the triangles of a concave shape: with m_linesOnly their edges in red, green and blue, otherwise
/// both faces of each, lit by its own face normal.
class GlDrawcallback : public klTriangleCallback
{
public:
    explicit GlDrawcallback(bool linesOnly)
        : m_linesOnly(linesOnly)
    {
    }

    void handleTriangle(klVector3* triangle, int /*partId*/, int /*triangleIndex*/) override
    {
        const klVector3& p = triangle[0];
        const klVector3& q = triangle[1];
        const klVector3& r = triangle[2];
        if (m_linesOnly)
        {
            glBegin(GL_LINES);
            glColor3f(1.0f, 0.0f, 0.0f);
            vertex(p);
            vertex(q);
            glColor3f(0.0f, 1.0f, 0.0f);
            vertex(r);
            vertex(q);
            glColor3f(0.0f, 0.0f, 1.0f);
            vertex(r);
            vertex(p);
            glEnd();
            return;
        }
        // Both windings, so that culling never hides a side. Each winding carries the normal of the side
        // it faces; with two-sided lighting both then light up as the side the viewer sees, whichever
        // of the two coincident triangles wins the depth test.
        const klVector3 n = (q - p).cross(r - p).safeNormalized();
        glBegin(GL_TRIANGLES);
        normal(n);
        vertex(p);
        vertex(q);
        vertex(r);
        normal(-n);
        vertex(r);
        vertex(q);
        vertex(p);
        glEnd();
    }

    bool m_linesOnly;
};

/// Draws the shadow volume of each triangle of a concave shape: its three edges swept by the extrusion,
/// as quads wound like the convex silhouettes' (counter-clockwise seen from outside the swept prism).
class GlShadowcallback : public klTriangleCallback
{
public:
    explicit GlShadowcallback(const klVector3& extrusion)
        : m_extrusion(extrusion)
    {
    }

    void handleTriangle(klVector3* triangle, int /*partId*/, int /*triangleIndex*/) override
    {
        const float facing = (triangle[1] - triangle[0]).cross(triangle[2] - triangle[0]).dot(m_extrusion);
        // Edge-on to the extrusion the prism is flat and shadows nothing.
        if (facing == 0.0f)
        {
            return;
        }
        // Walk the corners so that the triangle faces against the extrusion, as a lit face would.
        const int order[3] = {0, facing < 0.0f ? 1 : 2, facing < 0.0f ? 2 : 1};
        for (int k = 0; k < 3; ++k)
        {
            const klVector3& a = triangle[order[k]];
            const klVector3& b = triangle[order[(k + 1) % 3]];
            vertex(a);
            vertex(a + m_extrusion);
            vertex(b + m_extrusion);
            vertex(b);
        }
    }

    klVector3 m_extrusion;
};

} // namespace

GL_ShapeDrawer::GL_ShapeDrawer()
    : m_checkerTexture(0)
    , m_texturingOn(false)
    , m_textureSetUp(false)
{
}

GL_ShapeDrawer::~GL_ShapeDrawer()
{
    for (int i = 0; i < m_shapeCaches.size(); ++i)
    {
        delete m_shapeCaches[i];
    }
    m_shapeCaches.clear();
    // After the main loop has returned the context is gone; the texture went with it.
    if (m_checkerTexture != 0 && demoShellHasContext())
    {
        glDeleteTextures(1, &m_checkerTexture);
    }
}

klShapeCache* GL_ShapeDrawer::shapeCacheFor(const klConvexShape* shape)
{
    if (shape->getUserPointer() != nullptr)
    {
        return static_cast<klShapeCache*>(shape->getUserPointer());
    }
    klShapeCache* cache = new klShapeCache(shape);
    cache->m_hull.buildFromSupport(shape->getMargin());
    m_shapeCaches.push_back(cache);
    // The library never reads the user pointer; the drawer is its only user.
    const_cast<klConvexShape*>(shape)->setUserPointer(cache);

    // Pair up the triangles' edges through a table keyed by (smaller index, larger index).
    const int vertexCount = cache->m_hull.vertexCount();
    klArray<int> edgeTable;
    edgeTable.resize(vertexCount * vertexCount, -1);
    const klVector3* vertices = cache->m_hull.getVertexPointer();
    const unsigned int* indices = cache->m_hull.getIndexPointer();
    for (int t = 0; t < cache->m_hull.triangleCount(); ++t)
    {
        const int corner[3] = {int(indices[3 * t]), int(indices[3 * t + 1]), int(indices[3 * t + 2])};
        const klVector3 n = (vertices[corner[1]] - vertices[corner[0]])
                                .cross(vertices[corner[2]] - vertices[corner[0]])
                                .normalized();
        for (int k = 0; k < 3; ++k)
        {
            const int a = corner[k];
            const int b = corner[(k + 1) % 3];
            const int key = (a < b ? a : b) * vertexCount + (a < b ? b : a);
            if (edgeTable[key] >= 0)
            {
                cache->m_edges[edgeTable[key]].m_normals[1] = n;
                continue;
            }
            klShapeCacheEdge edge;
            edge.m_normals[0] = n;
            edge.m_normals[1] = -n;
            edge.m_vertexIndices[0] = a;
            edge.m_vertexIndices[1] = b;
            edgeTable[key] = cache->m_edges.size();
            cache->m_edges.push_back(edge);
        }
    }
    return cache;
}

void GL_ShapeDrawer::drawSphere(float radius, int latitudes, int longitudes)
{
    // Band i spans latitudes (i - 1) / lats to i / lats of the half turn from pole to pole. The normals
    // are unit vectors: fixed-function lighting would scale with their length.
    for (int i = 1; i <= latitudes; ++i)
    {
        const float a0 = KL_PI * (float(i - 1) / float(latitudes) - 0.5f);
        const float a1 = KL_PI * (float(i) / float(latitudes) - 0.5f);
        const float z0 = klSin(a0);
        const float r0 = klCos(a0);
        const float z1 = klSin(a1);
        const float r1 = klCos(a1);
        glBegin(GL_QUAD_STRIP);
        for (int j = 0; j <= longitudes; ++j)
        {
            const float b = 2.0f * KL_PI * float(j - 1) / float(longitudes);
            const float x = klCos(b);
            const float y = klSin(b);
            glNormal3f(x * r1, y * r1, z1);
            glVertex3f(x * r1 * radius, y * r1 * radius, z1 * radius);
            glNormal3f(x * r0, y * r0, z0);
            glVertex3f(x * r0 * radius, y * r0 * radius, z0 * radius);
        }
        glEnd();
    }
}

void GL_ShapeDrawer::drawShape(const float* m, const klCollisionShape* shape, const klVector3& colour,
                               int debugMode, const klVector3& boundsMin, const klVector3& boundsMax)
{
    if (shape == nullptr)
    {
        return;
    }
    const int type = shape->getShapeType();
    // Everything the drawing changes is restored afterwards, so that later drawing (text, the ray-traced
    // image) never inherits texture generation, texturing or the line width.
    glPushAttrib(GL_CURRENT_BIT | GL_ENABLE_BIT | GL_LINE_BIT | GL_LIGHTING_BIT | GL_TEXTURE_BIT);
    if (type == SHAPE_CUSTOM_CONVEX)
    {
        drawCustomOutline(m, outerHalfExtents(shape));
        glPopAttrib();
        return;
    }
    if (type == SHAPE_BOX && (debugMode & DEBUG_FAST_WIREFRAME) != 0)
    {
        drawBoxEdges(m, outerHalfExtents(shape));
        glPopAttrib();
        return;
    }
    glPushMatrix();
    glMultMatrixf(m);
    if (type == SHAPE_UNIFORM_SCALING)
    {
        const klUniformScalingShape* scaled = static_cast<const klUniformScalingShape*>(shape);
        float scaleMatrix[16];
        scalingToGl(scaled->getUniformScalingFactor(), scaleMatrix);
        // The scale would stretch the child's unit normals, and fixed-function lighting with them.
        glEnable(GL_NORMALIZE);
        drawShape(scaleMatrix, scaled->getChildShape(), colour, debugMode, boundsMin, boundsMax);
    }
    else if (type == SHAPE_COMPOUND)
    {
        const klCompoundShape* compound = static_cast<const klCompoundShape*>(shape);
        for (int i = compound->getNumChildShapes() - 1; i >= 0; --i)
        {
            float childMatrix[16];
            transformToGl(compound->getChildTransform(i), childMatrix);
            drawShape(childMatrix, compound->getChildShape(i), colour, debugMode, boundsMin, boundsMax);
        }
    }
    else if (type == SHAPE_MULTI_SPHERE && (debugMode & DEBUG_WIREFRAME) == 0)
    {
        // Each sphere as a sphere of its own, centred where it sits; no hull is made.
        const klMultiSphereShape* multiSphere = static_cast<const klMultiSphereShape*>(shape);
        for (int i = multiSphere->getSphereCount() - 1; i >= 0; --i)
        {
            const klSphereShape sphere(multiSphere->getSphereRadius(i));
            float sphereMatrix[16];
            transformToGl(klTransform(klQuaternion::getIdentity(), multiSphere->getSpherePosition(i)),
                          sphereMatrix);
            drawShape(sphereMatrix, &sphere, colour, debugMode, boundsMin, boundsMax);
        }
    }
    else
    {
        drawTextured(shape, type, colour, debugMode, boundsMin, boundsMax);
    }
    glPopMatrix();
    glPopAttrib();
}

void GL_ShapeDrawer::drawTextured(const klCollisionShape* shape, int type, const klVector3& colour,
                                  int debugMode, const klVector3& boundsMin, const klVector3& boundsMax)
{
    beginTexturing();
    glEnable(GL_COLOR_MATERIAL);
    glColor3f(colour.x(), colour.y(), colour.z());
    if ((debugMode & DEBUG_WIREFRAME) == 0 && klIsConvexShapeType(type))
    {
        drawConvexSolid(static_cast<const klConvexShape*>(shape), type);
    }
    else if ((debugMode & DEBUG_WIREFRAME) == 0 && type == SHAPE_STATIC_PLANE)
    {
        drawPlane(*static_cast<const klStaticPlaneShape*>(shape));
    }
    glNormal3f(0.0f, 1.0f, 0.0f);
    if (debugMode == DEBUG_DRAW_AABB_ONLY && type < SHAPE_FIRST_IMPLICIT_CONVEX)
    {
        glColor3f(1.0f, 1.0f, 1.0f);
    }
    // The static plane has a concave type number but no triangles to visit.
    if (klIsConcaveShapeType(type) && type != SHAPE_STATIC_PLANE)
    {
        GlDrawcallback drawTriangles((debugMode & DEBUG_WIREFRAME) != 0);
        if (drawTriangles.m_linesOnly)
        {
            // The edge colours show as given: lines have no normal to light them, and no texture.
            glDisable(GL_LIGHTING);
            glDisable(GL_TEXTURE_2D);
        }
        else
        {
            glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, GL_TRUE);
        }
        static_cast<const klConcaveShape*>(shape)->visitTrianglesInBox(&drawTriangles, boundsMin, boundsMax);
    }
    if (m_texturingOn)
    {
        glMatrixMode(GL_TEXTURE);
        glPopMatrix();
        glMatrixMode(GL_MODELVIEW);
    }
}

void GL_ShapeDrawer::beginTexturing()
{
    if (m_texturingOn && m_checkerTexture == 0)
    {
        // Made on the first textured draw, whenever texturing is switched on.
        klArray<unsigned char> image;
        image.resize(CHECKER_SIZE * CHECKER_SIZE * 3);
        for (int row = 0; row < CHECKER_SIZE; ++row)
        {
            for (int col = 0; col < CHECKER_SIZE; ++col)
            {
                const bool light = (((row >> 4) & 1) ^ ((col >> 4) & 1)) != 0;
                unsigned char* texel = &image[3 * (row * CHECKER_SIZE + col)];
                texel[0] = texel[1] = texel[2] = light ? CHECKER_LIGHT : CHECKER_DARK;
            }
        }
        glGenTextures(1, &m_checkerTexture);
        glBindTexture(GL_TEXTURE_2D, m_checkerTexture);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        // Magnification has no mipmaps: GL_LINEAR_MIPMAP_LINEAR there is an invalid enumerant.
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        gluBuild2DMipmaps(GL_TEXTURE_2D, 3, CHECKER_SIZE, CHECKER_SIZE, GL_RGB, GL_UNSIGNED_BYTE,
                          image.data());
    }
    m_textureSetUp = true;
    if (!m_texturingOn)
    {
        glDisable(GL_TEXTURE_2D);
        return;
    }
    // s follows x and t follows z of the shape's frame: a checker square per 2.5 units.
    glMatrixMode(GL_TEXTURE);
    glPushMatrix();
    glLoadIdentity();
    glScalef(CHECKER_SCALE, CHECKER_SCALE, CHECKER_SCALE);
    glMatrixMode(GL_MODELVIEW);
    static const GLfloat PLANE_S[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    static const GLfloat PLANE_T[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    glTexGenfv(GL_S, GL_OBJECT_PLANE, PLANE_S);
    glTexGenfv(GL_T, GL_OBJECT_PLANE, PLANE_T);
    glTexGeni(GL_S, GL_TEXTURE_GEN_MODE, GL_OBJECT_LINEAR);
    glTexGeni(GL_T, GL_TEXTURE_GEN_MODE, GL_OBJECT_LINEAR);
    glEnable(GL_TEXTURE_GEN_S);
    glEnable(GL_TEXTURE_GEN_T);
    glEnable(GL_TEXTURE_GEN_R);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, m_checkerTexture);
}

void GL_ShapeDrawer::drawConvexSolid(const klConvexShape* shape, int type)
{
    switch (type)
    {
        case SHAPE_BOX:
            drawSolidBox(outerHalfExtents(shape));
            return;
        case SHAPE_SPHERE:
            // A sphere is all margin: its margin is its radius.
            drawSphere(shape->getMargin(), 10, 10);
            return;
        default:
            break;
    }
    const klShapeCache* cache = shapeCacheFor(shape);
    const klShapeHull& hull = cache->m_hull;
    if (hull.triangleCount() == 0)
    {
        return;
    }
    const klVector3* vertices = hull.getVertexPointer();
    const unsigned int* indices = hull.getIndexPointer();
    glBegin(GL_TRIANGLES);
    for (int t = 0; t < hull.triangleCount(); ++t)
    {
        const klVector3& a = vertices[indices[3 * t]];
        const klVector3& b = vertices[indices[3 * t + 1]];
        const klVector3& c = vertices[indices[3 * t + 2]];
        // Hull triangles wind counter-clockwise seen from outside: this normal points outwards.
        normal((b - a).cross(c - a).safeNormalized());
        vertex(a);
        vertex(b);
        vertex(c);
    }
    glEnd();
}

void GL_ShapeDrawer::drawShadow(const float* m, const klVector3& extrusion, const klCollisionShape* shape,
                                const klVector3& boundsMin, const klVector3& boundsMax)
{
    if (shape == nullptr)
    {
        return;
    }
    glPushMatrix();
    glMultMatrixf(m);
    const int type = shape->getShapeType();
    if (type == SHAPE_UNIFORM_SCALING)
    {
        const klUniformScalingShape* scaled = static_cast<const klUniformScalingShape*>(shape);
        const float factor = scaled->getUniformScalingFactor();
        // The child's frame is scaled up by the factor, so the extrusion is scaled down to keep its
        // length; a zero factor leaves nothing to shadow.
        if (factor != 0.0f)
        {
            float scaleMatrix[16];
            scalingToGl(factor, scaleMatrix);
            drawShadow(scaleMatrix, extrusion / factor, scaled->getChildShape(), boundsMin, boundsMax);
        }
    }
    else if (type == SHAPE_COMPOUND)
    {
        const klCompoundShape* compound = static_cast<const klCompoundShape*>(shape);
        for (int i = compound->getNumChildShapes() - 1; i >= 0; --i)
        {
            const klTransform& child = compound->getChildTransform(i);
            float childMatrix[16];
            transformToGl(child, childMatrix);
            drawShadow(childMatrix, extrusion * child.getBasis(), compound->getChildShape(i), boundsMin,
                       boundsMax);
        }
    }
    else if (klIsConvexShapeType(type))
    {
        const klShapeCache* cache = shapeCacheFor(static_cast<const klConvexShape*>(shape));
        const klVector3* vertices = cache->m_hull.getVertexPointer();
        glBegin(GL_QUADS);
        for (int i = 0; i < cache->m_edges.size(); ++i)
        {
            const klShapeCacheEdge& edge = cache->m_edges[i];
            const float d0 = edge.m_normals[0].dot(extrusion);
            const float d1 = edge.m_normals[1].dot(extrusion);
            // Only silhouette edges: one face turned towards the extrusion, the other away.
            if (!(d0 * d1 < 0.0f))
            {
                continue;
            }
            const int k = d0 < 0.0f ? 1 : 0;
            const klVector3& a = vertices[edge.m_vertexIndices[k]];
            const klVector3& b = vertices[edge.m_vertexIndices[1 - k]];
            vertex(a);
            vertex(b);
            vertex(b + extrusion);
            vertex(a + extrusion);
        }
        glEnd();
    }
    else if (klIsConcaveShapeType(type) && type != SHAPE_STATIC_PLANE)
    {
        GlShadowcallback sweepTriangles(extrusion);
        glBegin(GL_QUADS);
        static_cast<const klConcaveShape*>(shape)->visitTrianglesInBox(&sweepTriangles, boundsMin, boundsMax);
        glEnd();
    }
    glPopMatrix();
}
