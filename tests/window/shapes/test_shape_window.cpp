// The shape drawer in a real window under a private Xvfb: every shape shows its colour where it stands and
// the background stays between them; the checker texture modulates each shape with its light and dark
// squares on either side of the shape's x = 0; lit faces face outwards, through scaling wrappers and on
// both sides of mesh triangles; wire frames show mesh edges in their own colours; shadow volumes cover
// the swept silhouette of a sphere and the swept triangles of a mesh. Each picture also proves that the
// hull caches are made once, and only for the shapes drawn from hulls.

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
const Rgb AMBER = {0.9f, 0.5f, 0.1f};
const Rgb MINT = {0.5f, 0.9f, 0.5f};
const Rgb LAVENDER = {0.5f, 0.5f, 0.9f};
const Rgb PALE = {0.9f, 0.9f, 0.9f};
const Rgb ROSE = {0.9f, 0.5f, 0.5f};
// The plane y = -14 shows as a horizontal line across the window.
const Rgb ORANGE = {1.0f, 0.6f, 0.2f};
const float PLANE_Y = -14.0f;

// Sphere r 2 at (-10, 9); cylinders at (-3, 9) upright, (5, 9) along x, (11.5, 9) along z (seen end-on);
// the compound at (-6, -4) holds a sphere of radius 1.5 at x -2.5 and an upright cylinder at x +2.5; the
// box of half extents (2, 1.5, 1) stands at (11.5, -4). Along y = 2.5: an upright capsule (radius 1, half
// height 1.5) at x -12.5, an upright cone (radius 1, height 2) at -6.5, a multi-sphere at 0 (radius 1 at
// x -1.5, radius 1.5 at x +1.5), the same cone scaled by 1.5 at 6.5, and a 4 x 3 mesh rectangle at 11.5
// (two triangles split along its rising diagonal); the mesh scaled by (1.5, 1, 1) at (2, -9.5). The
// samples keep clear of the outlines (the hulls lie inside the true shapes) and of the checker's edges
// at local x = 0. The texture follows the frame the geometry is drawn in: each sphere's own for a
// multi-sphere, the unscaled cone's for the wrapper.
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
    {"capsule left", -13.0f, 2.5f, -0.5f, AMBER},
    {"capsule right", -12.0f, 3.0f, 0.5f, AMBER},
    {"cone left", -6.85f, 2.0f, -0.35f, MINT},
    {"cone right", -6.15f, 2.0f, 0.35f, MINT},
    {"multi-sphere's small sphere", -1.8f, 2.5f, -0.3f, LAVENDER},
    {"multi-sphere's large sphere", 1.9f, 2.7f, 0.4f, LAVENDER},
    {"scaled cone left", 5.975f, 1.75f, -0.35f, MINT},
    {"scaled cone right", 7.025f, 1.75f, 0.35f, MINT},
    {"mesh's upper left triangle", 10.5f, 3.3f, -1.0f, PALE},
    {"mesh's lower right triangle", 12.5f, 1.7f, 1.0f, PALE},
    {"scaled mesh's upper left triangle", 0.5f, -8.7f, -1.5f, ROSE},
    {"scaled mesh's lower right triangle", 3.5f, -10.3f, 1.5f, ROSE},
};

// The mesh triangles' face normal is (0, -1, 3) / sqrt(10): lit from the viewer they show 3 / sqrt(10) of
// their colour.
const float MESH_LIGHT_SHARE = 0.94868f;

// Places where no shape is: between the shapes, just outside their outlines, and between the compound's
// children.
const float BACKGROUND_POINTS[][2] = {{-6.5f, 9.0f},  {0.5f, 9.0f},    {9.0f, 12.0f},  {-10.0f, 11.6f},
                                      {-12.6f, 9.0f}, {-6.0f, -4.0f},  {5.0f, 11.0f},  {11.5f, 11.6f},
                                      {0.0f, 0.0f},   {10.0f, -10.0f}, {11.5f, -1.9f}, {13.9f, -4.0f},
                                      {-9.5f, 2.5f},  {-6.5f, 3.8f},   {-4.0f, 2.5f},  {4.3f, 2.5f},
                                      {8.7f, 2.5f},   {11.5f, 0.8f},   {-1.4f, -9.5f}, {5.4f, -9.5f}};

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
        EXPECT_EQ(m_ready.rfind("shapes ready caches=6 texture=", 0), 0u) << m_ready;
        EXPECT_NE(m_ready, "shapes ready caches=6 texture=0 state=clean");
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
    // Three cylinders, the compound's cylinder, the capsule and the cone are drawn from hulls, one cache
    // each, made once although the scene was drawn twice; the scaled cone shares the cone's, the
    // multi-sphere draws its spheres and the meshes their triangles. Without texturing no texture exists.
    EXPECT_EQ(m_ready, "shapes ready caches=6 texture=0 state=clean");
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

TEST_F(ShapeWindowTest, WireFrameModeDrawsOnlyMeshEdgesInTheirColours)
{
    show("wireframe");
    for (const Sample& s : SAMPLES)
    {
        EXPECT_TRUE(isBackground(m_image, s.x, s.y)) << s.name;
    }
    EXPECT_TRUE(isBackground(m_image, 0.0f, PLANE_Y + 0.01f));
    EXPECT_TRUE(isBackground(m_image, 0.0f, PLANE_Y - 0.01f));

    // Each triangle's edges in red (first to second corner), green (third to second) and blue (third to
    // first), in full colour although texture and light are on: the rectangle's bottom and left edges
    // are red, its right and top edges green, the shared diagonal blue.
    struct Edge
    {
        const char* name;
        float x;
        float y;
        Rgb colour;
    };

    const Edge EDGES[] = {
        {"bottom", 11.5f, 1.0f, {1, 0, 0}},   {"left", 9.5f, 2.0f, {1, 0, 0}},
        {"right", 13.5f, 2.0f, {0, 1, 0}},    {"top", 11.0f, 4.0f, {0, 1, 0}},
        {"diagonal", 11.5f, 2.5f, {0, 0, 1}}, {"scaled mesh's diagonal", 2.0f, -9.5f, {0, 0, 1}},
    };
    for (const Edge& e : EDGES)
    {
        SCOPED_TRACE(e.name);
        // A one-pixel line lands on either side of a pixel border.
        bool found = false;
        for (float dx : {-0.05f, 0.0f, 0.05f})
        {
            for (float dy : {-0.05f, 0.0f, 0.05f})
            {
                found = found || pixelIs(m_image, e.x + dx, e.y + dy, e.colour.r * 255, e.colour.g * 255,
                                         e.colour.b * 255, CHANNEL_TOLERANCE);
            }
        }
        EXPECT_TRUE(found);
    }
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
    // The scaled cone is lit like the cone at the same point of its frame: its normals stay unit length
    // through the scaling.
    for (float dx : {-0.2f, 0.0f, 0.3f})
    {
        SCOPED_TRACE("cone point " + std::to_string(dx));
        const int cx = pixelX(-6.5f + dx);
        const int cy = pixelY(2.1f);
        EXPECT_GT(m_image.green(cx, cy), int(0.7f * 255 * MINT.g));
        EXPECT_TRUE(pixelIs(m_image, 6.5f + 1.5f * dx, 2.5f + 1.5f * (2.1f - 2.5f), m_image.red(cx, cy),
                            m_image.green(cx, cy), m_image.blue(cx, cy), CHANNEL_TOLERANCE));
    }
    // Both mesh triangles light up on the side the viewer sees, whichever way they are wound.
    for (const Sample& s : {SAMPLES[22], SAMPLES[23], SAMPLES[24], SAMPLES[25]})
    {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(pixelIs(m_image, s.x, s.y, s.colour.r * 255 * MESH_LIGHT_SHARE,
                            s.colour.g * 255 * MESH_LIGHT_SHARE, s.colour.b * 255 * MESH_LIGHT_SHARE,
                            CHANNEL_TOLERANCE + 1));
    }
    quit();
}

TEST_F(ShapeWindowTest, ShadowVolumesSweepTheSilhouette)
{
    show("shadow");
    // Every convex shape's hull is needed for its silhouette: the two spheres, the box and the
    // multi-sphere now have caches too; the scaled cone still shares the cone's.
    EXPECT_EQ(m_ready, "shapes ready caches=10 texture=0 state=clean");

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
    // Each mesh triangle is swept down by 4, the rectangle at (11.5, 1 to 4) over y -3 to 4 and the
    // scaled one at (2, -11 to -8) over -15 to -8; nothing above them or past the sweep.
    for (const auto& p :
         {std::make_pair(11.5f, -1.0f), std::make_pair(10.0f, 0.5f), std::make_pair(13.0f, 3.5f),
          std::make_pair(2.0f, -13.5f), std::make_pair(4.5f, -8.5f)})
    {
        EXPECT_TRUE(pixelIs(m_image, p.first, p.second, SHADOW[0], SHADOW[1], SHADOW[2], CHANNEL_TOLERANCE))
            << p.first << ", " << p.second;
    }
    EXPECT_TRUE(isBackground(m_image, 11.5f, 4.3f));
    EXPECT_TRUE(isBackground(m_image, 11.5f, -3.3f));
    EXPECT_TRUE(isBackground(m_image, 2.0f, -7.7f));
    // The scaled cone's base rim (y 1) is swept by 4 in the wrapper's frame, not by 4 in the cone's.
    EXPECT_TRUE(pixelIs(m_image, 6.5f, -2.7f, SHADOW[0], SHADOW[1], SHADOW[2], CHANNEL_TOLERANCE));
    EXPECT_TRUE(isBackground(m_image, 6.5f, -3.3f));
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
    EXPECT_EQ(m_ready.rfind("shapes ready caches=6 texture=", 0), 0u) << m_ready;
    quit(VALGRIND_TIMEOUT_MS);
}
