#pragma once

/// Watches the ray-tracer demo from outside, for tools and tests that follow its refinement (the window
/// tests' probe program prints every call). The demo calls it on its GUI thread and does not own it.
class RaytracerObserver
{
public:
    virtual ~RaytracerObserver() = default;

    /// A special key arrived (GLUT key code), before its effect.
    virtual void specialKeyPressed(int key) = 0;
    /// Page Up or Page Down set the image scale (after the clamp to 1..100).
    virtual void imageScaleChanged(float scale) = 0;
    /// Home toggled the pause flag; paused is its new value.
    virtual void pauseToggled(bool paused) = 0;
    /// renderImage finished for level with size texels a side; rays is 0 when it had nothing to do.
    virtual void imageRendered(int level, int size, int rays) = 0;
    /// onDisplay finished a frame; countdown is the refinement countdown after it.
    virtual void frameShown(int countdown) = 0;
};
