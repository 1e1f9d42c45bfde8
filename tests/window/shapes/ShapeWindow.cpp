// A small GLUT program that draws one shape of each kind the library has with the framework's shape
// drawer (box, sphere, cylinders along each axis, capsule, cone, multi-sphere, a uniformly scaled cone,
// compound, plane, triangle mesh and scaled triangle mesh), for the window tests: an orthographic view
// down -z, 20 pixels per unit, the origin at the window's centre. The first argument picks the picture:
// "plain" (flat colours), "textured" (the checker texture over the flat colours), "late-texture" (the same,
// with texturing switched on only after a first untextured drawing), "wireframe" (the demo's wire-frame bit,
// under which convex shapes and planes draw nothing and meshes their edges; textured and lit as the
// framework would), "lit" (one light from the viewer, no ambient light) or
// "shadow" (the shadow volumes alone, extruded by (0, -4, 0), in one flat colour). After drawing the scene
// twice in its first frame it prints "shapes ready caches=<caches> texture=<texture name> state=<clean or
// changed>" (whether texturing, texture generation and the texture matrix are as before), and it keeps
// drawing the same picture.

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klCapsuleShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klConeShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klMultiSphereShape.h"
#include "collision/shapes/klScaledBvhTriangleMeshShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/shapes/klTriangleIndexVertexArray.h"
#include "collision/shapes/klUniformScalingShape.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "shell/GL_ShapeDrawer.h"
#include "shell/GlutDemoApplication.h"
#include "shell/GlutShell.h"

#include <GL/gl.h>
#include <cstdio>
#include <cstring>

namespace
{

const char* const SHAPES_TITLE = "Kelvra Shape Drawer Test";
const float HALF_VIEW = 16.0f;
const int SHAPE_COUNT = 13;

// A 4 x 3 rectangle facing the viewer, tilted back by a third (z from 0.5 at its bottom to 1.5 at its
// top) so that a downward extrusion sweeps it, split along its rising diagonal into a triangle wound
// counter-clockwise as seen from the viewer (lower right) and one wound clockwise (upper left).
const float MESH_VERTICES[12] = {-2.0f, -1.5f, 0.5f, 2.0f, -1.5f, 0.5f, 2.0f, 1.5f, 1.5f, -2.0f, 1.5f, 1.5f};
const int MESH_INDICES[6] = {0, 1, 2, 0, 3, 2};

const klVector3 MULTI_SPHERE_CENTRES[2] = {klVector3(-1.5f, 0.0f, 0.0f), klVector3(1.5f, 0.0f, 0.0f)};
const float MULTI_SPHERE_RADII[2] = {1.0f, 1.5f};

struct PlacedShape
{
    klCollisionShape* shape;
    klVector3 position;
    klVector3 colour;
};

class ShapeWindow : public GlutDemoApplication
{
public:
    explicit ShapeWindow(const char* mode)
        : m_mode(mode)
        , m_sphere(2.0f)
        , m_cylinderY(klVector3(1.5f, 2.5f, 1.5f))
        , m_cylinderX(klVector3(2.5f, 1.2f, 1.2f))
        , m_cylinderZ(klVector3(2.0f, 2.0f, 1.5f))
        , m_childSphere(1.5f)
        , m_childCylinder(klVector3(1.2f, 2.0f, 1.2f))
        , m_box(klVector3(2.0f, 1.5f, 1.0f))
        , m_plane(klVector3(0.0f, 1.0f, 0.0f), -14.0f)
        , m_capsule(1.0f, 1.5f)
        , m_cone(1.0f, 2.0f)
        , m_multiSphere(MULTI_SPHERE_CENTRES, MULTI_SPHERE_RADII, 2)
        , m_scaledCone(&m_cone, 1.5f)
        , m_meshArrays(2, MESH_INDICES, 3 * int(sizeof(int)), 4, MESH_VERTICES, 3 * int(sizeof(float)))
        , m_mesh(&m_meshArrays)
        , m_scaledMesh(&m_mesh, klVector3(1.5f, 1.0f, 1.0f))
    {
        m_stepsWhenIdle = false;
        m_compound.addChildShape(klTransform(klQuaternion::getIdentity(), klVector3(-2.5f, 0.0f, 0.0f)),
                                 &m_childSphere);
        m_compound.addChildShape(klTransform(klQuaternion::getIdentity(), klVector3(2.5f, 0.0f, 0.0f)),
                                 &m_childCylinder);
        m_shapes[0] = {&m_sphere, klVector3(-10.0f, 9.0f, 0.0f), klVector3(0.9f, 0.1f, 0.1f)};
        m_shapes[1] = {&m_cylinderY, klVector3(-3.0f, 9.0f, 0.0f), klVector3(0.1f, 0.9f, 0.1f)};
        m_shapes[2] = {&m_cylinderX, klVector3(5.0f, 9.0f, 0.0f), klVector3(0.1f, 0.1f, 0.9f)};
        m_shapes[3] = {&m_cylinderZ, klVector3(11.5f, 9.0f, 0.0f), klVector3(0.9f, 0.9f, 0.1f)};
        m_shapes[4] = {&m_compound, klVector3(-6.0f, -4.0f, 0.0f), klVector3(0.1f, 0.8f, 0.8f)};
        m_shapes[5] = {&m_box, klVector3(11.5f, -4.0f, 0.0f), klVector3(0.9f, 0.1f, 0.9f)};
        m_shapes[6] = {&m_plane, klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 0.6f, 0.2f)};
        m_shapes[7] = {&m_capsule, klVector3(-12.5f, 2.5f, 0.0f), klVector3(0.9f, 0.5f, 0.1f)};
        m_shapes[8] = {&m_cone, klVector3(-6.5f, 2.5f, 0.0f), klVector3(0.5f, 0.9f, 0.5f)};
        m_shapes[9] = {&m_multiSphere, klVector3(0.0f, 2.5f, 0.0f), klVector3(0.5f, 0.5f, 0.9f)};
        // The wrapper draws the cone above through its cache, half as large again.
        m_shapes[10] = {&m_scaledCone, klVector3(6.5f, 2.5f, 0.0f), klVector3(0.5f, 0.9f, 0.5f)};
        m_shapes[11] = {&m_mesh, klVector3(11.5f, 2.5f, 0.0f), klVector3(0.9f, 0.9f, 0.9f)};
        m_shapes[12] = {&m_scaledMesh, klVector3(2.0f, -9.5f, 0.0f), klVector3(0.9f, 0.5f, 0.5f)};
    }

    void buildScene() override {}

    void stepAndRender() override { render(); }

    void onDisplay() override { render(); }

    void onKey(unsigned char key, int x, int y) override
    {
        if (key == 'q')
        {
            DemoApplication::onKey(key, x, y);
        }
    }

private:
    void render()
    {
        if (m_windowWidth <= 0)
        {
            return;
        }
        // Twice per frame: the second pass must reuse every cache the first one made.
        drawScene(false);
        drawScene(true);
        presentFrame();
        if (!m_announced)
        {
            m_announced = true;
            std::printf("shapes ready caches=%d texture=%u state=%s\n", m_drawer->cacheCount(),
                        m_drawer->checkerTexture(), stateIsClean() ? "clean" : "changed");
            std::fflush(stdout);
        }
    }

    /// Whether the drawing left texturing, texture generation and the texture matrix as they were before.
    static bool stateIsClean()
    {
        GLfloat textureMatrix[16];
        glGetFloatv(GL_TEXTURE_MATRIX, textureMatrix);
        for (int i = 0; i < 16; ++i)
        {
            if (textureMatrix[i] != (i % 5 == 0 ? 1.0f : 0.0f))
            {
                return false;
            }
        }
        return !glIsEnabled(GL_TEXTURE_2D) && !glIsEnabled(GL_TEXTURE_GEN_S) &&
               !glIsEnabled(GL_TEXTURE_GEN_T) && !glIsEnabled(GL_TEXTURE_GEN_R) &&
               !glIsEnabled(GL_COLOR_MATERIAL);
    }

    /// secondPass: the second drawing of the frame; "late-texture" switches texturing on only for it.
    void drawScene(bool secondPass)
    {
        const bool lateTexture = std::strcmp(m_mode, "late-texture") == 0;
        // Wire frames are drawn as the demo framework would: textured and lit.
        const bool wireframe = std::strcmp(m_mode, "wireframe") == 0;
        m_drawer->setTexturingOn(std::strcmp(m_mode, "textured") == 0 || wireframe ||
                                 (lateTexture && secondPass));
        glViewport(0, 0, m_windowWidth, m_windowHeight);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-(double)HALF_VIEW, (double)HALF_VIEW, -(double)HALF_VIEW, (double)HALF_VIEW, -100.0, 100.0);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glClearColor(0.2f, 0.2f, 0.2f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glEnable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        if (std::strcmp(m_mode, "lit") == 0 || wireframe)
        {
            // One white light from the viewer and no ambient term: a face lights up only when its normal
            // points out of the shape, towards the viewer.
            const GLfloat black[] = {0.0f, 0.0f, 0.0f, 1.0f};
            const GLfloat white[] = {1.0f, 1.0f, 1.0f, 1.0f};
            const GLfloat towardsViewer[] = {0.0f, 0.0f, 1.0f, 0.0f};
            glLightModelfv(GL_LIGHT_MODEL_AMBIENT, black);
            glLightfv(GL_LIGHT0, GL_AMBIENT, black);
            glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
            glLightfv(GL_LIGHT0, GL_SPECULAR, black);
            glLightfv(GL_LIGHT0, GL_POSITION, towardsViewer);
            glEnable(GL_LIGHTING);
            glEnable(GL_LIGHT0);
            glDisable(GL_LIGHT1);
        }
        else
        {
            glDisable(GL_LIGHTING);
        }
        const klVector3 everywhere(KL_LARGE_FLOAT, KL_LARGE_FLOAT, KL_LARGE_FLOAT);
        for (const PlacedShape& placed : m_shapes)
        {
            float m[16];
            klTransform(klQuaternion::getIdentity(), placed.position).getOpenGLMatrix(m);
            if (std::strcmp(m_mode, "shadow") == 0)
            {
                glColor3f(0.3f, 1.0f, 0.3f);
                m_drawer->drawShadow(m, klVector3(0.0f, -4.0f, 0.0f), placed.shape, -everywhere, everywhere);
            }
            else
            {
                const int debugMode = wireframe ? 1 : 0;
                m_drawer->drawShape(m, placed.shape, placed.colour, debugMode, -everywhere, everywhere);
            }
        }
    }

    const char* m_mode;
    klSphereShape m_sphere;
    klCylinderShape m_cylinderY;
    klCylinderShapeX m_cylinderX;
    klCylinderShapeZ m_cylinderZ;
    klSphereShape m_childSphere;
    klCylinderShape m_childCylinder;
    klCompoundShape m_compound;
    klBoxShape m_box;
    klStaticPlaneShape m_plane;
    klCapsuleShape m_capsule;
    klConeShape m_cone;
    klMultiSphereShape m_multiSphere;
    klUniformScalingShape m_scaledCone;
    klTriangleIndexVertexArray m_meshArrays;
    klBvhTriangleMeshShape m_mesh;
    klScaledBvhTriangleMeshShape m_scaledMesh;
    PlacedShape m_shapes[SHAPE_COUNT];
    bool m_announced = false;
};

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "plain";
    {
        ShapeWindow demo(mode);
        demo.buildScene();
        const int status = runDemoShell(argc, argv, 640, 640, SHAPES_TITLE, &demo);
        std::printf("main loop returned %d\n", status);
        std::fflush(stdout);
    }
    // The demo, its drawer and the drawer's caches are gone here.
    std::printf("drawer released\n");
    return 0;
}
