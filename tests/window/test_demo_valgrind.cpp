// The ray-tracer demo under valgrind's memcheck in a real window: the first (fine) image, an arrow key's
// coarse image and the quit key, with the GL drivers' own noise suppressed. Any error left (an invalid
// read or write, a use of uninitialised memory, a definite leak) fails the test. Slow (memcheck runs the
// software rasteriser at a few frames per second), so it has its own label, "valgrind".

#include "tools/harness/klWindowHarness.h"

#include <X11/keysym.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

static const char* const PROBE_PROGRAM = KELVRA_BIN_DIR "/kelvra-raytracer-probe";
static const char* const SUPPRESSIONS = KELVRA_VALGRIND_SUPPRESSIONS;
static const char* const DEMO_TITLE = "Kelvra Grayscale Ortho Raytracer Demo";
// Memcheck casts the fine image in well under a minute on one core; the deadline leaves room for a
// loaded machine.
static const int VALGRIND_TIMEOUT_MS = 300000;
// --error-exitcode: the status valgrind ends with when it reported an error.
static const int VALGRIND_ERROR_STATUS = 99;

static bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size())
    {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
        {
            return true;
        }
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
    return false;
}

static std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST(DemoUnderValgrind, FirstImageArrowKeyAndQuitReportNoErrors)
{
    if (!onPath("valgrind"))
    {
        GTEST_SKIP() << "valgrind is not installed";
    }
    ASSERT_EQ(::access(PROBE_PROGRAM, X_OK), 0) << PROBE_PROGRAM << " is not built";
    char folder[] = "/tmp/kelvra-valgrind-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string log = std::string(folder) + "/memcheck.log";

    std::string error;
    klXvfbServer server;
    ASSERT_TRUE(server.start(VALGRIND_TIMEOUT_MS, error)) << error;
    klXSession session;
    ASSERT_TRUE(session.open(server.displayName(), error)) << error;

    std::vector<std::pair<std::string, std::string>> env = klSoftwareGlEnvironment();
    env.emplace_back("DISPLAY", server.displayName());
    klChildProcess demo;
    ASSERT_TRUE(demo.start(
        {"valgrind", "--tool=memcheck", "--error-exitcode=" + std::to_string(VALGRIND_ERROR_STATUS),
         "--keep-debuginfo=yes", "--leak-check=full", "--show-leak-kinds=definite",
         "--errors-for-leak-kinds=definite", "--num-callers=30",
         std::string("--suppressions=") + SUPPRESSIONS, "--log-file=" + log, PROBE_PROGRAM},
        env, error))
        << error;
    klXSession::WindowId window = 0;
    ASSERT_TRUE(session.waitForWindow(DEMO_TITLE, klDeadlineIn(VALGRIND_TIMEOUT_MS), window, error, &demo))
        << error << "\n"
        << demo.transcript();

    // The first frame casts the fine image; an arrow key then shows the coarse one on the next frame.
    ASSERT_TRUE(demo.waitForExactLine(0, klChildProcess::STREAM_STDERR, "probe frame 1 countdown 0",
                                      klDeadlineIn(VALGRIND_TIMEOUT_MS)))
        << demo.transcript();
    size_t mark = demo.lineCount();
    ASSERT_TRUE(session.pressKey(window, XK_Left));
    size_t coarse = 0;
    ASSERT_TRUE(demo.waitForLine(
        mark, klChildProcess::STREAM_STDERR,
        [](const std::string& line) { return line.find(" countdown 59") != std::string::npos; },
        klDeadlineIn(VALGRIND_TIMEOUT_MS), &coarse))
        << demo.transcript();
    ASSERT_TRUE(session.pressKey(window, XK_q));

    int status = 0;
    ASSERT_TRUE(demo.waitForExit(klDeadlineIn(VALGRIND_TIMEOUT_MS), status)) << demo.transcript();
    ASSERT_TRUE(demo.waitForEndOfOutput(klDeadlineIn(VALGRIND_TIMEOUT_MS)));
    const std::string report = readFile(log);
    EXPECT_TRUE(demo.waitForExactLine(coarse, klChildProcess::STREAM_STDERR, "probe mainloop returned",
                                      klDeadlineIn(1000)))
        << demo.transcript();
    ASSERT_TRUE(WIFEXITED(status)) << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "memcheck's report:\n" << report;
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;

    std::remove(log.c_str());
    ::rmdir(folder);
}
