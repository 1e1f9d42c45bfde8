// kelvra-demo-shot: runs the ray-tracer demo under a private virtual X server, saves a PNG of its window
// once the first image has settled, quits the demo with 'q' and prints the PNG's path.
//
//   kelvra-demo-shot [--timeout SECONDS] [--title TITLE] DEMO OUT.png [-- DEMO-ARGS...]
//   kelvra-demo-shot --display-usable
//
// Exit status 0 on success; 1 with a message on stderr when the server cannot start, the window does not
// appear in time, the demo dies or does not quit, or the file cannot be written; 2 on a usage error.
// --display-usable only tells whether the display named by DISPLAY can be opened: status 0 if so, 1 if
// not (unset, or no server answers), silently.

#include "tools/harness/klWindowHarness.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

static const char* const DEFAULT_TITLE = "Kelvra Grayscale Ortho Raytracer Demo";

// The image counts as settled once it has not changed for this long.
static const int SETTLE_MS = 250;

static int usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--timeout SECONDS] [--title TITLE] DEMO OUT.png [-- DEMO-ARGS...]\n"
                 "       %s --display-usable\n",
                 program, program);
    return 2;
}

// Opens and closes the display named by DISPLAY without changing anything on it.
static int checkDisplayUsable()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
    {
        return 1;
    }
    Display* display = XOpenDisplay(name);
    if (display == nullptr)
    {
        return 1;
    }
    XCloseDisplay(display);
    return 0;
}

static int fail(const std::string& message, klChildProcess* demo = nullptr)
{
    std::fprintf(stderr, "kelvra-demo-shot: %s\n", message.c_str());
    if (demo)
    {
        std::string transcript = demo->transcript(20);
        if (!transcript.empty())
        {
            std::fprintf(stderr, "demo output:\n%s", transcript.c_str());
        }
    }
    return 1;
}

static std::string describeStatus(int status)
{
    if (WIFEXITED(status))
    {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status))
    {
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "stopped";
}

static bool isAllBlack(const klImage& image)
{
    for (uint8_t value : image.rgb)
    {
        if (value != 0)
        {
            return false;
        }
    }
    return true;
}

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--display-usable")
    {
        return checkDisplayUsable();
    }
    int timeoutSeconds = 60;
    std::string title = DEFAULT_TITLE;
    std::vector<std::string> positional;
    std::vector<std::string> demoArgs;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--")
        {
            demoArgs.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--timeout" && i + 1 < argc)
        {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || value <= 0 || value > 3600)
            {
                return usage(argv[0]);
            }
            timeoutSeconds = int(value);
        }
        else if (arg == "--title" && i + 1 < argc)
        {
            title = argv[++i];
        }
        else if (!arg.empty() && arg[0] == '-')
        {
            return usage(argv[0]);
        }
        else
        {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
    {
        return usage(argv[0]);
    }
    const std::string demoPath = positional[0];
    const std::string outPath = positional[1];
    const int timeoutMs = timeoutSeconds * 1000;

    std::string error;
    klXvfbServer server;
    if (!server.start(timeoutMs, error))
    {
        return fail("cannot start a virtual X server (is Xvfb installed?): " + error);
    }
    klXSession session;
    if (!session.open(server.displayName(), error))
    {
        return fail(error);
    }

    klChildProcess demo;
    std::vector<std::string> command = {demoPath};
    command.insert(command.end(), demoArgs.begin(), demoArgs.end());
    std::vector<std::pair<std::string, std::string>> env = klSoftwareGlEnvironment();
    env.emplace_back("DISPLAY", server.displayName());
    if (!demo.start(command, env, error))
    {
        return fail(error);
    }
    klXSession::WindowId window = 0;
    if (!session.waitForWindow(title, klDeadlineIn(timeoutMs), window, error, &demo))
    {
        return fail(error + " (waited up to " + std::to_string(timeoutSeconds) + " s)", &demo);
    }
    // Without a window manager nothing places the window; it must be fully on screen to be captured.
    if (!session.moveWindow(window, 0, 0, klDeadlineIn(timeoutMs)))
    {
        return fail("cannot move the demo window to the screen's corner", &demo);
    }

    // Wait for a drawn image that stays the same for a while.
    klDeadline deadline = klDeadlineIn(timeoutMs);
    klImage last;
    auto stableSince = std::chrono::steady_clock::now();
    bool settled = false;
    while (!settled)
    {
        klImage current;
        if (!session.capture(window, current))
        {
            if (!demo.isRunning())
            {
                return fail("the demo ended before its first image could be captured", &demo);
            }
        }
        else if (!(current == last))
        {
            last = std::move(current);
            stableSince = std::chrono::steady_clock::now();
        }
        auto now = std::chrono::steady_clock::now();
        settled = !last.rgb.empty() && !isAllBlack(last) &&
                  now - stableSince >= std::chrono::milliseconds(SETTLE_MS);
        if (!settled && now >= deadline)
        {
            if (last.rgb.empty() || isAllBlack(last))
            {
                return fail("the demo window showed no image within " + std::to_string(timeoutSeconds) + " s",
                            &demo);
            }
            std::fprintf(stderr, "kelvra-demo-shot: the image kept changing; saving the latest one\n");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const bool written = klWritePng(outPath, last, error);
    const std::string writeError = error;

    // Quit as a user would and check that the demo ends cleanly.
    session.pressKey(window, XK_q);
    int status = 0;
    if (!demo.waitForExit(klDeadlineIn(timeoutMs), status))
    {
        return fail("the demo did not quit after 'q'", &demo);
    }
    if (!written)
    {
        return fail(writeError);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        return fail("the demo " + describeStatus(status) + " after 'q'", &demo);
    }
    std::printf("%s\n", outPath.c_str());
    return 0;
}
