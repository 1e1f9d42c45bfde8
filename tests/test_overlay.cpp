/*
 * Checks two things that end up as text on screen: the debug font (its image, cell coordinates,
 * text layout and resize message) and the lines of the profile overlay. The font tests turn a
 * character into a cell, the cell into a texel rectangle, and then count the lit texels inside it.
 * The overlay tests move a hand-set clock while they open and close profiler scopes, then compare
 * the collected lines with exact strings. The clock sources and the font window size outlive a
 * single test, so the fixture installs and removes the fakes, and the resize test first sets a
 * known size.
 */
#include "math/klProfiler.h"
#include "shell/DemoApplication.h"
#include "shell/GLDebugFont.h"
#include "shell/ProfileOverlay.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const char* const KEY_HINT = "press number (1,2...) to display child timings, or 0 to go up to parent";
const char* const RULE = "-------------------------------------------------";

/// Stored-image rectangle [x0, x1) x [row0, row1) that a cell's texture coordinates cover.
struct CellRect
{
    int x0;
    int x1;
    int row0;
    int row1;
};

// Works back from texture coordinates to whole texels. Adding 0.5 before the cast rounds to the
// nearest integer, so a product just under a whole number does not lose a texel. Cell 33 has s
// from 1/16 to 2/16 and t from 13/16 to 14/16, which gives columns 16 to 32 and rows 208 to 224.
CellRect cellRect(int cell)
{
    float tc[8];
    debugFontCellTexCoords(cell, tc);
    // Lower left (tc[0], tc[1]) and upper right (tc[4], tc[5]); t = 0 is the first stored row.
    return {int(tc[0] * 256.0f + 0.5f), int(tc[4] * 256.0f + 0.5f), int(tc[1] * 256.0f + 0.5f),
            int(tc[5] * 256.0f + 0.5f)};
}

// Reads the first of a pixel's three bytes, which stands for the whole pixel because the image is
// gray. Column 1 of row 2 is at byte (2 * 256 + 1) * 3 = 1539.
uint8_t fontLevel(int x, int row)
{
    return debugFontBitmap()[(size_t(row) * 256 + size_t(x)) * 3];
}

// Counts texels that are not black, however faint. The upper bounds are excluded, so neighbouring
// rectangles share no texel.
int inkInRect(int x0, int x1, int row0, int row1)
{
    int ink = 0;
    for (int row = row0; row < row1; ++row)
    {
        for (int x = x0; x < x1; ++x)
        {
            ink += fontLevel(x, row) != 0 ? 1 : 0;
        }
    }
    return ink;
}

// The context must be the address of a vector of exactly this pair type, since the cast from void*
// checks nothing.
void collectGlyph(void* context, int cell, float penX)
{
    static_cast<std::vector<std::pair<int, float>>*>(context)->push_back({cell, penX});
}

// Copies the text into a string, so the line's buffer need not outlive the call.
void collectLine(void* context, const char* line)
{
    static_cast<std::vector<std::string>*>(context)->push_back(line);
}

// Runs one overlay pass and returns its lines: the title first, the key hint second, and the
// children or the unaccounted time from index 2 on. An unpaused pass also fixes the running time
// that later paused passes show, so some tests call this and drop the result.
std::vector<std::string> overlayLines(klProfileCursor& cursor, bool paused)
{
    std::vector<std::string> lines;
    profileOverlayLines(cursor, paused, collectLine, &lines);
    return lines;
}

// Hand-set profiler time: the counter in microseconds and a tick count that agrees with it.
int64_t s_nowMicroseconds = 0;

int64_t fakeCounter()
{
    return s_nowMicroseconds;
}

// One million counts per second makes one count a microsecond, the unit of the hand-set time.
int64_t fakeFrequency()
{
    return 1000000;
}

// Whole milliseconds, rounded down: 250000 microseconds give 250 ticks.
uint32_t fakeTicks()
{
    return uint32_t(s_nowMicroseconds / 1000);
}

class ProfileOverlayText : public ::testing::Test
{
protected:
    // The hand-set time is a global that keeps its value between tests, so it returns to zero
    // before the fakes are installed.
    void SetUp() override
    {
        s_nowMicroseconds = 0;
        profileClock().setTimeSources(fakeCounter, fakeFrequency, fakeTicks);
    }

    // Takes the fakes out of the shared clock again, so that later tests do not read a time that
    // stands still.
    void TearDown() override { profileClock().setTimeSources(nullptr, nullptr, nullptr); }

    // Sets an absolute time, not a step. The cast comes before the multiplication so that the
    // product is formed in 64 bits.
    static void at(int milliseconds) { s_nowMicroseconds = int64_t(milliseconds) * 1000; }
};

// Empty overrides let onResize run without a scene or a window.
class OverlayDemo : public DemoApplication
{
public:
    void buildScene() override {}

    void stepAndRender() override {}

    void presentFrame() override {}

    void readModifierKeys() override {}
};

} // namespace

TEST(DebugFont, ImageIsGrayWithOneGlyphPerPrintableCell)
{
    const uint8_t* image = debugFontBitmap();
    for (int i = 0; i < DEBUG_FONT_IMAGE_BYTES; i += 3)
    {
        ASSERT_TRUE(image[i] == image[i + 1] && image[i] == image[i + 2]) << "pixel " << i / 3;
    }
    // Codes 32 to 126 are the 95 printable characters. Code 127 has a cell as well but is not
    // examined here.
    for (int code = 32; code < 127; ++code)
    {
        SCOPED_TRACE(std::string("character '") + char(code) + "'");
        const CellRect r = cellRect(debugFontCell(char(code)));
        // Asserted rather than expected, because the offsets used below assume cells of 16 by 16
        // texels.
        ASSERT_EQ(r.x1 - r.x0, 16);
        ASSERT_EQ(r.row1 - r.row0, 16);
        const int ink = inkInRect(r.x0, r.x1, r.row0, r.row1);
        if (code == ' ')
        {
            EXPECT_EQ(ink, 0) << "space must be blank";
            continue;
        }
        EXPECT_GT(ink, 0);
        // The pen moves 10 of the quad's 15 units (16 texels) per character, and linear filtering samples
        // the neighbouring cells at the quad's edges: ink stays left of texel column 9 and off the top and
        // bottom rows.
        EXPECT_EQ(inkInRect(r.x0 + 9, r.x1, r.row0, r.row1), 0) << "ink would reach the next character";
        EXPECT_EQ(inkInRect(r.x0, r.x1, r.row0, r.row0 + 1) + inkInRect(r.x0, r.x1, r.row1 - 1, r.row1), 0);
    }
    // Cells past the 96 used ones stay empty.
    EXPECT_EQ(inkInRect(0, 256, 0, 256 - 6 * 16), 0);
}

TEST(DebugFont, GlyphsStandUprightInTheirCells)
{
    // The quad's bottom edge takes the cell's lower t, so a glyph's foot must be stored at the low-t side.
    struct OrientationCase
    {
        char character;
        bool inkLow;
    };

    // These characters have ink in one half of the cell only, so an image stored upside down would
    // fail for each of them.
    const OrientationCase cases[] = {{'_', true}, {'.', true}, {'^', false}, {'\'', false}, {'"', false}};
    for (const OrientationCase& c : cases)
    {
        SCOPED_TRACE(std::string("character '") + c.character + "'");
        const CellRect r = cellRect(debugFontCell(c.character));
        const int lowHalf = inkInRect(r.x0, r.x1, r.row0, r.row0 + 8);
        const int highHalf = inkInRect(r.x0, r.x1, r.row0 + 8, r.row1);
        EXPECT_GT(c.inkLow ? lowHalf : highHalf, 0);
        EXPECT_EQ(c.inkLow ? highHalf : lowHalf, 0);
    }
}

TEST(DebugFont, CellTexCoordsFollowTheGrid)
{
    float tc[8];
    // 'A' is code 65, and 65 - 32 = 33 = 2 * 16 + 1. Row 2 from the top spans t from 13/16 to
    // 14/16. The corners run lower left, lower right, upper right, upper left.
    debugFontCellTexCoords(debugFontCell('A'), tc); // cell 33: column 1, row 2 from the top
    const float expected[8] = {1.0f / 16, 13.0f / 16, 2.0f / 16, 13.0f / 16,
                               2.0f / 16, 14.0f / 16, 1.0f / 16, 14.0f / 16};
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ(tc[i], expected[i]) << i;
    }
}

TEST(DebugFont, LayoutSkipsControlAndHighBytesWithoutMovingThePen)
{
    struct LayoutCase
    {
        const char* name;
        const char* text;
        int length;
        std::vector<std::pair<int, float>> glyphs;
    };

    // The expected length counts the skipped bytes too: five bytes with two glyphs still answer 5.
    // The literal with high bytes is split because a hex escape takes in all hex digits that
    // follow, so an 'A' or 'B' directly behind it would become part of the number.
    const LayoutCase cases[] = {
        {"plain", "AB", 2, {{33, 0.0f}, {34, 10.0f}}},
        {"space draws cell 0 and advances", " A", 2, {{0, 0.0f}, {33, 10.0f}}},
        {"control characters", "A\t\nB\x01", 5, {{33, 0.0f}, {34, 10.0f}}},
        {"bytes of 128 and more",
         "\x80"
         "A\xff\xc3\xa9"
         "B",
         6,
         {{33, 0.0f}, {34, 10.0f}}},
        {"last cell", "~\x7f", 2, {{94, 0.0f}, {95, 10.0f}}},
        {"empty", "", 0, {}},
    };
    for (const LayoutCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, float>> glyphs;
        EXPECT_EQ(layoutDebugText(c.text, 10.0f, collectGlyph, &glyphs), c.length);
        EXPECT_EQ(glyphs, c.glyphs);
    }
    // Without a window drawText draws nothing but still answers the length.
    EXPECT_EQ(drawWhiteText(0, 0,
                            "A\x01"
                            "B"),
              3);
}

TEST(DebugFont, ResizeAnnouncesEveryNewSizeOnce)
{
    // Makes 640 by 640 a change whatever size an earlier test left. It runs before the capture
    // starts, so nothing it prints can reach the compared text.
    setFontWindowSize(1, 1);
    OverlayDemo demo;
    ::testing::internal::CaptureStdout();
    demo.onResize(640, 640);
    demo.onResize(640, 640);
    demo.onResize(320, 200);
    // Repeats the size already in force and must print nothing. Going back to 640 by 640
    // afterwards is announced again, because the comparison is with the current size and not with
    // all earlier ones.
    setFontWindowSize(320, 200);
    demo.onResize(640, 640);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "generating font at resolution 640,640\n"
                                                        "generating font at resolution 320,200\n"
                                                        "generating font at resolution 640,640\n");
}

TEST_F(ProfileOverlayText, RootWithoutChildrenShowsFourLines)
{
    static const char ROOT[] = "Root";
    klProfileNode root(ROOT, nullptr);
    klProfileCursor cursor(&root);

    // With a total of zero the share would be 0 / 0, and the overlay must print 0.000 instead.
    at(0);
    EXPECT_EQ(overlayLines(cursor, false),
              (std::vector<std::string>{"--- Profiling: Root (total running time: 0.000 ms) ---", KEY_HINT,
                                        "Unaccounted (0.000 %) :: 0.000 ms", RULE}))
        << "no time passed: no share";
    at(250);
    EXPECT_EQ(overlayLines(cursor, false),
              (std::vector<std::string>{"--- Profiling: Root (total running time: 250.000 ms) ---", KEY_HINT,
                                        "Unaccounted (100.000 %) :: 250.000 ms", RULE}));
}

TEST_F(ProfileOverlayText, RunningTimeStandsStillWhilePaused)
{
    static const char ROOT[] = "Root";
    klProfileNode root(ROOT, nullptr);
    klProfileCursor cursor(&root);
    // The unpaused pass at 250 ms sets the time that both paused passes repeat. The last pass
    // jumps to 650 ms, so the paused span is not subtracted.
    at(250);
    overlayLines(cursor, false);
    at(400);
    EXPECT_EQ(overlayLines(cursor, true)[0], "--- Profiling: Root (total running time: 250.000 ms) ---");
    at(650);
    EXPECT_EQ(overlayLines(cursor, true)[2], "Unaccounted (100.000 %) :: 250.000 ms");
    EXPECT_EQ(overlayLines(cursor, false)[0], "--- Profiling: Root (total running time: 650.000 ms) ---");
}

TEST_F(ProfileOverlayText, ChildLinesShowShareTimeAndCallsNewestFirst)
{
    static const char TEST_SCOPE[] = "ChildLinesShowShareTimeAndCallsNewestFirst";
    static const char PASS[] = "pass";
    static const char FIRST[] = "first";
    static const char SECOND[] = "second";

    // An outer scope named after the test keeps its "pass" node apart from the one in the other
    // test that uses the same name.
    enterProfileScope(TEST_SCOPE);
    at(0);
    enterProfileScope(PASS);
    // The node has to be fetched while its scope is the innermost open one.
    klProfileNode* pass = currentProfileNode();
    at(1);
    // "first" runs from 1 to 3 ms and again from 3 to 4 ms, which is 3 ms in 2 calls on one node;
    // "second" runs from 4 to 8 ms. Of the 10 ms in "pass", 7 are covered and 3 stay unaccounted.
    enterProfileScope(FIRST);
    at(3);
    leaveProfileScope();
    enterProfileScope(FIRST);
    at(4);
    leaveProfileScope();
    enterProfileScope(SECOND);
    at(8);
    leaveProfileScope();
    at(10);
    leaveProfileScope();
    leaveProfileScope();

    klProfileCursor cursor(pass);
    cursor.toNext(); // the overlay rewinds the cursor itself
    // No frame is ever counted, so the time per frame divides by zero.
    ASSERT_EQ(profileFrameCount(), 0);
    EXPECT_EQ(overlayLines(cursor, false),
              (std::vector<std::string>{"--- Profiling: pass (total running time: 10.000 ms) ---", KEY_HINT,
                                        "1 -- second (40.00 %) :: inf ms / frame (1 calls)",
                                        "2 -- first (30.00 %) :: inf ms / frame (2 calls)",
                                        "Unaccounted (30.000 %) :: 3.000 ms", RULE}));
    // Walking the children must leave the cursor at the same parent.
    EXPECT_EQ(cursor.getParentNode(), pass);
}

TEST_F(ProfileOverlayText, ChildWithoutTimeShowsZeroPerFrameBeforeTheFirstFrame)
{
    static const char TEST_SCOPE[] = "ChildWithoutTimeShowsZeroPerFrameBeforeTheFirstFrame";
    static const char PASS[] = "pass";
    static const char INSTANT[] = "instant";

    enterProfileScope(TEST_SCOPE);
    at(0);
    enterProfileScope(PASS);
    klProfileNode* pass = currentProfileNode();
    at(2);
    // Entered and left at the same instant: one call, no time, and a share of 0 out of 4 ms.
    enterProfileScope(INSTANT);
    leaveProfileScope();
    at(4);
    leaveProfileScope();
    leaveProfileScope();

    klProfileCursor cursor(pass);
    // 0 ms over 0 frames is a number, not NaN.
    ASSERT_EQ(profileFrameCount(), 0);
    EXPECT_EQ(overlayLines(cursor, false)[2], "1 -- instant (0.00 %) :: 0.000 ms / frame (1 calls)");
}
