// kelvra-render: the ray-cast image of the demo's cylinder, without a window, written as a binary PGM.
// It goes through the demo's own renderer core and scene, so the file shows the pixels the demo draws.
// With --mesh or --scene it shows a user's OBJ mesh or JSON scene instead of the cylinder.

#include "collision/world/klCollisionWorld.h"
#include "demo/MeshScene.h"
#include "demo/OrthoRenderer.h"
#include "demo/RaytracerScene.h"
#include "tools/ParallelRender.h"
#include "tools/PgmFile.h"
#include "tools/StagedFile.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

/// The demo raises the camera distance to this before every image.
constexpr float RENDER_MIN_VIEW_DISTANCE = 30.0f;
// Bounds the pixel buffer in main, which takes one byte a pixel: 4096 x 4096 is 16 MiB.
constexpr int RENDER_MAX_SIZE = 4096;
constexpr int RENDER_MAX_WINDOW_SIDE = 16384;
constexpr long RENDER_MAX_REPEAT = 1000000;
constexpr float RENDER_ANGLE_LIMIT = 1.0e6f;
constexpr long RENDER_MAX_THREADS = 256;

// Status 2 means that the command line was refused before any work; status 1 means that the run
// itself failed.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 1;

// The initialisers are the defaults for options that are not given. The parsers write straight
// into the fields, some of them even when they refuse the value, so the options may be used only
// after parseArguments has returned true.
struct RenderOptions
{
    int size = 256;
    float azimuthDeg = 0.0f;
    float elevationDeg = 20.0f;
    float distance = 30.0f;
    float scale = 20.0f;
    int windowWidth = 640;
    int windowHeight = 640;
    long repeat = 1;
    int threads = 1;
    // Set by --repeat, even for --repeat 1; without that option no timing line is printed.
    bool timed = false;
    // In the four paths an empty string means that the option was not given, which is why their
    // parsers refuse an empty value.
    std::string snapshotPath;
    std::string outPath;
    std::string meshPath;
    std::string scenePath;
};

// The defaults and limits quoted here are plain text that repeats RenderOptions and the constants
// above; nothing ties them together, so a change there needs one here.
const char* const USAGE_TEXT =
    "usage: kelvra-render [--size N] [--azimuth DEG] [--elevation DEG] [--distance D] [--scale S]\n"
    "                     [--window WxH] [--repeat K] [--threads N] [--snapshot FILE]\n"
    "                     [--mesh FILE.obj | --scene FILE.json] --out FILE.pgm\n"
    "  --size N        image edge in pixels, 1 to 4096 (default 256; the demo's levels are 64 and 256)\n"
    "  --azimuth DEG   camera azimuth in degrees (default 0)\n"
    "  --elevation DEG camera elevation in degrees (default 20)\n"
    "  --distance D    camera distance; the demo raises it to at least 30 (default 30)\n"
    "  --scale S       image scale, 1 to 100: the square image shows S world units a side (default 20)\n"
    "  --window WxH    the demo window's size, 1 to 16384 each; the image is square in any shape\n"
    "  --repeat K      render K times (1 to 1000000) and print the time per image and per ray\n"
    "  --threads N     split the image's rows over N threads, 1 to 256 (default 1); the same image\n"
    "  --snapshot FILE also write the demo world's snapshot to FILE\n"
    "  --mesh FILE.obj show this Wavefront OBJ mesh instead of the cylinder, centred on the origin and\n"
    "                  scaled to 16 units across\n"
    "  --scene FILE.json show this scene of primitives and meshes instead (schema in the README)\n"
    "  --out FILE.pgm  binary PGM (P5) output, row 0 at the top as the demo draws it\n";

// An empty detail also drops the colon. detail must not be null, because its first character is
// read.
int usageError(const char* reason, const char* detail)
{
    std::fprintf(stderr, "kelvra-render: %s%s%s\n%s", reason, detail[0] != '\0' ? ": " : "", detail,
                 USAGE_TEXT);
    return EXIT_USAGE;
}

/// Whole decimal integer in [minValue, maxValue]; nothing else may follow the digits.
bool parseInteger(const char* text, long minValue, long maxValue, long& value)
{
    // For an empty text strtol gives 0 and leaves end at the terminator, which the checks below
    // would take for a valid 0 wherever the range includes it.
    if (text[0] == '\0')
    {
        return false;
    }
    // strtol sets errno when the number overflows but never clears it, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    // For "12px" end stops at the p and the text is refused; for "abc" it stops at the start, with
    // the same result.
    if (errno != 0 || *end != '\0' || parsed < minValue || parsed > maxValue)
    {
        return false;
    }
    value = parsed;
    return true;
}

/// Finite decimal number in [minValue, maxValue]; nothing else may follow it.
bool parseNumber(const char* text, float minValue, float maxValue, float& value)
{
    if (text[0] == '\0')
    {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const float parsed = std::strtof(text, &end);
    // strtof accepts "inf" and "nan" as numbers. NaN would slip through both range comparisons,
    // which are false for it, so it needs the isfinite test.
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < minValue || parsed > maxValue)
    {
        return false;
    }
    value = parsed;
    return true;
}

/// "WxH" with both sides whole numbers in [1, RENDER_MAX_WINDOW_SIDE].
bool parseWindow(const char* text, int& width, int& height)
{
    // The first x splits the text: "640x480" gives "640" and "480". In "640x480x2" the second part
    // is "480x2", which parseInteger refuses, and "x480" fails on its empty width.
    const char* separator = std::strchr(text, 'x');
    if (separator == nullptr)
    {
        return false;
    }
    const std::string widthText(text, separator);
    long w = 0;
    long h = 0;
    // Both sides are parsed into locals, so width and height change together or not at all.
    if (!parseInteger(widthText.c_str(), 1, RENDER_MAX_WINDOW_SIDE, w) ||
        !parseInteger(separator + 1, 1, RENDER_MAX_WINDOW_SIDE, h))
    {
        return false;
    }
    width = (int)w;
    height = (int)h;
    return true;
}

// A refused value still overwrites options.size, with 0, because the local is copied either way;
// parseArguments stops at the false that is returned. parseThreads works in the same way.
bool parseSize(const char* value, RenderOptions& options)
{
    long size = 0;
    const bool valid = parseInteger(value, 1, RENDER_MAX_SIZE, size);
    options.size = (int)size;
    return valid;
}

// Angles are not wrapped to one turn: 400 is stored as 400, and the limit merely keeps out huge
// values.
bool parseAzimuth(const char* value, RenderOptions& options)
{
    return parseNumber(value, -RENDER_ANGLE_LIMIT, RENDER_ANGLE_LIMIT, options.azimuthDeg);
}

bool parseElevation(const char* value, RenderOptions& options)
{
    return parseNumber(value, -RENDER_ANGLE_LIMIT, RENDER_ANGLE_LIMIT, options.elevationDeg);
}

// Distances under 30 are valid here; main raises them to RENDER_MIN_VIEW_DISTANCE afterwards.
bool parseDistance(const char* value, RenderOptions& options)
{
    return parseNumber(value, 0.0f, 1.0e6f, options.distance);
}

bool parseScale(const char* value, RenderOptions& options)
{
    return parseNumber(value, 1.0f, 100.0f, options.scale);
}

bool parseWindowOption(const char* value, RenderOptions& options)
{
    return parseWindow(value, options.windowWidth, options.windowHeight);
}

// Asking for a repeat count is also what asks for the timing, so the flag is set here and not by
// an option of its own.
bool parseRepeat(const char* value, RenderOptions& options)
{
    options.timed = true;
    return parseInteger(value, 1, RENDER_MAX_REPEAT, options.repeat);
}

bool parseThreads(const char* value, RenderOptions& options)
{
    long threads = 0;
    const bool valid = parseInteger(value, 1, RENDER_MAX_THREADS, threads);
    options.threads = (int)threads;
    return valid;
}

bool parseSnapshotPath(const char* value, RenderOptions& options)
{
    options.snapshotPath = value;
    return !options.snapshotPath.empty();
}

// An empty path is refused here as an invalid value; otherwise parseArguments would report --out
// as missing although it was given.
bool parseOutPath(const char* value, RenderOptions& options)
{
    options.outPath = value;
    return !options.outPath.empty();
}

// An empty mesh or scene path would make main fall back to the cylinder without a word, so both
// parsers refuse it.
bool parseMeshPath(const char* value, RenderOptions& options)
{
    options.meshPath = value;
    return !options.meshPath.empty();
}

bool parseScenePath(const char* value, RenderOptions& options)
{
    options.scenePath = value;
    return !options.scenePath.empty();
}

/// One option that takes a value: its name and the parser that stores the value, false when invalid.
struct RenderOptionRow
{
    const char* name;
    bool (*parse)(const char* value, RenderOptions& options);
};

// A new option is a row here, a field in RenderOptions and a line in USAGE_TEXT.
const RenderOptionRow OPTIONS[] = {
    {"--size", parseSize},         {"--azimuth", parseAzimuth}, {"--elevation", parseElevation},
    {"--distance", parseDistance}, {"--scale", parseScale},     {"--window", parseWindowOption},
    {"--repeat", parseRepeat},     {"--threads", parseThreads}, {"--snapshot", parseSnapshotPath},
    {"--out", parseOutPath},       {"--mesh", parseMeshPath},   {"--scene", parseScenePath},
};

// Names must match in full, so abbreviations are unknown options. The pointer returned leads into
// the constant table OPTIONS and stays valid for the whole run; it is null for an unknown name.
const RenderOptionRow* findOption(const std::string& name)
{
    for (const RenderOptionRow& option : OPTIONS)
    {
        if (name == option.name)
        {
            return &option;
        }
    }
    return nullptr;
}

/// Fills options from argv; on a usage error prints it and returns false with status set to 2.
bool parseArguments(int argc, char** argv, RenderOptions& options, int& status)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        // Help also returns false, but with status 0, so main ends at once and successfully. It is
        // reached only if the arguments before it were valid.
        if (name == "--help" || name == "-h")
        {
            std::fputs(USAGE_TEXT, stdout);
            status = 0;
            return false;
        }
        // An argument shorter than two characters, such as a lone dash or an empty text, differs
        // from "--" as well and ends up here.
        if (name.compare(0, 2, "--") != 0)
        {
            status = usageError("unexpected argument", argv[i]);
            return false;
        }
        // The name is checked before its value, so a misspelt option is not taken for one missing a value.
        const RenderOptionRow* option = findOption(name);
        if (option == nullptr)
        {
            status = usageError("unknown option", argv[i]);
            return false;
        }
        if (i + 1 >= argc)
        {
            status = usageError("missing value for", argv[i]);
            return false;
        }
        // The value is taken whatever it starts with, which is what lets "--elevation -20"
        // through. An option given twice keeps its last value, since each parser overwrites its
        // field.
        const char* value = argv[++i];
        if (!option->parse(value, options))
        {
            status = usageError(("invalid value for " + name).c_str(), value);
            return false;
        }
    }
    // The checks from here on concern several options at once, and options may come in any order,
    // so they wait until all are read.
    if (options.outPath.empty())
    {
        status = usageError("missing --out FILE.pgm", "");
        return false;
    }
    if (!options.meshPath.empty() && !options.scenePath.empty())
    {
        status = usageError("--mesh and --scene exclude each other", "");
        return false;
    }
    // Both files are moved into place at the end of main; with one destination the later would
    // replace the earlier.
    if (!options.snapshotPath.empty() && isSameFile(options.outPath, options.snapshotPath))
    {
        status = usageError("--out and --snapshot name the same file", options.outPath.c_str());
        return false;
    }
    return true;
}

/// Reports a failed output and returns the failure status.
int outputError(const char* what, const std::string& path)
{
    std::fprintf(stderr, "kelvra-render: cannot write %s%s: %s\n", what, path.c_str(), std::strerror(errno));
    return EXIT_FAILED;
}

} // namespace

int main(int argc, char** argv)
{
    RenderOptions options;
    int status = 0;
    if (!parseArguments(argc, argv, options, status))
    {
        return status;
    }

    OrthoView view = defaultOrthoView();
    view.m_azimuthDeg = options.azimuthDeg;
    view.m_elevationDeg = options.elevationDeg;
    // A distance of 12 becomes 30, while 45 stays 45.
    view.m_viewDistance =
        options.distance < RENDER_MIN_VIEW_DISTANCE ? RENDER_MIN_VIEW_DISTANCE : options.distance;
    view.m_imageScale = options.scale;
    view.m_windowWidth = options.windowWidth;
    view.m_windowHeight = options.windowHeight;
    // Runs once the fields above are set, so that it works on this run's values and not on the
    // defaults.
    updateOrthoViewEye(view);

    // Both outputs are written beside their destinations and moved into place only once both are
    // complete: a failed run leaves earlier files as they were. Created before any work, so that an
    // unwritable folder fails at once.
    StagedFile out;
    if (!out.open(options.outPath))
    {
        return outputError("", options.outPath);
    }
    StagedFile snapshot;
    if (!options.snapshotPath.empty() && !snapshot.open(options.snapshotPath))
    {
        return outputError("snapshot ", options.snapshotPath);
    }

    RaytracerScene scene;
    // Holds objects for the world owned by scene, so every path below resets it before
    // destroyRaytracerScene is called; keep that order on any new exit.
    std::unique_ptr<MeshScene> userScene;
    if (options.meshPath.empty() && options.scenePath.empty())
    {
        buildRaytracerScene(scene);
    }
    else
    {
        // The demo's world, holding the user's objects in place of the cylinder.
        createRaytracerWorld(scene.m_parts);
        // This path has no cylinder, so both fields are made null before the scene is used or
        // destroyed.
        scene.m_cylinder = nullptr;
        scene.m_object = nullptr;
        userScene.reset(new MeshScene(scene.m_parts.m_world));
        std::string error;
        // parseArguments has refused a command line with both paths, so exactly one is set here.
        const bool loaded = options.meshPath.empty() ? userScene->addSceneFile(options.scenePath, error)
                                                     : userScene->addObjFile(options.meshPath, true, error);
        if (!loaded)
        {
            userScene.reset();
            destroyRaytracerScene(scene);
            std::fprintf(stderr, "kelvra-render: %s\n", error.c_str());
            return EXIT_FAILED;
        }
    }
    // Written before the rendering, so a snapshot that fails does not cost the time of all the
    // repeats.
    if (!options.snapshotPath.empty() &&
        !klWriteWorldSnapshot(scene.m_parts.m_world, snapshot.writePath().c_str()))
    {
        userScene.reset();
        destroyRaytracerScene(scene);
        return outputError("snapshot ", options.snapshotPath);
    }

    // One byte a pixel. The sides are widened before they are multiplied, so the product is formed
    // in size_t and not in int.
    std::vector<unsigned char> pixels((size_t)options.size * (size_t)options.size, 0);
    long long totalRays = 0;
    const auto start = std::chrono::steady_clock::now();
    // Each pass draws the same view into the same buffer, so the file holds the last image and the
    // repeats serve the timing alone.
    for (long i = 0; i < options.repeat; ++i)
    {
        totalRays += renderOrthoImageOnThreads(view, scene.m_parts.m_world, options.size, pixels.data(),
                                               options.threads);
    }
    // The clock stops before the scene is torn down, which keeps that out of the figures. The
    // pixels are complete by now and nothing below needs the scene.
    const auto stop = std::chrono::steady_clock::now();
    userScene.reset();
    destroyRaytracerScene(scene);

    if (options.timed)
    {
        // With 100 renders in 2 s the line shows 20.000 ms per image; if they cast 6553600 rays in
        // all, it shows 305.2 ns per ray.
        const double seconds = std::chrono::duration<double>(stop - start).count();
        const double perImageMs = seconds * 1.0e3 / (double)options.repeat;
        // A render that reports no rays would otherwise divide by zero.
        const double perRayNs = totalRays > 0 ? seconds * 1.0e9 / (double)totalRays : 0.0;
        std::printf("%dx%d image, %ld renders: %.3f ms per image, %.1f ns per ray\n", options.size,
                    options.size, options.repeat, perImageMs, perRayNs);
    }

    std::FILE* outFile = std::fopen(out.writePath().c_str(), "wb");
    // The null test comes first, so writePgm is never given a stream that failed to open.
    if (outFile == nullptr || !writePgm(outFile, pixels.data(), options.size))
    {
        return outputError("", options.outPath);
    }
    // Called with or without --snapshot. Without it the object was never opened, and commit()
    // still has to return true for the run to go on to the image.
    if (!snapshot.commit())
    {
        return outputError("snapshot ", options.snapshotPath);
    }
    if (!out.commit())
    {
        return outputError("", options.outPath);
    }
    return 0;
}
