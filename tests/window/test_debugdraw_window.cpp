// kelvra-debugdraw in a real window under a private Xvfb: in the framework's orthographic view (key 'o')
// the GL line drawer's outlines, boxes and contact points must show in their colours exactly where the
// scene puts them, and the mode keys must switch each of them on and off; key 'v' must switch to the
// shape drawer's solid view, which fills each object with the colour of its activation state, and back.
// The headless screenshot mode must write a PNG of the same window without any display.

#include "tests/window/klPngRead.h"
#include "tools/harness/klWindowHarness.h"

#include <X11/keysym.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const char* const PROGRAM = KELVRA_BIN_DIR "/kelvra-debugdraw";
const char* const TITLE = "Kelvra Debug Drawing";
const int TIMEOUT_MS = 30000;
const int WINDOW_SIZE = 640;

// The program's camera: look-at (2.5, 1.5), view distance 11. The orthographic view of a square window
// spans the look-at point -/+ the distance on both axes, looking down -z.
const double VIEW_LEFT = 2.5 - 11.0;
const double VIEW_TOP = 1.5 + 11.0;
const double VIEW_SPAN = 22.0;

// A one-pixel line may land on either neighbour of its exact row or column; a contact point is a square of
// six pixels.
const int LINE_SLACK = 2;
const int POINT_SLACK = 3;

const klRgb WHITE = {255, 255, 255};
const klRgb BLACK = {0, 0, 0};
const klRgb RED = {255, 0, 0};
const klRgb GREEN = {0, 255, 0};
const klRgb YELLOW = {255, 255, 0};

/// Window pixel of world point (x, y) in the orthographic view (y counted downward).
void toPixel(double x, double y, int& px, int& py)
{
    px = int((x - VIEW_LEFT) / VIEW_SPAN * WINDOW_SIZE);
    py = int((VIEW_TOP - y) / VIEW_SPAN * WINDOW_SIZE);
}

/// Whether a pixel of exactly colour c lies within slack pixels of world point (x, y).
bool colourNear(const klImage& image, double x, double y, const klRgb& c, int slack)
{
    int px = 0;
    int py = 0;
    toPixel(x, y, px, py);
    for (int dy = -slack; dy <= slack; ++dy)
    {
        for (int dx = -slack; dx <= slack; ++dx)
        {
            const int qx = px + dx;
            const int qy = py + dy;
            if (qx >= 0 && qy >= 0 && qx < image.width && qy < image.height && image.red(qx, qy) == c.r &&
                image.green(qx, qy) == c.g && image.blue(qx, qy) == c.b)
            {
                return true;
            }
        }
    }
    return false;
}

/// One feature of the scene: a world point and the colour drawn there in a mode.
struct Feature
{
    const char* name;
    double x;
    double y;
    klRgb colour;
    int slack;
    int modeBit;  // the mode bit that draws it
    int hiddenBy; // a mode bit whose drawing comes later and covers it (0: none)
};

// From the program's scene: the plane y = 0; a box of half size 1 at (-6, 0.98) with a box turned by 0.4
// about y on top at (-6, 2.96); a sleeping cylinder of radius 0.8 and half height 1.2 at (2, 1.18); a
// disabled compound whose slab (half size 1.5 x 0.3) sits at (6, 0.28); a sphere of radius 1 resting on the
// plane at (-2, 0.97); and a sphere against a triangle's face at (10.5, 1.5). An object's box is drawn right
// after its outline, so where the two coincide the box's red may cover the outline.
const Feature FEATURES[] = {
    {"plane outline", 4.0, 0.0, WHITE, LINE_SLACK, 1, 0},
    {"lower box's left edge, active: white", -7.0, 1.0, WHITE, LINE_SLACK, 1, 2},
    {"turned box's near edge, inside its box", -6.0 - (0.92106099 - 0.38941834), 3.0, WHITE, LINE_SLACK, 1,
     0},
    {"cylinder's top cap, sleeping: green", 2.5, 2.38, GREEN, LINE_SLACK, 1, 2},
    {"compound's slab top, disabled: yellow", 5.0, 0.58, YELLOW, LINE_SLACK, 1, 0},
    {"sphere's box, left side: red", -3.0, 1.0, RED, LINE_SLACK, 2, 0},
    {"contact of the sphere on the plane", -2.0, 0.0, BLACK, POINT_SLACK, 8, 0},
    {"contact of the sphere on the triangle", 10.5, 1.5, BLACK, POINT_SLACK, 8, 0},
};

/// True when every feature shows exactly when its bit is in mode (features that a later drawing may cover
/// aside).
bool showsMode(const klImage& image, int mode, std::string* mismatch = nullptr)
{
    for (const Feature& f : FEATURES)
    {
        // Where a later drawing coincides with the feature, either may win a pixel: nothing to check.
        if ((mode & f.modeBit) != 0 && (mode & f.hiddenBy) != 0)
        {
            continue;
        }
        const bool expected = (mode & f.modeBit) != 0;
        if (colourNear(image, f.x, f.y, f.colour, f.slack) != expected)
        {
            if (mismatch != nullptr)
            {
                *mismatch = std::string(f.name) + (expected ? " missing" : " unexpected");
            }
            return false;
        }
    }
    return true;
}

/// A point inside an object of the scene, clear of its outline, frame axes and contact points, with the
/// hue its solid drawing has.
struct SolidPoint
{
    const char* name;
    double x;
    double y;
    bool (*hasHue)(int r, int g, int b);
};

bool amber(int r, int g, int b)
{
    return r > g && g > b && r - b > 60;
}

bool green(int r, int g, int b)
{
    return g - r > 40 && g - b > 40;
}

bool yellow(int r, int g, int b)
{
    return r - b > 60 && g - b > 60 && std::abs(r - g) < 40;
}

// Active objects are amber, the sleeping cylinder green, the disabled compound yellow.
const SolidPoint SOLID_POINTS[] = {
    {"lower box", -6.0, 0.5, amber},        {"lower sphere", -2.4, 0.6, amber},
    {"sleeping cylinder", 1.6, 0.8, green}, {"disabled compound's slab", 5.0, 0.28, yellow},
    {"triangle", 11.3, 0.8, amber},
};

// glClearColor(0.7, 0.7, 0.7).
const int BACKGROUND_LEVEL = 179;

/// Whether every solid point shows its hue (solid true) or the gray background (solid false).
bool showsSolids(const klImage& image, bool solid, std::string* mismatch = nullptr)
{
    for (const SolidPoint& p : SOLID_POINTS)
    {
        int px = 0;
        int py = 0;
        toPixel(p.x, p.y, px, py);
        const int r = image.red(px, py);
        const int g = image.green(px, py);
        const int b = image.blue(px, py);
        int level = 0;
        const bool background = image.isGray(px, py, level) && std::abs(level - BACKGROUND_LEVEL) <= 2;
        if (solid ? !p.hasHue(r, g, b) : !background)
        {
            if (mismatch != nullptr)
            {
                *mismatch = std::string(p.name) + " is (" + std::to_string(r) + ", " + std::to_string(g) +
                            ", " + std::to_string(b) + ")";
            }
            return false;
        }
    }
    return true;
}

class DebugDrawWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_server.start(TIMEOUT_MS, error)) << error;
        ASSERT_TRUE(m_session.open(m_server.displayName(), error)) << error;
    }

    std::vector<std::pair<std::string, std::string>> environment()
    {
        std::vector<std::pair<std::string, std::string>> env = klStrictGlEnvironment();
        env.emplace_back("DISPLAY", m_server.displayName());
        return env;
    }

    /// Starts the program and waits for its window, moved to the screen's corner.
    void launch(klChildProcess& program, klXSession::WindowId& window)
    {
        std::string error;
        ASSERT_TRUE(program.start({PROGRAM}, environment(), error)) << error;
        ASSERT_TRUE(m_session.waitForWindow(TITLE, klDeadlineIn(TIMEOUT_MS), window, error, &program))
            << error << program.transcript();
        ASSERT_TRUE(m_session.moveWindow(window, 0, 0, klDeadlineIn(TIMEOUT_MS)));
    }

    /// Quits with 'q': the main loop must return and the program end with status 0.
    void quit(klChildProcess& program, klXSession::WindowId window)
    {
        ASSERT_TRUE(m_session.pressKey(window, XK_q));
        int status = 0;
        ASSERT_TRUE(program.waitForExit(klDeadlineIn(TIMEOUT_MS), status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The status alone proves nothing (freeglut may exit itself): the line after the main loop does.
        EXPECT_TRUE(program.waitForExactLine(0, klChildProcess::STREAM_STDOUT,
                                             "kelvra-debugdraw: main loop returned",
                                             klDeadlineIn(TIMEOUT_MS)));
    }

    klXvfbServer m_server;
    klXSession m_session;
};

} // namespace

TEST_F(DebugDrawWindow, OutlinesBoxesAndContactsShowWhereTheSceneHasThemAndFollowTheModeKeys)
{
    klChildProcess program;
    klXSession::WindowId window = 0;
    ASSERT_NO_FATAL_FAILURE(launch(program, window));
    klXSession::Geometry geometry;
    ASSERT_TRUE(m_session.geometry(window, geometry));
    ASSERT_EQ(geometry.width, WINDOW_SIZE);
    ASSERT_EQ(geometry.height, WINDOW_SIZE);

    // The orthographic view, then each mode key in turn: the picture must reach the expected mode.
    struct Step
    {
        const char* name;
        unsigned long key;
        int mode;
    };

    const Step steps[] = {
        {"orthographic view, outlines and contacts", XK_o, 1 | 8},
        {"boxes on (a)", XK_a, 1 | 2 | 8},
        {"contacts off (c)", XK_c, 1 | 2},
        {"outlines off (w)", XK_w, 2},
        {"all back on", XK_w, 1 | 2},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(m_session.pressKey(window, step.key));
        klImage image;
        const bool reached =
            m_session.captureStable(window, klDeadlineIn(TIMEOUT_MS), image,
                                    [&](const klImage& i) { return showsMode(i, step.mode); });
        std::string mismatch;
        const bool shows = showsMode(image, step.mode, &mismatch);
        EXPECT_TRUE(reached && shows) << mismatch;
    }

    quit(program, window);
}

TEST_F(DebugDrawWindow, KeyVSwitchesBetweenTheLineViewAndTheSolidView)
{
    klChildProcess program;
    klXSession::WindowId window = 0;
    ASSERT_NO_FATAL_FAILURE(launch(program, window));

    // In the solid view no outline, box or contact point of the line view is left.
    struct Step
    {
        const char* name;
        unsigned long key;
        bool solid;
    };

    const Step steps[] = {
        {"orthographic line view", XK_o, false},
        {"solid view (v)", XK_v, true},
        {"line view again (v)", XK_v, false},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(m_session.pressKey(window, step.key));
        const int mode = step.solid ? 0 : 1 | 8;
        klImage image;
        const bool reached = m_session.captureStable(
            window, klDeadlineIn(TIMEOUT_MS), image,
            [&](const klImage& i) { return showsMode(i, mode) && showsSolids(i, step.solid); });
        std::string mismatch;
        const bool shows = showsMode(image, mode, &mismatch) && showsSolids(image, step.solid, &mismatch);
        EXPECT_TRUE(reached && shows) << mismatch;
    }

    quit(program, window);
}

TEST(DebugDrawShot, HeadlessScreenshotModeWritesThePictureWithoutADisplay)
{
    const std::string out =
        testing::TempDir() + "/kelvra-debugdraw-shot-" + std::to_string(getpid()) + ".png";
    std::remove(out.c_str());
    klChildProcess program;
    std::string error;
    // No DISPLAY at all: the program starts its own virtual X server.
    ASSERT_TRUE(program.start({PROGRAM, "--shot", out}, {{"DISPLAY", ""}}, error)) << error;
    int status = 0;
    ASSERT_TRUE(program.waitForExit(klDeadlineIn(2 * TIMEOUT_MS), status)) << program.transcript();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program.transcript();
    std::ifstream file(out, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    klImage image;
    ASSERT_TRUE(klReadPng(bytes, image, error)) << error;
    EXPECT_EQ(image.width, WINDOW_SIZE);
    EXPECT_EQ(image.height, WINDOW_SIZE);
    // The perspective start-up view: white outlines and black contact points on the gray background.
    int white = 0;
    int black = 0;
    for (int y = 0; y < image.height; ++y)
    {
        for (int x = 0; x < image.width; ++x)
        {
            const int r = image.red(x, y);
            white += r == 255 && image.green(x, y) == 255 && image.blue(x, y) == 255 ? 1 : 0;
            black += r == 0 && image.green(x, y) == 0 && image.blue(x, y) == 0 ? 1 : 0;
        }
    }
    EXPECT_GT(white, 500);
    EXPECT_GT(black, 50);
    std::remove(out.c_str());
}
