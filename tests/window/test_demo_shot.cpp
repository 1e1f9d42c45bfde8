// kelvra-demo-shot, the headless screenshot path of scripts/demo: it brings its own X server, so these
// tests only run it and read what it leaves behind.

#include "tests/window/klPngRead.h"
#include "tools/harness/klWindowHarness.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

static const char* const SHOT_PROGRAM = KELVRA_BIN_DIR "/kelvra-demo-shot";
static const char* const DEMO_PROGRAM = KELVRA_BIN_DIR "/kelvra-raytracer";
static const char* const HARNESS_WINDOW = KELVRA_BIN_DIR "/kelvra-harness-window";
static const int SHOT_TIMEOUT_MS = 120000;

class DemoShot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/kelvra-shot-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_folder = folder;
        m_picture = m_folder + "/demo.png";
    }

    void TearDown() override
    {
        std::remove(m_picture.c_str());
        ::rmdir(m_folder.c_str());
    }

    // Runs the tool to its end; returns its exit status (-1 when it did not exit normally).
    static int runShot(klChildProcess& shot, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env)
    {
        std::vector<std::string> argv = {SHOT_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string error;
        EXPECT_TRUE(shot.start(argv, env, error)) << error;
        int status = 0;
        EXPECT_TRUE(shot.waitForExit(klDeadlineIn(SHOT_TIMEOUT_MS), status)) << shot.transcript();
        EXPECT_TRUE(shot.waitForEndOfOutput(klDeadlineIn(SHOT_TIMEOUT_MS)));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string output(klChildProcess& shot, klChildProcess::Stream stream)
    {
        std::string text;
        for (const klChildProcess::Line& line : shot.lines())
        {
            if (line.stream == stream)
            {
                text += line.text + "\n";
            }
        }
        return text;
    }

    std::string m_folder;
    std::string m_picture;
};

TEST_F(DemoShot, SavesTheFirstImageQuitsTheDemoAndPrintsThePath)
{
    klChildProcess shot;
    ASSERT_EQ(runShot(shot, {DEMO_PROGRAM, m_picture}, {}), 0) << shot.transcript();
    EXPECT_EQ(output(shot, klChildProcess::STREAM_STDOUT), m_picture + "\n");

    std::ifstream file(m_picture, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    klImage image;
    std::string error;
    ASSERT_TRUE(klReadPng(bytes, image, error)) << error;
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 640);

    // Clear colour in the corner, the image's background just inside the quad, the lit cylinder in the
    // middle.
    const struct
    {
        const char* name;
        int x, y;
        int low, high;
    } SAMPLES[] = {
        {"corner", 2, 2, 178, 179}, {"image border", 31, 31, 60, 66}, {"cylinder", 320, 320, 252, 255}};

    for (const auto& sample : SAMPLES)
    {
        SCOPED_TRACE(sample.name);
        int level = 0;
        EXPECT_TRUE(image.isGray(sample.x, sample.y, level));
        EXPECT_GE(level, sample.low);
        EXPECT_LE(level, sample.high);
    }
}

TEST_F(DemoShot, FailuresEndWithAMessageAndNoPicture)
{
    const struct
    {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        int status;
        std::string message;
    } CASES[] = {
        {"unwritable file",
         {DEMO_PROGRAM, "/nonexistent-dir/demo.png"},
         {},
         1,
         "cannot open /nonexistent-dir/demo.png"},
        {"window never appears",
         {"--timeout", "1", "--title", "Never", HARNESS_WINDOW, m_picture, "--", "Other", "10", "10",
          "nowindow"},
         {},
         1,
         "no window titled \"Never\" appeared in time"},
        {"program ends without a window", {"/bin/false", m_picture}, {}, 1, "exited before a window"},
        {"no X server program",
         {DEMO_PROGRAM, m_picture},
         {{"PATH", "/nonexistent"}},
         1,
         "cannot start a virtual X server"},
        {"missing output argument", {DEMO_PROGRAM}, {}, 2, "usage:"},
    };

    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        klChildProcess shot;
        EXPECT_EQ(runShot(shot, c.args, c.env), c.status);
        EXPECT_NE(output(shot, klChildProcess::STREAM_STDERR).find(c.message), std::string::npos)
            << shot.transcript();
        EXPECT_EQ(output(shot, klChildProcess::STREAM_STDOUT), "");
        EXPECT_NE(::access(m_picture.c_str(), F_OK), 0) << "a picture was left behind";
    }
}

// scripts/demo asks this before it starts the demo on the user's display, and goes headless when it says
// no: a DISPLAY that is set but has no server behind it must not end the script with an error.
TEST_F(DemoShot, TellsWhetherTheDisplayCanBeOpened)
{
    klXvfbServer server;
    std::string error;
    ASSERT_TRUE(server.start(SHOT_TIMEOUT_MS, error)) << error;

    const struct
    {
        const char* name;
        std::string display;
        int status;
    } CASES[] = {
        {"running server", server.displayName(), 0},
        {"no server on that display", ":4095", 1},
        {"malformed name", "nowhere", 1},
        {"unset", "", 1},
    };

    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        klChildProcess shot;
        // An empty value removes the variable from the child's environment.
        EXPECT_EQ(runShot(shot, {"--display-usable"}, {{"DISPLAY", c.display}}), c.status)
            << shot.transcript();
        EXPECT_TRUE(shot.lines().empty()) << shot.transcript();
    }
}
