#include "demo/Raytracer.h"

#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klWrapperShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "demo/MeshScene.h"
#include "demo/OrthoRenderer.h"
#include "demo/RaytracerObserver.h"
#include "demo/RaytracerScene.h"
#include "math/klTransform.h"
#include "shell/GlutShell.h"
#include "shell/OrbitCamera.h"

#include <GL/freeglut.h>
#include <cstdio>
#include <cstring>

unsigned int Raytracer::s_textureIds[2];
unsigned char Raytracer::s_pixelBuffer[65536];
const int Raytracer::s_textureSizes[2] = {64, 256};

static bool isValidLevel(int level)
{
    return level == LEVEL_COARSE || level == LEVEL_FINE;
}

Raytracer::Raytracer()
    : m_config(nullptr)
    , m_narrowDispatcher(nullptr)
    , m_broadphaseTree(nullptr)
    , m_world(nullptr)
    , m_texturesReady(false)
    , m_fieldOfView(1.5707964f)
    , m_imageScale(20.0f)
    , m_minViewDistance(30.0f)
    , m_refineCountdown(1)
    , m_glTexturesCreated(false)
    , m_pendingUploads(0)
    , m_observer(nullptr)
    , m_meshScene(nullptr)
{
    // The demo has no simulation step: with no idle handler the program sleeps until an event arrives.
    m_stepsWhenIdle = false;
}

Raytracer::~Raytracer()
{
    // The mesh scene takes its own objects out of the world and deletes them with their shapes.
    delete m_meshScene;
    m_meshScene = nullptr;
    if (m_world != nullptr)
    {
        klArray<klCollisionObject*>& objects = m_world->getObjectArray();
        for (int i = objects.size() - 1; i >= 0; --i)
        {
            klCollisionObject* object = objects[i];
            if (object != nullptr)
            {
                addShape(object->getCollisionShape(), true);
                m_world->removeObject(object);
                delete object;
            }
        }
    }
    deleteAllShapes();
    RaytracerWorldParts parts = {m_config, m_narrowDispatcher, m_broadphaseTree, m_world};
    destroyRaytracerWorld(parts);
    m_config = nullptr;
    m_narrowDispatcher = nullptr;
    m_broadphaseTree = nullptr;
    m_world = nullptr;
    // After the main loop the context is gone, and with it the textures.
    if (m_glTexturesCreated && demoShellHasContext())
    {
        glDeleteTextures(2, s_textureIds);
    }
    m_shapes.clear();
}

void Raytracer::buildScene()
{
    uploadTexture(LEVEL_FINE);
    createCollisionWorld();
    if (!m_meshPath.empty())
    {
        buildMeshScene();
        return;
    }

    klCollisionShape* cylinder = createRaytracerCylinder();
    addShape(cylinder, false);
    addRaytracerObject(m_world, cylinder, m_lookAtPoint);

    klVector3 extents(0.0f, 0.0f, 0.0f);
    if (cylinder != nullptr)
    {
        klVector3 aabbMin;
        klVector3 aabbMax;
        cylinder->computeAabb(klTransform::getIdentity(), aabbMin, aabbMax);
        extents = aabbMax - aabbMin;
    }
    std::printf("Aabb FULL extents: (%1.2f,%1.2f,%1.2f)\n", (double)extents.x(), (double)extents.y(),
                (double)extents.z());
    std::fflush(stdout);
}

void Raytracer::buildMeshScene()
{
    m_meshScene = new MeshScene(m_world);
    std::string error;
    if (!m_meshScene->addObjFile(m_meshPath, true, error))
    {
        m_sceneError = error;
        return;
    }
    klVector3 boxMin;
    klVector3 boxMax;
    klVector3 extents(0.0f, 0.0f, 0.0f);
    if (m_meshScene->getBounds(boxMin, boxMax))
    {
        extents = boxMax - boxMin;
    }
    std::printf("Aabb FULL extents: (%1.2f,%1.2f,%1.2f)\n", (double)extents.x(), (double)extents.y(),
                (double)extents.z());
    std::fflush(stdout);
}

void Raytracer::stepAndRender()
{
}

void Raytracer::onSpecialKey(int key, int, int)
{
    if (m_observer != nullptr)
    {
        m_observer->specialKeyPressed(key);
    }
    switch (key)
    {
        case GLUT_KEY_LEFT:
            m_refineCountdown = 60;
            orbitLeft();
            break;
        case GLUT_KEY_UP:
            m_refineCountdown = 60;
            orbitUp();
            break;
        case GLUT_KEY_RIGHT:
            m_refineCountdown = 60;
            orbitRight();
            break;
        case GLUT_KEY_DOWN:
            m_refineCountdown = 60;
            orbitDown();
            break;
        case GLUT_KEY_PAGE_UP:
            m_refineCountdown = 60;
            m_imageScale -= 0.25f;
            if (m_imageScale < 1.0f)
            {
                m_imageScale = 1.0f;
            }
            if (m_observer != nullptr)
            {
                m_observer->imageScaleChanged(m_imageScale);
            }
            break;
        case GLUT_KEY_PAGE_DOWN:
            m_refineCountdown = 60;
            m_imageScale += 0.25f;
            if (m_imageScale > 100.0f)
            {
                m_imageScale = 100.0f;
            }
            if (m_observer != nullptr)
            {
                m_observer->imageScaleChanged(m_imageScale);
            }
            break;
        case GLUT_KEY_HOME:
            togglePause();
            if (m_observer != nullptr)
            {
                m_observer->pauseToggled(m_paused);
            }
            break;
        default:
            break;
    }
    if (demoShellHasContext())
    {
        glutPostRedisplay();
    }
}

void Raytracer::onDisplay()
{
    const bool hasContext = demoShellHasContext();
    if (hasContext)
    {
        // Uploads asked for before the window existed (the scene is built first) happen now, before any
        // render overwrites the buffer they were meant to show.
        flushPendingUploads();
    }

    if (m_refineCountdown != 0)
    {
        --m_refineCountdown;
        if (m_refineCountdown <= 0)
        {
            m_refineCountdown = 0;
            renderImage(LEVEL_FINE);
        }
        else if (m_refineCountdown == 59)
        {
            renderImage(LEVEL_COARSE);
        }
    }

    if (hasContext)
    {
        drawImageQuad();
        glFlush();
        glutSwapBuffers();
        if (m_refineCountdown > 0)
        {
            glutPostRedisplay();
        }
    }

    if (m_observer != nullptr)
    {
        m_observer->frameShown(m_refineCountdown);
    }
}

void Raytracer::drawImageQuad()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The quad gets the window's perspective frustum whatever the camera's projection: the picture is
    // already an orthographic image, and the camera's orthographic volume (tens of units across) would
    // shrink the unit quad to a few pixels. With its near plane at 1 the frustum spans -1..1 on the
    // window's shorter side, so the quad at depth 1.1 is a square covering about 91% of that side.
    const OrbitProjection frustum = orbitProjection(m_windowWidth, m_windowHeight, false, m_viewDistance,
                                                    m_lookAtPoint, m_nearClip, m_farClip);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    if (frustum.m_valid)
    {
        glFrustum((double)frustum.m_left, (double)frustum.m_right, (double)frustum.m_bottom,
                  (double)frustum.m_top, (double)frustum.m_near, (double)frustum.m_far);
    }
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0.0f, 0.0f, -1.1f);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glEnable(GL_TEXTURE_2D);
    glDisable(GL_LIGHTING);

    // Texture row 0, the first buffer row, goes to the top of the quad.
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f);
    glVertex3f(-1.0f, 1.0f, 0.0f);
    glTexCoord2f(1.0f, 0.0f);
    glVertex3f(1.0f, 1.0f, 0.0f);
    glTexCoord2f(1.0f, 1.0f);
    glVertex3f(1.0f, -1.0f, 0.0f);
    glTexCoord2f(0.0f, 1.0f);
    glVertex3f(-1.0f, -1.0f, 0.0f);
    glEnd();
}

klCollisionWorld* Raytracer::createCollisionWorld()
{
    RaytracerWorldParts parts;
    createRaytracerWorld(parts);
    m_config = parts.m_config;
    m_narrowDispatcher = parts.m_dispatcher;
    m_broadphaseTree = parts.m_broadphase;
    m_world = parts.m_world;
    return m_world;
}

// The scene, and with it the first texture upload, is built before the shell creates the window, so no GL
// context exists yet. GL calls without a context are silently dropped (or abort under strict checking), so
// the texture objects are created and the uploads made once a context is current: uploads asked for
// before that are remembered per level and done at the first display, from the buffer as it was then.
void Raytracer::uploadTexture(int level)
{
    if (!isValidLevel(level))
    {
        return;
    }
    if (!m_texturesReady)
    {
        m_texturesReady = true;
        std::memset(s_pixelBuffer, 255, sizeof(s_pixelBuffer));
        createGlTextures();
        uploadTexture(LEVEL_COARSE);
        level = LEVEL_FINE;
    }
    if (!demoShellHasContext())
    {
        m_pendingUploads |= 1 << level;
        return;
    }
    flushPendingUploads();
    uploadLevel(level);
}

void Raytracer::createGlTextures()
{
    if (m_glTexturesCreated || !demoShellHasContext())
    {
        return;
    }
    glGenTextures(2, s_textureIds);
    m_glTexturesCreated = true;
}

void Raytracer::flushPendingUploads()
{
    if (!m_texturesReady)
    {
        return;
    }
    createGlTextures();
    // Coarse first, so the fine texture ends up bound, as after an immediate upload of both.
    for (int level = LEVEL_COARSE; level <= LEVEL_FINE; ++level)
    {
        if ((m_pendingUploads & (1 << level)) != 0)
        {
            m_pendingUploads &= ~(1 << level);
            uploadLevel(level);
        }
    }
}

void Raytracer::uploadLevel(int level)
{
    const int size = s_textureSizes[level];
    glBindTexture(GL_TEXTURE_2D, s_textureIds[level]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Clamped to the edge texels: the legacy GL_CLAMP blends the outermost pixels of the linearly
    // filtered quad with the black border colour.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, size, size, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                 s_pixelBuffer);
}

void Raytracer::renderImage(int level)
{
    if (!isValidLevel(level))
    {
        return;
    }
    const int size = s_textureSizes[level];
    if (m_windowWidth <= 0 || m_windowHeight <= 0 || size <= 0)
    {
        if (m_observer != nullptr)
        {
            m_observer->imageRendered(level, size, 0);
        }
        return;
    }
    if (m_minViewDistance > m_viewDistance)
    {
        m_viewDistance = m_minViewDistance;
        updateView();
    }

    OrthoView view;
    view.m_eyePosition = m_eyePosition;
    view.m_lookAtPoint = m_lookAtPoint;
    view.m_upVector = m_upVector;
    view.m_viewAxis = m_viewAxis;
    view.m_viewDistance = m_viewDistance;
    view.m_elevationDeg = m_elevationDeg;
    view.m_azimuthDeg = m_azimuthDeg;
    view.m_fieldOfView = m_fieldOfView;
    view.m_imageScale = m_imageScale;
    view.m_windowWidth = m_windowWidth;
    view.m_windowHeight = m_windowHeight;
    const int rays = renderOrthoImage(view, m_world, size, s_pixelBuffer);
    uploadTexture(level);
    if (m_observer != nullptr)
    {
        m_observer->imageRendered(level, size, rays);
    }
}

bool Raytracer::addShape(klCollisionShape* shape, bool unique)
{
    if (!unique)
    {
        m_shapes.push_back(shape);
        return true;
    }
    if (shape == nullptr || m_shapes.findIndex(shape) < m_shapes.size())
    {
        return false;
    }
    m_shapes.push_back(shape);
    return true;
}

void Raytracer::compactShapes()
{
    int i = 0;
    while (i < m_shapes.size() - 1)
    {
        if (m_shapes[i] == nullptr)
        {
            m_shapes.swap(i, m_shapes.size() - 1);
            m_shapes.pop_back();
            continue;
        }
        int j = i + 1;
        while (j < m_shapes.size())
        {
            if (m_shapes[j] == m_shapes[i])
            {
                m_shapes.swap(j, m_shapes.size() - 1);
                m_shapes.pop_back();
            }
            else
            {
                ++j;
            }
        }
        ++i;
    }
}

void Raytracer::collectChildShapes(klCollisionShape* shape, bool unique, bool isChild)
{
    // Wrapper chains are followed iteratively; every wrapper step makes the target a child.
    while (shape != nullptr && (shape->getShapeType() == SHAPE_UNIFORM_SCALING ||
                                shape->getShapeType() == SHAPE_SCALED_TRIANGLE_MESH))
    {
        // The library's wrappers derive from their convex or concave base, so only a cross cast reaches
        // the wrapper interface.
        const klShapeWrapper* wrapper = dynamic_cast<const klShapeWrapper*>(shape);
        shape = wrapper != nullptr ? wrapper->getWrappedShape() : nullptr;
        isChild = true;
    }
    if (shape == nullptr)
    {
        if (isChild)
        {
            addShape(nullptr, unique);
        }
        return;
    }
    if (shape->getShapeType() == SHAPE_COMPOUND)
    {
        klCompoundShape* compound = static_cast<klCompoundShape*>(shape);
        for (int i = 0; i < compound->getNumChildShapes(); ++i)
        {
            collectChildShapes(compound->getChildShape(i), unique, true);
        }
        return;
    }
    if (isChild)
    {
        addShape(shape, unique);
    }
}

void Raytracer::deleteAllShapes()
{
    compactShapes();
    // collectChildShapes adds only what wrappers and compounds lead to, never a wrapper or compound
    // reached as a child, so a compound nested in a listed compound would be lost; the walk below adds
    // those as well. Every shape it adds comes after the shape that leads to it, so children are
    // destroyed before their parents.
    const int listed = m_shapes.size();
    for (int i = 0; i < listed; ++i)
    {
        addNestedShapes(m_shapes[i]);
    }
    for (int i = m_shapes.size() - 1; i >= 0; --i)
    {
        delete m_shapes[i];
    }
    m_shapes.clear();
}

void Raytracer::addNestedShapes(klCollisionShape* shape)
{
    if (shape == nullptr)
    {
        return;
    }
    // A shape already listed has been walked (or will be), so each shape is walked once.
    const int type = shape->getShapeType();
    if (type == SHAPE_UNIFORM_SCALING || type == SHAPE_SCALED_TRIANGLE_MESH)
    {
        const klShapeWrapper* wrapper = dynamic_cast<const klShapeWrapper*>(shape);
        klCollisionShape* wrapped = wrapper != nullptr ? wrapper->getWrappedShape() : nullptr;
        if (addShape(wrapped, true))
        {
            addNestedShapes(wrapped);
        }
    }
    else if (type == SHAPE_COMPOUND)
    {
        klCompoundShape* compound = static_cast<klCompoundShape*>(shape);
        for (int i = 0; i < compound->getNumChildShapes(); ++i)
        {
            klCollisionShape* child = compound->getChildShape(i);
            if (addShape(child, true))
            {
                addNestedShapes(child);
            }
        }
    }
}

// The demo object lives until the process ends; the shell does not own it and the program does not
// destroy it (the GL context it would release is gone once the main loop has returned).
static Raytracer* s_raytracer = nullptr;

int runRaytracerProgram(int argc, char** argv, RaytracerObserver* observer, const char* meshPath)
{
    s_raytracer = new Raytracer();
    s_raytracer->setObserver(observer);
    if (meshPath != nullptr)
    {
        s_raytracer->setMeshFile(meshPath);
    }
    s_raytracer->buildScene();
    if (!s_raytracer->getSceneError().empty())
    {
        std::fprintf(stderr, "kelvra-raytracer: %s\n", s_raytracer->getSceneError().c_str());
        return 1;
    }
    s_raytracer->setViewDistance(30.0f);
    runDemoShell(argc, argv, 640, 640, "Kelvra Grayscale Ortho Raytracer Demo", s_raytracer);
    return 0;
}
