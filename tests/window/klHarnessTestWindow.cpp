// A tiny Xlib program with a known title, size and picture, used to test the window harness itself.
//
//   kelvra-harness-window TITLE WIDTH HEIGHT [MODE]
//
// The window's left half is (200, 40, 90), its right half gray 100; after the first drawing it prints
// "ready" on stdout without flushing (only a terminal makes that line visible at once). Every key press is
// reported on stderr as "key <keysym name>"; 'q' exits with status 3. A WM_DELETE_WINDOW request prints
// "closed" on stdout and exits with 0. MODE "nowindow" prints "no window" and waits forever; MODE "chatty"
// writes 1 MiB to stderr before opening the window.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: %s TITLE WIDTH HEIGHT [nowindow|chatty]\n", argv[0]);
        return 2;
    }
    const std::string mode = argc > 4 ? argv[4] : "";
    if (mode == "nowindow")
    {
        std::printf("no window\n");
        for (;;)
        {
            pause();
        }
    }
    if (mode == "chatty")
    {
        std::string line(1023, 'x');
        for (int i = 0; i < 1024; ++i)
        {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    Display* display = XOpenDisplay(nullptr);
    if (!display)
    {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, unsigned(width),
                                        unsigned(height), 0, 0, 0);
    XStoreName(display, window, argv[1]);
    Atom deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteAtom, 1);
    XSelectInput(display, window, ExposureMask | KeyPressMask);
    XMapWindow(display, window);

    Colormap colormap = DefaultColormap(display, screen);
    XColor left, right;
    left.red = 200 * 257;
    left.green = 40 * 257;
    left.blue = 90 * 257;
    right.red = right.green = right.blue = 100 * 257;
    left.flags = right.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(display, colormap, &left);
    XAllocColor(display, colormap, &right);
    GC gc = XCreateGC(display, window, 0, nullptr);
    bool announced = false;

    for (;;)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && event.xexpose.count == 0)
        {
            XSetForeground(display, gc, left.pixel);
            XFillRectangle(display, window, gc, 0, 0, unsigned(width / 2), unsigned(height));
            XSetForeground(display, gc, right.pixel);
            XFillRectangle(display, window, gc, width / 2, 0, unsigned(width - width / 2), unsigned(height));
            XSync(display, False);
            if (!announced)
            {
                std::printf("ready\n");
                announced = true;
            }
        }
        else if (event.type == KeyPress)
        {
            char text[8];
            KeySym keysym = NoSymbol;
            XLookupString(&event.xkey, text, sizeof(text), &keysym, nullptr);
            if (IsModifierKey(keysym))
            {
                continue;
            }
            const char* name = XKeysymToString(keysym);
            std::fprintf(stderr, "key %s\n", name ? name : "?");
            if (keysym == XK_q)
            {
                XFreeGC(display, gc);
                XCloseDisplay(display);
                return 3;
            }
        }
        else if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == deleteAtom)
        {
            std::printf("closed\n");
            XFreeGC(display, gc);
            XCloseDisplay(display);
            return 0;
        }
    }
}
