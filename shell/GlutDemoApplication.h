#pragma once

#include "shell/DemoApplication.h"

/// DemoApplication bound to GLUT: presents the frame by swapping buffers and reads the modifier keys.
class GlutDemoApplication : public DemoApplication
{
public:
    void presentFrame() override;
    /// Alt and Ctrl both give 4, Shift gives 1.
    void readModifierKeys() override;
};
