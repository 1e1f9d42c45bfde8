/*
 * Injects pointer motion and button events through a private X connection that lives as long as
 * the object.
 */
#include "klFakeMouse.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

klFakeMouse::klFakeMouse(const std::string& displayName)
    : m_display(XOpenDisplay(displayName.c_str()))
{
}

klFakeMouse::~klFakeMouse()
{
    if (m_display != nullptr)
    {
        XCloseDisplay(static_cast<Display*>(m_display));
    }
}

void klFakeMouse::moveTo(int x, int y)
{
    Display* display = static_cast<Display*>(m_display);
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, 0);
    // Xlib queues requests on the client side, so without this flush the event could wait unsent.
    XFlush(display);
}

void klFakeMouse::button(unsigned int number, bool down)
{
    Display* display = static_cast<Display*>(m_display);
    XTestFakeButtonEvent(display, number, down ? True : False, 0);
    XFlush(display);
}
