// kelvra-boxes in a real window under a private Xvfb: the bodies and the profile overlay are drawn, 'h'
// hides the overlay, 'i' pauses, 'g' switches the stencil shadows on, '=' writes a snapshot with every rigid
// body, the left button picks and drags a body that follows the mouse, the right button launches a box, and
// 'q' ends the program cleanly.

#include "klFakeMouse.h"
#include "tools/harness/klWindowHarness.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <X11/keysym.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

/// The four lanes' record of a vector field.
const klSnapshotValue& lanes(const klSnapshotValue& record, const char* name, const klSnapshot& snapshot)
{
    return *record.field(name, snapshot)->field("m_floats", snapshot);
}

class BoxesWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // '=' writes testFile.kelvra into the program's working directory: each test gets its own, so tests
        // running side by side never read or remove each other's snapshot.
        char scratch[] = "/tmp/kelvra-boxes-window-XXXXXX";
        ASSERT_NE(::mkdtemp(scratch), nullptr);
        m_scratch = scratch;
        m_previousDirectory = std::filesystem::current_path();
        std::filesystem::current_path(m_scratch);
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

    /// Presses '=' and reads the snapshot it writes in the working directory.
    void takeSnapshot(klSnapshot& snapshot)
    {
        const char* const path = "testFile.kelvra";
        std::remove(path);
        ASSERT_TRUE(m_session.pressKey(m_window, XK_equal));
        const klDeadline deadline = klDeadlineIn(BOXES_TIMEOUT_MS);
        std::string error;
        bool parsed = false;
        while (!parsed && std::chrono::steady_clock::now() < deadline)
        {
            std::ifstream file(path, std::ios::binary);
            const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                                   std::istreambuf_iterator<char>());
            parsed = !bytes.empty() && klParseSnapshot(bytes.data(), bytes.size(), snapshot, error);
            if (!parsed)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        std::remove(path);
        ASSERT_TRUE(parsed) << error << "\n" << m_boxes->transcript();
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

    void TearDown() override
    {
        m_boxes.reset();
        if (!m_scratch.empty())
        {
            std::filesystem::current_path(m_previousDirectory);
            std::error_code ignored;
            std::filesystem::remove_all(m_scratch, ignored);
        }
    }

    std::filesystem::path m_previousDirectory;
    std::string m_scratch;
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
    klSnapshot snapshot;
    takeSnapshot(snapshot);
    int bodies = 0;
    for (size_t i = 0; i < snapshot.m_chunks.size(); ++i)
    {
        bodies += snapshot.chunkTypeName(int(i)) == "klRigidBodyFloatData" ? 1 : 0;
    }
    EXPECT_EQ(bodies, BOXES_DEMO_BODIES);
    quitCleanly();
}

TEST_F(BoxesWindow, PickedBodyFollowsTheMouseAndRightButtonLaunchesABox)
{
    klFakeMouse mouse(m_server.displayName());
    ASSERT_TRUE(mouse.isOpen());
    // The eight-box stack stands at x = -6, on the right of the picture seen from -z; its front face is at
    // z = -0.5.
    const size_t mark = m_boxes->lineCount();
    mouse.moveTo(399, 320);
    mouse.button(1, true);
    size_t index = 0;
    ASSERT_TRUE(m_boxes->waitForLine(
        mark, klChildProcess::STREAM_STDOUT,
        [](const std::string& line) { return line.rfind("pickPos=", 0) == 0; },
        klDeadlineIn(BOXES_TIMEOUT_MS), &index))
        << m_boxes->transcript();
    float x = 0.0f, y = 0.0f, z = 0.0f;
    ASSERT_EQ(std::sscanf(m_boxes->lines()[index].text.c_str(), "pickPos=%f,%f,%f", &x, &y, &z), 3);
    EXPECT_NEAR(x, -6.0f, 0.6f);
    EXPECT_NEAR(z, -0.5f, 0.05f);

    // Drag 80 pixels up; with the button still held the snapshot holds the pick constraint. The body
    // follows within some frames: snapshots are taken until the held point (the body's pose applied to the
    // pivot) is near the dragged target, which lies above the picked point.
    for (int step = 1; step <= 8; ++step)
    {
        mouse.moveTo(399, 320 - 10 * step);
    }
    klSnapshot snapshot;
    double targetY = 0.0;
    double error = 1e9;
    const klDeadline deadline = klDeadlineIn(BOXES_TIMEOUT_MS);
    // The mouse events travel on another connection than the keys, so a snapshot may still show the
    // target where the pick put it: the loop waits for both the moved target and the body.
    while ((error > 0.5 || targetY < double(y) + 1.0) && std::chrono::steady_clock::now() < deadline)
    {
        takeSnapshot(snapshot);
        int constraintChunk = -1;
        for (size_t i = 0; i < snapshot.m_chunks.size(); ++i)
        {
            constraintChunk = snapshot.chunkTypeName(int(i)) == "klPoint2PointConstraintFloatData"
                                  ? int(i)
                                  : constraintChunk;
        }
        ASSERT_GE(constraintChunk, 0) << "the first pick holds its body through a point-to-point constraint";
        const klSnapshotValue& constraint = snapshot.m_records[size_t(constraintChunk)].at(0);
        const int bodyChunk =
            constraint.field("m_typeConstraintData", snapshot)->field("m_rbA", snapshot)->m_targetChunk;
        ASSERT_GE(bodyChunk, 0);
        const klSnapshotValue& body = snapshot.m_records[size_t(bodyChunk)].at(0);
        const klSnapshotValue& pose =
            *body.field("m_collisionObjectData", snapshot)->field("m_worldTransform", snapshot);
        const klSnapshotValue& basis = *pose.field("m_basis", snapshot)->field("m_el", snapshot);
        const klSnapshotValue& origin = lanes(pose, "m_origin", snapshot);
        const klSnapshotValue& pivotInA = lanes(constraint, "m_pivotInA", snapshot);
        const klSnapshotValue& target = lanes(constraint, "m_pivotInB", snapshot);
        double error2 = 0.0;
        for (int row = 0; row < 3; ++row)
        {
            const klSnapshotValue& el = *basis.m_elements.at(size_t(row)).field("m_floats", snapshot);
            double held = origin.m_elements.at(size_t(row)).m_float;
            for (int column = 0; column < 3; ++column)
            {
                held +=
                    el.m_elements.at(size_t(column)).m_float * pivotInA.m_elements.at(size_t(column)).m_float;
            }
            const double difference = held - target.m_elements.at(size_t(row)).m_float;
            error2 += difference * difference;
        }
        error = std::sqrt(error2);
        targetY = target.m_elements.at(1).m_float;
    }
    EXPECT_LT(error, 0.5) << m_boxes->transcript();
    EXPECT_GT(targetY, double(y) + 1.0);
    mouse.button(1, false);

    // The right button launches a box from the eye: one more rigid body.
    mouse.moveTo(320, 200);
    mouse.button(3, true);
    mouse.button(3, false);
    // As above, the key may overtake the button events: snapshots until the launched box is in.
    int bodies = 0;
    const klDeadline launchDeadline = klDeadlineIn(BOXES_TIMEOUT_MS);
    while (bodies != BOXES_DEMO_BODIES + 1 && std::chrono::steady_clock::now() < launchDeadline)
    {
        takeSnapshot(snapshot);
        bodies = 0;
        for (size_t i = 0; i < snapshot.m_chunks.size(); ++i)
        {
            bodies += snapshot.chunkTypeName(int(i)) == "klRigidBodyFloatData" ? 1 : 0;
        }
    }
    EXPECT_EQ(bodies, BOXES_DEMO_BODIES + 1);
    quitCleanly();
}
