// The shape drawer in a real window under a private Xvfb: every shape shows its colour where it stands and
// the background stays between them; the checker texture modulates each shape with its light and dark
// squares on either side of the shape's x = 0; lit faces face outwards; shadow volumes cover the swept
// silhouette of a sphere and nothing else. Each picture also proves that the hull caches are made once.

#include "tools/harness/klWindowHarness.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const char* const SHAPES_PROGRAM = KELVRA_BIN_DIR "/kelvra-shapes-window";
const char* const SHAPES_TITLE = "Kelvra Shape Drawer Test";
const int TIMEOUT_MS = 30000;
const int WINDOW_SIZE = 640;
// The program's view: 32 units across the window, the origin at its centre.
const float PIXELS_PER_UNIT = 20.0f;
const float HALF_VIEW = 16.0f;
// glClearColor(0.2, 0.2, 0.2).
const int BACKGROUND = 51;
// Rounding of 8-bit channels through the pipeline.
const int CHANNEL_TOLERANCE = 3;
const float CHECKER_DARK_SHARE = 180.0f / 255.0f;

struct Rgb
{
    float r;
    float g;
    float b;
};

/// A point of a shape's interior (world x, y) with the shape's colour, its position in the shape's own
/// frame (which the texture follows) and the shape's name.
struct Sample
{
    const char* name;
    float x;
    float y;
    float localX;
    Rgb colour;
};

const Rgb RED = {0.9f, 0.1f, 0.1f};
const Rgb GREEN = {0.1f, 0.9f, 0.1f};
const Rgb BLUE = {0.1f, 0.1f, 0.9f};
const Rgb YELLOW = {0.9f, 0.9f, 0.1f};
const Rgb CYAN = {0.1f, 0.8f, 0.8f};
const Rgb MAGENTA = {0.9f, 0.1f, 0.9f};
// The plane y = -14 shows as a horizontal line across the window.
const Rgb ORANGE = {1.0f, 0.6f, 0.2f};
const float PLANE_Y = -14.0f;

// Sphere r 2 at (-10, 9); cylinders at (-3, 9) upright, (5, 9) along x, (11.5, 9) along z (seen end-on);
// the compound at (-6, -4) holds a sphere of radius 1.5 at x -2.5 and an upright cylinder at x +2.5; the
// box of half extents (2, 1.5, 1) stands at (11.5, -4). The
// samples keep clear of the outlines (the hulls lie inside the true shapes) and of the checker's edges
// at local x = 0.
const Sample SAMPLES[] = {
    {"sphere left", -10.8f, 9.0f, -0.8f, RED},
    {"sphere right", -9.2f, 9.3f, 0.8f, RED},
    {"upright cylinder left", -3.7f, 10.5f, -0.7f, GREEN},
    {"upright cylinder right", -2.3f, 7.5f, 0.7f, GREEN},
    {"x cylinder left", 3.8f, 9.0f, -1.2f, BLUE},
    {"x cylinder right", 6.2f, 9.5f, 1.2f, BLUE},
    {"z cylinder left", 10.6f, 9.0f, -0.9f, YELLOW},
    {"z cylinder right", 12.4f, 8.5f, 0.9f, YELLOW},
    {"compound sphere left", -9.2f, -4.0f, -0.7f, CYAN},
    {"compound sphere right", -7.8f, -4.0f, 0.7f, CYAN},
    {"compound cylinder left", -4.2f, -5.0f, -0.7f, CYAN},
    {"compound cylinder right", -2.8f, -3.0f, 0.7f, CYAN},
    {"box left", 10.5f, -4.0f, -1.0f, MAGENTA},
    {"box right", 12.5f, -3.0f, 1.0f, MAGENTA},
};

// Places where no shape is: between the shapes, just outside their outlines, and between the compound's
// children.
const float BACKGROUND_POINTS[][2] = {{-6.5f, 9.0f},  {0.5f, 9.0f},    {9.0f, 12.0f},  {-10.0f, 11.6f},
                                      {-12.6f, 9.0f}, {-6.0f, -4.0f},  {5.0f, 11.0f},  {11.5f, 11.6f},
                                      {0.0f, 0.0f},   {10.0f, -10.0f}, {11.5f, -1.9f}, {13.9f, -4.0f}};

int pixelX(float x)
{
    return int(std::floor((x + HALF_VIEW) * PIXELS_PER_UNIT));
}

int pixelY(float y)
{
    return int(std::floor((HALF_VIEW - y) * PIXELS_PER_UNIT));
}

::testing::AssertionResult pixelIs(const klImage& image, float x, float y, float r, float g, float b,
                                   int tolerance)
{
    const int px = pixelX(x);
    const int py = pixelY(y);
    const int expected[3] = {int(std::lround(r)), int(std::lround(g)), int(std::lround(b))};
    const int actual[3] = {image.red(px, py), image.green(px, py), image.blue(px, py)};
    for (int c = 0; c < 3; ++c)
    {
        if (std::abs(actual[c] - expected[c]) > tolerance)
        {
            return ::testing::AssertionFailure()
                   << "pixel (" << px << ", " << py << ") is (" << actual[0] << ", " << actual[1] << ", "
                   << actual[2] << "), expected (" << expected[0] << ", " << expected[1] << ", "
                   << expected[2] << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult isBackground(const klImage& image, float x, float y)
{
    return pixelIs(image, x, y, BACKGROUND, BACKGROUND, BACKGROUND, CHANNEL_TOLERANCE);
}

class ShapeWindowTest : public ::testing::Test
{
protected:
    /// Starts the program in `mode` (under `launcher` when given), waits for its ready line and captures
    /// the picture.
    void show(const std::string& mode, const std::vector<std::string>& launcher = {},
              int timeoutMs = TIMEOUT_MS)
    {
        std::string error;
        ASSERT_TRUE(m_server.start(TIMEOUT_MS, error)) << error;
        ASSERT_TRUE(m_session.open(m_server.displayName(), error)) << error;
        // The strict environment aborts on any GL call made without a current context.
        std::vector<std::pair<std::string, std::string>> env = klStrictGlEnvironment();
        env.push_back({"DISPLAY", m_server.displayName()});
        std::vector<std::string> argv = launcher;
        argv.push_back(SHAPES_PROGRAM);
        argv.push_back(mode);
        ASSERT_TRUE(m_program.start(argv, env, error)) << error;
        ASSERT_TRUE(
            m_session.waitForWindow(SHAPES_TITLE, klDeadlineIn(timeoutMs), m_window, error, &m_program))
            << error << "\n"
            << m_program.transcript();
        ASSERT_TRUE(m_session.moveWindow(m_window, 0, 0, klDeadlineIn(TIMEOUT_MS)));
        size_t readyLine = 0;
        ASSERT_TRUE(m_program.waitForLine(
            0, klChildProcess::STREAM_STDOUT,
            [](const std::string& line) { return line.rfind("shapes ready ", 0) == 0; },
            klDeadlineIn(timeoutMs), &readyLine))
            << m_program.transcript();
        m_ready = m_program.lines()[readyLine].text;
        ASSERT_TRUE(m_session.captureStable(
            m_window, klDeadlineIn(timeoutMs), m_image,
            [](const klImage& image) { return image.width == WINDOW_SIZE && image.height == WINDOW_SIZE; }))
            << m_program.transcript();
    }

    /// Quits with 'q' and checks that the program released its drawer after the main loop.
    void quit(int timeoutMs = TIMEOUT_MS)
    {
        ASSERT_TRUE(m_session.pressKey(m_window, 'q'));
        EXPECT_TRUE(m_program.waitForExactLine(0, klChildProcess::STREAM_STDOUT, "drawer released",
                                               klDeadlineIn(timeoutMs)))
            << m_program.transcript();
        int status = -1;
        ASSERT_TRUE(m_program.waitForExit(klDeadlineIn(timeoutMs), status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << m_program.transcript();
    }

    /// The textured picture: a texture exists, and the texture's s follows each shape's x, a light square
    /// (255) just left of x = 0 and a dark one (180) just right of it, both times the shape's colour.
    void expectCheckeredShapes()
    {
        EXPECT_EQ(m_ready.rfind("shapes ready caches=4 texture=", 0), 0u) << m_ready;
        EXPECT_NE(m_ready, "shapes ready caches=4 texture=0 state=clean");
        // Texturing and texture generation end with each draw, so later drawing is not textured.
        EXPECT_EQ(m_ready.substr(m_ready.size() - 12), " state=clean") << m_ready;
        for (const Sample& s : SAMPLES)
        {
            SCOPED_TRACE(s.name);
            const float share = s.localX < 0.0f ? 1.0f : CHECKER_DARK_SHARE;
            EXPECT_TRUE(pixelIs(m_image, s.x, s.y, s.colour.r * 255 * share, s.colour.g * 255 * share,
                                s.colour.b * 255 * share, CHANNEL_TOLERANCE + 1));
        }
        for (const auto& p : BACKGROUND_POINTS)
        {
            EXPECT_TRUE(isBackground(m_image, p[0], p[1])) << p[0] << ", " << p[1];
        }
    }

    void TearDown() override { m_program.kill(); }

    klXvfbServer m_server;
    klXSession m_session;
    klChildProcess m_program;
    klXSession::WindowId m_window = 0;
    klImage m_image;
    std::string m_ready;
};

} // namespace

TEST_F(ShapeWindowTest, EveryShapeShowsItsColourWhereItStands)
{
    show("plain");
    // Three cylinders and the compound's cylinder are drawn from hulls, one cache each, made once although
    // the scene was drawn twice; without texturing no texture exists.
    EXPECT_EQ(m_ready, "shapes ready caches=4 texture=0 state=clean");
    for (const Sample& s : SAMPLES)
    {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(pixelIs(m_image, s.x, s.y, s.colour.r * 255, s.colour.g * 255, s.colour.b * 255,
                            CHANNEL_TOLERANCE));
    }
    for (const auto& p : BACKGROUND_POINTS)
    {
        EXPECT_TRUE(isBackground(m_image, p[0], p[1])) << p[0] << ", " << p[1];
    }
    // The plane's line: one of the two pixel rows at its height, all across, and nothing a pixel further.
    for (float x : {-15.0f, -5.0f, 7.0f, 15.0f})
    {
        const bool onLine = pixelIs(m_image, x, PLANE_Y + 0.01f, ORANGE.r * 255, ORANGE.g * 255,
                                    ORANGE.b * 255, CHANNEL_TOLERANCE) ||
                            pixelIs(m_image, x, PLANE_Y - 0.01f, ORANGE.r * 255, ORANGE.g * 255,
                                    ORANGE.b * 255, CHANNEL_TOLERANCE);
        EXPECT_TRUE(onLine) << x;
        EXPECT_TRUE(isBackground(m_image, x, PLANE_Y + 0.1f));
        EXPECT_TRUE(isBackground(m_image, x, PLANE_Y - 0.1f));
    }
    quit();
}

TEST_F(ShapeWindowTest, TheCheckerTextureModulatesEveryShape)
{
    show("textured");
    expectCheckeredShapes();
    quit();
}

TEST_F(ShapeWindowTest, TheTextureIsMadeWhenTexturingIsSwitchedOnAfterAnUntexturedDraw)
{
    show("late-texture");
    expectCheckeredShapes();
    quit();
}

TEST_F(ShapeWindowTest, WireFrameModeDrawsNoConvexShapeOrPlane)
{
    show("wireframe");
    for (const Sample& s : SAMPLES)
    {
        EXPECT_TRUE(isBackground(m_image, s.x, s.y)) << s.name;
    }
    EXPECT_TRUE(isBackground(m_image, 0.0f, PLANE_Y + 0.01f));
    EXPECT_TRUE(isBackground(m_image, 0.0f, PLANE_Y - 0.01f));
    quit();
}

TEST_F(ShapeWindowTest, LitFacesTurnTheirNormalsOutwards)
{
    show("lit");
    // One light from the viewer and no ambient light: a face shows its colour times the cosine between its
    // outward unit normal and the view, and would stay black with inward normals. At 0.6 of the sphere's
    // radius from its centre the cosine is 0.8, whatever the radius (unit normals); per-vertex lighting
    // over the coarse sphere allows some slack.
    const float LIGHTING_TOLERANCE = 0.1f * 255;
    EXPECT_TRUE(
        pixelIs(m_image, -10.0f, 9.0f, RED.r * 255, RED.g * 255, RED.b * 255, int(LIGHTING_TOLERANCE)));
    EXPECT_TRUE(
        pixelIs(m_image, -8.8f, 9.0f, RED.r * 204, RED.g * 204, RED.b * 204, int(LIGHTING_TOLERANCE)));
    EXPECT_TRUE(
        pixelIs(m_image, -8.5f, -4.0f, CYAN.r * 255, CYAN.g * 255, CYAN.b * 255, int(LIGHTING_TOLERANCE)));
    // The box's front, the end-on cylinder's cap and the upright cylinder's front face the light.
    EXPECT_TRUE(
        pixelIs(m_image, 11.5f, -4.0f, MAGENTA.r * 255, MAGENTA.g * 255, MAGENTA.b * 255, CHANNEL_TOLERANCE));
    for (const Sample& s : {SAMPLES[1], SAMPLES[6], SAMPLES[7]})
    {
        SCOPED_TRACE(s.name);
        const int px = pixelX(s.x);
        const int py = pixelY(s.y);
        const float brightest = std::max(s.colour.r, std::max(s.colour.g, s.colour.b));
        const int channel = brightest == s.colour.r ? m_image.red(px, py) : m_image.green(px, py);
        EXPECT_GT(channel, int(0.7f * 255 * brightest));
    }
    quit();
}

TEST_F(ShapeWindowTest, ShadowVolumesSweepTheSilhouette)
{
    show("shadow");
    // Every convex shape's hull is needed for its silhouette: the two spheres and the box now have caches
    // too.
    EXPECT_EQ(m_ready, "shapes ready caches=7 texture=0 state=clean");

    struct SweptSphere
    {
        float x;
        float y;
        float radius;
    };

    const SweptSphere SPHERES[] = {{-10.0f, 9.0f, 2.0f}, {-8.5f, -4.0f, 1.5f}};
    const float SHADOW[3] = {0.3f * 255, 255, 0.3f * 255};
    for (const SweptSphere& s : SPHERES)
    {
        SCOPED_TRACE("sphere at " + std::to_string(s.x) + ", " + std::to_string(s.y));
        // The silhouette seen along (0, -4, 0) is the ring around the sphere's y axis; swept down by 4 it
        // covers the band below the centre, as wide as the sphere.
        for (float depth : {1.0f, 2.5f, 3.5f})
        {
            EXPECT_TRUE(
                pixelIs(m_image, s.x, s.y - depth, SHADOW[0], SHADOW[1], SHADOW[2], CHANNEL_TOLERANCE));
            EXPECT_TRUE(pixelIs(m_image, s.x - 0.6f * s.radius, s.y - depth, SHADOW[0], SHADOW[1], SHADOW[2],
                                CHANNEL_TOLERANCE));
        }
        // Above the ring no face is swept, below the sweep's end and beside the sphere nothing either.
        EXPECT_TRUE(isBackground(m_image, s.x, s.y + 0.7f * s.radius));
        EXPECT_TRUE(isBackground(m_image, s.x, s.y - 5.0f));
        EXPECT_TRUE(isBackground(m_image, s.x + 1.3f * s.radius, s.y - 2.0f));
    }
    quit();
}

TEST_F(ShapeWindowTest, CachesAndTextureAreReleasedWithoutLeaksUnderValgrind)
{
    if (std::system("valgrind --version > /dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "valgrind is not installed";
    }
    // The textured shadowless picture makes hull caches and the checker texture; valgrind's exit status
    // counts every definite or possible leak and every memory error outside the software driver's own.
    const int VALGRIND_TIMEOUT_MS = 100000;
    const std::string log = std::string(KELVRA_TEST_WORK_DIR) + "/shapes-valgrind.log";
    show("textured",
         {"valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite,possible",
          "--show-leak-kinds=definite,possible", "--keep-debuginfo=yes", "--error-exitcode=9",
          "--suppressions=" KELVRA_GL_SUPPRESSIONS, "--log-file=" + log},
         VALGRIND_TIMEOUT_MS);
    EXPECT_EQ(m_ready.rfind("shapes ready caches=4 texture=", 0), 0u) << m_ready;
    quit(VALGRIND_TIMEOUT_MS);
}
