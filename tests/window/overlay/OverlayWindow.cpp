// A small GLUT program that shows the profile overlay as the demo framework draws it, white text over a
// plain dark background, for the window tests. It measures two nested regions of its own before the
// window opens, draws the overlay once unpaused, prints the lines it drew ("line: <text>", then
// "overlay ready") and pauses, so that every later frame shows exactly the same text.

#include "math/klProfiler.h"
#include "shell/GlutDemoApplication.h"
#include "shell/GlutShell.h"
#include "shell/ProfileOverlay.h"

#include <GL/gl.h>
#include <cstdio>

namespace
{

const char* const OVERLAY_TITLE = "Kelvra Profile Overlay Test";

void printLine(void*, const char* line)
{
    std::printf("line: %s\n", line);
}

class OverlayWindow : public GlutDemoApplication
{
public:
    void buildScene() override {}

    void stepAndRender() override { render(); }

    void onDisplay() override { render(); }

private:
    void render()
    {
        glClearColor(0.1f, 0.15f, 0.25f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDisable(GL_LIGHTING);
        drawProfileOverlayText();
        presentFrame();
        if (!m_announced && m_windowWidth > 0)
        {
            m_announced = true;
            // Paused, the overlay reproduces the lines just drawn without sampling the time again.
            togglePause();
            profileOverlayLines(*m_profileCursor, isPaused(), printLine, nullptr);
            std::printf("overlay ready\n");
            std::fflush(stdout);
        }
    }

    bool m_announced = false;
};

} // namespace

int main(int argc, char** argv)
{
    static const char FRAME[] = "overlay frame";
    static const char WORK[] = "overlay work";
    static const char IDLE[] = "overlay idle";
    {
        KL_PROFILE(FRAME);
        {
            KL_PROFILE(WORK);
        }
    }
    {
        KL_PROFILE(IDLE);
    }
    OverlayWindow demo;
    demo.buildScene();
    const int status = runDemoShell(argc, argv, 640, 640, OVERLAY_TITLE, &demo);
    std::printf("main loop returned\n");
    std::fflush(stdout);
    return status;
}
