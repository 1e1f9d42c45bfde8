#include "shell/DemoApplication.h"

#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klIDebugDraw.h"
#include "math/klProfiler.h"
#include "math/klScalar.h"
#include "shell/GLDebugFont.h"
#include "shell/GL_ShapeDrawer.h"
#include "shell/GlutShell.h"

#include <GL/freeglut.h>
#include <GL/glu.h>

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

DemoApplication::~DemoApplication()
{
    delete m_profileCursor;
    delete m_projectileShape;
    delete m_drawer;
}

void DemoApplication::extraHook(int)
{
}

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
        glFrustum((double)p.m_left, (double)p.m_right, (double)p.m_bottom, (double)p.m_top, (double)p.m_near,
                  (double)p.m_far);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        gluLookAt((double)m_eyePosition.x(), (double)m_eyePosition.y(), (double)m_eyePosition.z(),
                  (double)m_lookAtPoint.x(), (double)m_lookAtPoint.y(), (double)m_lookAtPoint.z(),
                  (double)m_upVector.x(), (double)m_upVector.y(), (double)m_upVector.z());
    }
}

void DemoApplication::orbitLeft()
{
    m_azimuthDeg -= 5.0f;
    if (m_azimuthDeg < 0.0f)
    {
        m_azimuthDeg += 360.0f;
    }
    updateView();
}

void DemoApplication::orbitRight()
{
    m_azimuthDeg += 5.0f;
    if (m_azimuthDeg >= 360.0f)
    {
        m_azimuthDeg -= 360.0f;
    }
    updateView();
}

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

klVector3 DemoApplication::pickRayEnd(int x, int y) const
{
    const float width = (float)m_windowWidth;
    const float height = (float)m_windowHeight;
    const bool hasArea = m_windowWidth > 0 && m_windowHeight > 0;
    if (m_orthographic)
    {
        if (!hasArea)
        {
            return m_lookAtPoint;
        }
        klVector3 extents;
        if (width > height)
        {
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
    klVector3 horizontal = forward.cross(m_upVector).normalized();
    klVector3 vertical = horizontal.cross(forward).normalized();
    // A 90 degree field of view.
    const float fieldOfView = 2.0f * klAtan(1.0f);
    const float tanHalf = klTan(0.5f * fieldOfView);
    horizontal *= 2.0f * farDistance * tanHalf;
    vertical *= 2.0f * farDistance * tanHalf;
    if (width > height)
    {
        horizontal *= width / height;
    }
    else
    {
        vertical *= height / width;
    }
    return from + forward - horizontal * 0.5f + vertical * 0.5f + horizontal * ((float)x / width) -
           vertical * ((float)y / height);
}

void DemoApplication::onKey(unsigned char key, int x, int y)
{
    // The digits walk the profile overlay; "1" also toggles its debug bit in the table below.
    if (key >= '1' && key <= '9')
    {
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
            m_projectileSpeed -= 10.0f;
            break;
        case 'o':
            m_orthographic = m_orthographic == 0 ? 1 : 0;
            break;
        case 'w':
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
    updateView();
}

void DemoApplication::onMouseButton(int button, int state, int x, int y)
{
    if (state == 0)
    {
        // GLUT numbers buttons from 0 (wheel steps arrive as 3 and 4); anything else has no bit.
        if (button >= 0 && button < 31)
        {
            m_buttonMask |= 1 << button;
        }
    }
    else if (state == 1)
    {
        m_buttonMask = 0;
    }
    m_lastMouseX = x;
    m_lastMouseY = y;
    readModifierKeys();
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

void DemoApplication::onMouseMove(int x, int y)
{
    dragPickedBody(x, y);

    if ((m_modifierMask & 4) != 0)
    {
        const int dx = x - m_lastMouseX;
        const int dy = y - m_lastMouseY;
        if ((m_buttonMask & 2) != 0)
        {
            const klVector3 origin = pickRayEnd(0, 0);
            const klVector3 stepX = origin - pickRayEnd(1, 0);
            const klVector3 stepY = origin - pickRayEnd(0, 1);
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
                m_elevationDeg = klFmod(m_elevationDeg + (float)dy * 0.2f, 180.0f);
            }
            else if ((m_buttonMask & 4) != 0)
            {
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

// Picking, dragging, launching, scene drawing and the snapshot act on a simulation world: a collision world
// extended with rigid bodies and constraints. This system has no such world class, so m_simulationWorld
// stays null and these operations return at once, exactly as they do for a demo without a simulation
// world. TODO: fill them in when a rigid-body world exists; the ray-tracer demo never attaches one.
void DemoApplication::drawWorld()
{
    initGraphics();
    updateView();
    updateView();
}

void DemoApplication::resetScene()
{
    klGjkQueryCount = 0;
    klPenetrationQueryCount = 0;
}

void DemoApplication::ensureProjectileShape()
{
    if (m_projectileShape == nullptr)
    {
        m_projectileShape = new klBoxShape(klVector3(0.5f, 0.5f, 0.5f));
    }
}

void DemoApplication::launchBox(const klVector3&)
{
}

void DemoApplication::drawObjects(int)
{
}

void DemoApplication::writeSnapshot()
{
}

void DemoApplication::pickBody(const klVector3&)
{
}

void DemoApplication::releasePickedBody()
{
}

void DemoApplication::dragPickedBody(int, int)
{
}
