#pragma once

class GlutDemoApplication;

/// Binds one demo object to GLUT: creates the window and its OpenGL context, forwards every event to the
/// demo and runs the main loop. Returns 0 once the loop ends (window closed or glutLeaveMainLoop). The
/// shell does not own the demo.
int runDemoShell(int argc, char** argv, int width, int height, const char* title, GlutDemoApplication* demo);

/// True from the creation of the shell's window until its main loop has returned: only then is an
/// OpenGL context current and are GLUT calls valid. Code that may run outside that span (scene building
/// before the window, destruction after the loop, tests without a window) asks this before calling GL
/// or GLUT.
bool demoShellHasContext();
