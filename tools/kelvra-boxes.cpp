// kelvra-boxes: boxes and spheres on a plane, simulated by the library's simulation world. In a window the
// demo framework picks, drags and launches bodies; without one (--headless) it runs a scene for a number of
// steps, prints a summary and can write a snapshot.

#include "dynamics/klRigidBody.h"
#include "tools/boxes/klBoxScenes.h"

#ifdef KELVRA_BOXES_WINDOW
#include "shell/GlutShell.h"
#include "tools/boxes/BoxesDemo.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Goes to stdout for --help and to stderr behind each usage error. The defaults for scene and
// steps repeat the initialisers in main, so the two must change together.
const char* const USAGE =
    "usage: kelvra-boxes [--headless] [--scene NAME] [--steps N] [--snapshot FILE] [--friction MU] [--count "
    "N]\n"
    "Shows a scene in a window at 60 Hz; with --headless runs it and prints where its bodies came to be.\n"
    "  --scene NAME     demo (default), stack, pyramid, slope or pile\n"
    "  --steps N        fixed steps to run headless (default 600)\n"
    "  --snapshot FILE  write the world's snapshot after the last headless step\n"
    "  --friction MU    friction of the sliding box in the slope scene (default 0.5)\n"
    "  --count N        boxes of the pile scene (default 1000)\n"
    "In the window: left button picks and drags, right button launches a box, space resets, g shadows,\n"
    "h hides the profile, = writes testFile.kelvra, q quits.\n";

// Returns status 2 so that main can return the call itself; status 1 is left for a snapshot that
// cannot be written.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "kelvra-boxes: %s\n%s", message.c_str(), USAGE);
    return 2;
}

// The text must be a number from end to end: for "12x" strtod stops at the x, and for an empty
// text it leaves end at text, so both fail. errno is cleared first because strtod sets it on a
// range error but does not reset it on success.
bool parseNumber(const char* text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0;
}
} // namespace

int main(int argc, char** argv)
{
    bool headless = false;
    std::string scene = "demo";
    long steps = 600;
    const char* snapshotPath = nullptr;
    klBoxSceneOptions options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--headless")
        {
            headless = true;
            continue;
        }
        // Tested before the value is looked for, so an unknown option in last place is reported as
        // unknown and not as lacking a value. An option that takes no value has to be handled
        // above this test.
        if (arg != "--scene" && arg != "--steps" && arg != "--snapshot" && arg != "--friction" &&
            arg != "--count")
        {
            return usageError("unknown option " + arg);
        }
        if (i + 1 >= argc)
        {
            return usageError("missing value for " + arg);
        }
        // Steps over the value, so the loop does not read it as an option.
        const char* value = argv[++i];
        double number = 0.0;
        if (arg == "--scene")
        {
            scene = value;
            if (!klBoxScene::isKnown(scene))
            {
                return usageError("unknown scene " + scene + " (known: " + klBoxScene::knownNames() + ")");
            }
        }
        else if (arg == "--snapshot")
        {
            snapshotPath = value;
        }
        else if (!parseNumber(value, number))
        {
            // The parse in the condition above runs for the three numeric options; --scene and
            // --snapshot have already taken their text.
            return usageError("not a number: " + arg + " " + value);
        }
        else if (arg == "--steps")
        {
            // The range is tested first, so a huge value never reaches the cast. The round trip
            // through long then refuses fractions: 2.5 becomes 2 and differs, while 1e3 passes as
            // 1000.
            if (number < 0.0 || number > 1e7 || number != double(long(number)))
            {
                return usageError("--steps needs a whole number from 0 to 10000000");
            }
            steps = long(number);
        }
        else if (arg == "--friction")
        {
            // Written as a negated range so that NaN, which strtod accepts as text, is refused
            // too: both comparisons are false for it.
            if (!(number >= 0.0 && number <= 10.0))
            {
                return usageError("--friction needs a value from 0 to 10");
            }
            options.slopeFriction = float(number);
        }
        else
        {
            // Only --count is left here, so a further numeric option needs its own branch above.
            if (number < 1.0 || number > 100000.0 || number != double(long(number)))
            {
                return usageError("--count needs a whole number from 1 to 100000");
            }
            options.pileCount = int(number);
        }
    }
    if (!headless)
    {
#ifdef KELVRA_BOXES_WINDOW
        // The values of --steps and --snapshot are not used on this path.
        BoxesDemo demo(scene, options);
        // The toolkit sees only the program name: the options above are this program's.
        int toolkitArgc = 1;
        return runDemoShell(toolkitArgc, argv, 640, 640, "Kelvra Boxes Demo", &demo);
#else
        return usageError("this build has no window (the demo framework is not built); run with --headless");
#endif
    }
    klBoxScene boxes(scene, options);
    boxes.step(int(steps));
    // The seconds are simulated time, steps times klBoxScene::STEP, not the time the run took.
    std::printf("scene %s: %ld steps (%.3f s), %d bodies, %d awake\n", scene.c_str(), steps,
                double(steps) * double(klBoxScene::STEP), int(boxes.bodies().size()), boxes.awakeCount());
    // back() on an empty vector is undefined, so a scene without bodies skips this line.
    if (!boxes.bodies().empty())
    {
        const klVector3& last = boxes.bodies().back()->getBodyPosition();
        std::printf("last body at (%.4f, %.4f, %.4f)\n", double(last.x()), double(last.y()),
                    double(last.z()));
    }
    if (snapshotPath != nullptr)
    {
        if (!klWriteWorldSnapshot(&boxes.world(), snapshotPath))
        {
            std::fprintf(stderr, "kelvra-boxes: cannot write %s: %s\n", snapshotPath, std::strerror(errno));
            return 1;
        }
        std::printf("snapshot written to %s\n", snapshotPath);
    }
    return 0;
}
