#pragma once

#include "math/klTransform.h"
#include "math/klVector3.h"
#include "shell/OrbitCamera.h"

class GL_ShapeDrawer;
class klBoxShape;
class klCollisionShape;
class klProfileCursor;
class klRigidBody;
class klSimulationWorld;
class klTypedConstraint;

/// Abstract base of every demonstration: an orbiting camera around a look-at point, keyboard and mouse
/// input turned into camera moves, debug-mode bits and commands, and the framework's world actions
/// (picking, launching, reset, drawing, snapshot), which stay idle while no simulation world is attached.
/// A windowing layer (GlutDemoApplication) supplies presentFrame and readModifierKeys.
class DemoApplication
{
public:
    DemoApplication();
    virtual ~DemoApplication();

    virtual void buildScene() = 0;
    virtual void extraHook(int value);
    /// Fixed-function lights, shading, depth test and the gray clear colour.
    virtual void initGraphics();
    /// Recomputes m_eyePosition from the camera angles and distance, then loads the projection for the
    /// window size and the camera's model-view matrix (only the eye while the window has no size).
    virtual void updateView();
    virtual void stepAndRender() = 0;
    virtual void resetScene();
    virtual void ensureProjectileShape();
    /// Launches a box from the eye towards destination (world space); needs a simulation world.
    virtual void launchBox(const klVector3& destination);
    virtual void onKey(unsigned char key, int x, int y);
    virtual void onKeyUp(unsigned char key, int x, int y);
    virtual void onSpecialKey(int key, int x, int y);
    virtual void onSpecialKeyUp(int key, int x, int y);
    virtual void onResize(int width, int height);
    /// state 0 = press, 1 = release (GLUT); an Alt- or Ctrl-press only starts a camera drag.
    virtual void onMouseButton(int button, int state, int x, int y);
    /// Alt/Ctrl drags: middle button pans, left rotates, right zooms.
    virtual void onMouseMove(int x, int y);
    virtual void onDisplay();
    virtual void drawWorld();
    virtual void presentFrame() = 0;
    /// Sets m_modifierMask: 1 = Shift, 4 = Alt or Ctrl.
    virtual void readModifierKeys() = 0;

    /// Stores the distance without updating the view.
    void setViewDistance(float distance) { m_viewDistance = distance; }

    float getViewDistance() const { return m_viewDistance; }

    void togglePause() { m_paused = !m_paused; }

    bool isPaused() const { return m_paused; }

    void orbitLeft();
    void orbitRight();
    void orbitUp();
    void orbitDown();
    /// Moves 0.4 closer; the bound 0.1 is applied after the view update, so that view uses the raw value.
    void zoomCloser();
    void zoomFarther();
    /// Idle handler: redraw only while paused, otherwise step and render.
    void tick();

    /// True when the idle handler has a simulation step to run; the shell registers tick as the idle
    /// handler only then.
    bool stepsWhenIdle() const { return m_stepsWhenIdle; }

    /// World-space far end of the ray under window pixel (x, y), y counted downward. A window without
    /// area gives the end of the central ray.
    klVector3 pickRayEnd(int x, int y) const;
    /// Draws every object of the simulation world: pass 0 solid, 1 shadow volumes, 2 shadowed colour.
    void drawObjects(int pass);
    /// A body with a default motion state at startTransform and the shape's inertia, added to the simulation
    /// world (null without one). The body and its motion state belong to the caller.
    klRigidBody* createRigidBody(float mass, const klTransform& startTransform, klCollisionShape* shape);
    /// Loads a window-sized 2D projection with the origin at the top left (y downward) and pushes the
    /// previous projection, which the caller pops when the text is done.
    void beginTextOverlay();
    /// Draws the profile overlay for the profile cursor's level, one line per lineStep from (x, y); y is
    /// left below the last line.
    void drawProfileOverlay(int& x, int& y, int lineStep);
    /// The profile overlay as drawWorld shows it: from (10, 20), one line per 20 pixels, with the text
    /// projection popped again afterwards.
    void drawProfileOverlayText();

    const klVector3& getEyePosition() const { return m_eyePosition; }

    const klVector3& getLookAtPoint() const { return m_lookAtPoint; }

    /// The projection the last updateView computed (and loaded when a GL context exists).
    const OrbitProjection& lastProjection() const { return m_lastProjection; }

protected:
    /// Writes the simulation world's snapshot file; nothing without a simulation world.
    void writeSnapshot();
    void pickBody(const klVector3& rayTo);
    void releasePickedBody();
    void dragPickedBody(int x, int y);

    klProfileCursor* m_profileCursor;
    klSimulationWorld* m_simulationWorld;
    klTypedConstraint* m_dragConstraint;
    klBoxShape* m_projectileShape;
    float m_viewDistance;
    int m_debugFlags;
    float m_elevationDeg;
    float m_azimuthDeg;
    klVector3 m_eyePosition;
    klVector3 m_lookAtPoint;
    int m_lastMouseX;
    int m_lastMouseY;
    int m_buttonMask;
    int m_modifierMask;
    klVector3 m_upVector;
    int m_viewAxis;
    int m_windowWidth;
    int m_windowHeight;
    float m_nearClip;
    float m_farClip;
    int m_orthographic;
    float m_projectileSpeed;
    bool m_paused;
    GL_ShapeDrawer* m_drawer;
    bool m_shadowsOn;
    klVector3 m_lightDirection;
    float m_newBodyContactThreshold;
    OrbitProjection m_lastProjection;
    /// Default true; a demo whose stepAndRender does nothing clears it in its constructor, so that the
    /// program sleeps between events instead of spinning in the idle handler (paused or not).
    bool m_stepsWhenIdle;
};
