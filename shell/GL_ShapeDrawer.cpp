#include "shell/GL_ShapeDrawer.h"

#include "shell/GlutShell.h"

#include <GL/gl.h>

GL_ShapeDrawer::GL_ShapeDrawer()
    : m_checkerTexture(0)
    , m_texturingOn(false)
    , m_textureSetUp(false)
{
}

GL_ShapeDrawer::~GL_ShapeDrawer()
{
    // After the main loop has returned the context is gone; the texture went with it.
    if (m_textureSetUp && demoShellHasContext())
    {
        glDeleteTextures(1, &m_checkerTexture);
    }
}
