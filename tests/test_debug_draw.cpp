/*
 * Checks what the collision world's debug drawing sends to a drawer. A recording drawer turns the
 * calls it receives into lines of text, and most tests build the expected lines with the same
 * formatting functions and compare the two lists, so order, arguments and call count all matter.
 * The world fixture runs a detection pass, attaches the drawer and collects the lines, while other
 * tests draw one shape or feed the triangle callback directly. The last test goes the other way:
 * it implements only segments and counts how many the inherited default primitives produce.
 */
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klCapsuleShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klConeShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klMultiSphereShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/shapes/klTriangleIndexVertexArray.h"
#include "collision/shapes/klTriangleShape.h"
#include "collision/world/DebugDrawcallback.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klIDebugDraw.h"
#include "math/klQuaternion.h"
#include "support/OwningWorldTest.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Four decimals absorb small float differences between two ways of computing the same point. The
// sign of a value that rounds to zero survives, though: "-0.0000" and "0.0000" are different text
// and would fail a comparison.
std::string text(const klVector3& v)
{
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "(%.4f %.4f %.4f)", double(v.x()), double(v.y()), double(v.z()));
    // The conversion to std::string copies the characters before the local buffer goes out of
    // scope.
    return buffer;
}

std::string text(float f)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.4f", double(f));
    return buffer;
}

// Writes the basis as well as the origin, so a shape drawn at the right place but with the wrong
// rotation still gives a different line.
std::string text(const klTransform& t)
{
    const klMatrix3x3& b = t.getBasis();
    return "[" + text(b[0]) + text(b[1]) + text(b[2]) + " at " + text(t.getOrigin()) + "]";
}

/// The calls a drawer receives, one line each with every argument, in order. The expected lines of a test
/// are written with the same functions, so a scene's drawing compares as a list of lines.
struct CallLog
{
    void segment(const klVector3& from, const klVector3& to, const klVector3& color)
    {
        m_lines.push_back("segment " + text(from) + " " + text(to) + " " + text(color));
    }

    void sphere(float radius, const klTransform& t, const klVector3& color)
    {
        m_lines.push_back("sphere " + text(radius) + " " + text(t) + " " + text(color));
    }

    void contact(const klVector3& point, const klVector3& normal, float distance, int age,
                 const klVector3& color)
    {
        m_lines.push_back("contact " + text(point) + " " + text(normal) + " " + text(distance) + " " +
                          std::to_string(age) + " " + text(color));
    }

    void bounds(const klVector3& boxMin, const klVector3& boxMax, const klVector3& color)
    {
        m_lines.push_back("bounds " + text(boxMin) + " " + text(boxMax) + " " + text(color));
    }

    void axes(const klTransform& t, float length)
    {
        m_lines.push_back("axes " + text(t) + " " + text(length));
    }

    // The word "sector" is written only when the flag is set, so an open arc and a sector with
    // equal numbers still compare as different lines.
    void arc(const klVector3& centre, const klVector3& normal, const klVector3& axis, float ra, float rb,
             float lo, float hi, const klVector3& color, bool sector, float step)
    {
        m_lines.push_back("arc " + text(centre) + " " + text(normal) + " " + text(axis) + " " + text(ra) +
                          " " + text(rb) + " " + text(lo) + " " + text(hi) + " " + text(color) + " " +
                          (sector ? "sector " : "") + text(step));
    }

    void orientedBox(const klVector3& boxMin, const klVector3& boxMax, const klTransform& t,
                     const klVector3& color)
    {
        m_lines.push_back("box " + text(boxMin) + " " + text(boxMax) + " " + text(t) + " " + text(color));
    }

    std::vector<std::string> m_lines;
};

/// Drawer that logs every drawing call instead of drawing.
class RecordingDrawer : public klIDebugDraw
{
public:
    // The composite calls below are overridden as well as this one, so a sphere or box is logged
    // as one line with its own arguments and not broken down into segments by the base class.
    void drawSegment(const klVector3& from, const klVector3& to, const klVector3& color) override
    {
        m_log.segment(from, to, color);
    }

    void drawSphereAt(float radius, const klTransform& transform, const klVector3& color) override
    {
        m_log.sphere(radius, transform, color);
    }

    void drawContact(const klVector3& pointOnB, const klVector3& normalOnB, float distance, int age,
                     const klVector3& color) override
    {
        m_log.contact(pointOnB, normalOnB, distance, age, color);
    }

    // Stores a std::string, so the log does not depend on the caller's character pointer after the
    // call. The parameter hides the text() functions inside this method.
    void reportWarning(const char* text) override { m_warnings.push_back(text); }

    void setMode(int modeBits) override { m_mode = modeBits; }

    int getMode() const override { return m_mode; }

    void drawBounds(const klVector3& boxMin, const klVector3& boxMax, const klVector3& color) override
    {
        m_log.bounds(boxMin, boxMax, color);
    }

    void drawAxes(const klTransform& transform, float axisLength) override
    {
        m_log.axes(transform, axisLength);
    }

    void drawEllipseArc(const klVector3& centre, const klVector3& normal, const klVector3& axis,
                        float radiusA, float radiusB, float minAngle, float maxAngle, const klVector3& color,
                        bool drawSector, float stepDegrees) override
    {
        m_log.arc(centre, normal, axis, radiusA, radiusB, minAngle, maxAngle, color, drawSector, stepDegrees);
    }

    void drawOrientedBox(const klVector3& boxMin, const klVector3& boxMax, const klTransform& transform,
                         const klVector3& color) override
    {
        m_log.orientedBox(boxMin, boxMax, transform, color);
    }

    CallLog m_log;
    std::vector<std::string> m_warnings;
    int m_mode = 0;
};

/// A dispatcher that counts how often the drawing asks for its manifolds.
class CountingDispatcher : public klCollisionDispatcher
{
public:
    using klCollisionDispatcher::klCollisionDispatcher;

    // Counts the call and then forwards it, so the drawing still sees the real number of
    // manifolds.
    int getManifoldCount() const override
    {
        ++m_asked;
        return klCollisionDispatcher::getManifoldCount();
    }

    // Mutable because the overridden getter is const yet has to count its calls.
    mutable int m_asked = 0;
};

// Colours the tests expect from the world: white for outlines of objects in their initial
// activation state, red for bounding boxes and black for contacts.
const klVector3 WHITE(1, 1, 1);
const klVector3 RED(1, 0, 0);
const klVector3 BLACK(0, 0, 0);

// The turn is an angle in radians about a skewed axis. With all three axis components non-zero, a
// turned pose mixes x, y and z, which exposes swapped axes or transforms applied in the wrong
// order.
klTransform pose(const klVector3& origin, float turn = 0.0f)
{
    return klTransform(klQuaternion(klVector3(0.3f, 1.0f, -0.2f), turn), origin);
}

// Fixture that owns the recording drawer for the inherited world. The contact breaking threshold
// is a global, so it is set again before each test and does not depend on what ran earlier.
class DebugDrawTest : public OwningWorldTest
{
protected:
    void SetUp() override { g_defaultContactBreakingThreshold = 0.02f; }

    /// Runs one detection pass and draws with the given mode; returns the logged lines.
    std::vector<std::string> draw(int mode)
    {
        // Detection comes first so that the manifolds match the current poses. The log is cleared
        // just before drawing, so the result holds this draw alone. It is returned by value and
        // survives the clear in the next call.
        m_world.performDiscreteCollisionDetection();
        m_drawer.setMode(mode);
        m_world.attachDebugDrawer(&m_drawer);
        m_drawer.m_log.m_lines.clear();
        m_world.drawWorldDebug();
        return m_drawer.m_log.m_lines;
    }

    /// The contact points of every manifold, as drawWorldDebug hands them on.
    void expectContacts(CallLog& expected)
    {
        // Reads the dispatcher's live manifolds, so call it after draw(): the detection pass in
        // there may change points and ages. The nested loops also fix the expected order, manifold
        // by manifold and point by point.
        for (int i = 0; i < m_dispatcher.getManifoldCount(); ++i)
        {
            const klContactManifold* m = m_dispatcher.getManifold(i);
            for (int j = 0; j < m->getPointCount(); ++j)
            {
                const klContactPoint& p = m->getPoint(j);
                expected.contact(p.m_worldOnB, p.m_normalOnB, p.m_distance, p.m_age, BLACK);
            }
        }
    }

    RecordingDrawer m_drawer;
};

} // namespace

// Draws one scene under several mode masks and rebuilds the expected list from the same bits: 8
// for contacts, 1 for axes and outlines, 2 for bounding boxes.
TEST_F(DebugDrawTest, ModeBitsSelectContactsOutlinesAndBoxes)
{
    klSphereShape* sphere = keepShape(new klSphereShape(0.5f));
    klBoxShape* box = keepShape(new klBoxShape(klVector3(1, 2, 3)));
    // All three spheres overlap. Their radii sum to 1, while the centres are 0.9 apart for ball
    // and touching, about 0.71 for ball and hidden, and about 0.64 for touching and hidden. That
    // gives three touching pairs; the crate is far from all of them.
    klCollisionObject* ball = addObject(sphere, pose(klVector3(0, 0, 0)));
    klCollisionObject* touching = addObject(sphere, pose(klVector3(0.9f, 0, 0)));
    klCollisionObject* crate = addObject(box, pose(klVector3(10, 20, 30), 0.4f));
    klCollisionObject* hidden = addObject(sphere, pose(klVector3(0.5f, 0.5f, 0)));
    hidden->setCollisionFlags(klCollisionObject::FLAG_HIDDEN_FROM_DEBUG_DRAW);

    struct ModeCase
    {
        const char* name;
        int mode;
    };

    // The last mask is 4 | 16 = 20, which shares no bit with 1, 2 or 8, so its expected list stays
    // empty and the drawer must receive nothing.
    const ModeCase cases[] = {{"contacts only", 8},      {"boxes only", 2},
                              {"outlines only", 1},      {"outlines and boxes", 3},
                              {"everything", 1 | 2 | 8}, {"other bits only", 4 | 16}};
    for (const ModeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> lines = draw(c.mode);
        CallLog expected;
        if ((c.mode & 8) != 0)
        {
            // The hidden sphere's contacts are drawn too: only the object passes skip it.
            expectContacts(expected);
            // The expected contacts come from the same manifolds the drawing reads, so a scene
            // without contacts would match trivially. One point for each of the three pairs is the
            // least that makes the comparison meaningful.
            EXPECT_GE(expected.m_lines.size(), 3u);
        }
        // Contacts precede all objects, and objects follow in the order they were added, without
        // the hidden one. Within one object the axes come first, then the outline, then the
        // bounding box, so mode 3 alternates outlines and boxes instead of drawing two separate
        // passes.
        for (klCollisionObject* object : {ball, touching, crate})
        {
            if ((c.mode & 1) != 0)
            {
                expected.axes(object->getWorldTransform(), 1.0f);
                if (object == crate)
                {
                    expected.orientedBox(-box->outerHalfExtents(), box->outerHalfExtents(),
                                         crate->getWorldTransform(), WHITE);
                }
                else
                {
                    expected.sphere(0.5f, object->getWorldTransform(), WHITE);
                }
            }
            if ((c.mode & 2) != 0)
            {
                klVector3 boxMin;
                klVector3 boxMax;
                // The expected box is exactly what the shape reports for the object's transform,
                // with no extra margin added for contacts.
                object->getCollisionShape()->computeAabb(object->getWorldTransform(), boxMin, boxMax);
                expected.bounds(boxMin, boxMax, RED);
            }
        }
        EXPECT_EQ(lines, expected.m_lines);
    }
}

TEST_F(DebugDrawTest, WithoutADrawerNothingIsDrawnAndTheDispatcherIsNotAsked)
{
    // A separate world with its own counting dispatcher and no objects. The dispatcher is declared
    // first, so it is destroyed after the world that points to it.
    CountingDispatcher dispatcher(&m_configuration);
    klCollisionWorld world(&dispatcher, &m_broadphase, &m_configuration);
    world.drawWorldDebug();
    EXPECT_EQ(dispatcher.m_asked, 0);
    m_drawer.setMode(1 | 2 | 8);
    world.attachDebugDrawer(&m_drawer);
    world.drawWorldDebug();
    // With a drawer and the contact bit set, the count is read once per draw, even when it is
    // zero. A loop that asked again on each iteration would break this number as soon as there
    // were manifolds.
    EXPECT_EQ(dispatcher.m_asked, 1);
    world.attachDebugDrawer(nullptr);
    world.drawWorldDebug();
    // Passing null detaches the drawer, so the third draw leaves the count at 1.
    EXPECT_EQ(dispatcher.m_asked, 1);
    EXPECT_TRUE(m_drawer.m_log.m_lines.empty());
}

TEST_F(DebugDrawTest, OutlineColourFollowsTheActivationState)
{
    klSphereShape* sphere = keepShape(new klSphereShape(0.25f));

    struct StateCase
    {
        int state;
        klVector3 color;
    };

    // States 1 to 5 are listed with their own colours. The values 0 and 9 lie outside that range
    // and are expected to fall back to red, the same colour as state 4.
    const StateCase cases[] = {{1, klVector3(1, 1, 1)}, {2, klVector3(0, 1, 0)}, {3, klVector3(0, 1, 1)},
                               {4, klVector3(1, 0, 0)}, {5, klVector3(1, 1, 0)}, {0, klVector3(1, 0, 0)},
                               {9, klVector3(1, 0, 0)}};
    CallLog expected;
    for (const StateCase& c : cases)
    {
        // The state also sets the position, for example x = 27 for state 9. Neighbours are at
        // least 3 apart with a radius of 0.25, so no two spheres touch and each line can be told
        // apart by its origin.
        klCollisionObject* object = addObject(sphere, pose(klVector3(float(c.state) * 3.0f, 0, 0)));
        object->setActivationStateForced(c.state);
        expected.axes(object->getWorldTransform(), 1.0f);
        expected.sphere(0.25f, object->getWorldTransform(), c.color);
    }
    // Draws directly, without the detection pass of draw(). Outlines need just the transform,
    // shape and state of each object, and the states stay as they were forced above.
    m_drawer.setMode(1);
    m_world.attachDebugDrawer(&m_drawer);
    m_world.drawWorldDebug();
    EXPECT_EQ(m_drawer.m_log.m_lines, expected.m_lines);
}

// Draws each shape through drawObjectDebug, without adding an object to the world, and compares
// the result with lines worked out by hand in shape space and moved by the pose.
TEST_F(DebugDrawTest, EveryShapeKindIsOutlinedAsSpecified)
{
    const klTransform at = pose(klVector3(3, -4, 5), 0.7f);
    const klVector3 color(0.2f, 0.4f, 0.6f);
    klBoxShape box(klVector3(1, 2, 3));
    klSphereShape sphere(0.75f);
    // The x and y half extents differ on purpose: the expected radius is 0.5, so using y by
    // mistake would give 0.6 and fail.
    klCylinderShapeZ cylinder(klVector3(0.5f, 0.6f, 2.0f));
    klStaticPlaneShape plane(klVector3(0, 0, 2), 1.5f);
    klTriangleShape triangle(klVector3(0, 0, 0), klVector3(1, 0, 0), klVector3(0, 1, 0));
    klCompoundShape compound;
    const klTransform childA = pose(klVector3(1, 0, 0), 0.2f);
    const klTransform childB = pose(klVector3(0, 2, 0), -0.3f);
    // The compound receives pointers to box and sphere. Both are declared before it and so outlive
    // it.
    compound.addChildShape(childA, &box);
    compound.addChildShape(childB, &sphere);
    const klVector3 spherePositions[2] = {klVector3(1, 0, 0), klVector3(0, 0, 2)};
    const float sphereRadii[2] = {0.5f, 0.25f};
    klMultiSphereShape multiSphere(spherePositions, sphereRadii, 2);
    klCapsuleShapeX capsule(0.4f, 1.5f);
    klConeShape cone(0.6f, 2.0f);
    // One square of two triangles in the plane z = 0.
    const float vertices[12] = {0, 0, 0, 2, 0, 0, 2, 2, 0, 0, 2, 0};
    // Both triangles use the diagonal from (0, 0, 0) to (2, 2, 0). The strides passed below are in
    // bytes: three ints per triangle and three floats per vertex.
    const int indices[6] = {0, 1, 2, 0, 2, 3};
    klTriangleIndexVertexArray meshArrays(2, indices, 3 * int(sizeof(int)), 4, vertices,
                                          3 * int(sizeof(float)));
    klBvhTriangleMeshShape mesh(&meshArrays, true);

    // The expectation is a function, not a finished list, because it runs only after the shape is
    // drawn; the mesh case depends on that. The lambdas capture locals by reference, so the cases
    // must not outlive this test.
    struct ShapeCase
    {
        const char* name;
        const klCollisionShape* shape;
        std::function<void(CallLog&)> expect;
    };

    const klVector3& o = at.getOrigin();
    const klMatrix3x3& basis = at.getBasis();
    const ShapeCase cases[] = {
        {"box: one oriented box of the outer size, no edges", &box,
         [&](CallLog& e) { e.orientedBox(-box.outerHalfExtents(), box.outerHalfExtents(), at, color); }},
        {"sphere: its margin as radius", &sphere, [&](CallLog& e) { e.sphere(0.75f, at, color); }},
        {"cylinder: two sides and two caps", &cylinder,
         [&](CallLog& e)
         {
             // Up axis z, radius along x.
             const klVector3 hh(0, 0, 2.0f);
             const klVector3 r(0.5f, 0, 0);
             // In shape space the first side runs from (0.5, 0, 2) to (0.5, 0, -2) and the second
             // is its mirror at x = -0.5.
             e.segment(o + basis * (hh + r), o + basis * (-hh + r), color);
             e.segment(o + basis * (hh - r), o + basis * (-hh - r), color);
             // The cap at -z comes before the one at +z. Each is a full circle from 0 to two pi in
             // steps of 10 degrees, drawn as an open arc without sector lines.
             e.arc(o - basis * hh, basis * klVector3(0, 0, 1), basis * klVector3(1, 0, 0), 0.5f, 0.5f, 0.0f,
                   6.2831855f, color, false, 10.0f);
             e.arc(o + basis * hh, basis * klVector3(0, 0, 1), basis * klVector3(1, 0, 0), 0.5f, 0.5f, 0.0f,
                   6.2831855f, color, false, 10.0f);
         }},
        {"plane: two crossing segments 200 long", &plane,
         [&](CallLog& e)
         {
             klVector3 a;
             klVector3 b;
             perpendicularBasis(klVector3(0, 0, 1), a, b);
             // The plane was built with normal (0, 0, 2) and constant 1.5. The normal is expected
             // to be normalised but the constant left as given, so the centre is at z = 1.5 and
             // not 0.75.
             const klVector3 onPlane(0, 0, 1.5f);
             e.segment(at(onPlane + a * 100.0f), at(onPlane - a * 100.0f), color);
             e.segment(at(onPlane + b * 100.0f), at(onPlane - b * 100.0f), color);
         }},
        {"triangle: its three edges", &triangle,
         [&](CallLog& e)
         {
             e.segment(at(klVector3(0, 0, 0)), at(klVector3(1, 0, 0)), color);
             e.segment(at(klVector3(1, 0, 0)), at(klVector3(0, 1, 0)), color);
             e.segment(at(klVector3(0, 1, 0)), at(klVector3(0, 0, 0)), color);
         }},
        {"multi-sphere: its spheres last to first", &multiSphere,
         [&](CallLog& e)
         {
             // The second sphere, radius 0.25 at (0, 0, 2), is expected first. The centre is a
             // local offset, so it multiplies the pose from the right.
             e.sphere(0.25f, at * klTransform(klMatrix3x3::getIdentity(), klVector3(0, 0, 2)), color);
             e.sphere(0.5f, at * klTransform(klMatrix3x3::getIdentity(), klVector3(1, 0, 0)), color);
         }},
        {"capsule: two cap spheres and four side lines", &capsule,
         [&](CallLog& e)
         {
             // Up axis x: caps at x = -/+1.5, sides offset along y, then along z.
             const klVector3 low(-1.5f, 0, 0);
             const klVector3 high(1.5f, 0, 0);
             // The caps sit at the full second constructor argument, 1.5, on either side of the
             // centre, unlike the cone, whose height of 2 is halved to 1. Only the origin moves;
             // both spheres keep the capsule's basis.
             e.sphere(0.4f, klTransform(basis, at(low)), color);
             e.sphere(0.4f, klTransform(basis, at(high)), color);
             const klVector3 offsets[4] = {klVector3(0, 0.4f, 0), klVector3(0, -0.4f, 0),
                                           klVector3(0, 0, 0.4f), klVector3(0, 0, -0.4f)};
             for (const klVector3& offset : offsets)
             {
                 e.segment(o + basis * (low + offset), o + basis * (high + offset), color);
             }
         }},
        {"cone: four lines from the apex and the base circle", &cone,
         [&](CallLog& e)
         {
             // Up axis y, height 2: apex at y = 1, base at y = -1 with radius 0.6.
             const klVector3 apex(0, 1, 0);
             e.segment(o + basis * apex, o + basis * klVector3(0, -1, 0.6f), color);
             e.segment(o + basis * apex, o + basis * klVector3(0, -1, -0.6f), color);
             e.segment(o + basis * apex, o + basis * klVector3(0.6f, -1, 0), color);
             e.segment(o + basis * apex, o + basis * klVector3(-0.6f, -1, 0), color);
             // The apex and the base centre lie opposite each other about the origin, so
             // subtracting the apex offset gives the base centre at y = -1.
             e.arc(o - basis * apex, basis * klVector3(0, 1, 0), basis * klVector3(0, 0, 1), 0.6f, 0.6f, 0.0f,
                   6.2831855f, color, false, 10.0f);
         }},
        {"triangle mesh: each triangle's normal and edges", &mesh,
         [&](CallLog& e)
         {
             // The mesh hands out its triangles in its own order: both, each drawn by the triangle callback.
             RecordingDrawer triangles;
             DebugDrawcallback callback(&triangles, at, color);
             klVector3 first[3] = {klVector3(0, 0, 0), klVector3(2, 0, 0), klVector3(2, 2, 0)};
             klVector3 second[3] = {klVector3(0, 0, 0), klVector3(2, 2, 0), klVector3(0, 2, 0)};
             callback.handleTriangle(first, 0, 0);
             callback.handleTriangle(second, 0, 1);
             std::vector<std::string> lines = triangles.m_log.m_lines;
             // Each triangle logs four lines, its normal and three edges, so the eight lines split
             // at index 4 and this copy holds the second triangle.
             const std::vector<std::string> reversed(lines.begin() + 4, lines.end());
             // Accept either order of the two triangles.
             const std::vector<std::string>& drawn = m_drawer.m_log.m_lines;
             const bool secondFirst = drawn.size() > 1 && drawn[1] == reversed[0];
             if (secondFirst)
             {
                 // The list is overwritten here, so the first triangle's lines are taken again
                 // from the untouched log of the local drawer.
                 lines.assign(reversed.begin(), reversed.end());
                 lines.insert(lines.end(), triangles.m_log.m_lines.begin(),
                              triangles.m_log.m_lines.begin() + 4);
             }
             e.m_lines.insert(e.m_lines.end(), lines.begin(), lines.end());
         }},
        {"compound: children last to first, each with its axes", &compound,
         [&](CallLog& e)
         {
             // A child's pose is the parent's times its own, and the child added last is drawn
             // first. The compound's own axes come before these lines, from the loop below.
             e.axes(at * childB, 1.0f);
             e.sphere(0.75f, at * childB, color);
             e.axes(at * childA, 1.0f);
             e.orientedBox(-box.outerHalfExtents(), box.outerHalfExtents(), at * childA, color);
         }},
    };
    m_drawer.setMode(1);
    m_world.attachDebugDrawer(&m_drawer);
    for (const ShapeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_drawer.m_log.m_lines.clear();
        m_world.drawObjectDebug(at, c.shape, color);
        CallLog expected;
        // Every shape's drawing opens with its axes at length 1, so that line is added here once
        // and the cases list only what follows.
        expected.axes(at, 1.0f);
        c.expect(expected);
        EXPECT_EQ(m_drawer.m_log.m_lines, expected.m_lines);
    }
}

TEST(DebugDrawcallback, DrawsEachTriangleWithItsNormalFirst)
{
    RecordingDrawer drawer;
    const klTransform at = pose(klVector3(1, 2, 3), 1.1f);
    const klVector3 color(0, 0.5f, 1);
    DebugDrawcallback callback(&drawer, at, color);
    klVector3 triangle[3] = {klVector3(0, 0, 0), klVector3(3, 0, 0), klVector3(0, 3, 0)};
    callback.handleTriangle(triangle, 0, 0);
    // The two trailing numbers differ from the call above, yet the same four lines are expected,
    // so neither they nor the entry point may affect the drawing.
    callback.handleIndexedTriangle(triangle, 2, 7);
    CallLog once;
    // The centre is the mean of the corners: (0 + 3 + 0) / 3 = 1 in x and likewise in y. The edges
    // from the first corner have the cross product (0, 0, 9), which becomes the unit normal (0, 0,
    // 1), drawn in yellow whatever colour the callback was given.
    const klVector3 centre = at(klVector3(1, 1, 0));
    once.segment(centre, centre + at.getBasis() * klVector3(0, 0, 1), klVector3(1, 1, 0));
    once.segment(at(triangle[0]), at(triangle[1]), color);
    once.segment(at(triangle[1]), at(triangle[2]), color);
    once.segment(at(triangle[2]), at(triangle[0]), color);
    std::vector<std::string> expected = once.m_lines;
    expected.insert(expected.end(), once.m_lines.begin(), once.m_lines.end());
    EXPECT_EQ(drawer.m_log.m_lines, expected);

    // A triangle without area draws its edges but no normal.
    drawer.m_log.m_lines.clear();
    // The corners lie on one line, so the cross product is zero and gives no direction to
    // normalise. Three edges remain of the usual four segments.
    klVector3 flat[3] = {klVector3(0, 0, 0), klVector3(1, 0, 0), klVector3(2, 0, 0)};
    callback.handleTriangle(flat, 0, 0);
    EXPECT_EQ(drawer.m_log.m_lines.size(), 3u);
}

TEST(DebugDrawDefaults, DrawerOfSegmentsOnlyStillDrawsEveryPrimitive)
{
    // Only drawSegment is implemented: the other operations arrive as segments.
    struct SegmentCounter : public klIDebugDraw
    {
        void drawSegment(const klVector3& from, const klVector3& to, const klVector3&) override
        {
            ++m_segments;
            // Once false, the flag stays false. A NaN or infinity in any component carries over
            // into the squared length, so one test per end point is enough.
            m_finite = m_finite && std::isfinite(from.length2()) && std::isfinite(to.length2());
        }

        void reportWarning(const char*) override {}

        void setMode(int) override {}

        // The mode is zero, yet the counts below are expected in full: the default primitives draw
        // whatever the mode says, and choosing by mode is left to the caller.
        int getMode() const override { return 0; }

        int m_segments = 0;
        bool m_finite = true;
    };

    SegmentCounter drawer;
    const klTransform at = pose(klVector3(1, 1, 1), 0.3f);
    drawer.drawBounds(klVector3(0, 0, 0), klVector3(1, 1, 1), RED);
    // The running totals add up as 12 edges for each box and 3 axis lines, giving 12, 24 and 27.
    EXPECT_EQ(drawer.m_segments, 12);
    drawer.drawOrientedBox(klVector3(-1, -1, -1), klVector3(1, 1, 1), at, RED);
    EXPECT_EQ(drawer.m_segments, 24);
    drawer.drawAxes(at, 2.0f);
    EXPECT_EQ(drawer.m_segments, 27);
    drawer.drawEllipseArc(klVector3(0, 0, 0), klVector3(0, 1, 0), klVector3(1, 0, 0), 1, 2, 0, 6.2831855f,
                          RED, false, 10.0f);
    // A full circle in steps of 10 degrees takes 360 / 10 = 36 segments.
    EXPECT_EQ(drawer.m_segments, 27 + 36);
    drawer.drawEllipseArc(klVector3(0, 0, 0), klVector3(0, 1, 0), klVector3(1, 0, 0), 1, 1, 0, 1.0f, RED,
                          true, 90.0f);
    // One radian is about 57 degrees, less than one step of 90, so the arc is a single segment.
    // The sector flag adds two lines joining its ends to the centre, which makes 3.
    EXPECT_EQ(drawer.m_segments, 27 + 36 + 3);
    drawer.drawSphereAt(1.0f, at, RED);
    // The default sphere is three full circles of 36 segments each, 108 in all, for a total of
    // 174.
    EXPECT_EQ(drawer.m_segments, 27 + 36 + 3 + 3 * 36);
    // A zero or NaN step draws one segment instead of looping.
    drawer.drawEllipseArc(klVector3(0, 0, 0), klVector3(0, 1, 0), klVector3(1, 0, 0), 1, 1, 0, 1.0f, RED,
                          false, std::nanf(""));
    EXPECT_EQ(drawer.m_segments, 27 + 36 + 3 + 3 * 36 + 1);
    // Covers every call above, including the arc with the NaN step: that step must not reach the
    // coordinates of the one segment it draws.
    EXPECT_TRUE(drawer.m_finite);
}
