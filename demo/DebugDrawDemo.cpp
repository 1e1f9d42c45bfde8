#include "demo/DebugDrawDemo.h"

#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klQuaternion.h"
#include "math/klScalar.h"
#include "shell/GL_ShapeDrawer.h"
#include "shell/GlutShell.h"

#include <GL/freeglut.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

const char* const DebugDrawDemo::TITLE = "Kelvra Debug Drawing";

static klTransform at(float x, float y, float z, const klQuaternion& rotation = klQuaternion(0, 0, 0, 1))
{
    return klTransform(rotation, klVector3(x, y, z));
}

DebugDrawDemo::DebugDrawDemo()
{
    // Nothing to simulate: the program sleeps between events.
    m_stepsWhenIdle = false;
    m_debugFlags = INITIAL_MODE;
    m_debugDrawer.setMode(m_debugFlags);
    // Seen from +z, so that x runs to the right, as in the orthographic view.
    m_azimuthDeg = 180.0f;
    m_lookAtPoint.setValue(2.5f, 1.5f, 0.0f);
    m_viewDistance = 11.0f;
}

DebugDrawDemo::~DebugDrawDemo()
{
    // The world goes first: it takes its objects' proxies out of the broadphase.
    m_world.reset();
}

klCollisionObject* DebugDrawDemo::addObject(klCollisionShape* shape, const klTransform& pose)
{
    m_objects.emplace_back(new klCollisionObject());
    klCollisionObject* object = m_objects.back().get();
    object->setShape(shape);
    object->setWorldTransform(pose);
    m_world->addObject(object);
    return object;
}

void DebugDrawDemo::buildScene()
{
    m_configuration.reset(new klDefaultCollisionConfiguration());
    m_dispatcher.reset(new klCollisionDispatcher(m_configuration.get()));
    m_broadphase.reset(new klDbvtBroadphase());
    m_world.reset(new klCollisionWorld(m_dispatcher.get(), m_broadphase.get(), m_configuration.get()));
    m_world->attachDebugDrawer(&m_debugDrawer);

    klStaticPlaneShape* ground = new klStaticPlaneShape(klVector3(0, 1, 0), 0.0f);
    klBoxShape* box = new klBoxShape(klVector3(1, 1, 1));
    klSphereShape* ball = new klSphereShape(1.0f);
    klSphereShape* smallBall = new klSphereShape(0.8f);
    klCylinderShape* cylinder = new klCylinderShape(klVector3(0.8f, 1.2f, 0.8f));
    klBoxShape* slab = new klBoxShape(klVector3(1.5f, 0.3f, 0.5f));
    klBoxShape* post = new klBoxShape(klVector3(0.3f, 1.0f, 0.3f));
    klCompoundShape* compound = new klCompoundShape();
    compound->addChildShape(at(0, 0, 0), slab);
    compound->addChildShape(at(0, 1.3f, 0), post);
    klTriangleShape* triangle =
        new klTriangleShape(klVector3(9, 0.5f, 0), klVector3(12, 0.5f, 0), klVector3(10.5f, 3.5f, 0));
    for (klCollisionShape* shape :
         {static_cast<klCollisionShape*>(ground), static_cast<klCollisionShape*>(box),
          static_cast<klCollisionShape*>(ball), static_cast<klCollisionShape*>(smallBall),
          static_cast<klCollisionShape*>(cylinder), static_cast<klCollisionShape*>(slab),
          static_cast<klCollisionShape*>(post), static_cast<klCollisionShape*>(compound),
          static_cast<klCollisionShape*>(triangle)})
    {
        m_shapes.emplace_back(shape);
    }

    addObject(ground, at(0, 0, 0))->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
    // Touching pairs: a box on the plane with a turned box on top, a sphere on the plane with a sphere on
    // top, and a small sphere against the face of a triangle.
    addObject(box, at(-6, 0.98f, 0));
    addObject(box, at(-6, 2.96f, 0, klQuaternion(klVector3(0, 1, 0), 0.4f)));
    addObject(ball, at(-2, 0.97f, 0));
    addObject(ball, at(-2, 2.9f, 0));
    // Asleep (drawn green) and disabled (drawn yellow).
    addObject(cylinder, at(2, 1.18f, 0))->setActivationStateForced(ACTIVATION_SLEEPING);
    addObject(compound, at(6, 0.28f, 0))->setActivationStateForced(ACTIVATION_DISABLED);
    addObject(triangle, at(0, 0, 0))->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
    addObject(smallBall, at(10.5f, 1.5f, 0.6f));
    // A few passes let the manifolds gather their points before the first picture.
    for (int pass = 0; pass < 4; ++pass)
    {
        m_world->performDiscreteCollisionDetection();
    }
}

void DebugDrawDemo::onKey(unsigned char key, int x, int y)
{
    if (key == SOLID_VIEW_KEY)
    {
        m_solidView = !m_solidView;
    }
    DemoApplication::onKey(key, x, y);
    m_debugDrawer.setMode(m_debugFlags);
    if (demoShellHasContext())
    {
        glutPostRedisplay();
    }
}

void DebugDrawDemo::onDisplay()
{
    if (!demoShellHasContext())
    {
        return;
    }
    glClearColor(0.7f, 0.7f, 0.7f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    updateView();
    if (m_world)
    {
        m_world->performDiscreteCollisionDetection();
        if (m_solidView)
        {
            drawSolidView();
        }
        else
        {
            m_world->drawWorldDebug();
        }
    }
    presentFrame();
}

/// Solid colour of an object in an activation state: the line view's colours, except that active objects
/// are amber, since lit white would look like the gray background.
static klVector3 solidColour(int activationState)
{
    return activationState == ACTIVATION_ACTIVE ? klVector3(1.0f, 0.55f, 0.1f)
                                                : klCollisionWorld::activationStateColor(activationState);
}

void DebugDrawDemo::drawSolidView()
{
    // The framework's lights and depth test, undone afterwards so that the line view stays unlit.
    glPushAttrib(GL_ENABLE_BIT | GL_LIGHTING_BIT | GL_DEPTH_BUFFER_BIT);
    initGraphics();
    const klVector3 everywhere(KL_LARGE_FLOAT, KL_LARGE_FLOAT, KL_LARGE_FLOAT);
    for (const std::unique_ptr<klCollisionObject>& object : m_objects)
    {
        float m[16];
        object->getWorldTransform().getOpenGLMatrix(m);
        m_drawer->drawShape(m, object->getCollisionShape(), solidColour(object->getActivationState()), 0,
                            -everywhere, everywhere);
    }
    glPopAttrib();
}

// The screenshot tool lives next to this program in the build and install trees.
static std::string siblingProgram(const char* name)
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
    {
        return name;
    }
    path[length] = '\0';
    std::string directory(path);
    const size_t slash = directory.rfind('/');
    return slash == std::string::npos ? std::string(name) : directory.substr(0, slash + 1) + name;
}

static void printUsage(FILE* stream, const char* program)
{
    std::fprintf(stream,
                 "usage: %s [--shot FILE.png] [GLUT options]\n"
                 "keys: w outlines, a boxes, c contacts (line view); v solid view or line view;\n"
                 "      u checker texture (solid view); o orthographic; l r f b z x camera; q quit\n",
                 program);
}

int runDebugDrawProgram(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0)
    {
        printUsage(stdout, argv[0]);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--shot") == 0)
    {
        if (argc != 3)
        {
            printUsage(stderr, argv[0]);
            return 2;
        }
        const std::string shot = siblingProgram("kelvra-demo-shot");
        const std::string self = siblingProgram("kelvra-debugdraw");
        execl(shot.c_str(), shot.c_str(), "--title", DebugDrawDemo::TITLE, self.c_str(), argv[2],
              static_cast<char*>(nullptr));
        std::fprintf(stderr, "kelvra-debugdraw: cannot run %s for the screenshot\n", shot.c_str());
        return 1;
    }
    DebugDrawDemo demo;
    demo.buildScene();
    runDemoShell(argc, argv, 640, 640, DebugDrawDemo::TITLE, &demo);
    std::printf("kelvra-debugdraw: main loop returned\n");
    return 0;
}
