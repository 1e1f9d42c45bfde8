// Tests of the window harness against a plain Xlib window whose title, size and picture are known.

#include "tests/window/klPngRead.h"
#include "tools/harness/klWindowHarness.h"

#include <X11/keysym.h>
#include <csignal>
#include <cstring>
#include <sys/wait.h>

#include <gtest/gtest.h>

// Checks the window harness against a virtual X server and a small program with known output, then
// the PNG encoder without any server. The fixture starts a server and opens a session on it before
// each of its tests; startWindow then launches the program on that display and blocks until its
// title appears. From there a test acts on the window through the session and reads the effect
// from captured pixels, the program's output lines or its exit status.
static const char* const HARNESS_WINDOW = KELVRA_BIN_DIR "/kelvra-harness-window";
// Each wait gets a fresh deadline of this length, so a whole test may take longer. Waits that are
// meant to run out use 100 or 200 ms instead.
static const int HARNESS_TIMEOUT_MS = 20000;

class WindowHarness : public ::testing::Test
{
protected:
    // The server comes first because its display name is what the session opens. A failed ASSERT
    // here makes googletest skip the test body.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_server.start(HARNESS_TIMEOUT_MS, error)) << error;
        ASSERT_TRUE(m_session.open(m_server.displayName(), error)) << error;
    }

    // Starts the test window program and waits for its window.
    void startWindow(klChildProcess& process, const std::string& title, int width, int height,
                     klXSession::WindowId& window, const std::string& mode = "")
    {
        std::vector<std::string> argv = {HARNESS_WINDOW, title, std::to_string(width),
                                         std::to_string(height)};
        // Without a mode the argument is left out altogether, so the program is not handed an
        // empty fourth one.
        if (!mode.empty())
        {
            argv.push_back(mode);
        }
        std::string error;
        ASSERT_TRUE(process.start(argv, {{"DISPLAY", m_server.displayName()}}, error)) << error;
        // Passing the process lets the wait stop as soon as the program exits, instead of using up
        // the deadline.
        ASSERT_TRUE(m_session.waitForWindow(title, klDeadlineIn(HARNESS_TIMEOUT_MS), window, error, &process))
            << error << "\n"
            << process.transcript();
    }

    // Declared before the session so that it is destroyed after it: the session goes away while
    // its server still exists.
    klXvfbServer m_server;
    klXSession m_session;
};

static bool processGone(pid_t pid)
{
    // Signal 0 delivers nothing and only asks whether the pid exists. An exited child that nobody
    // has waited for still exists, so ESRCH also proves it was reaped; any other error, such as
    // EPERM, counts as not gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(WindowHarness, ParallelServersGetDistinctDisplays)
{
    klXvfbServer second;
    std::string error;
    ASSERT_TRUE(second.start(HARNESS_TIMEOUT_MS, error)) << error;
    EXPECT_NE(second.displayName(), m_server.displayName());
    {
        // The inner block ends this session before its server is stopped.
        klXSession other;
        EXPECT_TRUE(other.open(second.displayName(), error)) << error;
    }
    pid_t pid = second.pid();
    second.stop();
    EXPECT_TRUE(processGone(pid));
}

TEST_F(WindowHarness, FindsWindowByExactTitleAndCapturesItsPixels)
{
    klChildProcess longer, exact;
    klXSession::WindowId longerWindow = 0, window = 0;
    // The longer title is started first, so its window is already there when "Harness Window" is
    // looked up. A prefix match could then return the wrong window.
    startWindow(longer, "Harness Window Two", 120, 80, longerWindow);
    startWindow(exact, "Harness Window", 200, 150, window);
    EXPECT_NE(window, longerWindow);
    EXPECT_TRUE(m_session.findWindows("Harness").empty()) << "a prefix must not match";

    ASSERT_TRUE(m_session.moveWindow(window, 0, 0, klDeadlineIn(HARNESS_TIMEOUT_MS)));
    klXSession::Geometry geometry;
    ASSERT_TRUE(m_session.geometry(window, geometry));
    EXPECT_EQ(geometry.x, 0);
    EXPECT_EQ(geometry.y, 0);
    EXPECT_EQ(geometry.width, 200);
    EXPECT_EQ(geometry.height, 150);

    // "ready" is printed without a flush after the first drawing: seen at once only through the terminal.
    ASSERT_TRUE(
        exact.waitForExactLine(0, klChildProcess::STREAM_STDOUT, "ready", klDeadlineIn(HARNESS_TIMEOUT_MS)))
        << exact.transcript();
    klImage image;
    ASSERT_TRUE(m_session.captureStable(window, klDeadlineIn(HARNESS_TIMEOUT_MS), image));
    ASSERT_EQ(image.width, 200);
    ASSERT_EQ(image.height, 150);

    struct Sample
    {
        int x, y;
        int red, green, blue;
    };

    // In the 200 by 150 window the colour changes between x = 99 and x = 100, so those two samples
    // catch a shift of one column. (0, 0) and (199, 149) are opposite corners and catch a cut-off
    // edge.
    const Sample SAMPLES[] = {
        {0, 0, 200, 40, 90}, {99, 149, 200, 40, 90}, {100, 0, 100, 100, 100}, {199, 149, 100, 100, 100}};
    for (const Sample& s : SAMPLES)
    {
        SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
        EXPECT_EQ(image.red(s.x, s.y), s.red);
        EXPECT_EQ(image.green(s.x, s.y), s.green);
        EXPECT_EQ(image.blue(s.x, s.y), s.blue);
    }
}

TEST_F(WindowHarness, DeliversSpecialAndLetterKeysInOrder)
{
    klChildProcess process;
    klXSession::WindowId window = 0;
    startWindow(process, "Harness Keys", 100, 100, window);

    // The expected text is the keysym's name. XK_C beside the lower-case XK_x checks that the case
    // of a letter survives.
    const struct
    {
        unsigned long keysym;
        const char* line;
    } KEYS[] = {{XK_Left, "key Left"},   {XK_Up, "key Up"},       {XK_Right, "key Right"},
                {XK_Down, "key Down"},   {XK_Prior, "key Prior"}, {XK_Next, "key Next"},
                {XK_Home, "key Home"},   {XK_x, "key x"},         {XK_C, "key C"},
                {XK_space, "key space"}, {XK_equal, "key equal"}};

    size_t from = 0;
    for (const auto& key : KEYS)
    {
        SCOPED_TRACE(key.line);
        ASSERT_TRUE(m_session.pressKey(window, key.keysym));
        size_t index = 0;
        // Accepts any key line, not just the expected one, so a wrong key fails at the comparison
        // below at once rather than by timeout.
        ASSERT_TRUE(process.waitForLine(
            from, klChildProcess::STREAM_STDERR,
            [](const std::string& line) { return line.rfind("key ", 0) == 0; },
            klDeadlineIn(HARNESS_TIMEOUT_MS), &index))
            << process.transcript();
        EXPECT_EQ(process.lines()[index].text, key.line);
        from = index + 1;
    }
    // 'q' ends the program with its own status, and no key is left to repeat.
    ASSERT_TRUE(m_session.pressKey(window, XK_q));
    int status = 0;
    ASSERT_TRUE(process.waitForExit(klDeadlineIn(HARNESS_TIMEOUT_MS), status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The process can be gone while its last output is still unread, so the count waits for the
    // end of the streams.
    ASSERT_TRUE(process.waitForEndOfOutput(klDeadlineIn(HARNESS_TIMEOUT_MS)));
    size_t keyLines = 0;
    for (const klChildProcess::Line& line : process.lines())
    {
        keyLines += line.text.rfind("key ", 0) == 0 ? 1 : 0;
    }
    // Eleven table entries plus the final 'q' make 12; a repeated or stray key event would raise
    // the count.
    EXPECT_EQ(keyLines, sizeof(KEYS) / sizeof(KEYS[0]) + 1) << process.transcript();
}

TEST_F(WindowHarness, CloseRequestEndsTheProgram)
{
    klChildProcess process;
    klXSession::WindowId window = 0;
    startWindow(process, "Harness Close", 100, 100, window);
    ASSERT_TRUE(m_session.closeWindow(window));
    int status = 0;
    ASSERT_TRUE(process.waitForExit(klDeadlineIn(HARNESS_TIMEOUT_MS), status));
    // False if a signal ended the program, so this and status 0 show that it left by itself. The
    // 'q' key gives 3 instead.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(process.waitForExactLine(0, klChildProcess::STREAM_STDOUT, "closed",
                                         klDeadlineIn(HARNESS_TIMEOUT_MS)));
    klImage image;
    EXPECT_FALSE(m_session.capture(window, image)) << "a closed window cannot be captured";
}

TEST_F(WindowHarness, WaitsAreBoundedAndReportWhy)
{
    std::string error;
    klXSession::WindowId window = 0;

    // A program that exits without a window ends the wait early.
    klChildProcess quitter;
    // Started without a title or size. The wait below has the full timeout, and "exited" in the
    // error tells an early end from an expired deadline.
    ASSERT_TRUE(quitter.start({HARNESS_WINDOW}, {{"DISPLAY", m_server.displayName()}}, error)) << error;
    EXPECT_FALSE(m_session.waitForWindow("Never", klDeadlineIn(HARNESS_TIMEOUT_MS), window, error, &quitter));
    EXPECT_NE(error.find("exited"), std::string::npos) << error;

    // A running program without a window: the deadline ends the wait; line waits end at theirs too.
    klChildProcess idle;
    ASSERT_TRUE(idle.start({HARNESS_WINDOW, "Idle", "10", "10", "nowindow"},
                           {{"DISPLAY", m_server.displayName()}}, error))
        << error;
    // Once this line is seen the program is up, so the short waits below test a running process
    // and not a slow start.
    EXPECT_TRUE(idle.waitForExactLine(0, klChildProcess::STREAM_STDOUT, "no window",
                                      klDeadlineIn(HARNESS_TIMEOUT_MS)));
    EXPECT_FALSE(m_session.waitForWindow("Idle", klDeadlineIn(200), window, error, &idle));
    EXPECT_NE(error.find("no window titled \"Idle\""), std::string::npos) << error;
    EXPECT_FALSE(idle.waitForExactLine(0, klChildProcess::STREAM_ANY, "never printed", klDeadlineIn(100)));
    int status = 0;
    EXPECT_FALSE(idle.waitForExit(klDeadlineIn(100), status));

    // Killing removes the whole process; a missing program is reported, not spawned.
    pid_t pid = idle.pid();
    idle.kill();
    // Checked straight after kill(), which therefore has to reap the child before it returns.
    EXPECT_TRUE(processGone(pid));
    klChildProcess missing;
    EXPECT_FALSE(missing.start({"/nonexistent/program"}, {}, error));
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
}

TEST_F(WindowHarness, ChattyProgramNeverBlocksOnItsOutput)
{
    klChildProcess process;
    klXSession::WindowId window = 0;
    // The window only appears once all 1024 lines went through the pipe.
    startWindow(process, "Harness Chatty", 50, 50, window, "chatty");
    size_t seen = 0;
    EXPECT_TRUE(process.waitForLine(
        0, klChildProcess::STREAM_STDERR, [&seen](const std::string&) { return ++seen == 1024; },
        klDeadlineIn(HARNESS_TIMEOUT_MS)));
}

TEST_F(WindowHarness, DestructorKillsTheProgram)
{
    // Kept outside the block because the process object is destroyed at its end, and the pid is
    // needed after that.
    pid_t pid = -1;
    {
        klChildProcess process;
        klXSession::WindowId window = 0;
        startWindow(process, "Harness Scoped", 50, 50, window);
        pid = process.pid();
    }
    EXPECT_TRUE(processGone(pid));
}

// The PNG writer checked with an independent inflater (zlib) on an image with distinct pixels.
TEST(PngWriter, DecodesToTheSameImage)
{
    klImage image;
    image.width = 301; // 90 KiB of rows: more than one stored block of at most 65535 bytes
    image.height = 97;
    // 3 * 301 * 97 = 87591 bytes; with PNG's filter byte per row, 97 * 904 = 87688, so a second
    // stored block is needed. A row of 903 bytes is no multiple of 4, which would expose any row
    // padding.
    image.rgb.resize(3 * size_t(image.width) * size_t(image.height));
    for (size_t i = 0; i < image.rgb.size(); ++i)
    {
        // Keeps the low 8 bits, so the bytes begin 0, 221, 187: for i = 1, 7919 >> 3 is 989, and
        // 989 - 768 = 221. Swapped channels or shifted rows would therefore show.
        image.rgb[i] = uint8_t((i * 7919u) >> 3);
    }
    klImage decoded;
    std::string error;
    ASSERT_TRUE(klReadPng(klEncodePng(image), decoded, error)) << error;
    EXPECT_EQ(decoded.width, 301);
    EXPECT_EQ(decoded.height, 97);
    EXPECT_TRUE(decoded == image);
}

TEST(PngWriter, UnwritablePathIsReported)
{
    klImage image;
    image.width = image.height = 1;
    // Three bytes are exactly one RGB pixel, so the image is valid and only the path can make the
    // write fail.
    image.rgb = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(klWritePng("/nonexistent-dir/shot.png", image, error));
    EXPECT_NE(error.find("/nonexistent-dir/shot.png"), std::string::npos) << error;
}
