#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

// Window-test harness: a private virtual X server, child programs with captured output, window lookup,
// real key events, window screenshots and clean shutdown. Every wait has a deadline, and every process
// started here is killed when its owner goes away, when the test program exits, and (through the parent
// death signal) even when the test program itself is killed.

typedef std::chrono::steady_clock::time_point klDeadline;

/// Deadline `milliseconds` from now.
klDeadline klDeadlineIn(int milliseconds);

/// Renderer environment that makes every run use the same software rasteriser with two threads.
std::vector<std::pair<std::string, std::string>> klSoftwareGlEnvironment();

/// Same as klSoftwareGlEnvironment, plus the switch that aborts on any GL call made without a current
/// context.
std::vector<std::pair<std::string, std::string>> klStrictGlEnvironment();

/// A child process with its stdout on a pseudo-terminal (so C stdio line-buffers it) and its stderr on a
/// pipe. A reader thread drains both all the time, so a chatty child never blocks on a full pipe.
class klChildProcess
{
public:
    enum Stream
    {
        STREAM_STDOUT = 1,
        STREAM_STDERR = 2,
        STREAM_ANY = 3
    };

    struct Line
    {
        Stream stream;
        std::string text;
    };

    klChildProcess() = default;
    ~klChildProcess();
    klChildProcess(const klChildProcess&) = delete;
    klChildProcess& operator=(const klChildProcess&) = delete;

    /// Starts argv[0] (searched on PATH when it has no slash) with the parent's environment plus `env`
    /// (entries with an empty value are removed). False with `error` set when it cannot be started.
    bool start(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env, std::string& error);

    pid_t pid() const { return m_pid; }

    bool isRunning();

    /// Number of lines read so far: a mark to search from after an action.
    size_t lineCount();

    /// Copy of all lines read so far.
    std::vector<Line> lines();

    /// Waits for the first line at index >= `from` of `stream` that `match` accepts. On success returns
    /// true and sets `index` to that line's index. False at the deadline or when the child closed its
    /// output without such a line.
    bool waitForLine(size_t from, Stream stream, const std::function<bool(const std::string&)>& match,
                     klDeadline deadline, size_t* index = nullptr);

    /// Convenience: waits for a line of `stream` equal to `text`.
    bool waitForExactLine(size_t from, Stream stream, const std::string& text, klDeadline deadline);

    /// Waits until the output has been drained to its end (the child exited and closed it) or the deadline.
    bool waitForEndOfOutput(klDeadline deadline);

    /// Waits for the child to exit; on success `status` is the raw wait status (use WIFEXITED etc.).
    bool waitForExit(klDeadline deadline, int& status);

    /// SIGKILL to the child's process group, then reaps it. Safe to call more than once.
    void kill();

    /// Sends `signal` to the child only (used to freeze a program while its window is captured).
    bool signal(int signalNumber);

    /// All output so far as text, one "[out] "/"[err] " prefixed line each, for failure messages.
    std::string transcript(size_t maxLines = 60);

private:
    void readerLoop();

    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_rawStatus = 0;
    int m_outFd = -1;
    int m_errFd = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Line> m_lines;
    bool m_outputClosed = false;
};

/// A private virtual X server on a display number it picks itself (-displayfd), so parallel runs never
/// collide.
class klXvfbServer
{
public:
    klXvfbServer() = default;
    ~klXvfbServer();
    klXvfbServer(const klXvfbServer&) = delete;
    klXvfbServer& operator=(const klXvfbServer&) = delete;

    /// Starts the server with a 24-bit screen of the given size and waits until it accepts connections.
    bool start(int timeoutMs, std::string& error, int screenWidth = 1024, int screenHeight = 768);

    /// ":N", valid after a successful start.
    const std::string& displayName() const { return m_displayName; }

    pid_t pid() const { return m_pid; }

    void stop();

private:
    pid_t m_pid = -1;
    std::string m_displayName;
    std::string m_logPath;
};

/// One pixel's colour, 0 to 255 a channel.
struct klRgb
{
    int r;
    int g;
    int b;
};

/// An RGB screenshot.
struct klImage
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    uint8_t red(int x, int y) const { return rgb[3 * (size_t(y) * size_t(width) + size_t(x))]; }

    uint8_t green(int x, int y) const { return rgb[3 * (size_t(y) * size_t(width) + size_t(x)) + 1]; }

    uint8_t blue(int x, int y) const { return rgb[3 * (size_t(y) * size_t(width) + size_t(x)) + 2]; }

    /// True when the pixel is gray (r = g = b); `level` receives r.
    bool isGray(int x, int y, int& level) const;

    bool operator==(const klImage& other) const
    {
        return width == other.width && height == other.height && rgb == other.rgb;
    }
};

/// Writes an 8-bit RGB PNG (stored deflate blocks). False with `error` set when the file cannot be written.
bool klWritePng(const std::string& path, const klImage& image, std::string& error);

/// PNG file bytes of `image`, for callers that store them elsewhere.
std::vector<uint8_t> klEncodePng(const klImage& image);

/// One client connection to a display: window lookup, geometry, keys, screenshots and closing.
class klXSession
{
public:
    typedef unsigned long WindowId;

    struct Geometry
    {
        int x = 0; // inside corner relative to the root window
        int y = 0;
        int width = 0;
        int height = 0;
    };

    klXSession() = default;
    ~klXSession();
    klXSession(const klXSession&) = delete;
    klXSession& operator=(const klXSession&) = delete;

    /// Connects and switches key auto-repeat off for the whole server (a key can then never repeat into
    /// a later program even if its release got lost).
    bool open(const std::string& displayName, std::string& error);

    /// Viewable top-level windows whose title (WM_NAME or _NET_WM_NAME) equals `title` exactly.
    std::vector<WindowId> findWindows(const std::string& title);

    /// Waits until exactly one viewable window has the title. `process`, when given, ends the wait early
    /// if it exits. False with `error` set at the deadline.
    bool waitForWindow(const std::string& title, klDeadline deadline, WindowId& window, std::string& error,
                       klChildProcess* process = nullptr);

    bool geometry(WindowId window, Geometry& geometry);

    /// Moves the window so that its inside corner is at (x, y) of the screen and waits until it is there.
    bool moveWindow(WindowId window, int x, int y, klDeadline deadline);

    /// Resizes the window's inside to width x height, as a user dragging its corner would, and waits until
    /// the server reports that size.
    bool resizeWindow(WindowId window, int width, int height, klDeadline deadline);

    /// Captures the window's pixels. False (and an empty image) when the window is gone or not on screen.
    bool capture(WindowId window, klImage& image);

    /// Captures repeatedly until two consecutive captures are identical and `accept` (when given) takes
    /// the image, or the deadline passes.
    bool captureStable(WindowId window, klDeadline deadline, klImage& image,
                       const std::function<bool(const klImage&)>& accept = nullptr);

    /// Gives the window the keyboard focus and presses and releases the key through XTest (real events,
    /// not synthetic ones). `keysym` is an X keysym (XK_Left, XK_Prior, XK_q, ...).
    bool pressKey(WindowId window, unsigned long keysym);

    /// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    bool closeWindow(WindowId window);

    /// Last X error text seen on this connection (errors do not end the program).
    std::string lastError() const;

private:
    void* m_display = nullptr;
};
