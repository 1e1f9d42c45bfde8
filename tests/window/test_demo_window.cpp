// The ray-tracer demo in a real window under a private Xvfb: title and size, the textured quad over the
// clear colour, the refinement countdown driven by real keys, and both ways of quitting.
//
// The plain program is checked through its window; the probe program (the same demo with an observer that
// prints one stderr line per frame, render, key effect and main-loop return) lets the tests follow the
// countdown frame by frame. Window pixels are compared with the headless renderer's image of the same
// camera, displayed the way the fixed-function pipeline does it (bilinear filtering, clamped to the edge
// texels).

#include "demo/OrthoRenderer.h"
#include "demo/RaytracerScene.h"
#include "tools/harness/klWindowHarness.h"

#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

static const char* const DEMO_PROGRAM = KELVRA_BIN_DIR "/kelvra-raytracer";
static const char* const PROBE_PROGRAM = KELVRA_BIN_DIR "/kelvra-raytracer-probe";
static const char* const DEMO_TITLE = "Kelvra Grayscale Ortho Raytracer Demo";
static const char* const CYLINDER_EXTENTS_LINE = "Aabb FULL extents: (12.00,8.00,8.00)";

// Generous: a sanitizer build casts the fine image far more slowly than a release build.
static const int DEMO_TIMEOUT_MS = 60000;

static const int WINDOW_SIZE = 640;

// The quad spans -1..1 at depth 1.1 under a frustum with near plane 1 and half-width 1: it covers
// window pixels 320 -/+ 320 / 1.1, that is about 91% of the window around its centre.
static const double QUAD_LOW = 320.0 - 320.0 / 1.1;
static const double QUAD_HIGH = 320.0 + 320.0 / 1.1;
static const int QUAD_FIRST_PIXEL = 29; // first pixel whose centre lies inside the quad
static const int QUAD_LAST_PIXEL = 610;

// glClearColor(0.7, ...) in an 8-bit channel.
static const int CLEAR_LEVEL_LOW = 178;
static const int CLEAR_LEVEL_HIGH = 179;

// Texture filtering in the software rasteriser works with 8-bit weights.
static const int DISPLAY_TOLERANCE = 3;

// Allowed error of a row mean of the shading ramp.
static const double RAMP_TOLERANCE = 4.0;

static const int GLUT_KEY_CODE_LEFT = 100;
static const int GLUT_KEY_CODE_PAGE_UP = 104;
static const int GLUT_KEY_CODE_HOME = 106;

// An idle demo sleeps between events: over an idle period it may use this share of one core at most.
// Generous, since the measurement also sees whatever the process does while it is being woken.
static const double IDLE_CORES_BOUND = 0.1;
static const int IDLE_PERIOD_MS = 1000;
// Frames an idle period may still show (an expose from the server redraws once); a redraw loop shows
// hundreds.
static const int IDLE_FRAMES_BOUND = 2;

// ---------------------------------------------------------------------------------------------------------
// Reference images

// A square luminance texture of the demo's render levels.
struct Texture
{
    int size = 0;
    std::vector<unsigned char> texels;

    /// Texel (x, y), clamped to the edge as the demo's textures are.
    int at(int x, int y) const
    {
        x = std::min(size - 1, std::max(0, x));
        y = std::min(size - 1, std::max(0, y));
        return texels[size_t(y) * size_t(size) + size_t(x)];
    }
};

// The headless renderer's image of the demo scene for a camera at the given angles (others at defaults).
static Texture renderReference(int size, float azimuthDeg, float elevationDeg)
{
    RaytracerScene scene;
    buildRaytracerScene(scene);
    OrthoView view = defaultOrthoView();
    view.m_azimuthDeg = azimuthDeg;
    view.m_elevationDeg = elevationDeg;
    updateOrthoViewEye(view);
    Texture texture;
    texture.size = size;
    texture.texels.assign(size_t(size) * size_t(size), 0);
    renderOrthoImage(view, scene.m_parts.m_world, size, texture.texels.data());
    destroyRaytracerScene(scene);
    return texture;
}

// World coordinate of the centre of texel `index` (column or row) of an image with `size` texels that spans
// 20 units: the rays go through texel centres, (size - 1)/2 - index steps from the image centre.
static double texelWorld(int index, int size)
{
    return ((size - 1) / 2.0 - index) * 20.0 / size;
}

// The fine image worked out by hand for the first camera (elevation 20, azimuth 0): the rays run
// perpendicular to the cylinder's axis, so texel row j at Y = texelWorld(j) sees the side at
// n.d = -sqrt(1 - (Y/r)^2) wherever |Y| < r and |X| <= 6.
static Texture analyticCylinderTexture(int size, double radius)
{
    Texture texture;
    texture.size = size;
    texture.texels.assign(size_t(size) * size_t(size), ORTHO_BACKGROUND);
    for (int j = 0; j < size; ++j)
    {
        double y = texelWorld(j, size);
        for (int i = 0; i < size; ++i)
        {
            double x = texelWorld(i, size);
            if (std::fabs(x) <= 6.0 && std::fabs(y) < radius)
            {
                double g = std::min(1.0, std::sqrt(1.0 - (y / radius) * (y / radius)) + 0.25);
                texture.texels[size_t(j) * size_t(size) + size_t(i)] = (unsigned char)(g * 255.0);
            }
        }
    }
    return texture;
}

static bool insideQuad(int pixel)
{
    return pixel >= QUAD_FIRST_PIXEL && pixel <= QUAD_LAST_PIXEL;
}

// Texture coordinate of a window pixel centre along one axis (window row 0, at the top, shows texture
// row 0), within 0..1.
static double quadCoordinate(int pixel)
{
    double s = (pixel + 0.5 - QUAD_LOW) / (QUAD_HIGH - QUAD_LOW);
    return std::min(1.0, std::max(0.0, s));
}

// Displayed level of a window pixel inside the quad: bilinear filtering in which texels outside the
// texture repeat the edge texels.
static double displayedLevel(const Texture& texture, int x, int y)
{
    double u = quadCoordinate(x) * texture.size - 0.5;
    double v = quadCoordinate(y) * texture.size - 0.5;
    int i = int(std::floor(u));
    int j = int(std::floor(v));
    double a = u - i;
    double b = v - j;
    return (1 - a) * (1 - b) * texture.at(i, j) + a * (1 - b) * texture.at(i + 1, j) +
           (1 - a) * b * texture.at(i, j + 1) + a * b * texture.at(i + 1, j + 1);
}

// Window pixel nearest to the centre of texel `index` of a texture with `size` texels per side.
static int texelCentrePixel(int index, int size)
{
    return int(std::floor(QUAD_LOW + (index + 0.5) * (QUAD_HIGH - QUAD_LOW) / size));
}

static bool isClearColour(const klImage& image, int x, int y)
{
    int level = 0;
    return image.isGray(x, y, level) && level >= CLEAR_LEVEL_LOW && level <= CLEAR_LEVEL_HIGH;
}

static void savePicture(const klImage& image, const std::string& name)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string path =
        std::string("window-") + info->test_suite_name() + "-" + info->name() + "-" + name + ".png";
    std::string error;
    if (klWritePng(path, image, error))
    {
        std::printf("saved the window picture as %s\n", path.c_str());
    }
}

// Compares the whole window with the texture shown on the quad over the clear colour.
static ::testing::AssertionResult showsTexture(const klImage& image, const Texture& texture)
{
    if (image.width != WINDOW_SIZE || image.height != WINDOW_SIZE)
    {
        return ::testing::AssertionFailure() << "window picture is " << image.width << "x" << image.height;
    }
    int mismatches = 0;
    std::string examples;
    for (int y = 0; y < image.height; ++y)
    {
        for (int x = 0; x < image.width; ++x)
        {
            int level = 0;
            bool gray = image.isGray(x, y, level);
            bool good = false;
            std::string expected;
            if (insideQuad(x) && insideQuad(y))
            {
                double want = displayedLevel(texture, x, y);
                good = gray && std::fabs(level - want) <= DISPLAY_TOLERANCE;
                expected = std::to_string(int(std::lround(want)));
            }
            else
            {
                good = isClearColour(image, x, y);
                expected = "clear colour";
            }
            if (!good && ++mismatches <= 8)
            {
                examples += "\n  (" + std::to_string(x) + "," + std::to_string(y) + "): rgb " +
                            std::to_string(image.red(x, y)) + "," + std::to_string(image.green(x, y)) + "," +
                            std::to_string(image.blue(x, y)) + ", expected " + expected;
            }
        }
    }
    if (mismatches == 0)
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << mismatches << " window pixels differ from the " << texture.size
                                         << "x" << texture.size << " image:" << examples;
}

// ---------------------------------------------------------------------------------------------------------
// Probe lines

static bool parseFrame(const std::string& line, int& frame, int& countdown)
{
    int used = 0;
    return std::sscanf(line.c_str(), "probe frame %d countdown %d%n", &frame, &countdown, &used) == 2 &&
           size_t(used) == line.size();
}

static bool parseScale(const std::string& line, double& scale)
{
    int used = 0;
    return std::sscanf(line.c_str(), "probe scale %lf%n", &scale, &used) == 1 && size_t(used) == line.size();
}

static bool isFrameLine(const std::string& line)
{
    int frame, countdown;
    return parseFrame(line, frame, countdown);
}

static std::string frameLine(int frame, int countdown)
{
    return "probe frame " + std::to_string(frame) + " countdown " + std::to_string(countdown);
}

static std::string renderLine(int level, int size)
{
    return "probe render " + std::to_string(level) + " " + std::to_string(size) + " rays " +
           std::to_string(size * size);
}

// CPU time (user and system, all threads) the process has used so far, in seconds; negative when its
// /proc entry cannot be read.
static double processCpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it start with field 3.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
    {
        return -1.0;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string skipped;
    for (int field = 3; field <= 13; ++field)
    {
        fields >> skipped;
    }
    unsigned long long userTicks = 0, systemTicks = 0;
    if (!(fields >> userTicks >> systemTicks))
    {
        return -1.0;
    }
    return double(userTicks + systemTicks) / double(::sysconf(_SC_CLK_TCK));
}

// Bounding box of the window pixels that `accept` takes; empty when none.
struct PixelBox
{
    int left = 0, top = 0, right = -1, bottom = -1;

    bool empty() const { return right < left; }

    int width() const { return right - left + 1; }

    int height() const { return bottom - top + 1; }

    double centreX() const { return (left + right + 1) / 2.0; }

    double centreY() const { return (top + bottom + 1) / 2.0; }
};

template <class Accept>
static PixelBox pixelBox(const klImage& image, Accept accept)
{
    PixelBox box;
    box.left = image.width;
    box.top = image.height;
    for (int y = 0; y < image.height; ++y)
    {
        for (int x = 0; x < image.width; ++x)
        {
            if (accept(x, y))
            {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
        }
    }
    return box;
}

// ---------------------------------------------------------------------------------------------------------
// Fixture: one private X server per test; the demo started on it with its window at the screen's corner.

class DemoWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_server.start(DEMO_TIMEOUT_MS, error)) << error;
        ASSERT_TRUE(m_session.open(m_server.displayName(), error)) << error;
    }

    // Starts a program with GL calls outside a context made fatal, and waits for its window.
    void launch(const char* program)
    {
        ASSERT_EQ(::access(program, X_OK), 0) << program << " is not built";
        std::vector<std::pair<std::string, std::string>> env = klStrictGlEnvironment();
        env.emplace_back("DISPLAY", m_server.displayName());
        std::string error;
        m_demo.reset(new klChildProcess);
        ASSERT_TRUE(m_demo->start({program}, env, error)) << error;
        ASSERT_TRUE(
            m_session.waitForWindow(DEMO_TITLE, klDeadlineIn(DEMO_TIMEOUT_MS), m_window, error, m_demo.get()))
            << error << "\n"
            << m_demo->transcript();
        ASSERT_TRUE(m_session.moveWindow(m_window, 0, 0, klDeadlineIn(DEMO_TIMEOUT_MS)));
    }

    // The scene line is printed before the window opens.
    bool hasCylinderScene()
    {
        size_t index = 0;
        bool found = m_demo->waitForLine(
            0, klChildProcess::STREAM_STDOUT,
            [](const std::string& line) { return line.rfind("Aabb FULL extents:", 0) == 0; },
            klDeadlineIn(2000), &index);
        return found && m_demo->lines()[index].text == CYLINDER_EXTENTS_LINE;
    }

    // Plain program: the first picture that shows the clear colour and stays put.
    void captureFirstImage(klImage& image)
    {
        ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(DEMO_TIMEOUT_MS), image,
                                            [](const klImage& shot) { return isClearColour(shot, 2, 2); }))
            << "the window never showed the clear colour\n"
            << m_demo->transcript();
    }

    // Probe: waits for the frame line with the given countdown at or after `from`; returns its index.
    size_t waitForFrame(size_t from, int countdown)
    {
        size_t index = 0;
        bool found = m_demo->waitForLine(
            from, klChildProcess::STREAM_STDERR,
            [countdown](const std::string& line)
            {
                int frame, value;
                return parseFrame(line, frame, value) && value == countdown;
            },
            klDeadlineIn(DEMO_TIMEOUT_MS), &index);
        EXPECT_TRUE(found) << "no frame with countdown " << countdown << "\n" << m_demo->transcript();
        return found ? index : m_demo->lineCount();
    }

    // Probe lines (stderr lines starting with "probe ") in [from, to].
    std::vector<std::string> probeLines(size_t from, size_t to)
    {
        std::vector<klChildProcess::Line> all = m_demo->lines();
        std::vector<std::string> result;
        for (size_t i = from; i <= to && i < all.size(); ++i)
        {
            if (all[i].stream == klChildProcess::STREAM_STDERR && all[i].text.rfind("probe ", 0) == 0)
            {
                result.push_back(all[i].text);
            }
        }
        return result;
    }

    // Number of the last frame reported before line `before`.
    int lastFrameBefore(size_t before)
    {
        std::vector<klChildProcess::Line> all = m_demo->lines();
        for (size_t i = std::min(before, all.size()); i-- > 0;)
        {
            int frame, countdown;
            if (parseFrame(all[i].text, frame, countdown))
            {
                return frame;
            }
        }
        return 0;
    }

    void pressKey(unsigned long keysym) { ASSERT_TRUE(m_session.pressKey(m_window, keysym)); }

    // Probe: waits for the line "probe key CODE" at or after `from`; returns its index.
    size_t waitForKey(size_t from, int code)
    {
        size_t index = 0;
        const std::string text = "probe key " + std::to_string(code);
        bool found = m_demo->waitForLine(
            from, klChildProcess::STREAM_STDERR, [&text](const std::string& line) { return line == text; },
            klDeadlineIn(DEMO_TIMEOUT_MS), &index);
        EXPECT_TRUE(found) << "no line \"" << text << "\"\n" << m_demo->transcript();
        return found ? index : m_demo->lineCount();
    }

    // Probe: leaves the demo alone for IDLE_PERIOD_MS and checks that it draws (almost) nothing and uses
    // (almost) no CPU meanwhile.
    void expectQuietFor(const char* what)
    {
        const size_t mark = m_demo->lineCount();
        const double cpuBefore = processCpuSeconds(m_demo->pid());
        const auto start = std::chrono::steady_clock::now();
        // A wait for a line that never comes: it ends at the deadline, or early if the demo exits.
        m_demo->waitForLine(
            mark, klChildProcess::STREAM_STDERR, [](const std::string&) { return false; },
            klDeadlineIn(IDLE_PERIOD_MS));
        const double cpuAfter = processCpuSeconds(m_demo->pid());
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(m_demo->isRunning()) << m_demo->transcript();
        ASSERT_GE(cpuBefore, 0.0);
        ASSERT_GE(cpuAfter, 0.0);
        int frames = 0;
        for (const std::string& line : probeLines(mark, m_demo->lineCount()))
        {
            frames += isFrameLine(line);
        }
        EXPECT_LE(frames, IDLE_FRAMES_BOUND) << what << ": frames drawn in " << seconds << " s without input";
        EXPECT_LT((cpuAfter - cpuBefore) / seconds, IDLE_CORES_BOUND)
            << what << ": " << cpuAfter - cpuBefore << " s of CPU in " << seconds << " s without input";
    }

    void expectCleanExit()
    {
        int status = 0;
        ASSERT_TRUE(m_demo->waitForExit(klDeadlineIn(DEMO_TIMEOUT_MS), status)) << m_demo->transcript();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                       << m_demo->transcript();
        EXPECT_EQ(WEXITSTATUS(status), 0) << m_demo->transcript();
    }

    klXvfbServer m_server;
    klXSession m_session;
    std::unique_ptr<klChildProcess> m_demo;
    klXSession::WindowId m_window = 0;
};

// ---------------------------------------------------------------------------------------------------------
// The plain program

TEST_F(DemoWindow, OpensOneSquareWindowWithTheDemoTitle)
{
    launch(DEMO_PROGRAM);
    klXSession::Geometry geometry;
    ASSERT_TRUE(m_session.geometry(m_window, geometry));
    EXPECT_EQ(geometry.width, WINDOW_SIZE);
    EXPECT_EQ(geometry.height, WINDOW_SIZE);
    EXPECT_EQ(m_session.findWindows(DEMO_TITLE).size(), 1u);
}

TEST_F(DemoWindow, QuadCoversTheCentreOverTheClearColour)
{
    launch(DEMO_PROGRAM);
    // Before the scene has a cylinder the textures stay white; with it, the image border is background.
    const int borderLevel = hasCylinderScene() ? ORTHO_BACKGROUND : 255;
    klImage image;
    captureFirstImage(image);
    ASSERT_EQ(image.width, WINDOW_SIZE);
    ASSERT_EQ(image.height, WINDOW_SIZE);

    // Quad edges along the middle row and column: the first and last pixels that differ from the clear
    // colour, within a couple of pixels of where the projection puts them.
    const int middle = WINDOW_SIZE / 2;
    int left = 0, right = WINDOW_SIZE - 1, top = 0, bottom = WINDOW_SIZE - 1;
    while (left < middle && isClearColour(image, left, middle))
    {
        ++left;
    }
    while (right > middle && isClearColour(image, right, middle))
    {
        --right;
    }
    while (top < middle && isClearColour(image, middle, top))
    {
        ++top;
    }
    while (bottom > middle && isClearColour(image, middle, bottom))
    {
        --bottom;
    }
    EXPECT_NEAR(left, QUAD_FIRST_PIXEL, 2);
    EXPECT_NEAR(top, QUAD_FIRST_PIXEL, 2);
    EXPECT_NEAR(right, QUAD_LAST_PIXEL, 2);
    EXPECT_NEAR(bottom, QUAD_LAST_PIXEL, 2);

    // Clear colour on every pixel of a frame around the quad.
    int clearMisses = 0;
    for (int i = 0; i < WINDOW_SIZE; ++i)
    {
        for (int d = 0; d < QUAD_FIRST_PIXEL - 2; ++d)
        {
            clearMisses += !isClearColour(image, i, d) + !isClearColour(image, i, WINDOW_SIZE - 1 - d) +
                           !isClearColour(image, d, i) + !isClearColour(image, WINDOW_SIZE - 1 - d, i);
        }
    }
    EXPECT_EQ(clearMisses, 0);

    // The quad's outermost pixels show the border texels themselves: clamped to the edge, the filter does
    // not blend them with a black border colour.
    int edgeMisses = 0;
    for (int i = QUAD_FIRST_PIXEL; i <= QUAD_LAST_PIXEL; i += 7)
    {
        for (int edge : {QUAD_FIRST_PIXEL, QUAD_LAST_PIXEL})
        {
            int level = 0;
            edgeMisses += !image.isGray(edge, i, level) || std::abs(level - borderLevel) > DISPLAY_TOLERANCE;
            edgeMisses += !image.isGray(i, edge, level) || std::abs(level - borderLevel) > DISPLAY_TOLERANCE;
        }
    }
    EXPECT_EQ(edgeMisses, 0) << "the quad's edge should show the border level " << borderLevel;

    // The outer two texel rings of the fine image, sampled at texel centres.
    const int size = 256;
    int ringMisses = 0;
    std::string firstMiss;
    for (int a = 0; a < size; ++a)
    {
        for (int b : {0, 1, size - 2, size - 1})
        {
            for (int pass = 0; pass < 2; ++pass)
            {
                int x = texelCentrePixel(pass ? a : b, size);
                int y = texelCentrePixel(pass ? b : a, size);
                int level = 0;
                if (!image.isGray(x, y, level) || std::abs(level - borderLevel) > DISPLAY_TOLERANCE)
                {
                    if (ringMisses++ == 0)
                    {
                        firstMiss =
                            std::to_string(x) + "," + std::to_string(y) + " = " + std::to_string(level);
                    }
                }
            }
        }
    }
    EXPECT_EQ(ringMisses, 0) << "border texels should be " << borderLevel << "; first miss at " << firstMiss;
    if (HasFailure())
    {
        savePicture(image, "first");
    }
}

TEST_F(DemoWindow, FirstImageIsTheFineCylinderImage)
{
    launch(DEMO_PROGRAM);
    ASSERT_TRUE(hasCylinderScene()) << "expected the line \"" << CYLINDER_EXTENTS_LINE << "\"\n"
                                    << m_demo->transcript();
    klImage image;
    captureFirstImage(image);

    // Independent of the renderer: seen from elevation 20 the cylinder (radius 4, half length 6 along x)
    // projects onto the rectangle |X| <= 6, |Y| <= 4 world units; the middle band |Y| < 4 sqrt(1 - 0.75^2)
    // faces the viewer within the saturation angle and shows 255, the image border shows the background.
    // The fine image spans 20 units in 256 texels; texel (i, j) sits at X = (127.5 - i) 20/256, likewise Y.
    struct Region
    {
        const char* name;
        double xLow, xHigh, yLow, yHigh;
        int level;
    };

    const Region REGIONS[] = {
        {"lit band", -5.6, 5.6, -2.4, 2.4, 255},
        {"beyond the right cap", 6.4, 9.9, -9.9, 9.9, ORTHO_BACKGROUND},
        {"beyond the left cap", -9.9, -6.4, -9.9, 9.9, ORTHO_BACKGROUND},
        {"above", -9.9, 9.9, 4.4, 9.9, ORTHO_BACKGROUND},
        {"below", -9.9, 9.9, -9.9, -4.4, ORTHO_BACKGROUND},
    };
    for (const Region& region : REGIONS)
    {
        SCOPED_TRACE(region.name);
        int misses = 0, samples = 0;
        for (int j = 0; j < 256; ++j)
        {
            for (int i = 0; i < 256; ++i)
            {
                double x = texelWorld(i, 256), y = texelWorld(j, 256);
                if (x < region.xLow || x > region.xHigh || y < region.yLow || y > region.yHigh)
                {
                    continue;
                }
                int level = 0;
                ++samples;
                misses += !image.isGray(texelCentrePixel(i, 256), texelCentrePixel(j, 256), level) ||
                          std::abs(level - region.level) > DISPLAY_TOLERANCE;
            }
        }
        EXPECT_GT(samples, 100);
        EXPECT_EQ(misses, 0) << "of " << samples << " texels";
    }

    // The shading ramp towards the silhouette: g = min(1, sqrt(1 - (Y/r)^2) + 0.25) with r between the
    // cylinder's radius and radius plus margin. Row means, because the cast's hit normals carry a little
    // noise from pixel to pixel.
    const Texture lowRamp = analyticCylinderTexture(256, 4.0);
    const Texture highRamp = analyticCylinderTexture(256, 4.0 + 0.04);
    int rampRows = 0;
    for (int j = 0; j < 256; ++j)
    {
        double y = texelWorld(j, 256);
        if (std::fabs(y) < 2.8 || std::fabs(y) > 3.8)
        {
            continue;
        }
        double actual = 0.0, low = 0.0, high = 0.0;
        int count = 0;
        for (int i = 0; i < 256; ++i)
        {
            if (std::fabs(texelWorld(i, 256)) > 5.0)
            {
                continue;
            }
            int px = texelCentrePixel(i, 256), py = texelCentrePixel(j, 256);
            actual += image.red(px, py);
            low += displayedLevel(lowRamp, px, py);
            high += displayedLevel(highRamp, px, py);
            ++count;
        }
        actual /= count;
        low /= count;
        high /= count;
        ++rampRows;
        EXPECT_GE(actual, std::min(low, high) - RAMP_TOLERANCE) << "texel row " << j << " at Y = " << y;
        EXPECT_LE(actual, std::max(low, high) + RAMP_TOLERANCE) << "texel row " << j << " at Y = " << y;
    }
    EXPECT_GT(rampRows, 20);

    // Every window pixel against the headless renderer's fine image of the same camera.
    EXPECT_TRUE(showsTexture(image, renderReference(256, 0.0f, 20.0f)));
    if (HasFailure())
    {
        savePicture(image, "first");
    }
}

TEST_F(DemoWindow, QuitKeyAndWindowCloseBothEndWithStatusZero)
{
    const struct
    {
        const char* name;
        const char* program;
        bool closeWindow;
    } CASES[] = {
        {"program, q", DEMO_PROGRAM, false},
        {"program, close", DEMO_PROGRAM, true},
        {"probe, q", PROBE_PROGRAM, false},
        {"probe, close", PROBE_PROGRAM, true},
    };

    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        launch(c.program);
        klImage image;
        captureFirstImage(image);
        if (c.closeWindow)
        {
            ASSERT_TRUE(m_session.closeWindow(m_window));
        }
        else
        {
            pressKey(XK_q);
        }
        expectCleanExit();
        ASSERT_TRUE(m_demo->waitForEndOfOutput(klDeadlineIn(DEMO_TIMEOUT_MS)));
        if (c.program == PROBE_PROGRAM)
        {
            // The status alone proves nothing: the toolkit would exit(0) by itself on a close.
            EXPECT_TRUE(m_demo->waitForExactLine(0, klChildProcess::STREAM_STDERR, "probe mainloop returned",
                                                 klDeadlineIn(DEMO_TIMEOUT_MS)))
                << m_demo->transcript();
        }
        for (const klChildProcess::Line& line : m_demo->lines())
        {
            EXPECT_EQ(line.text.find("freeglut"), std::string::npos) << line.text;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The probe program: the countdown frame by frame

// The whole refinement after a countdown-restarting key whose line is followed by `extra` (a scale line or
// nothing): the coarse image on the next frame, 58 frames without rays, the fine image on the 59th.
static std::vector<std::string> refinementLines(int keyCode, const std::string& extra, int lastFrame)
{
    std::vector<std::string> lines = {"probe key " + std::to_string(keyCode)};
    if (!extra.empty())
    {
        lines.push_back(extra);
    }
    lines.push_back(renderLine(0, 64));
    for (int countdown = 59; countdown >= 1; --countdown)
    {
        lines.push_back(frameLine(lastFrame + 60 - countdown, countdown));
    }
    lines.push_back(renderLine(1, 256));
    lines.push_back(frameLine(lastFrame + 60, 0));
    return lines;
}

TEST_F(DemoWindow, ProbeFirstFrameCastsOnlyTheFineImage)
{
    launch(PROBE_PROGRAM);
    size_t first = waitForFrame(0, 0);
    EXPECT_EQ(probeLines(0, first), (std::vector<std::string>{renderLine(1, 256), frameLine(1, 0)}));
}

TEST_F(DemoWindow, ProbeArrowAndPageKeysRestartTheRefinementAtSixty)
{
    launch(PROBE_PROGRAM);
    waitForFrame(0, 0);

    const struct
    {
        const char* name;
        unsigned long keysym;
        int code;
        const char* extra;
    } KEYS[] = {
        {"Left", XK_Left, 100, ""},
        {"Up", XK_Up, 101, ""},
        {"Right", XK_Right, 102, ""},
        {"Down", XK_Down, 103, ""},
        {"Page Up", XK_Prior, 104, "probe scale 19.75"},
        {"Page Down", XK_Next, 105, "probe scale 20"},
    };

    for (const auto& key : KEYS)
    {
        SCOPED_TRACE(key.name);
        size_t mark = m_demo->lineCount();
        pressKey(key.keysym);
        size_t keyLine = 0;
        ASSERT_TRUE(m_demo->waitForLine(
            mark, klChildProcess::STREAM_STDERR,
            [&key](const std::string& line) { return line == "probe key " + std::to_string(key.code); },
            klDeadlineIn(DEMO_TIMEOUT_MS), &keyLine))
            << m_demo->transcript();
        size_t end = waitForFrame(keyLine, 0);
        EXPECT_EQ(probeLines(keyLine, end), refinementLines(key.code, key.extra, lastFrameBefore(keyLine)));
    }
}

TEST_F(DemoWindow, ProbeHomePausesWithoutTouchingTheCountdown)
{
    launch(PROBE_PROGRAM);
    waitForFrame(0, 0);
    const std::string homeKey = "probe key " + std::to_string(GLUT_KEY_CODE_HOME);

    // Home pressed once the coarse frame is out lands in the middle of the countdown.
    size_t mark = m_demo->lineCount();
    pressKey(XK_Left);
    size_t keyLine = 0, pauseLine = 0;
    ASSERT_TRUE(m_demo->waitForLine(
        mark, klChildProcess::STREAM_STDERR, [](const std::string& line) { return line == "probe key 100"; },
        klDeadlineIn(DEMO_TIMEOUT_MS), &keyLine));
    waitForFrame(keyLine, 59);
    pressKey(XK_Home);
    size_t end = waitForFrame(keyLine, 0);
    ASSERT_TRUE(m_demo->waitForLine(
        mark, klChildProcess::STREAM_STDERR, [](const std::string& line) { return line == "probe pause 1"; },
        klDeadlineIn(DEMO_TIMEOUT_MS), &pauseLine));
    EXPECT_LT(pauseLine, end) << "Home should arrive during the countdown";

    // Without the Home lines the sequence is exactly that of Left alone.
    std::vector<std::string> lines;
    for (const std::string& line : probeLines(keyLine, end))
    {
        if (line != homeKey && line != "probe pause 1")
        {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, refinementLines(GLUT_KEY_CODE_LEFT, "", lastFrameBefore(keyLine)));

    // Home while idle resumes and leaves the countdown at 0: the redraws after it cast no rays.
    mark = m_demo->lineCount();
    pressKey(XK_Home);
    size_t resumeLine = 0;
    ASSERT_TRUE(m_demo->waitForLine(
        mark, klChildProcess::STREAM_STDERR, [](const std::string& line) { return line == "probe pause 0"; },
        klDeadlineIn(DEMO_TIMEOUT_MS), &resumeLine));
    size_t redraw = 0;
    ASSERT_TRUE(m_demo->waitForLine(
        resumeLine, klChildProcess::STREAM_STDERR, [](const std::string& line) { return isFrameLine(line); },
        klDeadlineIn(DEMO_TIMEOUT_MS), &redraw));
    for (const std::string& line : probeLines(mark, redraw))
    {
        int frame, countdown;
        EXPECT_TRUE(line == homeKey || line == "probe pause 0" ||
                    (parseFrame(line, frame, countdown) && countdown == 0))
            << line;
    }
}

TEST_F(DemoWindow, ProbePageKeysKeepTheScaleWithinOneToHundred)
{
    launch(PROBE_PROGRAM);
    waitForFrame(0, 0);
    // Page Up 85 times from 20.5 reaches 1 and stays there; Page Down 400 times then passes 100.
    std::vector<unsigned long> keys(2, XK_Next);
    keys.insert(keys.end(), 85, XK_Prior);
    keys.insert(keys.end(), 400, XK_Next);
    std::vector<double> expected;
    float scale = 20.0f;
    for (unsigned long key : keys)
    {
        scale = key == XK_Prior ? std::max(1.0f, scale - 0.25f) : std::min(100.0f, scale + 0.25f);
        expected.push_back(double(scale));
    }
    size_t mark = m_demo->lineCount();
    for (unsigned long key : keys)
    {
        pressKey(key);
    }
    size_t seen = 0;
    size_t last = 0;
    ASSERT_TRUE(m_demo->waitForLine(
        mark, klChildProcess::STREAM_STDERR,
        [&seen, &keys](const std::string& line)
        { return line.rfind("probe scale ", 0) == 0 && ++seen == keys.size(); },
        klDeadlineIn(DEMO_TIMEOUT_MS), &last))
        << "saw " << seen << " of " << keys.size() << " scale lines\n"
        << m_demo->transcript();
    std::vector<double> printed;
    for (const std::string& line : probeLines(mark, last))
    {
        double value = 0.0;
        if (parseScale(line, value))
        {
            printed.push_back(value);
        }
    }
    EXPECT_EQ(printed, expected);
}

TEST_F(DemoWindow, ProbeLetterKeysMoveTheCameraButDoNotRefine)
{
    launch(PROBE_PROGRAM);
    ASSERT_TRUE(hasCylinderScene());
    waitForFrame(0, 0);
    klImage before;
    ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(DEMO_TIMEOUT_MS), before));

    // 'l' orbits left through the framework; F1 (a special key without an action) only redraws.
    size_t mark = m_demo->lineCount();
    pressKey(XK_l);
    pressKey(XK_F1);
    size_t redraw = 0;
    ASSERT_TRUE(m_demo->waitForLine(
        mark, klChildProcess::STREAM_STDERR, [](const std::string& line) { return isFrameLine(line); },
        klDeadlineIn(DEMO_TIMEOUT_MS), &redraw))
        << m_demo->transcript();
    std::vector<std::string> lines = probeLines(mark, redraw);
    EXPECT_EQ(lines, (std::vector<std::string>{"probe key 1", frameLine(lastFrameBefore(mark) + 1, 0)}));
    klImage after;
    ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(DEMO_TIMEOUT_MS), after));
    EXPECT_TRUE(after == before) << "the picture changed without a refinement";

    // The next refinement shows the camera moved by both keys: azimuth 355 from 'l', elevation 25 from Up.
    mark = m_demo->lineCount();
    pressKey(XK_Up);
    size_t end = waitForFrame(mark, 0);
    ASSERT_FALSE(HasFatalFailure());
    (void)end;
    klImage image;
    ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(DEMO_TIMEOUT_MS), image));
    EXPECT_TRUE(showsTexture(image, renderReference(256, 355.0f, 25.0f)));
    if (HasFailure())
    {
        savePicture(image, "after-up");
    }
}

TEST_F(DemoWindow, ProbeCoarseImageShowsOnTheFrameAfterAnArrowKey)
{
    launch(PROBE_PROGRAM);
    ASSERT_TRUE(hasCylinderScene()) << m_demo->transcript();
    waitForFrame(0, 0);
    const Texture coarse = renderReference(64, 355.0f, 20.0f);
    const Texture fine = renderReference(256, 355.0f, 20.0f);

    // The coarse image lasts only 59 frames: freeze the program as soon as its first coarse frame is
    // reported, capture, and let it go on.
    size_t mark = m_demo->lineCount();
    pressKey(XK_Left);
    size_t coarseFrame = waitForFrame(mark, 59);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m_demo->signal(SIGSTOP));
    int status = 0;
    ASSERT_EQ(::waitpid(m_demo->pid(), &status, WUNTRACED), m_demo->pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    klImage frozen;
    bool captured = m_session.captureStable(m_window, klDeadlineIn(DEMO_TIMEOUT_MS), frozen);
    ASSERT_TRUE(m_demo->signal(SIGCONT));
    ASSERT_TRUE(captured);
    EXPECT_TRUE(showsTexture(frozen, coarse));
    if (HasFailure())
    {
        savePicture(frozen, "coarse");
    }

    waitForFrame(coarseFrame, 0);
    klImage image;
    ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(DEMO_TIMEOUT_MS), image));
    EXPECT_TRUE(showsTexture(image, fine));
    if (HasFailure())
    {
        savePicture(image, "fine");
    }
}

TEST_F(DemoWindow, ProbeIsQuietWhenIdleAndWhilePausedYetAKeyStillRefines)
{
    launch(PROBE_PROGRAM);
    waitForFrame(0, 0);
    expectQuietFor("idle after the first image");

    size_t mark = m_demo->lineCount();
    pressKey(XK_Home);
    size_t homeLine = waitForKey(mark, GLUT_KEY_CODE_HOME);
    ASSERT_TRUE(m_demo->waitForExactLine(homeLine, klChildProcess::STREAM_STDERR, "probe pause 1",
                                         klDeadlineIn(DEMO_TIMEOUT_MS)));
    // The key's own redraw, then nothing.
    waitForFrame(homeLine, 0);
    expectQuietFor("paused");

    // The countdown still counts frames: the coarse image on the next frame, the fine one 59 frames later.
    mark = m_demo->lineCount();
    pressKey(XK_Left);
    size_t keyLine = waitForKey(mark, GLUT_KEY_CODE_LEFT);
    size_t end = waitForFrame(keyLine, 0);
    EXPECT_EQ(probeLines(keyLine, end), refinementLines(GLUT_KEY_CODE_LEFT, "", lastFrameBefore(keyLine)));
    expectQuietFor("paused, after the refinement");
}

TEST_F(DemoWindow, ProbeOrthographicKeyKeepsThePicture)
{
    launch(PROBE_PROGRAM);
    waitForFrame(0, 0);
    // 'o' switches the camera to its orthographic projection, which the next arrow key loads.
    size_t mark = m_demo->lineCount();
    pressKey(XK_o);
    pressKey(XK_Left);
    waitForFrame(waitForKey(mark, GLUT_KEY_CODE_LEFT), 0);
    ASSERT_FALSE(HasFatalFailure());
    klImage image;
    ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(DEMO_TIMEOUT_MS), image));
    EXPECT_TRUE(showsTexture(image, renderReference(256, 355.0f, 20.0f)));
    if (HasFailure())
    {
        savePicture(image, "orthographic");
    }
}

TEST_F(DemoWindow, ProbeEndCapStaysACircleInAnyWindowShape)
{
    launch(PROBE_PROGRAM);
    waitForFrame(0, 0);

    // Look along the cylinder's axis: azimuth 90 (18 steps right), elevation 0 (4 steps down).
    std::vector<unsigned long> keys(18, XK_Right);
    keys.insert(keys.end(), 4, XK_Down);
    size_t mark = m_demo->lineCount();
    for (unsigned long key : keys)
    {
        pressKey(key);
    }
    size_t seen = 0, lastKey = 0;
    ASSERT_TRUE(m_demo->waitForLine(
        mark, klChildProcess::STREAM_STDERR,
        [&seen, &keys](const std::string& line)
        { return line.rfind("probe key ", 0) == 0 && ++seen == keys.size(); },
        klDeadlineIn(DEMO_TIMEOUT_MS), &lastKey))
        << m_demo->transcript();
    waitForFrame(lastKey, 0);
    ASSERT_FALSE(HasFatalFailure());

    // Square, wide, tall, and back to square: each shape is reached by a resize.
    const int SHAPES[][2] = {{1000, 600}, {400, 700}, {640, 640}};
    for (const auto& shape : SHAPES)
    {
        const int width = shape[0], height = shape[1];
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        ASSERT_TRUE(m_session.resizeWindow(m_window, width, height, klDeadlineIn(DEMO_TIMEOUT_MS)));
        // A resize only redraws the image; Page Down and Page Up cast it again at this window size.
        mark = m_demo->lineCount();
        pressKey(XK_Next);
        pressKey(XK_Prior);
        waitForFrame(waitForKey(mark, GLUT_KEY_CODE_PAGE_UP), 0);
        ASSERT_FALSE(HasFatalFailure());
        klImage image;
        ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(DEMO_TIMEOUT_MS), image,
                                            [width, height](const klImage& shot)
                                            { return shot.width == width && shot.height == height; }));

        // The quad: a square of the shorter side / 1.1 (the frustum spans -1..1 on that side at the near
        // plane 1, the quad -1..1 at depth 1.1), centred, clear colour all around it.
        const double side = std::min(width, height) / 1.1;
        const PixelBox quad = pixelBox(image, [&image](int x, int y) { return !isClearColour(image, x, y); });
        ASSERT_FALSE(quad.empty());
        EXPECT_NEAR(quad.width(), side, 2.0);
        EXPECT_NEAR(quad.height(), side, 2.0);
        EXPECT_NEAR(quad.centreX(), width / 2.0, 1.5);
        EXPECT_NEAR(quad.centreY(), height / 2.0, 1.5);
        EXPECT_GT(quad.left, 0);
        EXPECT_GT(quad.top, 0);
        EXPECT_LT(quad.right, width - 1);
        EXPECT_LT(quad.bottom, height - 1);

        // The end cap seen head-on: a lit disc of diameter 8 in an image 20 units across, brighter than
        // halfway from the background 63 to 255.
        const PixelBox cap = pixelBox(image,
                                      [&image, &quad](int x, int y)
                                      {
                                          int level = 0;
                                          return x > quad.left && x < quad.right && y > quad.top &&
                                                 y < quad.bottom && image.isGray(x, y, level) && level >= 159;
                                      });
        ASSERT_FALSE(cap.empty());
        EXPECT_NEAR(double(cap.width()) / double(cap.height()), 1.0, 0.03)
            << "cap " << cap.width() << "x" << cap.height();
        EXPECT_NEAR(cap.width(), side * 8.0 / 20.0, side * 8.0 / 20.0 * 0.03);
        EXPECT_NEAR(cap.centreX(), width / 2.0, 1.5);
        EXPECT_NEAR(cap.centreY(), height / 2.0, 1.5);
        if (HasFailure())
        {
            savePicture(image, std::to_string(width) + "x" + std::to_string(height));
        }
    }
}
