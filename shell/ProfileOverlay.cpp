/*
 * Turns one level of the profiler tree into lines of text and paints them over the demo's window.
 * Formatting walks the cursor and hands each line to a sink callback, so it touches no GL itself;
 * the drawing side supplies a sink that paints the line and moves a pen down. The pen counts
 * pixels from the window's top left under the matrices beginTextOverlay loads, so that call comes
 * first. The sampled total time is one static shared by all cursors.
 */
#include "shell/ProfileOverlay.h"

#include "math/klProfiler.h"
#include "shell/DemoApplication.h"
#include "shell/GLDebugFont.h"
#include "shell/GlutShell.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <cstdio>

namespace
{

// Profiler time since reset, as last sampled while the demo was not paused.
double s_overlayTotalTime = 0.0;

// At or below this parent time, shares print as 0 instead of being divided by almost nothing.
const double OVERLAY_MIN_TIME = 1.1920928955078125e-7;

const char* printableLabel(const klProfileNode* node)
{
    // Passing a null pointer to %s is undefined, so a missing label becomes empty text.
    return node->getLabel() != nullptr ? node->getLabel() : "";
}

struct OverlayPen
{
    // Points at the caller's own coordinates, so text drawn afterwards continues below the
    // overlay.
    int* x;
    int* y;
    int lineStep;
};

void drawOverlayLine(void* context, const char* line)
{
    OverlayPen& pen = *static_cast<OverlayPen*>(context);
    glRasterPos3f(float(*pen.x), float(*pen.y), 0.0f);
    drawWhiteText(*pen.x, *pen.y, line);
    *pen.y += pen.lineStep;
}

} // namespace

void profileOverlayLines(klProfileCursor& cursor, bool paused, klOverlayLineSink* sink, void* context)
{
    if (!paused)
    {
        s_overlayTotalTime = double(profileTimeSinceReset());
    }
    const int frames = profileFrameCount();
    cursor.toFirst();
    const klProfileNode* parent = cursor.getParentNode();
    if (parent == nullptr)
    {
        return;
    }
    const double parentTime =
        parent->getParent() != nullptr ? double(parent->getTotalTime()) : s_overlayTotalTime;
    const bool timed = parentTime > OVERLAY_MIN_TIME;

    // Reused for each formatted line: a sink that keeps the text must copy it before returning.
    char line[PROFILE_OVERLAY_LINE_CAPACITY];
    std::snprintf(line, sizeof(line), "--- Profiling: %s (total running time: %.3f ms) ---",
                  printableLabel(parent), parentTime);
    sink(context, line);
    sink(context, "press number (1,2...) to display child timings, or 0 to go up to parent");

    double sum = 0.0;
    int index = 0;
    for (; !cursor.isDone(); cursor.toNext())
    {
        const klProfileNode* child = cursor.getCurrentChild();
        const double time = double(child->getTotalTime());
        sum += time;
        // Numbering starts at 1 because key 0 means going up.
        ++index;
        const double share = timed ? time / parentTime * 100.0 : 0.0;
        // Before the first frame is counted the time per frame is infinite, except for a child that has
        // taken no time: 0 / 0 would print as NaN, and it has spent nothing per frame.
        const double perFrame = frames == 0 && time == 0.0 ? 0.0 : time / double(frames);
        std::snprintf(line, sizeof(line), "%d -- %s (%.2f %%) :: %.3f ms / frame (%d calls)", index,
                      printableLabel(child), share, perFrame, child->getTotalCalls());
        sink(context, line);
    }
    // With a 20 ms parent and children of 12 and 5 ms, 3 ms or 15 % remain; this is a total, not a
    // time per frame.
    const double unaccountedShare = timed ? (parentTime - sum) / parentTime * 100.0 : 0.0;
    std::snprintf(line, sizeof(line), "%s (%.3f %%) :: %.3f ms", "Unaccounted", unaccountedShare,
                  parentTime - sum);
    sink(context, line);
    sink(context, "-------------------------------------------------");
}

void DemoApplication::beginTextOverlay()
{
    if (!demoShellHasContext())
    {
        return;
    }
    // The saved projection is still on the stack on return, while the model-view matrix is
    // replaced unsaved.
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    gluOrtho2D(0.0, double(m_windowWidth), 0.0, double(m_windowHeight));
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // The translation applies to points first, then the flip: in a 600 pixel high window y = 20
    // becomes -580, then 580, which is 20 below the top.
    glScalef(1.0f, -1.0f, 1.0f);
    glTranslatef(0.0f, -float(m_windowHeight), 0.0f);
}

void DemoApplication::drawProfileOverlay(int& x, int& y, int lineStep)
{
    if (m_profileCursor == nullptr || !demoShellHasContext())
    {
        return;
    }
    OverlayPen pen = {&x, &y, lineStep};
    profileOverlayLines(*m_profileCursor, m_paused, drawOverlayLine, &pen);
}
