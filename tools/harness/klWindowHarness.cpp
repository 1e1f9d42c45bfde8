/*
 * Starts an Xvfb server and child programs, collects the programs' output, and drives and
 * photographs their windows over X. Both kinds of process go through spawn, which enters the pid
 * in a set that an exit handler kills; reaping takes it out again. klChildProcess has a reader
 * thread that turns output into lines under m_mutex and wakes waiting callers through m_changed.
 * klXSession connects to a display by name, such as the one klXvfbServer reports, finds a window,
 * sends it input and captures its pixels, which klWritePng can save. Deadlines are absolute times,
 * so several waits can share one limit.
 */
#include "tools/harness/klWindowHarness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

// ---------------------------------------------------------------------------------------------------------
// Process bookkeeping shared by the server and the child programs.

static std::mutex s_liveMutex;
// Pids spawned and not yet reaped, guarded by s_liveMutex. A reaped pid has to leave the set,
// because the system may give its number to an unrelated process.
static std::set<pid_t> s_livePids;
static std::once_flag s_atexitOnce;

static void killLiveProcesses()
{
    std::lock_guard<std::mutex> lock(s_liveMutex);
    // The negative pid reaches the child's whole process group; the plain one reaches a child that
    // has not yet called setsid and so leads no group.
    for (pid_t pid : s_livePids)
    {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    s_livePids.clear();
}

static void registerLive(pid_t pid)
{
    // Registering at the first spawn, once main is running, places the handler after the
    // construction of s_livePids, so at exit it runs before that set is destroyed.
    std::call_once(s_atexitOnce, [] { std::atexit(killLiveProcesses); });
    std::lock_guard<std::mutex> lock(s_liveMutex);
    s_livePids.insert(pid);
}

static void unregisterLive(pid_t pid)
{
    std::lock_guard<std::mutex> lock(s_liveMutex);
    s_livePids.erase(pid);
}

// Uses the steady clock, so a change of the system time neither shortens nor stretches a wait.
klDeadline klDeadlineIn(int milliseconds)
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

static bool pastDeadline(klDeadline deadline)
{
    return std::chrono::steady_clock::now() >= deadline;
}

static void pauseBriefly(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::vector<std::pair<std::string, std::string>> klSoftwareGlEnvironment()
{
    // In a sanitizer build the software driver's own allocations (its back buffer among them) are still
    // held at exit and the driver is unloaded before the leak report, so no suppression can name them: leak
    // checking is switched off for GL programs; every other sanitizer check stays on.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Options already in the environment are kept and the new one is added behind a colon:
    // "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0".
    std::string options =
        sanitizer && *sanitizer ? std::string(sanitizer) + ":detect_leaks=0" : "detect_leaks=0";
    return {{"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"GALLIUM_DRIVER", "llvmpipe"},
            {"LP_NUM_THREADS", "2"},
            {"ASAN_OPTIONS", options}};
}

std::vector<std::pair<std::string, std::string>> klStrictGlEnvironment()
{
    std::vector<std::pair<std::string, std::string>> env = klSoftwareGlEnvironment();
    env.emplace_back("__GLVND_APP_ERROR_CHECKING", "1");
    return env;
}

// Resolves a program name the way a shell would, in the parent (the child may only call async-signal-safe
// functions between fork and exec).
static std::string resolveProgram(const std::string& name)
{
    // A name with a slash skips the search and is not checked here; if it can't be run, the failed
    // exec reports it.
    if (name.find('/') != std::string::npos)
    {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes the end of the string so that a trailing colon still yields its
    // empty entry. For "/bin:" the second turn starts at 5, the string's size, and looks in the
    // current folder.
    while (start <= dirs.size())
    {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
        {
            end = dirs.size();
        }
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

// Builds the child's environment from this process's own, leaving out each overridden name and
// then adding the overrides. An override with an empty value removes the variable, so the pair
// "DISPLAY" and "" starts the child without DISPLAY.
static std::vector<std::string>
buildEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry)
    {
        std::string text = *entry;
        std::string key = text.substr(0, text.find('='));
        bool overridden = false;
        for (const auto& pair : overrides)
        {
            overridden = overridden || pair.first == key;
        }
        if (!overridden)
        {
            result.push_back(text);
        }
    }
    for (const auto& pair : overrides)
    {
        if (!pair.second.empty())
        {
            result.push_back(pair.first + "=" + pair.second);
        }
    }
    return result;
}

// The pointers lead into the given strings, which must stay alive and unchanged while the array is
// in use. The null at the end is the terminator that execve requires.
static std::vector<char*> pointerArray(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
    {
        pointers.push_back(&text[0]);
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Child side of a spawn: only async-signal-safe calls. Reports a failed exec through `errorFd`.
[[noreturn]] static void execChild(pid_t parent, const char* program, char** argv, char** envp, int stdinFd,
                                   int stdoutFd, int stderrFd, int errorFd)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the death signal was requested, no signal will come, and the
    // changed parent pid is the sign of it. On Linux that signal follows the thread that forked,
    // so a child must be started from a thread that outlives it.
    if (::getppid() != parent)
    {
        ::_exit(127);
    }
    ::setsid();
    ::signal(SIGPIPE, SIG_DFL);
    // A negative descriptor leaves the inherited stream in place. The copies made by dup2 stay
    // open across exec, while the close-on-exec originals disappear.
    if (stdinFd >= 0)
    {
        ::dup2(stdinFd, 0);
    }
    if (stdoutFd >= 0)
    {
        ::dup2(stdoutFd, 1);
    }
    if (stderrFd >= 0)
    {
        ::dup2(stderrFd, 2);
    }
    ::execve(program, argv, envp);
    // Reached when execve has failed, since on success it does not return. The raw errno value is
    // the whole message; the parent turns it into text.
    int code = errno;
    ssize_t ignored = ::write(errorFd, &code, sizeof(code));
    (void)ignored;
    ::_exit(127);
}

// Forks and execs; returns the pid or -1 with `error` set. The fds in `keepOpen` stay open in the child.
static pid_t spawn(const std::vector<std::string>& argvIn,
                   const std::vector<std::pair<std::string, std::string>>& env, int stdinFd, int stdoutFd,
                   int stderrFd, const std::vector<int>& keepOpen, std::string& error)
{
    if (argvIn.empty())
    {
        error = "no program given";
        return -1;
    }
    std::string program = resolveProgram(argvIn[0]);
    if (program.empty())
    {
        error = "cannot find program '" + argvIn[0] + "' on PATH";
        return -1;
    }
    // Everything that allocates happens before the fork. The child sees its own image of these
    // strings and pointer arrays until exec replaces it.
    std::vector<std::string> argvCopy = argvIn;
    std::vector<std::string> envCopy = buildEnvironment(env);
    std::vector<char*> argvPointers = pointerArray(argvCopy);
    std::vector<char*> envPointers = pointerArray(envCopy);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
    {
        error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    // A forked child inherits the descriptor flags, so close-on-exec is cleared here in the parent
    // and set again after the fork.
    for (int fd : keepOpen)
    {
        ::fcntl(fd, F_SETFD, 0);
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0)
    {
        execChild(parent, program.c_str(), argvPointers.data(), envPointers.data(), stdinFd, stdoutFd,
                  stderrFd, errorPipe[1]);
    }
    for (int fd : keepOpen)
    {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::close(errorPipe[1]);
    if (pid < 0)
    {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(errorPipe[0]);
        return -1;
    }
    // Registered before waiting for the exec, so that an exit of this process in the meantime
    // still kills the child.
    registerLive(pid);
    int code = 0;
    ssize_t got = -1;
    do
    {
        // Blocks until the exec is decided. A successful exec closes the child's end of the pipe
        // and the read returns 0; a failed one delivers a complete int.
        got = ::read(errorPipe[0], &code, sizeof(code));
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    // The child that could not exec is reaped here, so the caller gets -1 and has nothing to clean
    // up.
    if (got == (ssize_t)sizeof(code))
    {
        ::waitpid(pid, nullptr, 0);
        unregisterLive(pid);
        error = "cannot run " + program + ": " + std::strerror(code);
        return -1;
    }
    return pid;
}

// Kills a child with its descendants and blocks until it is reaped. The group kill works because
// setsid in execChild made the child's pid its group id; descendants that moved to another group
// are not reached by it.
static void killAndReap(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
    unregisterLive(pid);
}

// ---------------------------------------------------------------------------------------------------------
// klChildProcess

klChildProcess::~klChildProcess()
{
    // Also joins the reader thread; destroying a std::thread that is still joinable would
    // terminate this program.
    kill();
}

bool klChildProcess::start(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::string>>& env, std::string& error)
{
    // The pid is kept after the child has ended, so an object runs one program in its life. After
    // a failed spawn the pid is -1 and start may be tried again.
    if (m_pid > 0)
    {
        error = "process already started";
        return false;
    }
    // stdout goes to a raw pseudo-terminal: stdio then flushes every line, as on a console.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    {
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0)
        {
            ::close(master);
        }
        return false;
    }
    const char* slaveName = ::ptsname(master);
    int slave = slaveName ? ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0)
    {
        error = std::string("pseudo-terminal slave: ") + std::strerror(errno);
        ::close(master);
        return false;
    }
    // Raw mode stops the terminal from rewriting the output, for instance from turning "\n" into
    // "\r\n".
    termios mode;
    if (::tcgetattr(slave, &mode) == 0)
    {
        ::cfmakeraw(&mode);
        ::tcsetattr(slave, TCSANOW, &mode);
    }
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
    {
        error = std::string("pipe: ") + std::strerror(errno);
        ::close(master);
        ::close(slave);
        return false;
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Right after the spawn this process closes its copies of the slave and of the pipe's write
    // end. Left open, they would keep the reader from seeing the end of the output when the child
    // goes.
    m_pid = spawn(argv, env, devNull, slave, errPipe[1], {}, error);
    ::close(slave);
    ::close(errPipe[1]);
    if (devNull >= 0)
    {
        ::close(devNull);
    }
    if (m_pid < 0)
    {
        ::close(master);
        ::close(errPipe[0]);
        return false;
    }
    m_outFd = master;
    m_errFd = errPipe[0];
    // Started last, because the thread picks up both descriptors from the members. From then on
    // the reader loop is what closes them.
    m_reader = std::thread([this] { readerLoop(); });
    return true;
}

// Body of the reader thread: polls both streams, collects bytes per stream and moves finished
// lines to m_lines. A line split over reads is put together first: "ab" followed by "c\n" gives
// "abc". The order in m_lines is the order of reading, so lines written to the two streams at
// nearly the same time may appear swapped.
void klChildProcess::readerLoop()
{
    std::string pending[2];
    int fds[2] = {m_outFd, m_errFd};
    const Stream streams[2] = {STREAM_STDOUT, STREAM_STDERR};
    char buffer[8192];
    while (fds[0] >= 0 || fds[1] >= 0)
    {
        pollfd polled[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i] >= 0)
            {
                polled[count].fd = fds[i];
                polled[count].events = POLLIN;
                polled[count].revents = 0;
                // Closed streams are left out of the poll, so this maps a poll slot back to its
                // stream: with stdout closed, slot 0 is stderr and which[0] is 1.
                which[count++] = i;
            }
        }
        // The 50 ms limit brings the loop back to the m_reaped test even when a surviving
        // descendant holds the streams open and silent.
        int ready = ::poll(polled, nfds_t(count), 50);
        if (ready < 0 && errno != EINTR)
        {
            break;
        }
        {
            // kill() closes nothing itself; it marks the end by reaping, after which we stop on EOF or
            // after the output has been quiet for one poll period.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_reaped && ready == 0)
            {
                break;
            }
        }
        for (int k = 0; k < count && ready > 0; ++k)
        {
            // A hang-up or error is reported here even though just POLLIN was asked for; the read
            // below then returns 0 or fails, which closes the stream.
            if (polled[k].revents == 0)
            {
                continue;
            }
            int i = which[k];
            ssize_t got = ::read(fds[i], buffer, sizeof(buffer));
            if (got <= 0)
            {
                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                {
                    continue;
                }
                // EOF, or EIO on the terminal once the child has closed its side.
                ::close(fds[i]);
                fds[i] = -1;
                continue;
            }
            pending[i].append(buffer, size_t(got));
            std::vector<Line> complete;
            size_t newline;
            while ((newline = pending[i].find('\n')) != std::string::npos)
            {
                std::string text = pending[i].substr(0, newline);
                if (!text.empty() && text.back() == '\r')
                {
                    text.pop_back();
                }
                complete.push_back({streams[i], text});
                pending[i].erase(0, newline + 1);
            }
            if (!complete.empty())
            {
                // All lines of one read are added under one lock, so a waiting caller wakes once
                // for the batch.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.insert(m_lines.end(), complete.begin(), complete.end());
                m_changed.notify_all();
            }
        }
    }
    for (int i = 0; i < 2; ++i)
    {
        if (fds[i] >= 0)
        {
            ::close(fds[i]);
        }
    }
    // Text without a final newline still becomes a line. It is added under the same lock that sets
    // m_outputClosed, so whoever sees the output closed also sees the last lines.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < 2; ++i)
    {
        if (!pending[i].empty())
        {
            m_lines.push_back({streams[i], pending[i]});
        }
    }
    m_outputClosed = true;
    m_changed.notify_all();
}

// More than a query: when the child has ended, this reaps it, stores its exit status and kills
// what is left of its group. The system hands out the status once, so later calls rely on m_reaped
// and m_rawStatus.
bool klChildProcess::isRunning()
{
    if (m_pid <= 0 || m_reaped)
    {
        return false;
    }
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid)
    {
        // The reader thread tests m_reaped, so the change is made under the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reaped = true;
        m_rawStatus = status;
        unregisterLive(m_pid);
        // Anything the child left running in its group goes too.
        ::kill(-m_pid, SIGKILL);
        return false;
    }
    return true;
}

// Taken before an action and passed to waitForLine as from, the count restricts the search to
// lines that arrive afterwards.
size_t klChildProcess::lineCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

// Returns a copy, because the reader thread may extend the list at any moment.
std::vector<klChildProcess::Line> klChildProcess::lines()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

// Waits for the first line at or after from that belongs to one of the streams in the mask and
// satisfies match. Both lines already there and new ones count, and next remembers the position,
// so no line is tested twice. match runs with m_mutex held and therefore must not call methods of
// this object that lock it, such as lineCount or transcript.
bool klChildProcess::waitForLine(size_t from, Stream stream,
                                 const std::function<bool(const std::string&)>& match, klDeadline deadline,
                                 size_t* index)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    size_t next = from;
    for (;;)
    {
        for (; next < m_lines.size(); ++next)
        {
            if ((m_lines[next].stream & stream) != 0 && match(m_lines[next].text))
            {
                if (index)
                {
                    *index = next;
                }
                return true;
            }
        }
        // Once the output has ended no further line can come, so the call fails at once and does
        // not sit out the deadline.
        if (m_outputClosed || m_pid <= 0)
        {
            return false;
        }
        // Waiting releases the lock so the reader can add lines. A wake-up without a matching line
        // just goes round the loop again, with the same deadline.
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            // One last look: lines may have arrived together with the timeout.
            for (; next < m_lines.size(); ++next)
            {
                if ((m_lines[next].stream & stream) != 0 && match(m_lines[next].text))
                {
                    if (index)
                    {
                        *index = next;
                    }
                    return true;
                }
            }
            return false;
        }
    }
}

bool klChildProcess::waitForExactLine(size_t from, Stream stream, const std::string& text,
                                      klDeadline deadline)
{
    return waitForLine(
        from, stream, [&text](const std::string& line) { return line == text; }, deadline);
}

// The end of the output is separate from the exit: after waitForExit the last lines may still be
// on their way through the reader, so wait here before judging the complete output.
bool klChildProcess::waitForEndOfOutput(klDeadline deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [this] { return m_outputClosed || m_pid <= 0; });
}

// Polls every 2 ms and tests for the exit before the deadline, so a child that has already ended
// is reported even when the deadline has passed. status is the raw waitpid value, to be taken
// apart with WIFEXITED and its relatives.
bool klChildProcess::waitForExit(klDeadline deadline, int& status)
{
    if (m_pid <= 0)
    {
        return false;
    }
    for (;;)
    {
        if (!isRunning())
        {
            status = m_rawStatus;
            return true;
        }
        if (pastDeadline(deadline))
        {
            return false;
        }
        pauseBriefly(2);
    }
}

void klChildProcess::kill()
{
    if (m_pid > 0 && !m_reaped)
    {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        // A child that had ended by itself but was not yet reaped keeps its own status; the
        // signals sent above don't change it.
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        unregisterLive(m_pid);
        // This lock ends with the block, before the join below. Held any longer, it would
        // deadlock, since the reader needs the mutex to finish.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reaped = true;
        m_rawStatus = status;
    }
    // Done also for a child that was reaped earlier. The reader stops at the end of both streams
    // or after one quiet poll period, and once it is joined the list of lines is final.
    if (m_reader.joinable())
    {
        m_reader.join();
    }
}

// Signals the child alone, not its group. The m_reaped test keeps the signal from a process that
// may have taken over the number.
bool klChildProcess::signal(int signalNumber)
{
    return m_pid > 0 && !m_reaped && ::kill(m_pid, signalNumber) == 0;
}

std::string klChildProcess::transcript(size_t maxLines)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text;
    size_t first = m_lines.size() > maxLines ? m_lines.size() - maxLines : 0;
    if (first > 0)
    {
        text += "  ... (" + std::to_string(first) + " earlier lines)\n";
    }
    for (size_t i = first; i < m_lines.size(); ++i)
    {
        text += (m_lines[i].stream == STREAM_STDOUT ? "  [out] " : "  [err] ") + m_lines[i].text + "\n";
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------------
// klXvfbServer

klXvfbServer::~klXvfbServer()
{
    stop();
}

// Reads at most four full buffers, 16384 bytes, enough for a start-up log. A file that can't be
// opened gives an empty text, as an empty file does.
static std::string readSmallFile(const std::string& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r"))
    {
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0 && text.size() < 16384)
        {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    return text;
}

bool klXvfbServer::start(int timeoutMs, std::string& error, int screenWidth, int screenHeight)
{
    if (m_pid > 0)
    {
        error = "Xvfb already started";
        return false;
    }
    char logTemplate[] = "/tmp/kelvra-xvfb-XXXXXX";
    int logFd = ::mkstemp(logTemplate);
    if (logFd < 0)
    {
        error = std::string("cannot create the Xvfb log file: ") + std::strerror(errno);
        return false;
    }
    m_logPath = logTemplate;
    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0)
    {
        error = std::string("pipe: ") + std::strerror(errno);
        ::close(logFd);
        return false;
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::string screen = std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
    // With -displayfd the server chooses a free display and writes its number to the given
    // descriptor, so parallel runs don't fight over one. Exec must leave that descriptor open,
    // hence its place in spawn's keepOpen list. -noreset keeps the server's state when its last
    // client disconnects.
    std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(displayPipe[1]),
                                     "-screen",   "0",          screen,
                                     "-nolisten", "tcp",        "-noreset"};
    m_pid = spawn(argv, {}, devNull, logFd, logFd, {displayPipe[1]}, error);
    ::close(displayPipe[1]);
    ::close(logFd);
    if (devNull >= 0)
    {
        ::close(devNull);
    }
    if (m_pid < 0)
    {
        ::close(displayPipe[0]);
        error = "cannot start Xvfb (" + error + ")";
        return false;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    klDeadline deadline = klDeadlineIn(timeoutMs);
    bool done = false;
    while (!done)
    {
        // The remaining time is worked out anew on each turn, so interrupted polls and partial
        // reads don't extend the limit.
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0)
        {
            error = "Xvfb did not report a display within " + std::to_string(timeoutMs) + " ms";
            break;
        }
        pollfd polled = {displayPipe[0], POLLIN, 0};
        int ready = ::poll(&polled, 1, left);
        if (ready < 0 && errno == EINTR)
        {
            continue;
        }
        if (ready <= 0)
        {
            continue;
        }
        char buffer[32];
        ssize_t got = ::read(displayPipe[0], buffer, sizeof(buffer));
        // The write end was closed in this process after the spawn, so a server that dies shows up
        // here as end of file and not as a timeout.
        if (got <= 0)
        {
            error = "Xvfb exited before accepting connections";
            break;
        }
        // The number may come in pieces, and the newline marks it complete: "9" and then "9\n"
        // make display ":99".
        number.append(buffer, size_t(got));
        done = number.find('\n') != std::string::npos;
    }
    ::close(displayPipe[0]);
    if (!done)
    {
        // Read before stop(), which deletes the log.
        std::string log = readSmallFile(m_logPath);
        if (!log.empty())
        {
            error += "; its output:\n" + log;
        }
        stop();
        return false;
    }
    number.erase(number.find('\n'));
    m_displayName = ":" + number;
    // The log only explains a failed start; the server keeps writing to the unlinked file.
    ::unlink(m_logPath.c_str());
    m_logPath.clear();
    return true;
}

void klXvfbServer::stop()
{
    if (m_pid > 0)
    {
        killAndReap(m_pid);
        // Resetting the pid lets start be called again on this object, and makes a second stop
        // harmless.
        m_pid = -1;
    }
    if (!m_logPath.empty())
    {
        ::unlink(m_logPath.c_str());
        m_logPath.clear();
    }
}

// ---------------------------------------------------------------------------------------------------------
// klImage and PNG output

bool klImage::isGray(int x, int y, int& level) const
{
    // level is set to the red value even when the pixel is not gray, so it means something just
    // when the result is true.
    level = red(x, y);
    return red(x, y) == green(x, y) && green(x, y) == blue(x, y);
}

// CRC-32 as PNG uses it, one table lookup per byte. The value is inverted on entry and on return,
// so a result can be passed back in as crc to continue over the next piece of data.
static uint32_t crc32Of(const uint8_t* data, size_t size, uint32_t crc = 0)
{
    static uint32_t table[256];
    static std::once_flag once;
    // The table holds the effect of eight single-bit steps for each byte value. call_once lets
    // several threads make their first call at the same time.
    std::call_once(once,
                   []
                   {
                       for (uint32_t n = 0; n < 256; ++n)
                       {
                           uint32_t c = n;
                           for (int k = 0; k < 8; ++k)
                           {
                               c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                           }
                           table[n] = c;
                       }
                   });
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
    {
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

// Most significant byte first, the order of PNG's integers and of zlib's checksum: 258 is written
// as 0, 0, 1, 2.
static void appendBigEndian(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(uint8_t(value >> 24));
    out.push_back(uint8_t(value >> 16));
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

static void appendChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data)
{
    appendBigEndian(out, uint32_t(data.size()));
    // An index and not a pointer, because the inserts below may move the buffer. The checksum
    // covers the type and the data but not the length, and the length counts the data alone.
    size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    appendBigEndian(out, crc32Of(&out[typeAt], 4 + data.size()));
}

// Expects positive sizes and exactly three bytes per pixel in rgb. klWritePng checks this before
// calling; a direct caller has to see to it.
std::vector<uint8_t> klEncodePng(const klImage& image)
{
    // Raw scanlines, each with filter type 0.
    std::vector<uint8_t> raw;
    raw.reserve(size_t(image.height) * (1 + 3 * size_t(image.width)));
    for (int y = 0; y < image.height; ++y)
    {
        raw.push_back(0);
        const uint8_t* row = &image.rgb[3 * size_t(y) * size_t(image.width)];
        raw.insert(raw.end(), row, row + 3 * size_t(image.width));
    }
    // zlib stream of stored deflate blocks (RFC 1950/1951): no compression, trivially correct.
    std::vector<uint8_t> zlib = {0x78, 0x01};
    size_t offset = 0;
    do
    {
        // A stored block's length field has 16 bits, so longer data is split: 70000 bytes become a
        // block of 65535 with flag 0 and a final one of 4465 with flag 1.
        size_t length = std::min<size_t>(65535, raw.size() - offset);
        bool last = offset + length == raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(uint8_t(length & 0xFF));
        zlib.push_back(uint8_t(length >> 8));
        // The format repeats the length with its bits inverted: length 5 is written as 05 00 FA
        // FF.
        zlib.push_back(uint8_t(~length & 0xFF));
        zlib.push_back(uint8_t((~length >> 8) & 0xFF));
        zlib.insert(zlib.end(), raw.begin() + long(offset), raw.begin() + long(offset + length));
        offset += length;
    } while (offset < raw.size());
    // Adler-32 over the uncompressed bytes: a is their sum plus 1, b the sum of all values a has
    // taken. Taking the remainder at each byte keeps both far from overflow. A single zero byte
    // leaves both at 1, giving 0x00010001.
    uint32_t a = 1;
    uint32_t b = 0;
    for (uint8_t byte : raw)
    {
        a = (a + byte) % 65521u;
        b = (b + a) % 65521u;
    }
    appendBigEndian(zlib, (b << 16) | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    appendBigEndian(header, uint32_t(image.width));
    appendBigEndian(header, uint32_t(image.height));
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, truecolour, deflate, no filter, no interlace
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", zlib);
    appendChunk(png, "IEND", {});
    return png;
}

bool klWritePng(const std::string& path, const klImage& image, std::string& error)
{
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != 3 * size_t(image.width) * size_t(image.height))
    {
        error = "empty or malformed image";
        return false;
    }
    std::vector<uint8_t> png = klEncodePng(image);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
    {
        error = "cannot open " + path + " for writing: " + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose comes first in the expression so that the file is closed after a failed write too.
    // Its result counts because buffered data may not reach the disk until then.
    written = (std::fclose(file) == 0) && written;
    if (!written)
    {
        error = "cannot write " + path + ": " + std::strerror(errno);
        // Only a partial regular file is removed; a device such as /dev/full must survive.
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        {
            std::remove(path.c_str());
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// klXSession

static std::mutex s_xErrorMutex;
// Shared by all sessions, since Xlib has one error handler per process. It keeps the latest error
// until another replaces it, so old text alone does not show that the last request failed.
static std::string s_lastXError;

// Replaces Xlib's default handler, which ends the program. A window that disappears between two
// requests thus leaves a message here, and the call concerned reports failure where it has a
// result.
static int recordXError(Display* display, XErrorEvent* event)
{
    char text[256];
    XGetErrorText(display, event->error_code, text, sizeof(text));
    std::lock_guard<std::mutex> lock(s_xErrorMutex);
    s_lastXError = std::string(text) + " (request " + std::to_string(int(event->request_code)) + ")";
    return 0;
}

static Display* asDisplay(void* display)
{
    return static_cast<Display*>(display);
}

klXSession::~klXSession()
{
    if (m_display)
    {
        XCloseDisplay(asDisplay(m_display));
    }
}

bool klXSession::open(const std::string& displayName, std::string& error)
{
    XSetErrorHandler(recordXError);
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display)
    {
        error = "cannot connect to X display " + displayName;
        return false;
    }
    int eventBase, errorBase, major, minor;
    // pressKey depends on this extension, so a server without it is refused at once and not at the
    // first key.
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor))
    {
        error = "the X server at " + displayName + " has no XTEST extension";
        XCloseDisplay(display);
        return false;
    }
    // With auto-repeat on, a key held down on a slow machine could arrive several times. The
    // setting belongs to the server and so affects its other clients too.
    XAutoRepeatOff(display);
    XSync(display, False);
    m_display = display;
    return true;
}

std::string klXSession::lastError() const
{
    std::lock_guard<std::mutex> lock(s_xErrorMutex);
    return s_lastXError;
}

static std::string windowTitle(Display* display, Window window, bool wide)
{
    std::string title;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom property = wide ? XInternAtom(display, "_NET_WM_NAME", False) : XA_WM_NAME;
    // The length is counted in 32-bit units, so 1024 reads up to 4096 bytes of the title.
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data)
    {
        // Titles are byte strings; a missing property or one with wider items leaves the title
        // empty.
        if (format == 8)
        {
            title.assign(reinterpret_cast<const char*>(data), count);
        }
        XFree(data);
    }
    return title;
}

// Looks at the direct children of the root window that are currently viewable. A window manager
// that puts program windows inside frames of its own would hide them from this search.
std::vector<klXSession::WindowId> klXSession::findWindows(const std::string& title)
{
    std::vector<WindowId> found;
    Display* display = asDisplay(m_display);
    if (!display)
    {
        return found;
    }
    Window root = DefaultRootWindow(display);
    Window rootReturn, parentReturn;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parentReturn, &children, &count))
    {
        return found;
    }
    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes;
        // A window may vanish after the tree was read; its attributes then can't be had and it is
        // skipped.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
        {
            continue;
        }
        std::string plain = windowTitle(display, children[i], false);
        std::string wide = windowTitle(display, children[i], true);
        if (plain == title || (!wide.empty() && wide == title))
        {
            found.push_back(children[i]);
        }
    }
    if (children)
    {
        XFree(children);
    }
    return found;
}

// Succeeds when exactly one viewable window has the title. Several matches are treated like none
// and waited out, as it would be unclear which is meant; the message at the deadline tells the two
// cases apart. Passing the process ends the wait early when the program has exited, and that check
// may reap it.
bool klXSession::waitForWindow(const std::string& title, klDeadline deadline, WindowId& window,
                               std::string& error, klChildProcess* process)
{
    size_t lastCount = 0;
    for (;;)
    {
        std::vector<WindowId> found = findWindows(title);
        if (found.size() == 1)
        {
            window = found[0];
            return true;
        }
        lastCount = found.size();
        if (process && !process->isRunning())
        {
            error = "the program exited before a window titled \"" + title + "\" appeared";
            return false;
        }
        if (pastDeadline(deadline))
        {
            error = lastCount > 1 ? std::to_string(lastCount) + " windows are titled \"" + title + "\""
                                  : "no window titled \"" + title + "\" appeared in time";
            return false;
        }
        pauseBriefly(5);
    }
}

bool klXSession::geometry(WindowId window, Geometry& geometry)
{
    Display* display = asDisplay(m_display);
    XWindowAttributes attributes;
    if (!display || !XGetWindowAttributes(display, window, &attributes))
    {
        return false;
    }
    Window child;
    int x = 0, y = 0;
    // The position in the attributes is relative to the parent and includes the border;
    // translating the point (0, 0) gives the inside corner on the screen.
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
    {
        return false;
    }
    geometry.x = x;
    geometry.y = y;
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    return true;
}

bool klXSession::moveWindow(WindowId window, int x, int y, klDeadline deadline)
{
    Display* display = asDisplay(m_display);
    Geometry current;
    if (!display || !geometry(window, current))
    {
        return false;
    }
    // With nothing to move, no request is sent.
    if (current.x == x && current.y == y)
    {
        return true;
    }
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    // The request places the border's outer corner; the inside starts one border width further in.
    XMoveWindow(display, window, x - attributes.border_width, y - attributes.border_width);
    XSync(display, False);
    // The sync shows that the server took the request, but a window manager may apply it later or
    // differently, so the real position is polled. If the window goes away, geometry fails and the
    // loop ends with false.
    while (geometry(window, current))
    {
        if (current.x == x && current.y == y)
        {
            return true;
        }
        if (pastDeadline(deadline))
        {
            return false;
        }
        pauseBriefly(2);
    }
    return false;
}

bool klXSession::resizeWindow(WindowId window, int width, int height, klDeadline deadline)
{
    Display* display = asDisplay(m_display);
    Geometry current;
    // X does not allow a window without area, and a negative size would turn into a huge one in
    // the unsigned casts below.
    if (!display || width <= 0 || height <= 0 || !geometry(window, current))
    {
        return false;
    }
    XResizeWindow(display, window, (unsigned int)width, (unsigned int)height);
    XSync(display, False);
    // As in moveWindow, success means that the size was seen to change, not that the program has
    // redrawn its contents.
    while (geometry(window, current))
    {
        if (current.width == width && current.height == height)
        {
            return true;
        }
        if (pastDeadline(deadline))
        {
            return false;
        }
        pauseBriefly(2);
    }
    return false;
}

// Number of zero bits below the mask's lowest set bit: 0xFF00 gives 8. An empty mask gives 0, as
// the loop would not end otherwise.
static int maskShift(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1ul))
    {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

bool klXSession::capture(WindowId window, klImage& image)
{
    // Cleared first, so a failed capture leaves an empty image and not the previous one.
    image = klImage();
    Display* display = asDisplay(m_display);
    XWindowAttributes attributes;
    if (!display || !XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
    {
        return false;
    }
    XImage* pixels = XGetImage(display, window, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                               AllPlanes, ZPixmap);
    if (!pixels)
    {
        return false;
    }
    image.width = pixels->width;
    image.height = pixels->height;
    image.rgb.resize(3 * size_t(image.width) * size_t(image.height));
    const unsigned long redMask = pixels->red_mask, greenMask = pixels->green_mask,
                        blueMask = pixels->blue_mask;
    const int redShift = maskShift(redMask), greenShift = maskShift(greenMask),
              blueShift = maskShift(blueMask);
    // In this common layout each pixel lies in memory as blue, green, red and an unused byte, so
    // the colours can be picked out directly, without a call to XGetPixel for each pixel.
    const bool direct = pixels->bits_per_pixel == 32 && redMask == 0xFF0000ul && greenMask == 0xFF00ul &&
                        blueMask == 0xFFul && pixels->byte_order == LSBFirst;
    for (int y = 0; y < image.height; ++y)
    {
        uint8_t* out = &image.rgb[3 * size_t(y) * size_t(image.width)];
        // Rows are bytes_per_line apart, which may be more than the pixels need because of
        // padding.
        const uint8_t* row =
            reinterpret_cast<const uint8_t*>(pixels->data) + size_t(y) * size_t(pixels->bytes_per_line);
        for (int x = 0; x < image.width; ++x, out += 3)
        {
            if (direct)
            {
                out[0] = row[4 * x + 2];
                out[1] = row[4 * x + 1];
                out[2] = row[4 * x + 0];
            }
            else
            {
                unsigned long value = XGetPixel(pixels, x, y);
                out[0] = uint8_t((value & redMask) >> redShift);
                out[1] = uint8_t((value & greenMask) >> greenShift);
                out[2] = uint8_t((value & blueMask) >> blueShift);
            }
        }
    }
    XDestroyImage(pixels);
    return true;
}

// Captures until two successive pictures are identical and accept, if given, agrees; this avoids
// returning a half-drawn window. accept is asked about such settled pictures alone. On timeout the
// result is false and image holds the last picture taken, or an empty one if none succeeded, which
// helps to explain the failure.
bool klXSession::captureStable(WindowId window, klDeadline deadline, klImage& image,
                               const std::function<bool(const klImage&)>& accept)
{
    klImage previous;
    bool havePrevious = false;
    for (;;)
    {
        klImage current;
        if (capture(window, current))
        {
            if (havePrevious && current == previous && (!accept || accept(current)))
            {
                image = current;
                return true;
            }
            previous = std::move(current);
            havePrevious = true;
        }
        // Tested after a capture, so a deadline that has already passed still yields one picture,
        // though not success, which takes two.
        if (pastDeadline(deadline))
        {
            image = previous;
            return false;
        }
        pauseBriefly(3);
    }
}

bool klXSession::pressKey(WindowId window, unsigned long keysym)
{
    Display* display = asDisplay(m_display);
    if (!display)
    {
        return false;
    }
    KeyCode code = XKeysymToKeycode(display, KeySym(keysym));
    // The keyboard mapping has no key for this symbol, so there is nothing to press.
    if (code == 0)
    {
        return false;
    }
    // Shift is needed when the keysym sits in the second column of its key (upper-case letters and the like).
    int perCode = 0;
    KeySym* symbols = XGetKeyboardMapping(display, code, 1, &perCode);
    // For "A" the key's columns are "a" and "A", so Shift is needed; for "a" the first column
    // matches and it is not.
    bool needShift = symbols && perCode > 1 && symbols[0] != KeySym(keysym) && symbols[1] == KeySym(keysym);
    if (symbols)
    {
        XFree(symbols);
    }
    KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);

    // Synthetic key events carry no target window and go to whichever has the focus, so the focus
    // is set first.
    XSetInputFocus(display, Window(window), RevertToPointerRoot, CurrentTime);
    if (needShift)
    {
        XTestFakeKeyEvent(display, shift, True, 0);
    }
    // Press and release go out in one flush, so the key is never left down when the window goes away.
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    // Shift is let go after the key, mirroring the press; left down, it would change the keys that
    // follow.
    if (needShift)
    {
        XTestFakeKeyEvent(display, shift, False, 0);
    }
    // After this the server has processed the events, but the program may not have read them yet,
    // so its reaction still has to be waited for.
    XSync(display, False);
    return true;
}

// Sends the message a window manager sends when its close button is used, so the program can shut
// down in its own way. True means that the message went out; whether the program closes has to be
// checked separately, for example with waitForExit.
bool klXSession::closeWindow(WindowId window)
{
    Display* display = asDisplay(m_display);
    if (!display)
    {
        return false;
    }
    XEvent event;
    std::memset(&event, 0, sizeof(event));
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    Status sent = XSendEvent(display, Window(window), False, NoEventMask, &event);
    XSync(display, False);
    return sent != 0;
}
