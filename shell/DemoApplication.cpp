/*
 * Drives an interactive physics demo: an orbiting camera, keyboard commands, picking and throwing
 * bodies with the mouse, and drawing the world with optional shadows. Input handlers change camera
 * angles, distance and flags, and updateView turns these into an eye position and a projection.
 * pickRayEnd then relies on that eye position and the size stored by onResize to map a pixel to a
 * world point for picking, launching and panning. A pick spans press, move and release, and lives
 * in m_dragConstraint together with file-level variables. OpenGL work is skipped without a
 * context, while camera and simulation state still change.
 */
#include "shell/DemoApplication.h"

#include "collision/broadphase/klBroadphaseInterface.h"
#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/broadphase/klOverlappingPairCache.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klIDebugDraw.h"
#include "dynamics/klGeneric6DofConstraint.h"
#include "dynamics/klMotionState.h"
#include "dynamics/klPoint2PointConstraint.h"
#include "dynamics/klRigidBody.h"
#include "dynamics/klSimulationWorld.h"
#include "math/klProfiler.h"
#include "math/klScalar.h"
#include "shell/GLDebugFont.h"
#include "shell/GL_ShapeDrawer.h"
#include "shell/GlutShell.h"

#include <GL/freeglut.h>
#include <GL/glu.h>
#include <cstdio>

// The program-wide picking state: the body held, the kind of the next pick constraint (the kinds alternate,
// starting with point-to-point), the distance of the picked point from the ray start, the last pick's ray
// end and hit point, and the impulse clamp of point-to-point picks.
static klRigidBody* s_pickedBody = nullptr;
// Flipped only after a pick has attached a constraint, so a click that finds no movable body does
// not advance the alternation.
static bool s_useSixDofPick = false;
// Read by perspective drags, where the ray starts at the eye, so it is the radius at which the
// held point is kept.
static float s_pickDistance = 0.0f;
static klVector3 s_lastPickRayEnd(0.0f, 0.0f, 0.0f);
static klVector3 s_lastPickHit(-1.0f, -1.0f, -1.0f);
static const float s_pickImpulseClamp = 30.0f;

// The window starts as 0 x 0, so until onResize runs pickRayEnd gives its answer for a window
// without area. The world pointer starts null, which is why the methods that use it test it first.
DemoApplication::DemoApplication()
    : m_profileCursor(nullptr)
    , m_simulationWorld(nullptr)
    , m_dragConstraint(nullptr)
    , m_projectileShape(nullptr)
    , m_viewDistance(15.0f)
    , m_debugFlags(0)
    , m_elevationDeg(20.0f)
    , m_azimuthDeg(0.0f)
    , m_eyePosition(0.0f, 0.0f, 0.0f)
    , m_lookAtPoint(0.0f, 0.0f, 0.0f)
    , m_lastMouseX(0)
    , m_lastMouseY(0)
    , m_buttonMask(0)
    , m_modifierMask(0)
    , m_upVector(0.0f, 1.0f, 0.0f)
    , m_viewAxis(2)
    , m_windowWidth(0)
    , m_windowHeight(0)
    , m_nearClip(1.0f)
    , m_farClip(10000.0f)
    , m_orthographic(0)
    , m_projectileSpeed(40.0f)
    , m_paused(false)
    , m_drawer(nullptr)
    , m_shadowsOn(false)
    , m_lightDirection(1000.0f, -2000.0f, 1000.0f)
    , m_newBodyContactThreshold(KL_LARGE_FLOAT)
    , m_lastProjection{false, false, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}
    , m_stepsWhenIdle(true)
{
    m_profileCursor = new klProfileCursor(profileRoot());
    m_drawer = new GL_ShapeDrawer();
    m_drawer->setTexturingOn(true);
}

// The projectile shape may still be null here if no box was launched; deleting null does nothing.
// The simulation world is not deleted here.
DemoApplication::~DemoApplication()
{
    delete m_profileCursor;
    delete m_projectileShape;
    delete m_drawer;
}

void DemoApplication::extraHook(int)
{
}

// drawWorld calls this at the start of every frame, so lighting, depth test and clear colour
// return to these values whatever the previous frame left behind.
void DemoApplication::initGraphics()
{
    if (!demoShellHasContext())
    {
        return;
    }
    const GLfloat ambient[] = {0.2f, 0.2f, 0.2f, 1.0f};
    const GLfloat diffuse[] = {1.0f, 1.0f, 1.0f, 1.0f};
    const GLfloat specular[] = {1.0f, 1.0f, 1.0f, 1.0f};
    // w = 0: directional lights.
    const GLfloat position0[] = {1.0f, 10.0f, 1.0f, 0.0f};
    // Exactly opposite to the first light, so faces turned away from one are lit by the other.
    const GLfloat position1[] = {-1.0f, -10.0f, -1.0f, 0.0f};

    glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    glLightfv(GL_LIGHT0, GL_SPECULAR, specular);
    glLightfv(GL_LIGHT0, GL_POSITION, position0);
    glLightfv(GL_LIGHT1, GL_AMBIENT, ambient);
    glLightfv(GL_LIGHT1, GL_DIFFUSE, diffuse);
    glLightfv(GL_LIGHT1, GL_SPECULAR, specular);
    glLightfv(GL_LIGHT1, GL_POSITION, position1);

    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glEnable(GL_LIGHT1);
    glShadeModel(GL_SMOOTH);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glClearColor(0.7f, 0.7f, 0.7f, 0.0f);
}

void DemoApplication::updateView()
{
    const bool hasContext = demoShellHasContext();
    if (hasContext)
    {
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
    }
    // Computed before the early return below, because picking and launching read the eye position
    // even when nothing can be drawn.
    m_eyePosition =
        orbitEyePosition(m_elevationDeg, m_azimuthDeg, m_upVector, m_viewAxis, m_viewDistance, m_lookAtPoint);
    m_lastProjection = orbitProjection(m_windowWidth, m_windowHeight, m_orthographic != 0, m_viewDistance,
                                       m_lookAtPoint, m_nearClip, m_farClip);
    if (!m_lastProjection.m_valid || !hasContext)
    {
        return;
    }
    const OrbitProjection& p = m_lastProjection;
    if (p.m_orthographic)
    {
        // The orthographic view looks down the z axis at the look-at point; no look-at transform.
        glLoadIdentity();
        glOrtho((double)p.m_left, (double)p.m_right, (double)p.m_bottom, (double)p.m_top, (double)p.m_near,
                (double)p.m_far);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
    }
    else
    {
        // glFrustum multiplies the current matrix, so it depends on the identity loaded into the
        // projection matrix above.
        glFrustum((double)p.m_left, (double)p.m_right, (double)p.m_bottom, (double)p.m_top, (double)p.m_near,
                  (double)p.m_far);
        // The look-at transform goes into the modelview matrix, not the projection, so lighting is
        // computed in eye space. This mode also stays current for the object matrices that follow.
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        gluLookAt((double)m_eyePosition.x(), (double)m_eyePosition.y(), (double)m_eyePosition.z(),
                  (double)m_lookAtPoint.x(), (double)m_lookAtPoint.y(), (double)m_lookAtPoint.z(),
                  (double)m_upVector.x(), (double)m_upVector.y(), (double)m_upVector.z());
    }
}

// Turns by 5 degrees and wraps below zero: from 0 the step gives -5, which becomes 355. One
// correction is enough for an angle that was in [0, 360).
void DemoApplication::orbitLeft()
{
    m_azimuthDeg -= 5.0f;
    if (m_azimuthDeg < 0.0f)
    {
        m_azimuthDeg += 360.0f;
    }
    updateView();
}

// Wraps at the upper end: 355 plus 5 reaches 360 and becomes 0, so 360 itself is not kept.
void DemoApplication::orbitRight()
{
    m_azimuthDeg += 5.0f;
    if (m_azimuthDeg >= 360.0f)
    {
        m_azimuthDeg -= 360.0f;
    }
    updateView();
}

// Elevation runs through the full circle instead of stopping overhead: 90 is followed by 95, and
// 355 by 0.
void DemoApplication::orbitUp()
{
    m_elevationDeg += 5.0f;
    if (m_elevationDeg >= 360.0f)
    {
        m_elevationDeg -= 360.0f;
    }
    updateView();
}

void DemoApplication::orbitDown()
{
    m_elevationDeg -= 5.0f;
    if (m_elevationDeg < 0.0f)
    {
        m_elevationDeg += 360.0f;
    }
    updateView();
}

void DemoApplication::zoomCloser()
{
    m_viewDistance -= 0.4f;
    updateView();
    // Deliberately after the update: the view just computed keeps the unclamped distance.
    if (m_viewDistance < 0.1f)
    {
        m_viewDistance = 0.1f;
    }
}

// No upper limit is applied to the distance, so unlike zoomCloser there is nothing to clamp.
void DemoApplication::zoomFarther()
{
    m_viewDistance += 0.4f;
    updateView();
}

void DemoApplication::tick()
{
    if (m_paused)
    {
        onDisplay();
    }
    else
    {
        stepAndRender();
    }
}

// Maps a window pixel to a world point. In perspective the point lies on a plane 10000 units in
// front of the eye; in the orthographic view it lies at the depth of the look-at point. Call it
// after updateView, since it uses the stored eye position.
klVector3 DemoApplication::pickRayEnd(int x, int y) const
{
    const float width = (float)m_windowWidth;
    const float height = (float)m_windowHeight;
    const bool hasArea = m_windowWidth > 0 && m_windowHeight > 0;
    if (m_orthographic)
    {
        // Without an area there is no pixel to scale by, so the centre of the view is the answer.
        if (!hasArea)
        {
            return m_lookAtPoint;
        }
        klVector3 extents;
        if (width > height)
        {
            // The shorter window side spans the view distance each way and the longer side is
            // widened: 800 x 600 at distance 15 gives extents of 20 and 15.
            extents.setValue(width / height, 1.0f, 0.0f);
        }
        else
        {
            extents.setValue(1.0f, height / width, 0.0f);
        }
        extents *= m_viewDistance;
        const klVector3 lower = m_lookAtPoint - extents;
        const klVector3 upper = m_lookAtPoint + extents;
        const float u = (float)x / width;
        // Window y grows downward and world y upward, hence the flip: y = 0 gives v = 1, the upper
        // edge.
        const float v = (height - (float)y) / height;
        return klVector3((1.0f - u) * lower.x() + u * upper.x(), (1.0f - v) * lower.y() + v * upper.y(),
                         m_lookAtPoint.z());
    }

    const float farDistance = 10000.0f;
    const klVector3 from = m_eyePosition;
    const klVector3 forward = (m_lookAtPoint - from).normalized() * farDistance;
    if (!hasArea)
    {
        // Dividing by a zero window side would poison the camera (the pan adds the result to the look-at
        // point), so a window without area answers with the central ray.
        return from + forward;
    }
    // Forward cross up points to the right of the view, and right cross forward gives a vertical
    // that is perpendicular to the view direction even when the up vector is not.
    klVector3 horizontal = forward.cross(m_upVector).normalized();
    klVector3 vertical = horizontal.cross(forward).normalized();
    // A 90 degree field of view.
    const float fieldOfView = 2.0f * klAtan(1.0f);
    // Half of 90 degrees has a tangent of 1, so both edge vectors become 20000 long at a distance
    // of 10000 before the aspect ratio is applied.
    const float tanHalf = klTan(0.5f * fieldOfView);
    horizontal *= 2.0f * farDistance * tanHalf;
    vertical *= 2.0f * farDistance * tanHalf;
    // Only the longer side is stretched, so the 90 degrees hold for the shorter one. An 800 x 600
    // window makes the horizontal edge 4/3 as long.
    if (width > height)
    {
        horizontal *= width / height;
    }
    else
    {
        vertical *= height / width;
    }
    // Starts at the top left corner of the far plane, then moves right by x / width and down by y
    // / height. The middle pixel cancels both halves and leaves the central ray.
    return from + forward - horizontal * 0.5f + vertical * 0.5f + horizontal * ((float)x / width) -
           vertical * ((float)y / height);
}

void DemoApplication::onKey(unsigned char key, int x, int y)
{
    // The digits walk the profile overlay; "1" also toggles its debug bit in the table below.
    if (key >= '1' && key <= '9')
    {
        // Children are counted from 0, so key 1 enters child 0 and key 9 enters child 8.
        m_profileCursor->enterChild(key - '1');
    }
    else if (key == '0')
    {
        m_profileCursor->enterParent();
    }
    switch (key)
    {
        case 'q':
            if (demoShellHasContext())
            {
                glutLeaveMainLoop();
            }
            break;
        case 'l':
            orbitLeft();
            break;
        case 'r':
            orbitRight();
            break;
        case 'f':
            orbitUp();
            break;
        case 'b':
            orbitDown();
            break;
        case 'z':
            zoomCloser();
            break;
        case 'x':
            zoomFarther();
            break;
        case 'i':
            togglePause();
            break;
        case 'g':
            m_shadowsOn = !m_shadowsOn;
            break;
        case 'u':
            m_drawer->setTexturingOn(!m_drawer->isTexturingOn());
            break;
        case 's':
            // Calls the step directly instead of going through tick, so it advances the simulation
            // even while paused.
            stepAndRender();
            break;
        case ' ':
            resetScene();
            break;
        case '.':
            launchBox(pickRayEnd(x, y));
            break;
        case '=':
            writeSnapshot();
            break;
        case '+':
            m_projectileSpeed += 10.0f;
            break;
        case '-':
            // Nothing stops the speed at zero. From the initial 40, five presses give -10, and
            // boxes then fly away from the target.
            m_projectileSpeed -= 10.0f;
            break;
        case 'o':
            m_orthographic = m_orthographic == 0 ? 1 : 0;
            break;
        case 'w':
            // Each key from here on flips one bit by exclusive or, leaving the others alone. While
            // this bit is set, drawObjects draws no shapes.
            m_debugFlags ^= 1;
            break;
        case 'a':
            m_debugFlags ^= 2;
            break;
        case 'y':
            m_debugFlags ^= 4;
            break;
        case 'c':
            m_debugFlags ^= 8;
            break;
        case 'd':
            m_debugFlags ^= 16;
            break;
        case 'h':
            // Works in reverse for the profile overlay: drawWorld shows it while this bit is
            // clear.
            m_debugFlags ^= 32;
            break;
        case 't':
            m_debugFlags ^= 64;
            break;
        case 'p':
            m_debugFlags ^= 128;
            break;
        case 'm':
            m_debugFlags ^= 256;
            break;
        case 'n':
            m_debugFlags ^= 512;
            break;
        case '1':
            m_debugFlags ^= 1024;
            break;
        case 'C':
            m_debugFlags ^= 2048;
            break;
        case 'L':
            m_debugFlags ^= 4096;
            break;
        default:
            break;
    }
    // Sent after every key, not just those that change a flag, so a debug drawer installed later
    // receives the current flags at the next key press.
    if (m_simulationWorld != nullptr && m_simulationWorld->debugDrawer() != nullptr)
    {
        m_simulationWorld->debugDrawer()->setMode(m_debugFlags);
    }
}

void DemoApplication::onKeyUp(unsigned char, int, int)
{
}

void DemoApplication::onSpecialKey(int, int, int)
{
}

void DemoApplication::onSpecialKeyUp(int, int, int)
{
}

void DemoApplication::onResize(int width, int height)
{
    setFontWindowSize(width, height);
    m_windowWidth = width;
    m_windowHeight = height;
    if (demoShellHasContext())
    {
        glViewport(0, 0, width, height);
    }
    // Must come after the new size is stored, because the projection is computed from it.
    updateView();
}

// State 0 is a press and 1 a release. Both update the button mask and the drag origin before a
// press can pick or launch and a release can let go.
void DemoApplication::onMouseButton(int button, int state, int x, int y)
{
    if (state == 0)
    {
        // GLUT numbers buttons from 0 (wheel steps arrive as 3 and 4); anything else has no bit.
        if (button >= 0 && button < 31)
        {
            // Left, middle and right become bits 1, 2 and 4, and the first wheel step bit 8;
            // onMouseMove tests these values.
            m_buttonMask |= 1 << button;
        }
    }
    else if (state == 1)
    {
        // Any release clears every button, so a bit whose own release event got lost does not
        // outlive the next release.
        m_buttonMask = 0;
    }
    // The next motion event measures its offset from here, so the camera does not jump when a drag
    // starts.
    m_lastMouseX = x;
    m_lastMouseY = y;
    readModifierKeys();
    // With this modifier bit a press only begins a camera drag. Releases still pass, so a body
    // picked earlier is let go even if the modifier is now held.
    if ((m_modifierMask & 4) != 0 && state == 0)
    {
        return;
    }

    const klVector3 rayTo = pickRayEnd(x, y);
    if (button == 2 && state == 0)
    {
        launchBox(rayTo);
    }
    else if (button == 0 && state == 0)
    {
        pickBody(rayTo);
    }
    else if (button == 0 && state == 1)
    {
        releasePickedBody();
    }
}

// Moves the held body if there is one, then applies camera motion when modifier bit 4 is set:
// middle button pans, left orbits, right zooms. The modifier mask is not read again here.
void DemoApplication::onMouseMove(int x, int y)
{
    dragPickedBody(x, y);

    if ((m_modifierMask & 4) != 0)
    {
        const int dx = x - m_lastMouseX;
        const int dy = y - m_lastMouseY;
        if ((m_buttonMask & 2) != 0)
        {
            // The difference between neighbouring pixels gives the world movement for one pixel.
            // It is taken as origin minus neighbour, so the look-at point moves against the
            // pointer and the scene appears to follow it.
            const klVector3 origin = pickRayEnd(0, 0);
            const klVector3 stepX = origin - pickRayEnd(1, 0);
            const klVector3 stepY = origin - pickRayEnd(0, 1);
            // Perspective steps are measured on the plane 10000 units away and must be reduced. In
            // a 600 x 600 window one pixel is about 33.3 units there, which becomes about 0.033.
            // Orthographic steps already have the right size.
            const float scale = m_orthographic ? 1.0f : 0.001f;
            m_lookAtPoint += stepX * ((float)dx * scale);
            m_lookAtPoint += stepY * ((float)dy * scale);
        }
        if (!((m_buttonMask & 8) != 0 && (m_buttonMask & 1) != 0))
        {
            if ((m_buttonMask & 1) != 0)
            {
                // fmod keeps the sign: dragging left from 0 gives negative azimuths.
                m_azimuthDeg = klFmod(m_azimuthDeg + (float)dx * 0.2f, 360.0f);
                // Five pixels turn the camera by one degree; the remainder keeps elevation
                // strictly between -180 and 180.
                m_elevationDeg = klFmod(m_elevationDeg + (float)dy * 0.2f, 180.0f);
            }
            else if ((m_buttonMask & 4) != 0)
            {
                // Dragging down moves closer, 50 pixels per unit. The limit is applied before the
                // updateView at the end, so this view already uses the clamped distance.
                m_viewDistance -= (float)dy * 0.02f;
                if (m_viewDistance < 0.1f)
                {
                    m_viewDistance = 0.1f;
                }
            }
        }
    }
    m_lastMouseX = x;
    m_lastMouseY = y;
    updateView();
}

void DemoApplication::onDisplay()
{
}

void DemoApplication::drawProfileOverlayText()
{
    beginTextOverlay();
    int x = 10;
    int y = 20;
    drawProfileOverlay(x, y, 20);
    glMatrixMode(GL_PROJECTION);
    // Undoes a push on the projection stack, so beginTextOverlay must have left one matrix there.
    // drawWorld calls updateView afterwards to rebuild the camera matrices.
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
}

void DemoApplication::drawWorld()
{
    initGraphics();
    updateView();
    if (m_simulationWorld != nullptr && demoShellHasContext())
    {
        if (m_shadowsOn)
        {
            // Stencil shadows: the lit scene, then the shadow volumes' front faces counted up and their back
            // faces down, then the shadowed parts drawn dark where the count is not zero.
            glClear(GL_STENCIL_BUFFER_BIT);
            glEnable(GL_CULL_FACE);
            drawObjects(0);
            glDisable(GL_LIGHTING);
            // The volumes must not write depth, or they would hide one another and the scene.
            // Depth testing stays on, because the count depends on which volume faces lie in front
            // of the visible surface.
            glDepthMask(GL_FALSE);
            glDepthFunc(GL_LEQUAL);
            glEnable(GL_STENCIL_TEST);
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            glStencilFunc(GL_ALWAYS, 1, 0xFFFFFFFFu);
            glFrontFace(GL_CCW);
            // Counts only where the depth test passes. A surface inside one volume sees its front
            // face but not its back face and ends at 1; a surface behind the volume sees both and
            // returns to 0.
            glStencilOp(GL_KEEP, GL_KEEP, GL_INCR);
            drawObjects(1);
            // Reversing the winding rule makes culling discard the faces just counted and keep the
            // opposite ones, so the same draw call now supplies the back faces.
            glFrontFace(GL_CW);
            glStencilOp(GL_KEEP, GL_KEEP, GL_DECR);
            drawObjects(1);
            glFrontFace(GL_CCW);
            glPolygonMode(GL_FRONT, GL_FILL);
            glPolygonMode(GL_BACK, GL_FILL);
            glShadeModel(GL_SMOOTH);
            glEnable(GL_DEPTH_TEST);
            glDepthFunc(GL_LESS);
            glEnable(GL_LIGHTING);
            glDepthMask(GL_TRUE);
            glCullFace(GL_BACK);
            glFrontFace(GL_CCW);
            glEnable(GL_CULL_FACE);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            // The dark pass redraws surfaces at the depths the lit pass already stored, so equal
            // depth has to pass; GL_LESS would reject them.
            glDepthFunc(GL_LEQUAL);
            glStencilFunc(GL_NOTEQUAL, 0, 0xFFFFFFFFu);
            glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
            glDisable(GL_LIGHTING);
            drawObjects(2);
            glEnable(GL_LIGHTING);
            glDepthFunc(GL_LESS);
            glDisable(GL_STENCIL_TEST);
            glDisable(GL_CULL_FACE);
        }
        else
        {
            glDisable(GL_CULL_FACE);
            drawObjects(0);
        }
        glDisable(GL_LIGHTING);
        glColor3f(0.0f, 0.0f, 0.0f);
        if ((m_debugFlags & 32) == 0)
        {
            drawProfileOverlayText();
            updateView();
        }
        glEnable(GL_LIGHTING);
    }
    updateView();
}

// Returns rigid bodies with a motion state to their start pose and stops the non-static ones.
// Bodies are not removed: a launched box goes back to where the eye was at its launch.
void DemoApplication::resetScene()
{
    klGjkQueryCount = 0;
    klPenetrationQueryCount = 0;
    if (m_simulationWorld == nullptr)
    {
        return;
    }
    // A copy: cleaning pairs must not disturb the walk over the world's objects.
    const klArray<klCollisionObject*> objects = m_simulationWorld->getObjectArray();
    klOverlappingPairCache* pairCache = m_simulationWorld->getBroadphase()->getPairCache();
    for (int i = 0; i < objects.size(); ++i)
    {
        klRigidBody* body = klRigidBody::upcast(objects[i]);
        if (body == nullptr)
        {
            continue;
        }
        // The framework's bodies carry default motion states (createRigidBody); their start transform is
        // the pose to return to.
        klDefaultMotionState* state = static_cast<klDefaultMotionState*>(body->getMotionState());
        if (state != nullptr)
        {
            // drawObjects reads this transform, so the scene shows the start pose at once, without
            // waiting for a simulation step.
            state->m_graphicsTransform = state->m_startTransform;
            klTransform bodyTransform;
            state->readBodyTransform(bodyTransform);
            body->setBodyTransform(bodyTransform);
            body->setInterpolationWorldTransform(state->m_startTransform);
            body->setActivationStateForced(ACTIVATION_ACTIVE);
            body->wakeUp(false);
            body->setDeactivationTime(0.0f);
        }
        if (pairCache != nullptr && body->getBroadphaseHandle() != nullptr)
        {
            pairCache->cleanProxyFromPairs(body->getBroadphaseHandle(), m_simulationWorld->getDispatcher());
        }
        if (!body->isStatic())
        {
            body->setLinearVelocity(klVector3(0.0f, 0.0f, 0.0f));
            body->setAngularVelocity(klVector3(0.0f, 0.0f, 0.0f));
        }
    }
    m_simulationWorld->getBroadphase()->resetIfEmpty(m_simulationWorld->getDispatcher());
    m_simulationWorld->getConstraintSolver()->reset();
}

void DemoApplication::ensureProjectileShape()
{
    if (m_projectileShape == nullptr)
    {
        m_projectileShape = new klBoxShape(klVector3(0.5f, 0.5f, 0.5f));
    }
}

// Builds a body, adds it to the world and returns it, or returns null without a world or shape. A
// mass of 0 skips the inertia computation and leaves it at zero.
klRigidBody* DemoApplication::createRigidBody(float mass, const klTransform& startTransform,
                                              klCollisionShape* shape)
{
    if (m_simulationWorld == nullptr || shape == nullptr)
    {
        return nullptr;
    }
    klVector3 inertia(0.0f, 0.0f, 0.0f);
    if (mass != 0.0f)
    {
        shape->computeLocalInertia(mass, inertia);
    }
    // resetScene and drawObjects cast motion states to this type without checking, so a body given
    // another kind here would break both.
    klDefaultMotionState* state = new klDefaultMotionState(startTransform);
    klRigidBody* body = new klRigidBody(klRigidBodySetup(mass, state, shape, inertia));
    body->setContactProcessingThreshold(m_newBodyContactThreshold);
    m_simulationWorld->addRigidBody(body);
    return body;
}

void DemoApplication::launchBox(const klVector3& destination)
{
    if (m_simulationWorld == nullptr)
    {
        return;
    }
    klTransform start;
    start.setOrigin(m_eyePosition);
    ensureProjectileShape();
    // Cannot be null here: the world was tested above and the shape has just been ensured, the two
    // cases in which createRigidBody gives up.
    klRigidBody* body = createRigidBody(1.0f, start, m_projectileShape);
    body->setLinearFactor(klVector3(1.0f, 1.0f, 1.0f));
    // A destination at the eye has no direction; the box then takes the fallback direction (-1, -1, -1).
    const klVector3 direction = (destination - m_eyePosition).safeNormalized();
    body->setWorldTransform(start);
    body->setLinearVelocity(direction * m_projectileSpeed);
    body->setAngularVelocity(klVector3(0.0f, 0.0f, 0.0f));
    // Continuous collision settings for a fast body, which could otherwise pass through a thin one
    // between two steps.
    body->setCcdMotionThreshold(1.0f);
    body->setCcdSweptSphereRadius(0.2f);
}

// Pass 0 draws the objects in full colour, pass 1 their shadow volumes, and any other value the
// darkened copies used where shadow falls. drawWorld sets the OpenGL state each pass needs.
void DemoApplication::drawObjects(int pass)
{
    if (m_simulationWorld == nullptr || !demoShellHasContext())
    {
        return;
    }
    klVector3 boundsMin;
    klVector3 boundsMax;
    m_simulationWorld->getBroadphase()->getWorldBounds(boundsMin, boundsMax);
    const klVector3 widen(KL_LARGE_FLOAT, KL_LARGE_FLOAT, KL_LARGE_FLOAT);
    boundsMin -= widen;
    boundsMax += widen;
    const klArray<klCollisionObject*>& objects = m_simulationWorld->getObjectArray();
    for (int i = 0; i < objects.size(); ++i)
    {
        const klCollisionObject* object = objects[i];
        const klRigidBody* body = klRigidBody::upcast(object);
        // A body is drawn where its motion state says (createRigidBody gives every body a default one).
        const klTransform& transform =
            (body != nullptr && body->getMotionState() != nullptr)
                ? static_cast<const klDefaultMotionState*>(body->getMotionState())->m_graphicsTransform
                : object->getWorldTransform();
        float m[16];
        transform.getOpenGLMatrix(m);
        const bool even = (i % 2) == 0;
        klVector3 colour = even ? klVector3(1.0f, 1.0f, 0.5f) : klVector3(0.0f, 0.0f, 1.0f);
        if (object->getActivationState() == ACTIVATION_ACTIVE)
        {
            // Activation shows as a tint: an odd-numbered blue object turns magenta (1, 0, 1)
            // while active and cyan (0, 1, 1) while sleeping.
            colour[0] += even ? 0.5f : 1.0f;
        }
        if (object->getActivationState() == ACTIVATION_SLEEPING)
        {
            colour[1] += even ? 0.5f : 1.0f;
        }
        if ((m_debugFlags & 1) != 0)
        {
            continue;
        }
        const klCollisionShape* shape = object->getCollisionShape();
        if (pass == 0)
        {
            m_drawer->drawShape(m, shape, colour, m_debugFlags, boundsMin, boundsMax);
        }
        else if (pass == 1)
        {
            // The light direction in the object's frame.
            const klVector3 light = transform.getBasis().transpose() * m_lightDirection;
            m_drawer->drawShadow(m, light, shape, boundsMin, boundsMax);
        }
        else
        {
            // Shadowed parts get 30 percent of the colour, and debug flags of 0 keep the
            // flag-dependent drawing of pass 0 from being requested again.
            m_drawer->drawShape(m, shape, colour * 0.3f, 0, boundsMin, boundsMax);
        }
    }
}

void DemoApplication::writeSnapshot()
{
    if (m_simulationWorld == nullptr)
    {
        return;
    }
    // The serializer grows beyond the framework's 5 MiB when the world needs it, rather than writing a
    // truncated file; a file that cannot be written is reported and the program goes on.
    if (!klWriteWorldSnapshot(m_simulationWorld, "testFile.kelvra"))
    {
        std::printf("could not write testFile.kelvra\n");
    }
}

// Casts a ray to the given point and, if it hits a movable body, ties the hit spot to a constraint
// that dragPickedBody moves later. A miss leaves no pick active, since any earlier one has already
// been released.
void DemoApplication::pickBody(const klVector3& rayTo)
{
    if (m_simulationWorld == nullptr)
    {
        return;
    }
    // A press without the release of an earlier pick (a lost button event) lets that pick go first.
    releasePickedBody();
    // Orthographic rays run parallel to the z axis, so the start shares x and y with the end;
    // perspective rays all leave from the eye.
    const klVector3 rayFrom = m_orthographic ? klVector3(rayTo.x(), rayTo.y(), -100.0f) : m_eyePosition;
    klCollisionWorld::ClosestRayResultCallback callback(rayFrom, rayTo);
    m_simulationWorld->castRay(rayFrom, rayTo, callback);
    klRigidBody* body = klRigidBody::upcast(callback.m_hitObject);
    if (body == nullptr || body->isStaticOrKinematic())
    {
        return;
    }
    s_pickedBody = body;
    // Keeps the body from falling asleep while it is held still; releasePickedBody puts it back to
    // the ordinary active state.
    body->requestActivationState(ACTIVATION_ALWAYS_ACTIVE);
    const klVector3 pickPos = callback.m_hitPoint;
    std::printf("pickPos=%f,%f,%f\n", (double)pickPos.x(), (double)pickPos.y(), (double)pickPos.z());
    // The inverse takes the hit point into the body's own frame, so the grip stays on the same
    // spot as the body turns. For an unrotated body at (0, 2, 0), a hit at (0.5, 2, 0) becomes
    // (0.5, 0, 0).
    const klVector3 localPivot = body->getBodyTransform().inverse()(pickPos);
    if (s_useSixDofPick)
    {
        const klTransform frame(klMatrix3x3::getIdentity(), localPivot);
        klGeneric6DofConstraint* constraint = new klGeneric6DofConstraint(*body, frame, false);
        const klVector3 zero(0.0f, 0.0f, 0.0f);
        // Equal lower and upper limits lock an axis, so this kind of pick holds the body's
        // orientation as well as the point.
        constraint->setLinearLower(zero);
        constraint->setLinearUpper(zero);
        constraint->setAngularLower(zero);
        constraint->setAngularUpper(zero);
        m_simulationWorld->addConstraint(constraint, false);
        m_dragConstraint = constraint;
        for (int axis = 0; axis < 6; ++axis)
        {
            // Softens the locked limits on all three linear and three angular axes, so the body is
            // pulled towards the pointer instead of being snapped to it.
            constraint->setParameter(PARAM_STOP_CFM, 0.8f, axis);
            constraint->setParameter(PARAM_STOP_ERP, 0.1f, axis);
        }
    }
    else
    {
        klPoint2PointConstraint* constraint = new klPoint2PointConstraint(*body, localPivot);
        m_simulationWorld->addConstraint(constraint, false);
        m_dragConstraint = constraint;
        constraint->setImpulseClamp(s_pickImpulseClamp);
        constraint->setTau(0.001f);
    }
    s_lastPickRayEnd = rayTo;
    s_lastPickHit = pickPos;
    s_pickDistance = (pickPos - rayFrom).length();
    s_useSixDofPick = !s_useSixDofPick;
}

// Does nothing when no pick is active, so pickBody can call it unconditionally before starting a
// new one.
void DemoApplication::releasePickedBody()
{
    if (m_dragConstraint == nullptr || m_simulationWorld == nullptr)
    {
        return;
    }
    // The world has to let go of the constraint before it is deleted, or it would keep a dangling
    // pointer.
    m_simulationWorld->removeConstraint(m_dragConstraint);
    delete m_dragConstraint;
    m_dragConstraint = nullptr;
    if (s_pickedBody != nullptr)
    {
        s_pickedBody->setActivationStateForced(ACTIVATION_ACTIVE);
        // A zero timer makes the body count its resting time afresh before it may sleep again.
        s_pickedBody->setDeactivationTime(0.0f);
        s_pickedBody = nullptr;
    }
}

// Moves the world end of the constraint to the pointer; the solver then pulls the body after it in
// later steps.
void DemoApplication::dragPickedBody(int x, int y)
{
    if (m_dragConstraint == nullptr)
    {
        return;
    }
    const klVector3 newEnd = pickRayEnd(x, y);
    // Orthographic: the held point keeps its depth; perspective: it keeps its distance from the eye.
    klVector3 target;
    // The type decides which cast is valid. pickBody creates just two kinds, so anything that is
    // not six-degree-of-freedom is point-to-point.
    klVector3 current = m_dragConstraint->getConstraintType() == CONSTRAINT_SIX_DOF
                            ? static_cast<klGeneric6DofConstraint*>(m_dragConstraint)->getFrameA().getOrigin()
                            : static_cast<klPoint2PointConstraint*>(m_dragConstraint)->getPivotInB();
    if (m_orthographic)
    {
        target.setValue(newEnd.x(), newEnd.y(), current.z());
    }
    else
    {
        // Scaling the unit direction by the stored distance keeps the point on a sphere around the
        // eye: a body grabbed 12 units away stays 12 away wherever the pointer goes.
        target = m_eyePosition + (newEnd - m_eyePosition).safeNormalized() * s_pickDistance;
    }
    if (m_dragConstraint->getConstraintType() == CONSTRAINT_SIX_DOF)
    {
        static_cast<klGeneric6DofConstraint*>(m_dragConstraint)->getFrameA().setOrigin(target);
    }
    else
    {
        static_cast<klPoint2PointConstraint*>(m_dragConstraint)->setPivotB(target);
    }
}
