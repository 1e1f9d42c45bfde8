/*
 * Turns debug shapes into immediate-mode OpenGL lines and points, and prints warnings to a stream.
 * Each primitive first tests for a context, then opens a LineScope, so no GL call is made without
 * one. Spheres are passed on to the arc drawer and bounds to the oriented-box drawer, which make
 * that test for them. The mode bits are only stored: no drawing method here consults them, so
 * filtering is up to the caller. Warnings need no context.
 */
#include "shell/GLDebugDrawer.h"

#include "math/klScalar.h"
#include "shell/GlutShell.h"

#include <GL/gl.h>
#include <algorithm>

// Boxes are clamped to this size: an infinite plane's box (1e18) would overflow the rasteriser's fixed
// point, and anything this large is far outside every view anyway.
static const float MAX_DRAWN_COORDINATE = 1e5f;

namespace
{

/// Unlit, untextured lines and points for the scope of one drawing call; the caller's state comes back.
class LineScope
{
public:
    // Construct it before glBegin and let it end after glEnd, since GL rejects attribute pushes
    // and pops between the two.
    explicit LineScope(bool overEverything)
    {
        // The enable group covers lighting, texturing and the depth test; the current and point
        // groups bring back the caller's colour and point size.
        glPushAttrib(GL_ENABLE_BIT | GL_CURRENT_BIT | GL_POINT_BIT | GL_LINE_BIT | GL_DEPTH_BUFFER_BIT);
        glDisable(GL_LIGHTING);
        glDisable(GL_TEXTURE_2D);
        glDisable(GL_TEXTURE_GEN_S);
        glDisable(GL_TEXTURE_GEN_T);
        if (overEverything)
        {
            glDisable(GL_DEPTH_TEST);
        }
    }

    ~LineScope() { glPopAttrib(); }

    // A copy would pop the attribute stack a second time for a single push.
    LineScope(const LineScope&) = delete;
    LineScope& operator=(const LineScope&) = delete;
};

void vertex(const klVector3& v)
{
    glVertex3f(v.x(), v.y(), v.z());
}

void color(const klVector3& c)
{
    glColor3f(c.x(), c.y(), c.z());
}

float clampCoordinate(float value)
{
    return std::max(-MAX_DRAWN_COORDINATE, std::min(MAX_DRAWN_COORDINATE, value));
}

} // namespace

// The stream must stay open as long as warnings can arrive, because reportWarning writes to it
// unchecked.
GLDebugDrawer::GLDebugDrawer(std::FILE* out)
    : m_out(out)
    , m_mode(0)
    , m_contactPointSize(6.0f)
    , m_contactNormalLength(0.5f)
{
}

void GLDebugDrawer::drawSegment(const klVector3& from, const klVector3& to, const klVector3& lineColor)
{
    if (!demoShellHasContext())
    {
        return;
    }
    LineScope scope(false);
    color(lineColor);
    glBegin(GL_LINES);
    vertex(from);
    vertex(to);
    glEnd();
}

void GLDebugDrawer::drawSphereAt(float radius, const klTransform& transform, const klVector3& lineColor)
{
    const klMatrix3x3& basis = transform.getBasis();
    for (int axis = 0; axis < 3; ++axis)
    {
        // One full circle about each basis column, starting at the next column; the modulo wraps
        // axis 2 round to column 0.
        drawEllipseArc(transform.getOrigin(), basis.getColumn(axis), basis.getColumn((axis + 1) % 3), radius,
                       radius, 0.0f, KL_2_PI, lineColor, false, 10.0f);
    }
}

void GLDebugDrawer::drawContact(const klVector3& pointOnB, const klVector3& normalOnB, float /*distance*/,
                                int /*age*/, const klVector3& pointColor)
{
    if (!demoShellHasContext())
    {
        return;
    }
    LineScope scope(true);
    color(pointColor);
    glPointSize(m_contactPointSize);
    glBegin(GL_POINTS);
    vertex(pointOnB);
    glEnd();
    glBegin(GL_LINES);
    vertex(pointOnB);
    vertex(pointOnB + normalOnB * m_contactNormalLength);
    glEnd();
}

void GLDebugDrawer::reportWarning(const char* text)
{
    if (text == nullptr)
    {
        return;
    }
    const std::string line(text);
    // The match is exact, so the same words with and without a trailing newline count as two
    // warnings.
    if (std::find(m_warnings.begin(), m_warnings.end(), line) != m_warnings.end())
    {
        return;
    }
    m_warnings.push_back(line);
    const size_t length = line.size();
    std::fprintf(m_out, "%s%s", text, length > 0 && text[length - 1] == '\n' ? "" : "\n");
    std::fflush(m_out);
}

void GLDebugDrawer::drawBounds(const klVector3& boxMin, const klVector3& boxMax, const klVector3& lineColor)
{
    // Each coordinate is clamped on its own: a box from x = 2e5 to 3e5 collapses to a flat one at
    // x = 1e5.
    const klVector3 low(clampCoordinate(boxMin.x()), clampCoordinate(boxMin.y()),
                        clampCoordinate(boxMin.z()));
    const klVector3 high(clampCoordinate(boxMax.x()), clampCoordinate(boxMax.y()),
                         clampCoordinate(boxMax.z()));
    drawOrientedBox(low, high, klTransform::getIdentity(), lineColor);
}

void GLDebugDrawer::drawAxes(const klTransform& transform, float axisLength)
{
    if (!demoShellHasContext())
    {
        return;
    }
    LineScope scope(false);
    const klVector3& origin = transform.getOrigin();
    const klMatrix3x3& basis = transform.getBasis();
    glBegin(GL_LINES);
    for (int axis = 0; axis < 3; ++axis)
    {
        glColor3f(axis == 0 ? 1.0f : 0.0f, axis == 1 ? 1.0f : 0.0f, axis == 2 ? 1.0f : 0.0f);
        vertex(origin);
        vertex(origin + basis.getColumn(axis) * axisLength);
    }
    glEnd();
}

void GLDebugDrawer::drawEllipseArc(const klVector3& centre, const klVector3& normal, const klVector3& axis,
                                   float radiusA, float radiusB, float minAngle, float maxAngle,
                                   const klVector3& lineColor, bool drawSector, float stepDegrees)
{
    if (!demoShellHasContext())
    {
        return;
    }
    // The second in-plane axis; radiusB holds true only if normal and axis are perpendicular unit
    // vectors.
    const klVector3 vy = normal.cross(axis);
    const float span = maxAngle - minAngle;
    const int steps = arcSegmentCount(minAngle, maxAngle, stepDegrees);
    LineScope scope(false);
    color(lineColor);
    glBegin(GL_LINE_STRIP);
    if (drawSector)
    {
        vertex(centre);
    }
    // Both ends are included: from 0 to 180 degrees in 4 steps gives 0, 45, 90, 135 and 180, and a
    // full turn closes on its start.
    for (int i = 0; i <= steps; ++i)
    {
        const float angle = minAngle + span * float(i) / float(steps);
        vertex(centre + axis * (radiusA * klCos(angle)) + vy * (radiusB * klSin(angle)));
    }
    if (drawSector)
    {
        vertex(centre);
    }
    glEnd();
}

void GLDebugDrawer::drawOrientedBox(const klVector3& boxMin, const klVector3& boxMax,
                                    const klTransform& transform, const klVector3& lineColor)
{
    if (!demoShellHasContext())
    {
        return;
    }
    klVector3 corners[8];
    orientedBoxCorners(boxMin, boxMax, transform, corners);
    LineScope scope(false);
    color(lineColor);
    glBegin(GL_LINES);
    for (int i = 0; i < 8; ++i)
    {
        for (int bit = 1; bit < 8; bit <<= 1)
        {
            // Corners whose numbers differ in one bit share an edge, and drawing from the end with
            // the clear bit gives each of the 12 edges once: corner 0 starts three, corner 5 only
            // 5-7, corner 7 none.
            if ((i & bit) == 0)
            {
                vertex(corners[i]);
                vertex(corners[i | bit]);
            }
        }
    }
    glEnd();
}
