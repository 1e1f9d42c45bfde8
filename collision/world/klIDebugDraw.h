#pragma once

/// Application-supplied debug drawer: receives the world's warnings and carries the debug mode bits. The
/// application owns it; the world only keeps a pointer.
class klIDebugDraw
{
public:
    enum DebugDrawModes
    {
        DRAW_WIREFRAME = 1,
        DRAW_AABB = 2,
        DRAW_CONTACT_POINTS = 8
    };

    virtual ~klIDebugDraw() {}

    // TODO: the drawing operations (segments, spheres, contacts, boxes, axes, arcs) arrive with world debug
    // drawing; until then the world only needs the warning channel and the mode bits.

    /// Shows a warning text of the world; the text may lack a line end.
    virtual void reportWarning(const char* text) = 0;

    virtual void setMode(int modeBits) = 0;

    virtual int getMode() const = 0;
};
