#pragma once

#include "shell/GLDebugDrawer.h"
#include "shell/GlutDemoApplication.h"

#include <memory>
#include <vector>

class klCollisionDispatcher;
class klCollisionObject;
class klCollisionShape;
class klCollisionWorld;
class klDbvtBroadphase;
class klDefaultCollisionConfiguration;

/// A small world drawn by its own debug drawing through the GL line drawer: a plane, boxes, spheres, a
/// cylinder, a compound and a triangle, several of them touching, shown as wireframes, boxes and contact
/// points. The framework's keys move the camera and toggle the mode bits (w outlines, a boxes, c contacts);
/// v switches to the solid view of the framework's shape drawer, lit and coloured by activation state,
/// and back. Owns its world, shapes and objects.
class DebugDrawDemo : public GlutDemoApplication
{
public:
    /// Window title, which the tests and the screenshot mode look for.
    static const char* const TITLE;

    /// Mode bits at start: outlines and contact points.
    static constexpr int INITIAL_MODE = klIDebugDraw::DRAW_WIREFRAME | klIDebugDraw::DRAW_CONTACT_POINTS;

    /// The key that switches between the line view and the solid view (a key the framework leaves free).
    static constexpr unsigned char SOLID_VIEW_KEY = 'v';

    DebugDrawDemo();
    ~DebugDrawDemo() override;

    /// Creates the world and its objects and runs the first detection passes.
    void buildScene() override;

    /// Nothing moves: the scene is drawn on window events and keys only.
    void stepAndRender() override {}

    /// The framework's keys and SOLID_VIEW_KEY, then the drawer takes the new mode bits and the window is
    /// redrawn.
    void onKey(unsigned char key, int x, int y) override;
    /// One detection pass, then the world's debug drawing, or the solid view.
    void onDisplay() override;

    klCollisionWorld* getWorld() const { return m_world.get(); }

    GLDebugDrawer& getDrawer() { return m_debugDrawer; }

    /// Whether the shape drawer's solid view is shown instead of the line view.
    bool isSolidView() const { return m_solidView; }

private:
    klCollisionObject* addObject(klCollisionShape* shape, const klTransform& pose);
    void drawSolidView();

    GLDebugDrawer m_debugDrawer;
    std::unique_ptr<klDefaultCollisionConfiguration> m_configuration;
    std::unique_ptr<klCollisionDispatcher> m_dispatcher;
    std::unique_ptr<klDbvtBroadphase> m_broadphase;
    std::unique_ptr<klCollisionWorld> m_world;
    std::vector<std::unique_ptr<klCollisionShape>> m_shapes;
    std::vector<std::unique_ptr<klCollisionObject>> m_objects;
    bool m_solidView = false;
};

/// Runs the program: with --shot FILE.png the window is shown under a private virtual X server by the
/// kelvra-demo-shot tool next to this program and saved to FILE.png; --help prints the usage and the keys;
/// otherwise the arguments go to GLUT.
int runDebugDrawProgram(int argc, char** argv);
