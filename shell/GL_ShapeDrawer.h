#pragma once

/// Draws collision shapes with fixed-function OpenGL for the demo framework, which owns it.
class GL_ShapeDrawer
{
public:
    GL_ShapeDrawer();
    virtual ~GL_ShapeDrawer();

    /// Project the checker texture onto the shapes drawn.
    void setTexturingOn(bool on) { m_texturingOn = on; }

    bool isTexturingOn() const { return m_texturingOn; }

private:
    unsigned int m_checkerTexture;
    bool m_texturingOn;
    bool m_textureSetUp;
};
