// The demo's ray-cast image against an independent double-precision model of the same camera and of the
// margin-rounded cylinder: the ray grid, the exact first hit on the rounded surface and the shading are
// all recomputed here from the camera's definition, not taken from the renderer.

#include "demo/OrthoRenderer.h"
#include "demo/RaytracerScene.h"
#include "support/klCountingAllocator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

/// The demo cylinder: core radius and half length along x, grown by the default margin.
constexpr double REF_CORE_RADIUS = 3.96;
constexpr double REF_CORE_HALF_LENGTH = 5.96;
constexpr double REF_MARGIN = 0.04;
/// Degrees to radians as the camera converts (pi/180 rounded to single precision).
constexpr double REF_RADIANS_PER_DEGREE = 0.01745329238474369;
constexpr double REF_FIELD_OF_VIEW = 1.5707964;
/// Gray levels a hit pixel may differ by: the library's cast stops within 0.01 of the surface, so its
/// normal is close to, not exactly, the surface normal.
constexpr int RENDER_GRAY_TOLERANCE = 2;

struct Vec
{
    double x, y, z;
};

Vec operator+(const Vec& a, const Vec& b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Vec operator-(const Vec& a, const Vec& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vec operator*(const Vec& a, double s)
{
    return {a.x * s, a.y * s, a.z * s};
}

double dot(const Vec& a, const Vec& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vec cross(const Vec& a, const Vec& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double length(const Vec& a)
{
    return std::sqrt(dot(a, a));
}

struct Mat
{
    double m[3][3];

    Vec column(int c) const { return {m[0][c], m[1][c], m[2][c]}; }

    Vec operator*(const Vec& v) const
    {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }

    Mat operator*(const Mat& b) const
    {
        Mat r{};
        for (int i = 0; i < 3; ++i)
        {
            for (int j = 0; j < 3; ++j)
            {
                for (int k = 0; k < 3; ++k)
                {
                    r.m[i][j] += m[i][k] * b.m[k][j];
                }
            }
        }
        return r;
    }
};

/// Right-handed rotation by angle about axis (normalised here): Rodrigues' formula.
Mat axisAngle(const Vec& axis, double angle)
{
    const Vec u = axis * (1.0 / length(axis));
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1.0 - c;
    Mat r;
    r.m[0][0] = c + t * u.x * u.x;
    r.m[0][1] = t * u.x * u.y - s * u.z;
    r.m[0][2] = t * u.x * u.z + s * u.y;
    r.m[1][0] = t * u.y * u.x + s * u.z;
    r.m[1][1] = c + t * u.y * u.y;
    r.m[1][2] = t * u.y * u.z - s * u.x;
    r.m[2][0] = t * u.z * u.x - s * u.y;
    r.m[2][1] = t * u.z * u.y + s * u.x;
    r.m[2][2] = c + t * u.z * u.z;
    return r;
}

struct Camera
{
    double azimuthDeg;
    double elevationDeg;
    double distance;
    double imageScale;
    int windowWidth;
    int windowHeight;
};

/// The rays of one image, through texel centres: pixel (x, y) starts at origin + up * (((n-1)/2 - y) stepY)
/// + side * (((n-1)/2 - x) stepX) and runs rayLength along axis; direction (eye towards the look-at point)
/// shades.
struct RefGrid
{
    Vec origin, side, up, axis, direction;
    double stepX, stepY, rayLength;
    int size;
};

/// The orbit camera around the origin with up (0, 1, 0) and the eye on -z before rotation: turn by the
/// azimuth about up, after tilting by minus the elevation about up x eye.
RefGrid referenceGrid(const Camera& camera, int size)
{
    const Vec upVector{0.0, 1.0, 0.0};
    const Vec eyeOffset{0.0, 0.0, -camera.distance};
    const Mat azimuth = axisAngle(upVector, camera.azimuthDeg * REF_RADIANS_PER_DEGREE);
    const Mat elevation =
        axisAngle(cross(upVector, eyeOffset), -camera.elevationDeg * REF_RADIANS_PER_DEGREE);
    const Mat frame = azimuth * elevation;
    RefGrid grid;
    grid.side = frame.column(0);
    grid.up = frame.column(1);
    grid.axis = frame.column(2);
    grid.origin = frame * eyeOffset;
    const Vec toLookAt = Vec{0.0, 0.0, 0.0} - grid.origin;
    grid.direction = toLookAt * (1.0 / length(toLookAt));
    grid.rayLength = std::max(2.0 * length(toLookAt), 50.0);
    // A square region whatever the window's shape: square texels.
    const double imageSide = camera.imageScale * std::tan(REF_FIELD_OF_VIEW / 2.0);
    grid.stepX = imageSide / size;
    grid.stepY = imageSide / size;
    grid.size = size;
    return grid;
}

/// Nearest point of the solid core cylinder (along x) to p.
Vec closestOnCore(const Vec& p)
{
    const double x = std::clamp(p.x, -REF_CORE_HALF_LENGTH, REF_CORE_HALF_LENGTH);
    const double radial = std::sqrt(p.y * p.y + p.z * p.z);
    const double k = radial > REF_CORE_RADIUS ? REF_CORE_RADIUS / radial : 1.0;
    return {x, p.y * k, p.z * k};
}

/// Signed distance to the rounded surface (the core grown by the margin); convex along any line.
double roundedDistance(const Vec& p)
{
    const double dx = std::fabs(p.x) - REF_CORE_HALF_LENGTH;
    const double dr = std::sqrt(p.y * p.y + p.z * p.z) - REF_CORE_RADIUS;
    const double outside = std::hypot(std::max(dx, 0.0), std::max(dr, 0.0));
    return outside + std::min(std::max(dx, dr), 0.0) - REF_MARGIN;
}

/// Exact first hit of from + t axis (axis of unit length), t in [0, maxT], on the rounded cylinder. The
/// distance along the ray is convex, so its minimum is found by golden-section search and the entry by
/// bisection before it.
bool firstHit(const Vec& from, const Vec& axis, double maxT, Vec& normal)
{
    // Everything lies inside the sphere through the outer box's corners: a line that passes the centre
    // farther misses, and the search is bracketed by the sphere's entry and exit.
    const double outerCorner = std::hypot(REF_CORE_HALF_LENGTH + REF_MARGIN, REF_CORE_RADIUS + REF_MARGIN);
    const double tCentre = -dot(from, axis);
    const double offCentre = length(from + axis * tCentre);
    if (offCentre > outerCorner)
    {
        return false;
    }
    const double halfChord = std::sqrt(outerCorner * outerCorner - offCentre * offCentre);
    const double enter = std::max(0.0, tCentre - halfChord);
    const double leave = std::min(maxT, tCentre + halfChord);
    if (enter >= leave)
    {
        return false;
    }
    auto f = [&](double t) { return roundedDistance(from + axis * t); };
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = enter;
    double b = leave;
    double c = b - ratio * (b - a);
    double d = a + ratio * (b - a);
    double fc = f(c);
    double fd = f(d);
    for (int i = 0; i < 64; ++i)
    {
        if (fc < fd)
        {
            b = d;
            d = c;
            fd = fc;
            c = b - ratio * (b - a);
            fc = f(c);
        }
        else
        {
            a = c;
            c = d;
            fc = fd;
            d = a + ratio * (b - a);
            fd = f(d);
        }
    }
    const double tMin = (a + b) / 2.0;
    if (f(tMin) > 0.0 || f(enter) <= 0.0)
    {
        return false;
    }
    double lo = enter;
    double hi = tMin;
    for (int i = 0; i < 56; ++i)
    {
        const double mid = (lo + hi) / 2.0;
        (f(mid) > 0.0 ? lo : hi) = mid;
    }
    const Vec point = from + axis * hi;
    const Vec outward = point - closestOnCore(point);
    normal = outward * (1.0 / length(outward));
    return true;
}

/// Reference image: -1 for a miss, else the shaded gray 255 * min(1, max(0, -n.d) + 0.25) truncated.
std::vector<int> referenceImage(const Camera& camera, int size)
{
    const RefGrid grid = referenceGrid(camera, size);
    std::vector<int> image((size_t)size * size, -1);
    const double half = (size - 1) / 2.0;
    for (int y = 0; y < size; ++y)
    {
        for (int x = 0; x < size; ++x)
        {
            const Vec from =
                grid.origin + grid.up * ((half - y) * grid.stepY) + grid.side * ((half - x) * grid.stepX);
            Vec normal;
            if (firstHit(from, grid.axis, grid.rayLength, normal))
            {
                const double shade = std::min(1.0, std::max(0.0, -dot(normal, grid.direction)) + 0.25);
                image[(size_t)y * size + x] = (int)(shade * 255.0);
            }
        }
    }
    return image;
}

OrthoView libraryView(const Camera& camera)
{
    OrthoView view = defaultOrthoView();
    view.m_azimuthDeg = (float)camera.azimuthDeg;
    view.m_elevationDeg = (float)camera.elevationDeg;
    view.m_viewDistance = (float)camera.distance;
    view.m_imageScale = (float)camera.imageScale;
    view.m_windowWidth = camera.windowWidth;
    view.m_windowHeight = camera.windowHeight;
    updateOrthoViewEye(view);
    return view;
}

/// A pixel on the outline: one of its eight neighbours disagrees with it on hit or miss.
bool isSilhouette(const std::vector<int>& image, int size, int x, int y)
{
    const bool hit = image[(size_t)y * size + x] >= 0;
    for (int dy = -1; dy <= 1; ++dy)
    {
        for (int dx = -1; dx <= 1; ++dx)
        {
            const int nx = x + dx;
            const int ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < size && ny < size && (image[(size_t)ny * size + nx] >= 0) != hit)
            {
                return true;
            }
        }
    }
    return false;
}

class OrthoRender : public ::testing::Test
{
protected:
    void SetUp() override { buildRaytracerScene(m_scene); }

    void TearDown() override { destroyRaytracerScene(m_scene); }

    std::vector<unsigned char> render(const OrthoView& view, int size)
    {
        std::vector<unsigned char> pixels((size_t)size * size, 0);
        EXPECT_EQ(size * size, renderOrthoImage(view, m_scene.m_parts.m_world, size, pixels.data()));
        return pixels;
    }

    RaytracerScene m_scene;
};

struct RenderCase
{
    const char* name;
    Camera camera;
    int size;
    /// The whole cylinder is inside the image, so the outermost rows and columns see only background.
    bool borderIsBackground;
};

const RenderCase RENDER_CASES[] = {
    {"demo defaults, fine", {0.0, 20.0, 30.0, 20.0, 640, 640}, 256, true},
    {"demo defaults, coarse", {0.0, 20.0, 30.0, 20.0, 640, 640}, 64, true},
    {"cap and side, fine", {30.0, 20.0, 30.0, 20.0, 640, 640}, 256, true},
    {"cap head-on, coarse", {90.0, 0.0, 30.0, 20.0, 640, 640}, 64, true},
    {"from above behind, scale 40", {225.0, 60.0, 30.0, 40.0, 640, 640}, 256, true},
    {"from below, scale 10, cut by the frame", {200.0, 330.0, 30.0, 10.0, 640, 640}, 64, false},
    {"scale 100, fine", {0.0, 20.0, 30.0, 100.0, 640, 640}, 256, true},
    {"wide window, far eye", {300.0, 15.0, 45.0, 20.0, 640, 480}, 256, true},
    {"tall window, cap head-on", {90.0, 0.0, 30.0, 20.0, 400, 700}, 256, true},
    {"negative angles, scale 4", {-40.0, -10.0, 30.0, 4.0, 640, 640}, 64, false},
};

TEST_F(OrthoRender, MatchesExactRoundedCylinder)
{
    for (const RenderCase& c : RENDER_CASES)
    {
        SCOPED_TRACE(c.name);
        const int n = c.size;
        const std::vector<int> reference = referenceImage(c.camera, n);
        const std::vector<unsigned char> pixels = render(libraryView(c.camera), n);

        int hits = 0;
        int misses = 0;
        int hitDisagreements = 0;
        int grayDisagreements = 0;
        int worstGrayError = 0;
        for (int y = 0; y < n; ++y)
        {
            for (int x = 0; x < n; ++x)
            {
                const int expected = reference[(size_t)y * n + x];
                const int actual = pixels[(size_t)y * n + x];
                (expected >= 0 ? hits : misses) += 1;
                if (expected < 0)
                {
                    // A miss, and a hit on the outline at a grazing angle, both shade as background.
                    if (actual != ORTHO_BACKGROUND && !isSilhouette(reference, n, x, y))
                    {
                        ++hitDisagreements;
                    }
                    continue;
                }
                // A hit seen edge-on shades like background, so a hit is judged by its gray level.
                const int error = std::abs(actual - expected);
                if (error > RENDER_GRAY_TOLERANCE && !isSilhouette(reference, n, x, y))
                {
                    worstGrayError = std::max(worstGrayError, error);
                    ++(actual == ORTHO_BACKGROUND ? hitDisagreements : grayDisagreements);
                }
            }
        }
        EXPECT_EQ(0, hitDisagreements);
        EXPECT_EQ(0, grayDisagreements) << "worst gray error " << worstGrayError;
        // Both outcomes occur, otherwise the comparison would check little.
        EXPECT_GT(hits, n * n / 200);
        if (c.borderIsBackground)
        {
            EXPECT_GT(misses, n * 4);
            for (int i = 0; i < n; ++i)
            {
                ASSERT_EQ(ORTHO_BACKGROUND, pixels[i]) << "top row, column " << i;
                ASSERT_EQ(ORTHO_BACKGROUND, pixels[(size_t)(n - 1) * n + i]) << "bottom row, column " << i;
                ASSERT_EQ(ORTHO_BACKGROUND, pixels[(size_t)i * n]) << "left column, row " << i;
                ASSERT_EQ(ORTHO_BACKGROUND, pixels[(size_t)i * n + n - 1]) << "right column, row " << i;
            }
        }
    }
}

/// Centre of the lit region (pixels brighter than the background, weighted by how much) in image widths,
/// measured at texel centres: (x + 0.5) / n.
struct LitCentroid
{
    double x;
    double y;
};

LitCentroid litCentroid(const std::vector<unsigned char>& pixels, int n)
{
    double sumX = 0.0;
    double sumY = 0.0;
    double weight = 0.0;
    for (int y = 0; y < n; ++y)
    {
        for (int x = 0; x < n; ++x)
        {
            const double w = (double)pixels[(size_t)y * n + x] - ORTHO_BACKGROUND;
            sumX += w * (x + 0.5);
            sumY += w * (y + 0.5);
            weight += w;
        }
    }
    return {sumX / weight / n, sumY / weight / n};
}

// The coarse image is the fine one at a quarter of the resolution: both sample the same square region at
// their texel centres, so the picture does not move when the fine level replaces the coarse one.
TEST_F(OrthoRender, CoarseAndFineLevelsLineUp)
{
    constexpr double CENTROID_TOLERANCE = 0.002;

    const struct
    {
        const char* name;
        Camera camera;
        /// The view is symmetric about the image centre, so the lit region is centred.
        bool symmetric;
    } CASES[] = {
        {"demo defaults", {0.0, 20.0, 30.0, 20.0, 640, 640}, true},
        {"cap head-on", {90.0, 0.0, 30.0, 20.0, 640, 640}, true},
        {"cap and side", {30.0, 20.0, 30.0, 20.0, 640, 640}, false},
        {"from above behind, scale 40", {225.0, 60.0, 30.0, 40.0, 640, 640}, false},
        {"wide window", {300.0, 15.0, 30.0, 20.0, 1000, 600}, false},
    };

    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        const LitCentroid coarse = litCentroid(render(libraryView(c.camera), 64), 64);
        const LitCentroid fine = litCentroid(render(libraryView(c.camera), 256), 256);
        EXPECT_NEAR(coarse.x, fine.x, CENTROID_TOLERANCE);
        EXPECT_NEAR(coarse.y, fine.y, CENTROID_TOLERANCE);
        if (c.symmetric)
        {
            EXPECT_NEAR(fine.x, 0.5, CENTROID_TOLERANCE);
            EXPECT_NEAR(fine.y, 0.5, CENTROID_TOLERANCE);
            EXPECT_NEAR(coarse.x, 0.5, CENTROID_TOLERANCE);
            EXPECT_NEAR(coarse.y, 0.5, CENTROID_TOLERANCE);
        }
    }
}

// The window's shape decides where the picture is drawn, not what it shows: the same square region in
// square texels for every window that has an area.
TEST_F(OrthoRender, WindowShapeDoesNotChangeTheImage)
{
    Camera camera = {30.0, 20.0, 30.0, 20.0, 640, 640};
    const std::vector<unsigned char> square = render(libraryView(camera), 64);
    const int SHAPES[][2] = {{1000, 600}, {400, 700}, {1, 16384}};
    for (const auto& shape : SHAPES)
    {
        SCOPED_TRACE(std::to_string(shape[0]) + "x" + std::to_string(shape[1]));
        camera.windowWidth = shape[0];
        camera.windowHeight = shape[1];
        EXPECT_EQ(render(libraryView(camera), 64), square);
    }
}

TEST_F(OrthoRender, NothingToDoWithoutSizeOrWorld)
{
    std::vector<unsigned char> pixels(64 * 64, 7);
    OrthoView view = defaultOrthoView();
    view.m_windowHeight = 0;
    EXPECT_EQ(renderOrthoImage(view, m_scene.m_parts.m_world, 64, pixels.data()), 0);
    view = defaultOrthoView();
    view.m_windowWidth = 0;
    EXPECT_EQ(renderOrthoImage(view, m_scene.m_parts.m_world, 64, pixels.data()), 0);
    view = defaultOrthoView();
    EXPECT_EQ(renderOrthoImage(view, m_scene.m_parts.m_world, 0, pixels.data()), 0);
    EXPECT_EQ(pixels, std::vector<unsigned char>(64 * 64, 7));
    // Without a world every pixel is background, and no ray is cast.
    EXPECT_EQ(renderOrthoImage(view, nullptr, 64, pixels.data()), 0);
    EXPECT_EQ(pixels, std::vector<unsigned char>(64 * 64, ORTHO_BACKGROUND));
}

// The callbacks are set up once per image, so 65536 rays allocate no more than 16 do.
TEST_F(OrthoRender, RaysAllocateNothing)
{
    const OrthoView view = defaultOrthoView();
    std::vector<unsigned char> pixels(256 * 256);
    renderOrthoImage(view, m_scene.m_parts.m_world, 256, pixels.data());

    klCountingAllocator counter;
    ASSERT_EQ(16, renderOrthoImage(view, m_scene.m_parts.m_world, 4, pixels.data()));
    const int smallImage = counter.total();
    counter.reset();
    ASSERT_EQ(65536, renderOrthoImage(view, m_scene.m_parts.m_world, 256, pixels.data()));
    const int fineImage = counter.total();
    EXPECT_EQ(smallImage, fineImage) << "65520 more rays made " << fineImage - smallImage
                                     << " more allocations";
}

} // namespace
