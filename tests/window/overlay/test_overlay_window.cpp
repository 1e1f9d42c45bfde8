// The profile overlay in a real window under a private Xvfb: the text lines the program reports must show
// up as white glyphs exactly where drawText puts them (one 10-pixel step per character, lines 20 pixels
// apart, the glyph's foot on the line's y), spaces and everything outside the text must stay background.

#include "tools/harness/klWindowHarness.h"

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const char* const OVERLAY_PROGRAM = KELVRA_BIN_DIR "/kelvra-overlay-window";
const char* const OVERLAY_TITLE = "Kelvra Profile Overlay Test";
const int TIMEOUT_MS = 30000;
const int WINDOW_SIZE = 640;

// Layout of drawProfileOverlay as the framework calls it: x = 10, first line at y = 20, 20 pixels apart;
// drawWhiteText advances 10 pixels per character.
const int TEXT_X = 10;
const int FIRST_LINE_Y = 20;
const int LINE_STEP = 20;
const int ADVANCE = 10;

// A glyph covers rows y-15..y-1 of its line (y counted downward); filtering may spread it by a pixel.
const int GLYPH_ROWS_ABOVE = 16;
const int GLYPH_ROWS_BELOW = 1;

// White text is added onto the background: glyph strokes are far brighter, blank texels add nothing.
const int INK_DIFFERENCE = 24;
const int BLANK_DIFFERENCE = 2;

int difference(const klImage& image, int x, int y, const klRgb& background)
{
    const int dr = std::abs(int(image.red(x, y)) - background.r);
    const int dg = std::abs(int(image.green(x, y)) - background.g);
    const int db = std::abs(int(image.blue(x, y)) - background.b);
    return std::max(dr, std::max(dg, db));
}

int lineY(size_t line)
{
    return FIRST_LINE_Y + int(line) * LINE_STEP;
}

int penX(size_t character)
{
    return TEXT_X + int(character) * ADVANCE;
}

/// Counts pixels of [x0, x1) x [y0, y1] (clipped to the window) that differ from the background by more
/// than `threshold`; `lowestRow` receives the largest y among them (-1 when none).
int countInk(const klImage& image, int x0, int x1, int y0, int y1, const klRgb& background, int threshold,
             int* lowestRow = nullptr, int* highestRow = nullptr)
{
    int count = 0;
    if (lowestRow != nullptr)
    {
        *lowestRow = -1;
    }
    if (highestRow != nullptr)
    {
        *highestRow = image.height;
    }
    for (int y = std::max(y0, 0); y <= std::min(y1, image.height - 1); ++y)
    {
        for (int x = std::max(x0, 0); x < std::min(x1, image.width); ++x)
        {
            if (difference(image, x, y, background) > threshold)
            {
                ++count;
                if (lowestRow != nullptr)
                {
                    *lowestRow = std::max(*lowestRow, y);
                }
                if (highestRow != nullptr)
                {
                    *highestRow = std::min(*highestRow, y);
                }
            }
        }
    }
    return count;
}

class OverlayWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(m_server.start(TIMEOUT_MS, error)) << error;
        ASSERT_TRUE(m_session.open(m_server.displayName(), error)) << error;
        // The strict environment aborts on any GL call made without a current context (the font texture
        // must be created once the window exists).
        std::vector<std::pair<std::string, std::string>> env = klStrictGlEnvironment();
        env.push_back({"DISPLAY", m_server.displayName()});
        ASSERT_TRUE(m_program.start({OVERLAY_PROGRAM}, env, error)) << error;
        ASSERT_TRUE(
            m_session.waitForWindow(OVERLAY_TITLE, klDeadlineIn(TIMEOUT_MS), m_window, error, &m_program))
            << error << "\n"
            << m_program.transcript();
        ASSERT_TRUE(m_session.moveWindow(m_window, 0, 0, klDeadlineIn(TIMEOUT_MS)));
        ASSERT_TRUE(m_program.waitForExactLine(0, klChildProcess::STREAM_STDOUT, "overlay ready",
                                               klDeadlineIn(TIMEOUT_MS)))
            << m_program.transcript();
        for (const klChildProcess::Line& line : m_program.lines())
        {
            if (line.stream == klChildProcess::STREAM_STDOUT && line.text.rfind("line: ", 0) == 0)
            {
                m_lines.push_back(line.text.substr(6));
            }
        }
    }

    void TearDown() override { m_program.kill(); }

    klXvfbServer m_server;
    klXSession m_session;
    klChildProcess m_program;
    klXSession::WindowId m_window = 0;
    std::vector<std::string> m_lines;
};

} // namespace

TEST_F(OverlayWindowTest, TextAppearsWhereTheLinesAreAndNowhereElse)
{
    // Root lists the program's two regions, newest first.
    ASSERT_EQ(m_lines.size(), 6u) << m_program.transcript();
    EXPECT_EQ(m_lines[0].rfind("--- Profiling: Root (total running time: ", 0), 0u) << m_lines[0];
    EXPECT_EQ(m_lines[2].rfind("1 -- overlay idle (", 0), 0u) << m_lines[2];
    EXPECT_EQ(m_lines[3].rfind("2 -- overlay frame (", 0), 0u) << m_lines[3];
    EXPECT_EQ(m_lines[4].rfind("Unaccounted (", 0), 0u) << m_lines[4];

    klImage image;
    ASSERT_TRUE(m_session.captureStable(m_window, klDeadlineIn(TIMEOUT_MS), image));
    ASSERT_EQ(image.width, WINDOW_SIZE);
    ASSERT_EQ(image.height, WINDOW_SIZE);
    const klRgb background = {image.red(WINDOW_SIZE - 1, WINDOW_SIZE - 1),
                              image.green(WINDOW_SIZE - 1, WINDOW_SIZE - 1),
                              image.blue(WINDOW_SIZE - 1, WINDOW_SIZE - 1)};
    // glClearColor(0.1, 0.15, 0.25) in 8-bit channels.
    EXPECT_NEAR(background.r, 26, 1);
    EXPECT_NEAR(background.g, 38, 1);
    EXPECT_NEAR(background.b, 64, 1);

    // Every visible character: a glyph has ink inside its 10-pixel step, a space has none.
    for (size_t line = 0; line < m_lines.size(); ++line)
    {
        const std::string& text = m_lines[line];
        const int y = lineY(line);
        for (size_t k = 0; k < text.size() && penX(k) + ADVANCE <= WINDOW_SIZE; ++k)
        {
            SCOPED_TRACE("line " + std::to_string(line) + " character " + std::to_string(k) + " '" + text[k] +
                         "'");
            const int x = penX(k);
            if (text[k] == ' ')
            {
                EXPECT_EQ(countInk(image, x + 1, x + ADVANCE - 1, y - GLYPH_ROWS_ABOVE, y + GLYPH_ROWS_BELOW,
                                   background, BLANK_DIFFERENCE),
                          0);
            }
            else
            {
                EXPECT_GT(countInk(image, x, x + ADVANCE, y - GLYPH_ROWS_ABOVE, y + GLYPH_ROWS_BELOW,
                                   background, INK_DIFFERENCE),
                          0);
            }
        }
    }

    // Outside the lines' boxes the window is background only.
    std::vector<bool> inText(size_t(WINDOW_SIZE) * WINDOW_SIZE, false);
    for (size_t line = 0; line < m_lines.size(); ++line)
    {
        const int y = lineY(line);
        const int right = penX(m_lines[line].size()) + 2;
        for (int row = std::max(0, y - GLYPH_ROWS_ABOVE - 1);
             row <= std::min(WINDOW_SIZE - 1, y + GLYPH_ROWS_BELOW + 1); ++row)
        {
            for (int x = TEXT_X - 2; x < std::min(right, WINDOW_SIZE); ++x)
            {
                inText[size_t(row) * WINDOW_SIZE + size_t(x)] = true;
            }
        }
    }
    int stray = 0;
    for (int y = 0; y < WINDOW_SIZE; ++y)
    {
        for (int x = 0; x < WINDOW_SIZE; ++x)
        {
            if (!inText[size_t(y) * WINDOW_SIZE + size_t(x)] &&
                difference(image, x, y, background) > BLANK_DIFFERENCE)
            {
                ++stray;
            }
        }
    }
    EXPECT_EQ(stray, 0) << "pixels off the background outside the text lines";

    // Upright glyphs: in "press" (the key hint), the descender of 'p' reaches below the foot of 'r', and
    // both stay above the line's y.
    ASSERT_EQ(m_lines[1].rfind("press", 0), 0u);
    const int hintY = lineY(1);
    int pLowest = -1, pHighest = 0, rLowest = -1, rHighest = 0;
    ASSERT_GT(countInk(image, penX(0), penX(1), hintY - GLYPH_ROWS_ABOVE, hintY + GLYPH_ROWS_BELOW,
                       background, INK_DIFFERENCE, &pLowest, &pHighest),
              0);
    ASSERT_GT(countInk(image, penX(1), penX(2), hintY - GLYPH_ROWS_ABOVE, hintY + GLYPH_ROWS_BELOW,
                       background, INK_DIFFERENCE, &rLowest, &rHighest),
              0);
    EXPECT_GE(pLowest, rLowest + 2) << "'p' must hang below 'r'";
    EXPECT_LT(pLowest, hintY);
    EXPECT_NEAR(pHighest, rHighest, 1) << "both start at the x-height";
}

TEST_F(OverlayWindowTest, AnnouncesTheFontResolutionOnceAndQuitsCleanly)
{
    int announcements = 0;
    for (const klChildProcess::Line& line : m_program.lines())
    {
        if (line.text.rfind("generating font at resolution", 0) == 0)
        {
            EXPECT_EQ(line.text, "generating font at resolution 640,640");
            ++announcements;
        }
    }
    EXPECT_EQ(announcements, 1) << m_program.transcript();

    ASSERT_TRUE(m_session.closeWindow(m_window));
    int status = 0;
    ASSERT_TRUE(m_program.waitForExit(klDeadlineIn(TIMEOUT_MS), status)) << m_program.transcript();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << m_program.transcript();
    EXPECT_TRUE(m_program.waitForExactLine(0, klChildProcess::STREAM_STDOUT, "main loop returned",
                                           klDeadlineIn(TIMEOUT_MS)))
        << m_program.transcript();
}
