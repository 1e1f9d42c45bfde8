#include "shell/GlutShell.h"

#include "shell/GlutDemoApplication.h"

#include <GL/freeglut.h>

static DemoApplication* s_currentDemo = nullptr;
static bool s_contextReady = false;

bool demoShellHasContext()
{
    return s_contextReady;
}

static void forwardKey(unsigned char key, int x, int y)
{
    s_currentDemo->onKey(key, x, y);
}

static void forwardKeyUp(unsigned char key, int x, int y)
{
    s_currentDemo->onKeyUp(key, x, y);
}

static void forwardSpecialKey(int key, int x, int y)
{
    s_currentDemo->onSpecialKey(key, x, y);
}

static void forwardSpecialKeyUp(int key, int x, int y)
{
    s_currentDemo->onSpecialKeyUp(key, x, y);
}

static void forwardResize(int width, int height)
{
    s_currentDemo->onResize(width, height);
}

static void forwardIdle()
{
    s_currentDemo->tick();
}

static void forwardMouseButton(int button, int state, int x, int y)
{
    s_currentDemo->onMouseButton(button, state, x, y);
}

// Passive and active motion share this forwarder: the demo sees one kind of mouse motion.
static void forwardMouseMove(int x, int y)
{
    s_currentDemo->onMouseMove(x, y);
}

static void forwardDisplay()
{
    s_currentDemo->onDisplay();
}

int runDemoShell(int argc, char** argv, int width, int height, const char* title, GlutDemoApplication* demo)
{
    s_currentDemo = demo;
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_DEPTH | GLUT_STENCIL);
    glutInitWindowPosition(0, 0);
    glutInitWindowSize(width, height);
    glutCreateWindow(title);
    s_contextReady = true;
    // Without this freeglut ends the process itself when the window is closed.
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);

    demo->initGraphics();

    glutKeyboardFunc(forwardKey);
    glutKeyboardUpFunc(forwardKeyUp);
    glutSpecialFunc(forwardSpecialKey);
    glutSpecialUpFunc(forwardSpecialKeyUp);
    glutReshapeFunc(forwardResize);
    // An idle handler makes the main loop spin: it runs whenever no event is pending. A demo without a
    // simulation step has nothing to do there, so it gets none and the loop sleeps until an event.
    glutIdleFunc(demo->stepsWhenIdle() ? forwardIdle : nullptr);
    glutMouseFunc(forwardMouseButton);
    glutPassiveMotionFunc(forwardMouseMove);
    glutMotionFunc(forwardMouseMove);
    glutDisplayFunc(forwardDisplay);

    demo->tick();

    glutMainLoop();
    // freeglut has destroyed the window and its context by now; GL and GLUT calls are no longer valid.
    s_contextReady = false;
    return 0;
}
