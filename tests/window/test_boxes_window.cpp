// kelvra-boxes in a real window under a private Xvfb: the bodies and the profile overlay are drawn, 'h'
// hides the overlay, 'i' pauses, 'g' switches the stencil shadows on, '=' writes a snapshot with every rigid
// body, and 'q' ends the program cleanly. (Picking and launching need mouse events, which the harness does
// not send; the framework's picking, dragging, launching and reset are tested through its event handlers.)

#include "tools/harness/klWindowHarness.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <X11/keysym.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const char* const BOXES_PROGRAM = KELVRA_BIN_DIR "/kelvra-boxes";
const char* const BOXES_TITLE = "Kelvra Boxes Demo";
// Generous: a sanitizer build draws far more slowly than a release build.
const int BOXES_TIMEOUT_MS = 60000;
// The demo scene: 8 stacked boxes, a pyramid of 8 rows (36), 4 spheres and the ground.
const int BOXES_DEMO_BODIES = 8 + 36 + 4 + 1;

/// Pixels of the profile overlay's white text in the window's top-left corner (over the gray background:
/// no body is drawn up there).
int overlayTextPixels(const klImage& image)
{
    int bright = 0;
    for (int y = 0; y < 100 && y < image.height; ++y)
    {
        for (int x = 0; x < 320 && x < image.width; ++x)
        {
            bright += (image.red(x, y) > 230 && image.green(x, y) > 230 && image.blue(x, y) > 230) ? 1 : 0;
        }
    }
    return bright;
}

/// Pixels whose colour is clearly not the gray background: the drawn bodies.
int colouredPixels(const klImage& image)
{
    int coloured = 0;
    for (int y = 0; y < image.height; ++y)
    {
        for (int x = 0; x < image.width; ++x)
        {
            const int r = image.red(x, y), g = image.green(x, y), b = image.blue(x, y);
            coloured += (std::abs(r - b) > 40 || std::abs(g - b) > 40) ? 1 : 0;
        }
    }
    return coloured;
}

class BoxesWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_server.start(BOXES_TIMEOUT_MS, error)) << error;
        ASSERT_TRUE(m_session.open(m_server.displayName(), error)) << error;
        ASSERT_EQ(::access(BOXES_PROGRAM, X_OK), 0) << BOXES_PROGRAM << " is not built";
        std::vector<std::pair<std::string, std::string>> env = klStrictGlEnvironment();
        env.emplace_back("DISPLAY", m_server.displayName());
        m_boxes.reset(new klChildProcess);
        ASSERT_TRUE(m_boxes->start({BOXES_PROGRAM, "--scene", "demo"}, env, error)) << error;
        ASSERT_TRUE(m_session.waitForWindow(BOXES_TITLE, klDeadlineIn(BOXES_TIMEOUT_MS), m_window, error,
                                            m_boxes.get()))
            << error << "\n"
            << m_boxes->transcript();
        ASSERT_TRUE(m_session.moveWindow(m_window, 0, 0, klDeadlineIn(BOXES_TIMEOUT_MS)));
    }

    /// A capture that `accept` takes, retried until the deadline (the scene is moving, so no two captures
    /// need to agree).
    bool captureUntil(klImage& image, const std::function<bool(const klImage&)>& accept)
    {
        const klDeadline deadline = klDeadlineIn(BOXES_TIMEOUT_MS);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (m_session.capture(m_window, image) && accept(image))
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void quitCleanly()
    {
        ASSERT_TRUE(m_session.pressKey(m_window, XK_q));
        int status = 0;
        ASSERT_TRUE(m_boxes->waitForExit(klDeadlineIn(BOXES_TIMEOUT_MS), status)) << m_boxes->transcript();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                       << m_boxes->transcript();
        EXPECT_EQ(WEXITSTATUS(status), 0) << m_boxes->transcript();
    }

    klXvfbServer m_server;
    klXSession m_session;
    std::unique_ptr<klChildProcess> m_boxes;
    klXSession::WindowId m_window = 0;
};

} // namespace

TEST_F(BoxesWindow, DrawsBodiesOverlayAndShadows)
{
    klImage image;
    ASSERT_TRUE(captureUntil(image, [](const klImage& shot)
                             { return colouredPixels(shot) > 2000 && overlayTextPixels(shot) > 50; }))
        << "bodies or overlay never showed\n"
        << m_boxes->transcript();

    // 'h' hides the overlay and 'i' pauses the simulation (frames are still drawn): the picture stands still.
    ASSERT_TRUE(m_session.pressKey(m_window, XK_h));
    ASSERT_TRUE(m_session.pressKey(m_window, XK_i));
    klImage lit;
    ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(BOXES_TIMEOUT_MS), lit,
                                        [](const klImage& shot) { return overlayTextPixels(shot) == 0; }))
        << "the overlay stayed, or the paused picture kept changing\n"
        << m_boxes->transcript();

    // 'g' adds the stencil shadows: the bodies shade one another (the light comes from above at the side),
    // so some of their pixels turn darker; hardly any turns brighter (the shadowed frame draws with face
    // culling on, which may settle a few edge pixels differently).
    ASSERT_TRUE(m_session.pressKey(m_window, XK_g));
    klImage shadowed;
    ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(BOXES_TIMEOUT_MS), shadowed,
                                        [&lit](const klImage& shot) { return !(shot == lit); }))
        << "the shadows changed nothing\n"
        << m_boxes->transcript();
    ASSERT_EQ(shadowed.width, lit.width);
    int darker = 0;
    int brighter = 0;
    for (int y = 0; y < lit.height; ++y)
    {
        for (int x = 0; x < lit.width; ++x)
        {
            const int before = lit.red(x, y) + lit.green(x, y) + lit.blue(x, y);
            const int after = shadowed.red(x, y) + shadowed.green(x, y) + shadowed.blue(x, y);
            darker += after < before - 60 ? 1 : 0;
            brighter += after > before + 60 ? 1 : 0;
        }
    }
    EXPECT_GT(darker, 50);
    EXPECT_LT(brighter, 10);
    quitCleanly();
}

TEST_F(BoxesWindow, SnapshotKeyWritesEveryRigidBody)
{
    const char* const path = "testFile.kelvra";
    std::remove(path);
    ASSERT_TRUE(m_session.pressKey(m_window, XK_equal));
    std::vector<unsigned char> bytes;
    const klDeadline deadline = klDeadlineIn(BOXES_TIMEOUT_MS);
    klSnapshot snapshot;
    std::string error;
    bool parsed = false;
    while (!parsed && std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        parsed = !bytes.empty() && klParseSnapshot(bytes.data(), bytes.size(), snapshot, error);
        if (!parsed)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::remove(path);
    ASSERT_TRUE(parsed) << error << "\n" << m_boxes->transcript();
    int bodies = 0;
    for (size_t i = 0; i < snapshot.m_chunks.size(); ++i)
    {
        bodies += snapshot.chunkTypeName(int(i)) == "klRigidBodyFloatData" ? 1 : 0;
    }
    EXPECT_EQ(bodies, BOXES_DEMO_BODIES);
    quitCleanly();
}
