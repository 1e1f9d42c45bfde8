/*
 * Exercises the demo camera, input handling and ray-traced picture by calling the same handlers a
 * window system would call and then reading the resulting state. Table-driven tests build a fresh
 * demo for each row, set its fields, trigger one handler and compare with values worked out by
 * hand. TestDemo and TestRaytracer re-export inherited fields through using declarations, and
 * RenderCounter receives the render notifications. Shape ownership is checked through file-wide
 * destruction counters that the RaytracerShapes fixture resets before each of its tests.
 * Raytracer::s_pixelBuffer is static, so its contents carry over from one demo to the next.
 */
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klWrapperShape.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "demo/OrthoRenderer.h"
#include "demo/Raytracer.h"
#include "demo/RaytracerObserver.h"
#include "demo/RaytracerScene.h"
#include "math/klProfiler.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "shell/DemoApplication.h"
#include "shell/GL_ShapeDrawer.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// These tests run without a window: the shell reports no GL context, so the framework and the demo skip
// their GL and GLUT calls and everything else (camera, input, countdown, ray casting) runs as usual.

static const float CAMERA_TOLERANCE = 1e-4f;
// Wider than the camera tolerance because pick points lie about 10000 units away, where
// neighbouring floats are already about 0.001 apart and the rounding of several operations adds
// up.
static const float PICK_TOLERANCE = 0.05f;

// Compares component by component rather than by distance, so each axis may be off by the full
// tolerance. The result carries both vectors, which makes a failing table row readable without a
// debugger.
static ::testing::AssertionResult vec3Near(const klVector3& actual, const klVector3& expected,
                                           float tolerance)
{
    for (int i = 0; i < 3; ++i)
    {
        // The negated <= makes a NaN component fail: a comparison with NaN is false, so writing
        // this as > tolerance would let NaN pass.
        if (!(std::fabs(actual[i] - expected[i]) <= tolerance))
        {
            return ::testing::AssertionFailure() << "(" << actual[0] << ", " << actual[1] << ", " << actual[2]
                                                 << ") differs from (" << expected[0] << ", " << expected[1]
                                                 << ", " << expected[2] << ") by more than " << tolerance;
        }
    }
    return ::testing::AssertionSuccess();
}

// Works in double and narrows only the result, so the expected values carry a single float
// rounding.
static float sinDeg(float degrees)
{
    return (float)std::sin((double)degrees * 3.14159265358979323846 / 180.0);
}

static float cosDeg(float degrees)
{
    return (float)std::cos((double)degrees * 3.14159265358979323846 / 180.0);
}

/// A demo with test access to the camera fields; the "windowing layer" reports a settable modifier mask.
class TestDemo : public DemoApplication
{
public:
    void buildScene() override {}

    // Counts instead of simulating, so a test can tell a step from a mere redraw.
    void stepAndRender() override { ++m_steps; }

    void onDisplay() override { ++m_displays; }

    void presentFrame() override {}

    // Stands in for asking the window system. Tests set m_heldModifiers rather than
    // m_modifierMask, because this call overwrites the mask with the held value.
    void readModifierKeys() override { m_modifierMask = m_heldModifiers; }

    using DemoApplication::m_azimuthDeg;
    using DemoApplication::m_buttonMask;
    using DemoApplication::m_debugFlags;
    using DemoApplication::m_drawer;
    using DemoApplication::m_elevationDeg;
    using DemoApplication::m_lookAtPoint;
    using DemoApplication::m_modifierMask;
    using DemoApplication::m_orthographic;
    using DemoApplication::m_profileCursor;
    using DemoApplication::m_projectileShape;
    using DemoApplication::m_projectileSpeed;
    using DemoApplication::m_shadowsOn;
    using DemoApplication::m_viewDistance;
    using DemoApplication::m_windowHeight;
    using DemoApplication::m_windowWidth;

    // Modifier bits treated as held down; 0 means none, and the drag tests use 4.
    int m_heldModifiers = 0;
    int m_steps = 0;
    int m_displays = 0;
};

// Each orbit call moves one angle by 5 degrees and keeps it from 0 up to but not including 360: 0
// - 5 = -5 becomes 355, and 355 + 5 = 360 becomes 0. The other angle must stay as it was, so both
// are compared.
TEST(DemoCamera, OrbitStepsWrapAround)
{
    struct OrbitCase
    {
        const char* name;
        // A pointer to member function lets one loop drive all four orbit directions; it is called
        // on the row's own demo with the .* operator.
        void (DemoApplication::*step)();
        float startAzimuth;
        float startElevation;
        float azimuth;
        float elevation;
    };

    const OrbitCase cases[] = {
        {"left from 0 gives 355", &DemoApplication::orbitLeft, 0.0f, 20.0f, 355.0f, 20.0f},
        {"right from 355 gives 0", &DemoApplication::orbitRight, 355.0f, 20.0f, 0.0f, 20.0f},
        {"right from 10", &DemoApplication::orbitRight, 10.0f, 20.0f, 15.0f, 20.0f},
        {"up from 355 gives 0", &DemoApplication::orbitUp, 0.0f, 355.0f, 0.0f, 0.0f},
        {"down from 0 gives 355", &DemoApplication::orbitDown, 0.0f, 0.0f, 0.0f, 355.0f},
        {"down from 20", &DemoApplication::orbitDown, 0.0f, 20.0f, 0.0f, 15.0f},
    };
    for (const OrbitCase& c : cases)
    {
        // Adds the row name to any failure reported in this iteration, since the line number alone
        // would not tell which case broke.
        SCOPED_TRACE(c.name);
        TestDemo demo;
        demo.m_azimuthDeg = c.startAzimuth;
        demo.m_elevationDeg = c.startElevation;
        (demo.*c.step)();
        EXPECT_FLOAT_EQ(demo.m_azimuthDeg, c.azimuth);
        EXPECT_FLOAT_EQ(demo.m_elevationDeg, c.elevation);
        // Every step ends with a view update.
        const klVector3 expectedEye =
            orbitEyePosition(c.elevation, c.azimuth, klVector3(0.0f, 1.0f, 0.0f), 2, 15.0f, klVector3());
        // The step methods are called without an explicit updateView(), so a matching eye position
        // shows that the step itself refreshed the view.
        EXPECT_TRUE(vec3Near(demo.getEyePosition(), expectedEye, CAMERA_TOLERANCE));
    }
}

TEST(DemoCamera, UpdateViewPlacesEyeOnTheOrbit)
{
    // Eye offset (0, 0, -d) turned up by the elevation about x, then about y by the azimuth.
    struct EyeCase
    {
        const char* name;
        float elevation;
        float azimuth;
        float distance;
        klVector3 lookAt;
        klVector3 eye;
    };

    // For azimuth 90 the raised offset (0, 15 sin 20, -15 cos 20) turns into (-15 cos 20, 15 sin
    // 20, 0), and adding the look-at point (1, 2, 3) gives about (-13.10, 7.13, 3). The level row
    // at azimuth 180 flips (0, 0, -30) to (0, 0, 30).
    const EyeCase cases[] = {
        {"defaults", 20.0f, 0.0f, 15.0f, klVector3(0.0f, 0.0f, 0.0f),
         klVector3(0.0f, 15.0f * sinDeg(20.0f), -15.0f * cosDeg(20.0f))},
        {"azimuth 90 around an offset point", 20.0f, 90.0f, 15.0f, klVector3(1.0f, 2.0f, 3.0f),
         klVector3(1.0f - 15.0f * cosDeg(20.0f), 2.0f + 15.0f * sinDeg(20.0f), 3.0f)},
        {"level at azimuth 180", 0.0f, 180.0f, 30.0f, klVector3(0.0f, 0.0f, 0.0f),
         klVector3(0.0f, 0.0f, 30.0f)},
        {"straight down", 90.0f, 0.0f, 10.0f, klVector3(0.0f, 0.0f, 0.0f), klVector3(0.0f, 10.0f, 0.0f)},
    };
    for (const EyeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestDemo demo;
        demo.m_elevationDeg = c.elevation;
        demo.m_azimuthDeg = c.azimuth;
        demo.m_viewDistance = c.distance;
        demo.m_lookAtPoint = c.lookAt;
        // The fields are written directly, which moves nothing by itself; the eye is recomputed
        // only here.
        demo.updateView();
        EXPECT_TRUE(vec3Near(demo.getEyePosition(), c.eye, CAMERA_TOLERANCE));
    }
}

// One zoom step is 0.4, so 0.3 becomes -0.1. The view is updated with that value and only then is
// the distance raised to 0.1, which leaves eye and distance out of step until the next update.
// Swapping the two steps in the demo would break the first eye check.
TEST(DemoCamera, ZoomCloserClampsOnlyAfterTheViewUpdate)
{
    TestDemo demo;
    demo.m_viewDistance = 0.3f;
    demo.zoomCloser();
    EXPECT_FLOAT_EQ(demo.m_viewDistance, 0.1f);
    // The eye was computed at distance -0.1: behind the look-at point.
    EXPECT_TRUE(
        vec3Near(demo.getEyePosition(), klVector3(0.0f, 0.1f * sinDeg(20.0f), 0.1f * cosDeg(20.0f)), 1e-5f));
    // The next update uses the clamped distance.
    demo.updateView();
    // Compared with the check above only z changes sign; the height is 0.1 sin 20 both times, so a
    // negative distance does not mirror the eye through the look-at point.
    EXPECT_TRUE(
        vec3Near(demo.getEyePosition(), klVector3(0.0f, 0.1f * sinDeg(20.0f), -0.1f * cosDeg(20.0f)), 1e-5f));

    // Starts from the clamped 0.1, not from -0.1: 0.1 + 0.4 = 0.5.
    demo.zoomFarther();
    EXPECT_FLOAT_EQ(demo.m_viewDistance, 0.5f);
}

// The shorter window side keeps the base half extent and the longer one is multiplied by the ratio
// of long to short side. The base is 1 at near distance 1 in perspective, and the view distance 15
// in orthographic view, where the box is also centred on the look-at point. A window with a zero
// side yields an invalid projection.
TEST(DemoCamera, ProjectionFollowsWindowShape)
{
    struct ProjectionCase
    {
        const char* name;
        int width;
        int height;
        int orthographic;
        klVector3 lookAt;
        bool valid;
        float left, right, bottom, top, zNear, zFar;
    };

    // In the wide orthographic row around (1, 2, 3) the half extents are 15 * 640 / 480 = 20
    // across and 15 upwards, so left and right are 1 - 20 = -19 and 1 + 20 = 21, bottom and top 2
    // - 15 = -13 and 2 + 15 = 17.
    const ProjectionCase cases[] = {
        {"square perspective", 640, 640, 0, klVector3(), true, -1.0f, 1.0f, -1.0f, 1.0f, 1.0f, 10000.0f},
        {"wide perspective", 640, 480, 0, klVector3(), true, -4.0f / 3.0f, 4.0f / 3.0f, -1.0f, 1.0f, 1.0f,
         10000.0f},
        // A tall window gets the aspect on the vertical extent, so that its picture keeps its proportions.
        {"tall perspective", 480, 640, 0, klVector3(), true, -1.0f, 1.0f, -4.0f / 3.0f, 4.0f / 3.0f, 1.0f,
         10000.0f},
        {"square orthographic", 640, 640, 1, klVector3(), true, -15.0f, 15.0f, -15.0f, 15.0f, -1000.0f,
         1000.0f},
        {"wide orthographic around a point", 640, 480, 1, klVector3(1.0f, 2.0f, 3.0f), true, -19.0f, 21.0f,
         -13.0f, 17.0f, -1000.0f, 1000.0f},
        {"tall orthographic", 480, 640, 1, klVector3(), true, -15.0f, 15.0f, -20.0f, 20.0f, -1000.0f,
         1000.0f},
        {"no size yet", 0, 0, 0, klVector3(), false, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"zero height", 640, 0, 0, klVector3(), false, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const ProjectionCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestDemo demo;
        demo.m_orthographic = c.orthographic;
        demo.m_lookAtPoint = c.lookAt;
        // The mode and look-at point have to be set before this call, because the resize is what
        // computes the projection and the eye from them.
        demo.onResize(c.width, c.height);
        EXPECT_EQ(demo.m_windowWidth, c.width);
        EXPECT_EQ(demo.m_windowHeight, c.height);
        const OrbitProjection& p = demo.lastProjection();
        // An ASSERT ends the whole test, not just this row: with a wrong validity flag the extents
        // below would mean nothing.
        ASSERT_EQ(p.m_valid, c.valid);
        // The eye is recomputed even when no projection can be set up.
        EXPECT_TRUE(vec3Near(demo.getEyePosition(),
                             orbitEyePosition(20.0f, 0.0f, klVector3(0.0f, 1.0f, 0.0f), 2, 15.0f, c.lookAt),
                             CAMERA_TOLERANCE));
        // The extents of an invalid projection are left unchecked; the zeros in those rows only
        // fill the table.
        if (!c.valid)
        {
            continue;
        }
        EXPECT_EQ(p.m_orthographic, c.orthographic != 0);
        EXPECT_NEAR(p.m_left, c.left, CAMERA_TOLERANCE);
        EXPECT_NEAR(p.m_right, c.right, CAMERA_TOLERANCE);
        EXPECT_NEAR(p.m_bottom, c.bottom, CAMERA_TOLERANCE);
        EXPECT_NEAR(p.m_top, c.top, CAMERA_TOLERANCE);
        EXPECT_FLOAT_EQ(p.m_near, c.zNear);
        EXPECT_FLOAT_EQ(p.m_far, c.zFar);
    }
}

// Window pixels count from the top left with y downwards, while world y points up, so y 0 maps to
// the top extent. When the window has no size the pixel is ignored, and the ray ends straight
// ahead on the far plane in perspective or at the look-at point in orthographic view.
TEST(DemoCamera, PickRayEndInBothProjections)
{
    struct PickCase
    {
        const char* name;
        int width;
        int height;
        int orthographic;
        int x;
        int y;
        klVector3 end;
    };

    // Perspective: eye (0, 0, -15) looking along +z with up y, so screen right is -x; the far plane is
    // 10000 ahead and spans 2 * 10000 * tan(45 degrees) vertically, times the aspect horizontally.
    // Orthographic: distance 15 around (1, 2, 3), extents (20, 15) in a 640x480 window.
    const PickCase cases[] = {
        {"perspective centre", 640, 480, 0, 320, 240, klVector3(0.0f, 0.0f, 9985.0f)},
        {"perspective top left", 640, 480, 0, 0, 0, klVector3(40000.0f / 3.0f, 10000.0f, 9985.0f)},
        {"perspective bottom right", 640, 480, 0, 640, 480, klVector3(-40000.0f / 3.0f, -10000.0f, 9985.0f)},
        {"perspective square top left", 640, 640, 0, 0, 0, klVector3(10000.0f, 10000.0f, 9985.0f)},
        {"perspective tall top left", 480, 640, 0, 0, 0, klVector3(10000.0f, 40000.0f / 3.0f, 9985.0f)},
        {"perspective without window size", 0, 0, 0, 10, 10, klVector3(0.0f, 0.0f, 9985.0f)},
        {"orthographic top left", 640, 480, 1, 0, 0, klVector3(-19.0f, 17.0f, 3.0f)},
        {"orthographic bottom right", 640, 480, 1, 640, 480, klVector3(21.0f, -13.0f, 3.0f)},
        {"orthographic quarter", 640, 480, 1, 160, 120, klVector3(-9.0f, 9.5f, 3.0f)},
        {"orthographic without window size", 0, 0, 1, 10, 10, klVector3(1.0f, 2.0f, 3.0f)},
    };
    for (const PickCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestDemo demo;
        // The default elevation of 20 would tilt the far plane; a level camera keeps the expected
        // end points simple enough to write by hand.
        demo.m_elevationDeg = 0.0f;
        demo.m_orthographic = c.orthographic;
        if (c.orthographic)
        {
            // Only orthographic rows move the look-at point; the perspective rows rely on the
            // origin to have the eye at (0, 0, -15).
            demo.m_lookAtPoint = klVector3(1.0f, 2.0f, 3.0f);
        }
        demo.onResize(c.width, c.height);
        EXPECT_TRUE(vec3Near(demo.pickRayEnd(c.x, c.y), c.end, PICK_TOLERANCE));
    }
}

// With the modifier held, button 0 rotates by 0.2 degrees per pixel, button 1 pans, and button 2
// changes the distance by 0.02 per vertical pixel while ignoring horizontal motion. Unlike the
// orbit keys, a drag may leave a negative angle behind.
TEST(DemoInput, ModifierDragsRotatePanAndZoom)
{
    struct DragCase
    {
        const char* name;
        int button;
        int orthographic;
        int dx;
        int dy;
        float azimuth;
        float elevation;
        float distance;
        klVector3 lookAt;
    };

    // Pan steps for a level camera at distance 15 in a 640x480 window: one pixel is 80000/3/640 far-plane
    // units (perspective, scaled by 0.001) or 40/640 world units (orthographic); screen right is -x in
    // perspective and +x in orthographic view.
    const DragCase cases[] = {
        {"left rotates", 0, 0, -10, 5, -2.0f, 1.0f, 15.0f, klVector3()},
        {"left far keeps negative azimuth", 0, 0, -1799, 0, -359.8f, 0.0f, 15.0f, klVector3()},
        {"left full turn wraps to zero", 0, 0, -1800, 0, 0.0f, 0.0f, 15.0f, klVector3()},
        {"elevation wraps at 180", 0, 0, 0, 905, 0.0f, 1.0f, 15.0f, klVector3()},
        {"right zooms", 2, 0, 7, 100, 0.0f, 0.0f, 13.0f, klVector3()},
        {"right zoom stops at 0.1", 2, 0, 0, 1000, 0.0f, 0.0f, 0.1f, klVector3()},
        {"middle pans in perspective", 1, 0, 10, -20, 0.0f, 0.0f, 15.0f,
         klVector3(10.0f * 0.001f * 80000.0f / 3.0f / 640.0f, -20.0f * 0.001f * 20000.0f / 480.0f, 0.0f)},
        {"middle pans in orthographic", 1, 1, 10, -20, 0.0f, 0.0f, 15.0f,
         klVector3(-10.0f * 40.0f / 640.0f, -20.0f * 30.0f / 480.0f, 0.0f)},
    };
    for (const DragCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestDemo demo;
        demo.m_elevationDeg = 0.0f;
        demo.m_orthographic = c.orthographic;
        // Panning converts pixels to world units through the window size, so the size must be
        // known before the drag.
        demo.onResize(640, 480);
        // Set before the press so that the mask is right whenever the demo reads it during the
        // gesture.
        demo.m_heldModifiers = 4;
        // A second argument of 0 means pressed. The press position is the reference point of the
        // drag: the move below counts only as its difference from (100, 100).
        demo.onMouseButton(c.button, 0, 100, 100);
        // The mask holds one bit per button number: 1 for left, 2 for middle, 4 for right.
        EXPECT_EQ(demo.m_buttonMask, 1 << c.button);
        demo.onMouseMove(100 + c.dx, 100 + c.dy);
        EXPECT_NEAR(demo.m_azimuthDeg, c.azimuth, 1e-3f);
        EXPECT_NEAR(demo.m_elevationDeg, c.elevation, 1e-3f);
        EXPECT_NEAR(demo.m_viewDistance, c.distance, 1e-4f);
        EXPECT_TRUE(vec3Near(demo.m_lookAtPoint, c.lookAt, 1e-3f));
        // The view follows the drag at once.
        EXPECT_TRUE(
            vec3Near(demo.getEyePosition(),
                     orbitEyePosition(demo.m_elevationDeg, demo.m_azimuthDeg, klVector3(0.0f, 1.0f, 0.0f), 2,
                                      demo.m_viewDistance, demo.m_lookAtPoint),
                     CAMERA_TOLERANCE));
    }
}

// Buttons accumulate in the mask while pressed, but releasing any one of them empties it, so the
// left button no longer counts as held after the right one is let go.
TEST(DemoInput, DragNeedsModifierAndReleaseClearsAllButtons)
{
    TestDemo demo;
    demo.onResize(640, 480);
    demo.onMouseButton(0, 0, 100, 100);
    demo.onMouseButton(2, 0, 100, 100);
    EXPECT_EQ(demo.m_buttonMask, 1 | 4);
    // With a modifier this move of (-50, 50) would have turned the camera by -10 degrees or zoomed
    // by 1; both values must still be at their defaults.
    demo.onMouseMove(50, 150);
    EXPECT_FLOAT_EQ(demo.m_azimuthDeg, 0.0f);
    EXPECT_FLOAT_EQ(demo.m_viewDistance, 15.0f);

    // State 1 is a release. Button 0 was never released here, yet its bit must go as well.
    demo.onMouseButton(2, 1, 50, 150);
    EXPECT_EQ(demo.m_buttonMask, 0);

    // Left and button 3 together: no rotation even with the modifier.
    demo.m_heldModifiers = 4;
    demo.onMouseButton(0, 0, 50, 150);
    demo.onMouseButton(3, 0, 50, 150);
    // The mask is now 1 | 8 = 9. With the left button alone, these -40 pixels would have turned
    // the azimuth by -8 degrees.
    demo.onMouseMove(10, 150);
    EXPECT_FLOAT_EQ(demo.m_azimuthDeg, 0.0f);
}

// One demo lives through the whole test, so every block starts from the state the previous one
// left. The later numbers depend on this order.
TEST(DemoInput, KeyTable)
{
    struct FlagKey
    {
        unsigned char key;
        int flag;
    };

    // Each key owns one bit and case matters: 'c' is 8 but 'C' is 2048. Two presses have to
    // restore 0, which also keeps the next row's comparison exact.
    const FlagKey flagKeys[] = {{'w', 1},    {'a', 2},    {'y', 4},   {'c', 8},   {'d', 16},
                                {'h', 32},   {'t', 64},   {'p', 128}, {'m', 256}, {'n', 512},
                                {'1', 1024}, {'C', 2048}, {'L', 4096}};
    TestDemo demo;
    for (const FlagKey& k : flagKeys)
    {
        SCOPED_TRACE(std::string(1, (char)k.key));
        demo.onKey(k.key, 0, 0);
        EXPECT_EQ(demo.m_debugFlags, k.flag);
        demo.onKey(k.key, 0, 0);
        EXPECT_EQ(demo.m_debugFlags, 0);
    }

    // The speed moves in steps of 10: one '+' takes 40 to 50, and six '-' take it to 50 - 60 =
    // -10.
    demo.onKey('+', 0, 0);
    EXPECT_FLOAT_EQ(demo.m_projectileSpeed, 50.0f);
    for (int i = 0; i < 6; ++i)
    {
        demo.onKey('-', 0, 0);
    }
    // No lower bound.
    EXPECT_FLOAT_EQ(demo.m_projectileSpeed, -10.0f);

    // Turning the shadows on must leave texturing on too; 'u' then switches texturing off by
    // itself.
    demo.onKey('g', 0, 0);
    EXPECT_TRUE(demo.m_shadowsOn);
    EXPECT_TRUE(demo.m_drawer->isTexturingOn());
    demo.onKey('u', 0, 0);
    EXPECT_FALSE(demo.m_drawer->isTexturingOn());
    demo.onKey('i', 0, 0);
    EXPECT_TRUE(demo.isPaused());
    // The demo was paused by 'i' just above, so this single step has to work while paused.
    demo.onKey('s', 0, 0);
    EXPECT_EQ(demo.m_steps, 1);

    // 'o' switches the projection without a view update.
    demo.onResize(640, 480);
    demo.onKey('o', 0, 0);
    EXPECT_EQ(demo.m_orthographic, 1);
    EXPECT_FALSE(demo.lastProjection().m_orthographic);
    // Any nonzero value counts as on. From 7 the key must reach 0, which a logical not does and
    // flipping the lowest bit (giving 6) would not.
    demo.m_orthographic = 7;
    demo.onKey('o', 0, 0);
    EXPECT_EQ(demo.m_orthographic, 0);

    // Letters that move the camera; unknown keys do nothing.
    demo.onKey('l', 0, 0);
    EXPECT_FLOAT_EQ(demo.m_azimuthDeg, 355.0f);
    demo.onKey('r', 0, 0);
    demo.onKey('r', 0, 0);
    EXPECT_FLOAT_EQ(demo.m_azimuthDeg, 5.0f);
    demo.onKey('f', 0, 0);
    EXPECT_FLOAT_EQ(demo.m_elevationDeg, 25.0f);
    demo.onKey('b', 0, 0);
    demo.onKey('b', 0, 0);
    EXPECT_FLOAT_EQ(demo.m_elevationDeg, 15.0f);
    demo.onKey('z', 0, 0);
    EXPECT_FLOAT_EQ(demo.m_viewDistance, 14.6f);
    demo.onKey('x', 0, 0);
    demo.onKey('x', 0, 0);
    EXPECT_FLOAT_EQ(demo.m_viewDistance, 15.4f);
    demo.onKey('Q', 0, 0);
    demo.onKey(' ', 0, 0);
    demo.onKey('=', 0, 0);
    demo.onKey('.', 0, 0);
    EXPECT_EQ(demo.m_debugFlags, 0);
    EXPECT_FLOAT_EQ(demo.m_azimuthDeg, 5.0f);
}

// The cursor starts at the root, a digit from 1 up enters that child of the current node, and 0
// goes back to the parent, staying put at the root.
TEST(DemoInput, DigitKeysWalkTheProfileTree)
{
    static const char* const LABEL = "DemoInput digit key region";
    // Entering and leaving the scope once creates a node under the root. This has to happen before
    // '1' is pressed, or the cursor might have no child to enter.
    enterProfileScope(LABEL);
    leaveProfileScope();

    TestDemo demo;
    ASSERT_EQ(demo.m_profileCursor->getParentNode(), profileRoot());
    // "1" enters the newest child and also toggles 1024.
    demo.onKey('1', 0, 0);
    ASSERT_NE(demo.m_profileCursor->getParentNode(), profileRoot());
    // Both sides are C string pointers and EXPECT_EQ compares their addresses, not their text.
    // That is why the label is one named constant instead of a literal repeated here.
    EXPECT_EQ(demo.m_profileCursor->getParentNode()->getLabel(), LABEL);
    EXPECT_EQ(demo.m_debugFlags, 1024);
    // Past the end of the (empty) child list the cursor stays.
    demo.onKey('9', 0, 0);
    EXPECT_EQ(demo.m_profileCursor->getParentNode()->getLabel(), LABEL);
    demo.onKey('0', 0, 0);
    EXPECT_EQ(demo.m_profileCursor->getParentNode(), profileRoot());
    demo.onKey('0', 0, 0);
    EXPECT_EQ(demo.m_profileCursor->getParentNode(), profileRoot());
    EXPECT_EQ(demo.m_debugFlags, 1024);
}

// The shape is created on demand: null at first, then a box with half extents of 0.5, and the same
// pointer on later calls.
TEST(DemoLaunch, ProjectileShapeIsOneHalfUnitBoxMadeOnce)
{
    TestDemo demo;
    EXPECT_EQ(demo.m_projectileShape, nullptr);
    demo.ensureProjectileShape();
    klBoxShape* shape = demo.m_projectileShape;
    ASSERT_NE(shape, nullptr);
    const klVector3 outer = shape->outerHalfExtents();
    EXPECT_FLOAT_EQ(outer.x(), 0.5f);
    EXPECT_FLOAT_EQ(outer.z(), 0.5f);
    demo.ensureProjectileShape();
    EXPECT_EQ(demo.m_projectileShape, shape); // the demo deletes it with itself
}

// A running demo steps on each tick; a paused one only redraws, so the camera can still be moved
// and seen.
TEST(DemoInput, TickRedrawsOnlyWhilePaused)
{
    TestDemo demo;
    demo.tick();
    EXPECT_EQ(demo.m_steps, 1);
    EXPECT_EQ(demo.m_displays, 0);
    demo.togglePause();
    demo.tick();
    EXPECT_EQ(demo.m_steps, 1);
    EXPECT_EQ(demo.m_displays, 1);
}

// Shapes that count their destructions, to prove every shape is deleted exactly once.
static int s_sphereDeletions = 0;
// Kept outside the objects because the tests read the counts after the objects are gone.
static int s_compoundDeletions = 0;

class CountingSphere : public klSphereShape
{
public:
    CountingSphere()
        : klSphereShape(1.0f)
    {
    }

    ~CountingSphere() override { ++s_sphereDeletions; }
};

class CountingCompound : public klCompoundShape
{
public:
    ~CountingCompound() override { ++s_compoundDeletions; }
};

/// A wrapper of the uniform-scaling type around one shape.
class TestWrapper : public klWrapperShape
{
public:
    // The wrapper does not own the wrapped shape: its destructor leaves it alone, so whoever
    // deletes the wrapper must also free the inner shape, exactly once.
    explicit TestWrapper(klCollisionShape* wrapped)
        : m_wrapped(wrapped)
    {
        // Marks the object as a uniform-scaling shape, which the base constructor cannot know.
        m_shapeType = SHAPE_UNIFORM_SCALING;
    }

    // Shares the sphere counter, so totals in tests that use a wrapper include it.
    ~TestWrapper() override { ++s_sphereDeletions; }

    klCollisionShape* getWrappedShape() const override { return m_wrapped; }

    // An empty box at the origin will do, because the wrapper only serves the traversal test and
    // is never put into a world.
    void computeAabb(const klTransform&, klVector3& aabbMin, klVector3& aabbMax) const override
    {
        aabbMin.setZero();
        aabbMax.setZero();
    }

    void setLocalScaling(const klVector3& scaling) override { m_scaling = scaling; }

    const klVector3& getLocalScaling() const override { return m_scaling; }

    void computeLocalInertia(float, klVector3& inertia) const override { inertia.setZero(); }

    const char* getName() const override { return "TestWrapper"; }

    void setMargin(float) override {}

    float getMargin() const override { return 0.0f; }

private:
    klCollisionShape* m_wrapped;
    klVector3 m_scaling;
};

/// A Raytracer with test access to its fields.
class TestRaytracer : public Raytracer
{
public:
    using Raytracer::m_azimuthDeg;
    using Raytracer::m_elevationDeg;
    using Raytracer::m_imageScale;
    using Raytracer::m_refineCountdown;
    using Raytracer::m_shapes;
    using Raytracer::m_viewDistance;
};

class RaytracerShapes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The counters outlive each test, so without this reset one test's deletions would show up
        // in the next one's totals.
        s_sphereDeletions = 0;
        s_compoundDeletions = 0;
    }
};

// With the unique flag, a shape already listed or a null one is refused and the call returns
// false. Without it everything is appended, null and repeats included. Listing a shape twice must
// not lead to deleting it twice.
TEST_F(RaytracerShapes, AddShapeUniqueAndNot)
{
    TestRaytracer demo;
    CountingSphere* a = new CountingSphere();
    EXPECT_TRUE(demo.addShape(a, true));
    EXPECT_FALSE(demo.addShape(a, true));
    EXPECT_FALSE(demo.addShape(nullptr, true));
    EXPECT_TRUE(demo.addShape(a, false));
    EXPECT_TRUE(demo.addShape(nullptr, false));
    ASSERT_EQ(demo.m_shapes.size(), 3);
    EXPECT_EQ(demo.m_shapes[0], a);
    EXPECT_EQ(demo.m_shapes[1], a);
    EXPECT_EQ(demo.m_shapes[2], nullptr);
    // Three entries in room for four, as growth by doubling gives: 1, 2, 4.
    EXPECT_EQ(demo.m_shapes.capacity(), 4);
}

// Compacting fills a removed slot from the end of the list, so the order of the survivors changes
// and a null swapped in from the end may remain.
TEST_F(RaytracerShapes, CompactRemovesNullsAndDuplicatesBySwapping)
{
    TestRaytracer demo;
    klCollisionShape* a = new CountingSphere();
    klCollisionShape* b = new CountingSphere();
    klCollisionShape* c = new CountingSphere();
    klCollisionShape* const listed[] = {a, nullptr, b, a, nullptr, c, b};
    for (klCollisionShape* shape : listed)
    {
        demo.addShape(shape, false);
    }
    // The list goes from [a, null, b, a, null, c, b] to [a, null, b, b, null, c], then [a, c, b,
    // b, null], and ends as [a, c, b, null].
    demo.compactShapes();
    // Worked by hand: the duplicate a swaps with the last b, the first null with c, the second b with the
    // remaining null, which then sits in the last slot and stays.
    ASSERT_EQ(demo.m_shapes.size(), 4);
    EXPECT_EQ(demo.m_shapes[0], a);
    EXPECT_EQ(demo.m_shapes[1], c);
    EXPECT_EQ(demo.m_shapes[2], b);
    EXPECT_EQ(demo.m_shapes[3], nullptr);
    // Runs with a null still listed, so deletion has to skip null entries; the count of 3 is one
    // for each sphere.
    demo.deleteAllShapes();
    EXPECT_EQ(s_sphereDeletions, 3);
}

// The tree is outer {a, wrapper(b), inner {c}, a}. Children are visited in order and depth first,
// so the expected list is a, b, c, a, or a, b, c when only unique shapes are taken.
TEST_F(RaytracerShapes, CollectFollowsCompoundsAndWrappers)
{
    TestRaytracer demo;
    klCollisionShape* a = new CountingSphere();
    klCollisionShape* b = new CountingSphere();
    klCollisionShape* c = new CountingSphere();
    CountingCompound* inner = new CountingCompound();
    inner->addChildShape(klTransform::getIdentity(), c);
    TestWrapper* wrapper = new TestWrapper(b);
    CountingCompound* outer = new CountingCompound();
    outer->addChildShape(klTransform::getIdentity(), a);
    outer->addChildShape(klTransform::getIdentity(), wrapper);
    outer->addChildShape(klTransform::getIdentity(), inner);
    outer->addChildShape(klTransform::getIdentity(), a);

    // The starting compound and the wrapper and compound reached as children are never added.
    demo.collectChildShapes(outer, false, false);
    ASSERT_EQ(demo.m_shapes.size(), 4);
    EXPECT_EQ(demo.m_shapes[0], a);
    EXPECT_EQ(demo.m_shapes[1], b);
    EXPECT_EQ(demo.m_shapes[2], c);
    EXPECT_EQ(demo.m_shapes[3], a);

    // Clearing only forgets the pointers. The shapes stay alive through the compound, as the
    // deletion counts at the end confirm.
    demo.m_shapes.clear();
    demo.collectChildShapes(outer, true, false);
    ASSERT_EQ(demo.m_shapes.size(), 3);

    // A plain shape is added only as a child; a null one reached as a child adds a null entry.
    demo.m_shapes.clear();
    demo.collectChildShapes(a, true, false);
    EXPECT_EQ(demo.m_shapes.size(), 0);
    // The last argument says whether the shape was reached as a child. Only the first of these two
    // calls passes true, hence a single null entry.
    demo.collectChildShapes(nullptr, false, true);
    demo.collectChildShapes(nullptr, false, false);
    ASSERT_EQ(demo.m_shapes.size(), 1);
    EXPECT_EQ(demo.m_shapes[0], nullptr);

    // Deleting follows the same paths and also frees the wrapper and the compound nested in the listed
    // one, although collecting never adds them.
    demo.m_shapes.clear();
    // The outer compound is the sole entry, so everything else has to be found through it. Shape a
    // is a child twice and must still be deleted once.
    demo.addShape(outer, true);
    demo.deleteAllShapes();
    EXPECT_EQ(s_compoundDeletions, 2);
    // a, b, c and the wrapper, each once.
    EXPECT_EQ(s_sphereDeletions, 4);
    EXPECT_EQ(demo.m_shapes.size(), 0);
    // The list gives its storage back as well, rather than just dropping to size 0.
    EXPECT_EQ(demo.m_shapes.capacity(), 0);
}

// The shapes are reachable in different ways: shared is listed twice and also used by a world
// object, compound is known only through its world object, and child only through compound. The
// destructor therefore has to gather shapes from the world and merge duplicates before deleting.
TEST_F(RaytracerShapes, DestructorDeletesSharedShapeOnce)
{
    // Allocated on the heap so that the test picks the moment of destruction and can still read
    // the counters afterwards.
    TestRaytracer* demo = new TestRaytracer();
    klCollisionWorld* world = demo->createCollisionWorld();
    ASSERT_NE(world, nullptr);
    CountingSphere* shared = new CountingSphere();
    CountingCompound* compound = new CountingCompound();
    klCollisionShape* child = new CountingSphere();
    compound->addChildShape(klTransform::getIdentity(), child);
    demo->addShape(shared, false);
    demo->addShape(shared, false);
    demo->addShape(nullptr, false);
    addRaytracerObject(world, shared, klVector3(0.0f, 0.0f, 0.0f));
    addRaytracerObject(world, compound, klVector3(5.0f, 0.0f, 0.0f));
    // A missing shape gets no object (the world could not box it).
    EXPECT_EQ(addRaytracerObject(world, nullptr, klVector3(0.0f, 0.0f, 0.0f)), nullptr);
    EXPECT_EQ(world->getObjectCount(), 2);

    delete demo;
    // The two spheres are shared and child.
    EXPECT_EQ(s_sphereDeletions, 2);
    EXPECT_EQ(s_compoundDeletions, 1);
}

// The printed line is matched in full, newline included, so changing the format or the cylinder's
// size breaks this test. The full extents 12 x 8 x 8 describe a cylinder lying along x with radius
// 4.
TEST(RaytracerBuild, BuildSceneCreatesTheCylinderAndPrintsItsExtents)
{
    TestRaytracer demo;
    ::testing::internal::CaptureStdout();
    demo.buildScene();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Aabb FULL extents: (12.00,8.00,8.00)\n");
    klCollisionWorld* world = demo.getWorld();
    ASSERT_NE(world, nullptr);
    ASSERT_EQ(world->getObjectCount(), 1);
    ASSERT_EQ(demo.m_shapes.size(), 1);
    // The world object and the shape list refer to the same shape, which is why deletion has to
    // cope with a shape reachable both ways.
    EXPECT_EQ(world->getObjectArray()[0]->getCollisionShape(), demo.m_shapes[0]);
    // Both textures start out white.
    for (int i = 0; i < 65536; i += 4099)
    {
        EXPECT_EQ(Raytracer::s_pixelBuffer[i], 255);
    }
}

// Keys that change the camera or the image scale restart the refinement countdown at 60. Home and
// unknown keys leave it at its starting value of 1.
TEST(RaytracerKeys, SpecialKeyTable)
{
    struct KeyCase
    {
        const char* name;
        int key;
        float startScale;
        int countdown;
        float scale;
        float azimuth;
        float elevation;
        bool paused;
    };

    // The scale moves by 0.25 and is held between 1 and 100: 1 - 0.25 = 0.75 goes back to 1, and
    // 99.9 + 0.25 = 100.15 is cut to 100.
    const KeyCase cases[] = {
        {"left", 100, 20.0f, 60, 20.0f, 355.0f, 20.0f, false},
        {"up", 101, 20.0f, 60, 20.0f, 0.0f, 25.0f, false},
        {"right", 102, 20.0f, 60, 20.0f, 5.0f, 20.0f, false},
        {"down", 103, 20.0f, 60, 20.0f, 0.0f, 15.0f, false},
        {"page up", 104, 20.0f, 60, 19.75f, 0.0f, 20.0f, false},
        {"page up stays at 1", 104, 1.0f, 60, 1.0f, 0.0f, 20.0f, false},
        {"page down", 105, 20.0f, 60, 20.25f, 0.0f, 20.0f, false},
        {"page down stops at 100", 105, 99.9f, 60, 100.0f, 0.0f, 20.0f, false},
        {"home pauses, countdown kept", 106, 20.0f, 1, 20.0f, 0.0f, 20.0f, true},
        {"other key", 107, 20.0f, 1, 20.0f, 0.0f, 20.0f, false},
    };
    for (const KeyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestRaytracer demo;
        demo.m_imageScale = c.startScale;
        demo.onSpecialKey(c.key, 0, 0);
        EXPECT_EQ(demo.m_refineCountdown, c.countdown);
        EXPECT_FLOAT_EQ(demo.m_imageScale, c.scale);
        EXPECT_FLOAT_EQ(demo.m_azimuthDeg, c.azimuth);
        EXPECT_FLOAT_EQ(demo.m_elevationDeg, c.elevation);
        EXPECT_EQ(demo.isPaused(), c.paused);
    }
}

/// Counts the renders and remembers the rays of the last one.
class RenderCounter : public RaytracerObserver
{
public:
    void specialKeyPressed(int) override {}

    void imageScaleChanged(float) override {}

    void pauseToggled(bool) override {}

    void imageRendered(int level, int, int rays) override
    {
        // The level is used directly as an index, so it must be 0 or 1.
        ++m_renders[level];
        m_lastRays = rays;
    }

    void frameShown(int) override {}

    int m_renders[2] = {0, 0};
    // Starts at -1 so that a render reported with 0 rays differs from no render at all.
    int m_lastRays = -1;
};

class RaytracerRefinement : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Attached before anything is displayed, so that even the first render is counted.
        m_demo.setObserver(&m_renders);
        ::testing::internal::CaptureStdout();
        m_demo.buildScene();
        ::testing::internal::GetCapturedStdout();
        // Comes before the resize, which recomputes the eye with the new distance. The resize also
        // supplies the window size without which no rays are cast.
        m_demo.setViewDistance(30.0f);
        m_demo.onResize(640, 640);
    }

    /// Runs frames until a render happens or limit frames have passed; returns the frames run.
    int framesUntilRender(int limit)
    {
        // Remembers the counts on entry, so renders from earlier calls do not end the loop. The
        // frame that renders is included in the result, and limit + 1 means none did: 101 for a
        // limit of 100.
        const int coarse = renderCount(LEVEL_COARSE);
        const int fine = renderCount(LEVEL_FINE);
        for (int frame = 1; frame <= limit; ++frame)
        {
            m_demo.onDisplay();
            if (renderCount(LEVEL_COARSE) != coarse || renderCount(LEVEL_FINE) != fine)
            {
                return frame;
            }
        }
        return limit + 1;
    }

    // Rows are stored one after another, 256 bytes each, so x must stay within 0 to 255 or the
    // read lands in a neighbouring row.
    static unsigned char finePixel(int x, int y) { return Raytracer::s_pixelBuffer[y * 256 + x]; }

    int renderCount(int level) const { return m_renders.m_renders[level]; }

    int lastRayCount() const { return m_renders.m_lastRays; }

    // Declared before m_demo and therefore destroyed after it, so the demo's observer pointer
    // stays valid for the demo's whole life.
    RenderCounter m_renders;
    TestRaytracer m_demo;
};

// Each display counts down by one until 0. The initial 1 reaches 0 on the first frame, which
// renders the fine image at once. A key sets 60: the next frame renders the coarse image and
// leaves 59, and the 59th frame after that renders the fine one. At 0 nothing more is rendered.
TEST_F(RaytracerRefinement, FirstFrameIsFineAndKeysRefineCoarseThenFine)
{
    EXPECT_EQ(framesUntilRender(1), 1);
    EXPECT_EQ(renderCount(LEVEL_FINE), 1);
    EXPECT_EQ(renderCount(LEVEL_COARSE), 0);
    EXPECT_EQ(lastRayCount(), 256 * 256);
    EXPECT_EQ(m_demo.m_refineCountdown, 0);
    EXPECT_EQ(framesUntilRender(100), 101);

    m_demo.onSpecialKey(102, 0, 0);
    EXPECT_EQ(framesUntilRender(1), 1);
    EXPECT_EQ(renderCount(LEVEL_COARSE), 1);
    EXPECT_EQ(lastRayCount(), 64 * 64);
    EXPECT_EQ(m_demo.m_refineCountdown, 59);
    EXPECT_EQ(framesUntilRender(100), 59);
    EXPECT_EQ(renderCount(LEVEL_FINE), 2);
    EXPECT_EQ(m_demo.m_refineCountdown, 0);
    EXPECT_EQ(framesUntilRender(100), 101);

    // A key while waiting restarts at 60; Home does not touch the countdown.
    m_demo.onSpecialKey(100, 0, 0);
    EXPECT_EQ(framesUntilRender(30), 1);
    // Home pauses the demo, but the test calls onDisplay() itself, so the countdown goes on from
    // 59 and stands at 39 after these 20 quiet frames.
    m_demo.onSpecialKey(106, 0, 0);
    EXPECT_EQ(framesUntilRender(20), 21);
    m_demo.onSpecialKey(100, 0, 0);
    EXPECT_EQ(framesUntilRender(1), 1);
    EXPECT_EQ(renderCount(LEVEL_COARSE), 3);
    // Had the second key not restarted the countdown, the fine image would have come well before
    // 59 frames.
    EXPECT_EQ(framesUntilRender(100), 59);
}

// The camera sits 20 degrees above the cylinder but still looks at right angles to its axis along
// x. A circular section looks the same from every such angle, so the outline stays 12 by 8.
TEST_F(RaytracerRefinement, FineImageShowsTheCylinderAtTheDefaultCamera)
{
    m_demo.onDisplay();
    ASSERT_EQ(renderCount(LEVEL_FINE), 1);
    // The image is 20 units high and wide (256 pixels, texel i at (127.5 - i) 20/256): the cylinder spans
    // 12 units across and its circular section 8 units vertically around the centre; head-on pixels
    // saturate.
    EXPECT_EQ(finePixel(128, 128), 255);
    // Column 198 lies at (127.5 - 198) * 20 / 256 = -5.51, inside the half length of 6, while
    // column 208 lies at -6.29, outside it. Row 73 is at 4.26, just beyond the radius of 4.
    EXPECT_EQ(finePixel(198, 128), 255);
    EXPECT_EQ(finePixel(58, 128), 255);
    EXPECT_EQ(finePixel(208, 128), ORTHO_BACKGROUND);
    EXPECT_EQ(finePixel(48, 128), ORTHO_BACKGROUND);
    EXPECT_EQ(finePixel(128, 73), ORTHO_BACKGROUND);
    EXPECT_EQ(finePixel(128, 183), ORTHO_BACKGROUND);
    for (int i = 0; i < 256; ++i)
    {
        EXPECT_EQ(finePixel(i, 0), ORTHO_BACKGROUND);
        EXPECT_EQ(finePixel(0, i), ORTHO_BACKGROUND);
    }
    // Rows 83 and 172 sit 44.5 rows above and below the centre: the ray meets the section at height 44.5 *
    // 20/256, the normal is tilted by asin(3.4766 / 4) from the ray, so the gray is 255 * (cos + 0.25).
    const float offset = 44.5f * 20.0f / 256.0f / 4.0f;
    // The offset is 3.4766 / 4 = 0.869, so the cosine is about 0.495 and the expected gray about
    // 190, well below saturation. This pair checks the shading, not just the outline.
    const float expected = 255.0f * (std::sqrt(1.0f - offset * offset) + 0.25f);
    EXPECT_NEAR((float)finePixel(128, 83), expected, 3.0f);
    EXPECT_NEAR((float)finePixel(128, 172), expected, 3.0f);
}

TEST_F(RaytracerRefinement, RenderRaisesTheDistanceAndSkipsWithoutWindowSize)
{
    // Puts the eye at distance 12 first, so the later check at 30 can pass only if rendering
    // raised the distance and also recomputed the eye.
    m_demo.setViewDistance(12.0f);
    m_demo.updateView();
    m_demo.onDisplay();
    EXPECT_FLOAT_EQ(m_demo.m_viewDistance, 30.0f);
    EXPECT_TRUE(vec3Near(m_demo.getEyePosition(),
                         klVector3(0.0f, 30.0f * sinDeg(20.0f), -30.0f * cosDeg(20.0f)), 1e-3f));
    EXPECT_EQ(finePixel(128, 128), 255);

    // A second demo that never gets a resize. Building its scene overwrites the shared pixel
    // buffer, so the first demo's pixel is read before this point.
    TestRaytracer unsized;
    RenderCounter unsizedRenders;
    unsized.setObserver(&unsizedRenders);
    ::testing::internal::CaptureStdout();
    unsized.buildScene();
    ::testing::internal::GetCapturedStdout();
    unsized.onDisplay();
    // The countdown still runs out and the observer still hears of a fine render, but with 0 rays.
    EXPECT_EQ(unsized.m_refineCountdown, 0);
    EXPECT_EQ(unsizedRenders.m_renders[LEVEL_FINE], 1);
    EXPECT_EQ(unsizedRenders.m_lastRays, 0);
}
