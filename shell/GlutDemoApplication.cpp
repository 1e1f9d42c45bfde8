#include "shell/GlutDemoApplication.h"

#include <GL/freeglut.h>

void GlutDemoApplication::presentFrame()
{
    glutSwapBuffers();
}

void GlutDemoApplication::readModifierKeys()
{
    m_modifierMask = 0;
    if ((glutGetModifiers() & GLUT_ACTIVE_ALT) != 0)
    {
        m_modifierMask |= 4;
    }
    // Ctrl deliberately gives the same bit as Alt: either starts a camera drag.
    if ((glutGetModifiers() & GLUT_ACTIVE_CTRL) != 0)
    {
        m_modifierMask |= 4;
    }
    if ((glutGetModifiers() & GLUT_ACTIVE_SHIFT) != 0)
    {
        m_modifierMask |= 1;
    }
}
