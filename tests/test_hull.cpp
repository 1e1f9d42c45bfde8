// Hull builder and shape hull, checked by brute force: every input point inside every output face plane,
// a closed and consistently wound surface, output vertices that are input points, the degenerate boxes,
// and the shape hulls' vertex and triangle counts against a direct search for the sample points' hull
// vertices.

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "math/klHullBuilder.h"
#include "math/klShapeHull.h"
#include "math/klSphereSampleDirections.h"
#include "support/ConvexReference.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Uniform points in the cube from -1 to 1. The generator is taken by reference and moves on with
// each call, so changing a count here also changes every set drawn later from the same generator.
std::vector<klVector3> cubePoints(std::mt19937& rng, int count)
{
    std::vector<klVector3> points;
    for (int i = 0; i < count; ++i)
    {
        points.push_back(klVector3(rangeFloat(rng, -1, 1), rangeFloat(rng, -1, 1), rangeFloat(rng, -1, 1)));
    }
    return points;
}

// Draws from the cube and keeps only points inside the unit ball, which makes the directions
// uniform; scaling all cube points to length 1 would crowd them towards the cube's corners. The
// lower bound of 0.1 avoids dividing by a tiny length. Rejected points also use up random numbers,
// so the number of draws is not fixed by the count.
std::vector<klVector3> spherePoints(std::mt19937& rng, int count)
{
    std::vector<klVector3> points;
    while (int(points.size()) < count)
    {
        const klVector3 p(rangeFloat(rng, -1, 1), rangeFloat(rng, -1, 1), rangeFloat(rng, -1, 1));
        const float length = p.length();
        if (length > 0.1f && length <= 1.0f)
        {
            points.push_back(p / length);
        }
    }
    return points;
}

// Builds with a fresh builder unless one is passed in, which lets a test see whether state from an
// earlier hull leaks into the next. The description only points into the caller's vector, which
// must therefore stay unchanged until the call returns.
klHullStatus buildHull(const std::vector<klVector3>& points, unsigned int flags, klHullResult& result,
                       klHullBuilder* reuse = nullptr)
{
    klHullDescription description;
    description.m_flags = flags;
    description.m_vertexCount = unsigned(points.size());
    description.m_vertices = points.data();
    description.m_vertexStride = sizeof(klVector3);
    description.m_maxVertices = 0;
    klHullBuilder builder;
    return (reuse != nullptr ? reuse : &builder)->buildConvexHull(description, result);
}

/// Faces of a result as index triples, whatever the output form.
std::vector<std::array<unsigned, 3>> facesOf(const klHullResult& result)
{
    std::vector<std::array<unsigned, 3>> faces;
    // A polygon record holds a corner count and then three indices, a triangle just the three
    // indices. Face 2 is thus read from entries 9 to 11 in polygon form and from entries 6 to 8 in
    // triangle form.
    const int stride = result.m_polygons ? 4 : 3;
    const int first = result.m_polygons ? 1 : 0;
    for (unsigned f = 0; f < result.m_faceCount; ++f)
    {
        const unsigned* index = result.m_outputIndices.data() + stride * f + first;
        faces.push_back({index[0], index[1], index[2]});
    }
    return faces;
}

/// The brute-force checks that every hull must pass. `tolerance` is how far an input point may lie above
/// a face plane (the builder stops growing once no point rises more than a thousandth of the box
/// diagonal, and merging moves points by up to another thousandth).
::testing::AssertionResult isClosedConvexHull(const std::vector<klVector3>& input, const klHullResult& result,
                                              bool reversed, double tolerance, bool verticesFromInput)
{
    const std::vector<std::array<unsigned, 3>> faces = facesOf(result);
    // No solid closes with fewer than four faces. The stored counts must also agree with the array
    // sizes, because the checks below use the counts as bounds for the arrays.
    if (faces.size() < 4 || result.m_outputVertexCount != unsigned(result.m_outputVertices.size()) ||
        result.m_outputIndexCount != unsigned(result.m_outputIndices.size()) ||
        result.m_outputIndexCount != (result.m_polygons ? 4u : 3u) * result.m_faceCount)
    {
        return ::testing::AssertionFailure() << "inconsistent counts: " << faces.size() << " faces";
    }
    // Closed and consistently wound: every directed edge once, and its reverse once.
    std::map<std::pair<unsigned, unsigned>, int> directed;
    std::set<std::pair<unsigned, unsigned>> undirected;
    std::set<unsigned> used;
    for (const auto& f : faces)
    {
        // The face number comes from the address of the element, so the loop has to bind by
        // reference; a copy would give a meaningless offset. Face 2 has its corner count in entry
        // 8.
        if (result.m_polygons && result.m_outputIndices[4 * int(&f - faces.data())] != 3u)
        {
            return ::testing::AssertionFailure() << "polygon record without corner count 3";
        }
        for (int k = 0; k < 3; ++k)
        {
            const unsigned a = f[k];
            const unsigned b = f[(k + 1) % 3];
            // Checking only the first end of the edge is enough: over the three steps each corner
            // takes its turn as that end. The bounds check has to come before the corners are used
            // to fetch positions further down.
            if (a >= result.m_outputVertexCount || a == b)
            {
                return ::testing::AssertionFailure() << "bad index " << a;
            }
            ++directed[{a, b}];
            undirected.insert({std::min(a, b), std::max(a, b)});
            used.insert(a);
        }
    }
    for (const auto& edge : directed)
    {
        // A face listed twice, or one wound against its neighbours, makes some directed edge
        // appear twice; a hole leaves an edge without its reverse. The count of the reverse edge
        // is not tested here because it gets its own turn in the loop.
        if (edge.second != 1 || directed.count({edge.first.second, edge.first.first}) != 1)
        {
            return ::testing::AssertionFailure() << "edge " << edge.first.first << "-" << edge.first.second
                                                 << " is not shared by exactly two opposite faces";
        }
    }
    // Euler's formula for one closed surface without handles. A triangulated box gives 8 - 18 + 12
    // = 2, while two separate closed pieces would give 4 although every edge check passes. The
    // conversions to a signed type keep the subtraction from wrapping. Comparing the used indices
    // with the vertex count finds vertices that no face refers to.
    const long euler = long(result.m_outputVertexCount) - long(undirected.size()) + long(faces.size());
    if (euler != 2 || used.size() != result.m_outputVertexCount)
    {
        return ::testing::AssertionFailure() << "V - E + F = " << euler << ", " << used.size() << " of "
                                             << result.m_outputVertexCount << " vertices used";
    }
    // Every input point on the inner side of every face plane (outward normals unless reversed).
    for (const auto& f : faces)
    {
        const RefVec a(result.m_outputVertices[int(f[0])]);
        const RefVec b(result.m_outputVertices[int(f[1])]);
        const RefVec c(result.m_outputVertices[int(f[2])]);
        const RefVec u = b - a;
        const RefVec v = c - a;
        // The cross product of the two edges points to the side from which the corners run
        // counter-clockwise: corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1). Reversed output
        // therefore needs the sign flipped below before heights are measured.
        RefVec n(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
        // A face with no area has no normal direction, so heights measured against it would prove
        // nothing. It has to be refused before normalizing.
        if (n.length() == 0.0)
        {
            return ::testing::AssertionFailure() << "face without area";
        }
        n = n.normalized() * (reversed ? -1.0 : 1.0);
        for (const klVector3& p : input)
        {
            // With a unit normal this is the signed distance from the face plane, in the same unit
            // as the tolerance. Points behind the face give negative values and pass however deep
            // they lie.
            const double height = (RefVec(p) - a).dot(n);
            if (height > tolerance)
            {
                return ::testing::AssertionFailure()
                       << "point " << p[0] << ", " << p[1] << ", " << p[2] << " is " << height
                       << " above a face (tolerance " << tolerance << ")";
            }
        }
    }
    // The comparison is exact, so the builder has to hand input points through unchanged rather
    // than recompute them. Callers that expect a substitute box pass false, since its corners are
    // not input points.
    if (verticesFromInput)
    {
        for (const klVector3& v : result.m_outputVertices)
        {
            if (std::find(input.begin(), input.end(), v) == input.end())
            {
                return ::testing::AssertionFailure() << "output vertex " << v[0] << ", " << v[1] << ", "
                                                     << v[2] << " is not an input point";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Length of the diagonal of the axis-aligned box around the points. The first point seeds both
// corners, so the set must not be empty.
double diagonalOf(const std::vector<klVector3>& points)
{
    klVector3 lo = points[0];
    klVector3 hi = points[0];
    for (const klVector3& p : points)
    {
        lo.setMin(p);
        hi.setMax(p);
    }
    return double((hi - lo).length());
}

/// Tolerance for a point set: the builder's two thousandths of the diagonal, plus float rounding at the
/// set's distance from the origin.
double hullTolerance(const std::vector<klVector3>& points)
{
    double far = 0.0;
    for (const klVector3& p : points)
    {
        far = std::max(far, double(p.length()));
    }
    // For the corners of a cube of half size 1 at the origin the diagonal is about 3.464 and the
    // first term about 0.0073. Moved by (700, -400, 250), the points lie some 844 from the origin
    // and the second term adds about 0.0008.
    return 0.0021 * diagonalOf(points) + 1e-6 * far;
}

// One named recipe for a point set. The maker is a plain function pointer, so the lambdas in the
// table cannot capture anything and get all their randomness from the generator they are passed.
struct PointSetCase
{
    const char* name;
    std::vector<klVector3> (*make)(std::mt19937&);
};

const PointSetCase POINT_SETS[] = {
    {"cube, 200 points", [](std::mt19937& rng) { return cubePoints(rng, 200); }},
    {"cube, 10000 points", [](std::mt19937& rng) { return cubePoints(rng, 10000); }},
    {"sphere surface, 1500 points", [](std::mt19937& rng) { return spherePoints(rng, 1500); }},
    {"cube corners and every point three times",
     [](std::mt19937& rng)
     {
         std::vector<klVector3> points = cubePoints(rng, 100);
         for (int i = 0; i < 8; ++i)
         {
             // The three low bits of the counter choose the signs of x, y and z: 5 gives (1, -1,
             // 1).
             points.push_back(klVector3(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f));
         }
         // The size is stored before the loop because the vector grows inside it. The 108 points
         // become 324: each one, an exact copy, and a copy shifted by 1e-5, far less than a
         // thousandth of the cube's extent of 2, so the copies fall within the merge distance.
         const size_t unique = points.size();
         for (size_t i = 0; i < unique; ++i)
         {
             points.push_back(points[i]);
             points.push_back(points[i] + klVector3(1e-5f, -1e-5f, 1e-5f));
         }
         return points;
     }},
    {"nearly coplanar slab",
     [](std::mt19937& rng)
     {
         std::vector<klVector3> points = cubePoints(rng, 400);
         for (klVector3& p : points)
         {
             // The thickness is at most 0.0002 against a width of about 2. The set still has
             // volume, and the test demands output vertices taken from the input, so a builder
             // that fell back to a box here would fail.
             p.setZ(p.z() * 1e-4f);
         }
         return points;
     }},
    {"nearly colinear rod",
     [](std::mt19937& rng)
     {
         std::vector<klVector3> points = cubePoints(rng, 300);
         for (klVector3& p : points)
         {
             p.setY(p.y() * 1e-3f);
             p.setZ(p.z() * 1e-3f);
         }
         return points;
     }},
    {"tilted thin disc",
     [](std::mt19937& rng)
     {
         std::vector<klVector3> points = spherePoints(rng, 300);
         for (klVector3& p : points)
         {
             // Flattens the sphere onto the plane z = x/2 + y/4 and keeps a hundredth of the old z
             // as thickness along a slanted direction. Unlike the slab and the rod, this set is
             // wide along every axis, so its thinness does not show in its axis-aligned box.
             const float t = p.z() * 0.01f;
             p = klVector3(p.x() + t, p.y() - t, p.x() * 0.5f + p.y() * 0.25f + t);
         }
         return points;
     }},
};

} // namespace

TEST(HullBuilder, RandomSetsGiveClosedConvexHullsOfTheirPointsAtEveryScaleAndPlace)
{
    const float SCALES[] = {0.01f, 1.0f, 1000.0f};
    const klVector3 FAR_AWAY(700.0f, -400.0f, 250.0f);
    std::mt19937 rng(1234);
    for (const PointSetCase& c : POINT_SETS)
    {
        // Drawn once per set and reused for all scales, places and flags, so a failure at just one
        // of them points to the scale, place or flag and not to different random points.
        const std::vector<klVector3> unit = c.make(rng);
        for (float scale : SCALES)
        {
            for (float away : {0.0f, 1.0f})
            {
                SCOPED_TRACE(std::string(c.name) + " scale " + std::to_string(scale) + (away ? " far" : ""));
                std::vector<klVector3> points;
                for (const klVector3& p : unit)
                {
                    // The offset is scaled together with the points, which keeps the ratio of
                    // distance to size, and so the relative loss from float rounding, about equal
                    // at every scale. At scale 1000 the x offset is 700000, where neighbouring
                    // floats are 0.0625 apart.
                    points.push_back(p * scale + FAR_AWAY * (away * scale));
                }
                const double tolerance = hullTolerance(points);
                // Both windings in both output forms. A value of 0 asks for polygon records in the
                // normal order.
                for (unsigned flags :
                     {unsigned(HULL_TRIANGLES), unsigned(HULL_TRIANGLES | HULL_REVERSE_ORDER), 0u,
                      unsigned(HULL_REVERSE_ORDER)})
                {
                    SCOPED_TRACE("flags " + std::to_string(flags));
                    klHullResult result;
                    ASSERT_EQ(buildHull(points, flags, result), HULL_OK);
                    EXPECT_EQ(result.m_polygons, (flags & HULL_TRIANGLES) == 0);
                    EXPECT_TRUE(isClosedConvexHull(points, result, (flags & HULL_REVERSE_ORDER) != 0,
                                                   tolerance, true));
                }
            }
        }
    }
}

TEST(HullBuilder, ReversedOrderReversesEveryFaceAndPolygonsCarryTheSameFaces)
{
    std::mt19937 rng(77);
    const std::vector<klVector3> points = spherePoints(rng, 300);
    klHullResult forward;
    klHullResult reversed;
    klHullResult polygons;
    ASSERT_EQ(buildHull(points, HULL_TRIANGLES, forward), HULL_OK);
    ASSERT_EQ(buildHull(points, HULL_TRIANGLES | HULL_REVERSE_ORDER, reversed), HULL_OK);
    ASSERT_EQ(buildHull(points, 0, polygons), HULL_OK);
    // Equal face counts are asserted first because the loop indexes all three results with the
    // forward count.
    ASSERT_EQ(forward.m_faceCount, reversed.m_faceCount);
    ASSERT_EQ(forward.m_faceCount, polygons.m_faceCount);
    for (unsigned f = 0; f < forward.m_faceCount; ++f)
    {
        for (int k = 0; k < 3; ++k)
        {
            // Relies on all three runs listing their faces in the same order. A face (a, b, c)
            // must come back as (c, b, a) when reversed, and as 3, a, b, c in polygon form, hence
            // the step of 4 and the extra 1 in the next line.
            EXPECT_EQ(reversed.m_outputIndices[int(3 * f) + k], forward.m_outputIndices[int(3 * f) + 2 - k]);
            EXPECT_EQ(polygons.m_outputIndices[int(4 * f) + 1 + k], forward.m_outputIndices[int(3 * f) + k]);
        }
    }
}

TEST(HullBuilder, ABuilderGivesTheSameHullWhenReused)
{
    std::mt19937 rng(5);
    const std::vector<klVector3> first = cubePoints(rng, 500);
    const std::vector<klVector3> second = spherePoints(rng, 200);
    klHullBuilder builder;
    klHullResult fresh;
    klHullResult again;
    ASSERT_EQ(buildHull(second, HULL_TRIANGLES, fresh), HULL_OK);
    // A larger, unrelated hull goes first through the shared builder and the shared result, so
    // leftovers in either one would show up in the comparison with the fresh run.
    ASSERT_EQ(buildHull(first, HULL_TRIANGLES, again, &builder), HULL_OK);
    ASSERT_EQ(buildHull(second, HULL_TRIANGLES, again, &builder), HULL_OK);
    EXPECT_EQ(std::vector<klVector3>(fresh.m_outputVertices.begin(), fresh.m_outputVertices.end()),
              std::vector<klVector3>(again.m_outputVertices.begin(), again.m_outputVertices.end()));
    EXPECT_EQ(std::vector<unsigned>(fresh.m_outputIndices.begin(), fresh.m_outputIndices.end()),
              std::vector<unsigned>(again.m_outputIndices.begin(), again.m_outputIndices.end()));
}

TEST(HullBuilder, DegenerateInputGetsTheBoxAroundIt)
{
    struct BoxCase
    {
        const char* name;
        std::vector<klVector3> points;
        klVector3 center;
        // Distance from the centre to a side of the expected box. On an axis with real extent it
        // equals the full extent of the points, so the box is twice as wide as they are: the
        // segment runs from x = 50 to 52 and its box from 49 to 53.
        klVector3 halfSize;
    };

    const klVector3 o(50.0f, -20.0f, 8.0f);
    const BoxCase CASES[] = {
        // One point: 0.01 on every axis.
        {"single point", {o}, o, klVector3(0.01f, 0.01f, 0.01f)},
        {"one point repeated", {o, o, o, o, o}, o, klVector3(0.01f, 0.01f, 0.01f)},
        // A segment along x of length 2: the flat axes get 0.05 of it.
        {"segment",
         {o, o + klVector3(2, 0, 0), o + klVector3(1, 0, 0)},
         o + klVector3(1, 0, 0),
         klVector3(2.0f, 0.1f, 0.1f)},
        // A flat square in z: extent 4 and 2, z gets 0.05 times 2.
        {"flat in z",
         {o, o + klVector3(4, 0, 0), o + klVector3(4, 2, 0), o + klVector3(0, 2, 0), o + klVector3(1, 1, 0)},
         o + klVector3(2, 1, 0),
         klVector3(4.0f, 2.0f, 0.1f)},
        // Three points in general position cannot span a solid: their box.
        {"three points",
         {o, o + klVector3(1, 2, 0.5f), o + klVector3(-1, 1, 3)},
         o + klVector3(0, 1, 1.5f),
         klVector3(2.0f, 2.0f, 3.0f)},
    };
    for (const BoxCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        klHullResult result;
        ASSERT_EQ(buildHull(c.points, HULL_TRIANGLES, result), HULL_OK);
        EXPECT_EQ(result.m_outputVertexCount, 8u);
        EXPECT_EQ(result.m_faceCount, 12u);
        EXPECT_TRUE(isClosedConvexHull(c.points, result, false, 1e-4, false));
        for (const klVector3& v : result.m_outputVertices)
        {
            // Every output vertex is a corner: each coordinate at centre -/+ the extent.
            const klVector3 offset = (v - c.center).absolute();
            // Dropping the signs folds all eight corners onto one, so a single comparison covers
            // whichever corner this is.
            EXPECT_TRUE(vec3Near(offset, c.halfSize, 1e-4f));
        }
    }
}

TEST(HullBuilder, TiltedPlanarInputGetsTheBoxOfItsPoints)
{
    // All extents are large, yet the points lie in one plane: no start simplex exists, so the box around
    // them stands in (a box twice the points' own box).
    std::vector<klVector3> points;
    std::mt19937 rng(9);
    for (int i = 0; i < 50; ++i)
    {
        const float u = rangeFloat(rng, -1, 1);
        const float v = rangeFloat(rng, -1, 1);
        // Every point satisfies x + y - z = 0 up to float rounding. The builder therefore has to
        // treat a tiny nonzero volume as none, and no extent of the axis-aligned box gives the
        // flatness away.
        points.push_back(klVector3(u, v, u + v));
    }
    klHullResult result;
    ASSERT_EQ(buildHull(points, HULL_TRIANGLES, result), HULL_OK);
    EXPECT_EQ(result.m_outputVertexCount, 8u);
    EXPECT_EQ(result.m_faceCount, 12u);
    EXPECT_TRUE(isClosedConvexHull(points, result, false, 1e-5, false));
}

TEST(HullBuilder, CloseNeighboursMergeAndTheOneFartherFromTheCentreSurvives)
{
    // Cube corners of half size 1 (extent 2): a point within 0.001 of the extent (0.002 here) of a corner
    // merges with it.
    std::vector<klVector3> corners;
    for (int i = 0; i < 8; ++i)
    {
        corners.push_back(klVector3(i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f));
    }
    // Each coordinate is 0.0008 short of the corner, within the reach of 0.002, and the point is
    // nearer the centre.
    const klVector3 inner(0.9992f, 0.9992f, 0.9992f);
    // Also within 0.002 on each axis. Its squared length is about 3.0024 against 3 for the corner,
    // so it is the one that survives, even though its z is smaller.
    const klVector3 outer(1.0008f, 1.0008f, 0.9996f);
    // Differs from the corner by 0.006 in y and in z, three times the merge reach. Its y lies
    // beyond the cube's side, so it becomes a ninth vertex instead of vanishing inside the hull.
    const klVector3 apart(1.0f, 1.006f, 0.994f);

    struct MergeCase
    {
        const char* name;
        klVector3 extra;
        klVector3 expectedCorner;
        unsigned expectedVertices;
    };

    const MergeCase CASES[] = {
        {"nearer the centre: the corner stays", inner, corners[7], 8},
        {"farther from the centre: it replaces the corner", outer, outer, 8},
        {"0.003 of the extent away: kept apart", apart, corners[7], 9},
    };
    for (const MergeCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        std::vector<klVector3> points = corners;
        points.push_back(c.extra);
        // The builder is called directly, not through the helper, because its remap table is read
        // after the build. Flags, stride and vertex limit keep the description's defaults.
        klHullDescription description;
        description.m_vertexCount = unsigned(points.size());
        description.m_vertices = points.data();
        klHullBuilder builder;
        klHullResult result;
        ASSERT_EQ(builder.buildConvexHull(description, result), HULL_OK);
        EXPECT_EQ(result.m_outputVertexCount, c.expectedVertices);
        const klVector3* begin = result.m_outputVertices.begin();
        const klVector3* end = result.m_outputVertices.end();
        EXPECT_NE(std::find(begin, end, c.expectedCorner), end);
        if (c.expectedVertices == 8)
        {
            // Both the corner and the extra point stand for the same merged point.
            EXPECT_EQ(builder.getVertexRemap()[7], builder.getVertexRemap()[8]);
        }
    }
}

TEST(HullBuilder, InputWithoutUsablePointsFails)
{
    const float NAN_VALUE = std::nanf("");
    const std::vector<klVector3> withNan = {klVector3(0, 0, 0), klVector3(1, 0, 0), klVector3(0, 1, 0),
                                            klVector3(0, 0, NAN_VALUE), klVector3(1, 1, 1)};
    klHullResult result;
    // One NaN coordinate rejects the whole input, although the other four points span a solid by
    // themselves. The result must come back empty, so that a caller who ignores the status finds
    // no faces to read.
    EXPECT_EQ(buildHull(withNan, HULL_TRIANGLES, result), HULL_FAILED);
    EXPECT_EQ(result.m_faceCount, 0u);
    EXPECT_EQ(result.m_outputVertices.size(), 0);
    EXPECT_EQ(buildHull({}, HULL_TRIANGLES, result), HULL_FAILED);
}

TEST(HullBuilder, TheStepBudgetLimitsTheVertices)
{
    std::mt19937 rng(3);
    const std::vector<klVector3> points = spherePoints(rng, 500);
    klHullDescription description;
    description.m_vertexCount = unsigned(points.size());
    description.m_vertices = points.data();
    description.m_maxVertices = 20;
    klHullBuilder builder;
    klHullResult result;
    ASSERT_EQ(builder.buildConvexHull(description, result), HULL_OK);
    // The budget stops growth at exactly 20 vertices, and a closed triangulated surface over them
    // has 2 * 20 - 4 = 36 faces. Containment is not checked, because input points may remain
    // outside a hull that stopped early.
    EXPECT_EQ(result.m_outputVertexCount, 20u);
    EXPECT_EQ(result.m_faceCount, 36u);
}

namespace
{

/// Brute force: whether p[i] is a vertex of the hull of the points, that is the unique farthest point
/// along some direction by more than `tolerance`. The cone of such directions is bounded by planes
/// through pairs of other points; the sum of its edge rays lies inside it.
bool isHullVertex(const std::vector<RefVec>& p, size_t i, double tolerance)
{
    RefVec sum;
    int rays = 0;
    for (size_t j = 0; j < p.size(); ++j)
    {
        for (size_t k = j + 1; k < p.size(); ++k)
        {
            // The direction built from these two differences is perpendicular to both, so the
            // three points are level along it. Pairs that give no direction, through coinciding or
            // colinear points, are skipped below. All pairs are tried against all points, so the
            // cost grows with the cube of the set size: 42 samples already make 861 pairs for one
            // vertex.
            const RefVec a = p[i] - p[j];
            const RefVec b = p[i] - p[k];
            RefVec d(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
            if (a.length() == 0.0 || b.length() == 0.0 || d.length() < 1e-12)
            {
                continue;
            }
            d = d.normalized();
            // The order of the pair decides which way the cross product points, so both signs are
            // tried.
            for (double sign : {1.0, -1.0})
            {
                bool inCone = true;
                for (size_t l = 0; l < p.size() && inCone; ++l)
                {
                    // The two points of the pair lie at a height difference of zero up to
                    // rounding; the small negative slack keeps them from rejecting their own ray.
                    inCone = (p[i] - p[l]).dot(d * sign) >= -1e-9;
                }
                if (inCone)
                {
                    sum = sum + d * sign;
                    ++rays;
                }
            }
        }
    }
    // With no bounding ray, no candidate direction has this point in front, as for a point in the
    // interior.
    if (rays == 0)
    {
        return false;
    }
    // Each ray alone only ties with its pair, so it cannot show that the point is the unique
    // farthest one. The sum of the rays moves off those ties, and the loop then demands a margin
    // above the tolerance over each differing point.
    const RefVec d = sum.normalized();
    for (size_t l = 0; l < p.size(); ++l)
    {
        // Copies of p[i] (samples of several directions may coincide) do not compete with it.
        if ((p[i] - p[l]).length() > 0.0 && (p[i] - p[l]).dot(d) <= tolerance)
        {
            return false;
        }
    }
    return true;
}

// Creates a shape from its table name; the caller owns it. A sphere uses only the x size as its
// radius. Any name not matched above the last line, including "cylinder y", gives the plain
// cylinder, so a misspelt name does not fail.
std::unique_ptr<klConvexShape> makeShape(const std::string& kind, const klVector3& size)
{
    if (kind == "sphere")
    {
        return std::unique_ptr<klConvexShape>(new klSphereShape(size.x()));
    }
    if (kind == "box")
    {
        return std::unique_ptr<klConvexShape>(new klBoxShape(size));
    }
    if (kind == "triangle")
    {
        // A triangle in the plane z = 0 spanning the size in x and y; its margin gives it a thickness.
        return std::unique_ptr<klConvexShape>(new klTriangleShape(klVector3(-size.x(), -size.y(), 0.0f),
                                                                  klVector3(size.x(), -size.y(), 0.0f),
                                                                  klVector3(0.0f, size.y(), 0.0f)));
    }
    if (kind == "cylinder x")
    {
        return std::unique_ptr<klConvexShape>(new klCylinderShapeX(size));
    }
    if (kind == "cylinder z")
    {
        return std::unique_ptr<klConvexShape>(new klCylinderShapeZ(size));
    }
    return std::unique_ptr<klConvexShape>(new klCylinderShape(size));
}

} // namespace

TEST(ShapeHull, EveryConvexShapeGetsTheHullOfItsSupportSamples)
{
    struct ShapeCase
    {
        const char* kind;
        klVector3 size;
        /// Every exact hull vertex of the samples stands out by more than the builder's resolution.
        bool allProminent;
    };

    const ShapeCase CASES[] = {
        {"sphere", klVector3(1.0f, 0.0f, 0.0f), true},
        {"sphere", klVector3(0.01f, 0.0f, 0.0f), true},
        {"sphere", klVector3(1000.0f, 0.0f, 0.0f), true},
        {"cylinder y", klVector3(1.0f, 2.0f, 1.0f), true},
        {"cylinder x", klVector3(4.0f, 3.0f, 3.0f), false},
        {"cylinder z", klVector3(0.5f, 0.5f, 0.05f), false},
        {"cylinder y", klVector3(300.0f, 10.0f, 300.0f), false},
        {"box", klVector3(1.0f, 2.0f, 3.0f), true},
        {"box", klVector3(0.01f, 0.5f, 0.02f), true},
        {"triangle", klVector3(2.0f, 1.0f, 0.0f), false},
        {"triangle", klVector3(200.0f, 300.0f, 0.0f), false},
    };
    for (const ShapeCase& c : CASES)
    {
        SCOPED_TRACE(std::string(c.kind) + " size " + std::to_string(c.size.x()));
        const std::unique_ptr<klConvexShape> shape = makeShape(c.kind, c.size);
        klShapeHull hull(shape.get());
        ASSERT_TRUE(hull.buildFromSupport(shape->getMargin()));

        // The samples, exactly as the shape gives them.
        std::vector<klVector3> samples;
        // Rebuilds the sample set outside the hull: first the fixed directions, then those the
        // shape adds itself. The checks below compare positions exactly, so these calls have to
        // yield the very points the hull was built from.
        for (const auto& d : KL_SPHERE_SAMPLE_DIRECTIONS)
        {
            samples.push_back(shape->localSupport(klVector3(d[0], d[1], d[2])));
        }
        for (int i = 0; i < shape->getPenetrationDirectionCount(); ++i)
        {
            klVector3 d;
            shape->getPenetrationDirection(i, d);
            samples.push_back(shape->localSupport(d));
        }
        std::vector<RefVec> reference;
        for (const klVector3& s : samples)
        {
            reference.push_back(RefVec(s));
        }
        // Every sample that stands out of the others' hull by more than the builder's resolution (a
        // thousandth of the diagonal, three times over for the merge and the probing) is a hull vertex.
        const double diagonal = diagonalOf(samples);
        std::vector<klVector3> exact;
        std::vector<klVector3> required;
        for (size_t i = 0; i < reference.size(); ++i)
        {
            // Many directions can hit the same corner, so a position already recorded is skipped,
            // which also saves the costly search. The zero tolerance accepts a vertex however
            // little it stands out.
            if (std::find(exact.begin(), exact.end(), samples[i]) != exact.end() ||
                !isHullVertex(reference, i, 0.0))
            {
                continue;
            }
            exact.push_back(samples[i]);
            // The same search with a margin splits off the vertices the builder may not drop.
            // Those in the exact list alone are allowed to be missing, since merging or early
            // stopping can swallow them.
            if (isHullVertex(reference, i, 3e-3 * diagonal))
            {
                required.push_back(samples[i]);
            }
        }
        const klVector3* begin = hull.getVertexPointer();
        const klVector3* end = begin + hull.vertexCount();
        for (const klVector3& v : required)
        {
            EXPECT_NE(std::find(begin, end, v), end);
        }
        // A hull vertex is an exact one, or a sample merged with one (closer than a thousandth of the
        // samples' extent on every axis) that lies farther from the centre.
        klVector3 lo = samples[0];
        klVector3 hi = samples[0];
        for (const klVector3& p : samples)
        {
            lo.setMin(p);
            hi.setMax(p);
        }
        const klVector3 mergeReach = (hi - lo) * 0.001f;
        // The loop above shows that no prominent vertex is missing; this one shows that the hull
        // has no vertex without an exact one nearby. An extent of 2 along x allows a gap of 0.002
        // on that axis.
        for (const klVector3* v = begin; v != end; ++v)
        {
            const bool nearExact = std::any_of(exact.begin(), exact.end(),
                                               [&](const klVector3& e)
                                               {
                                                   const klVector3 d = (e - *v).absolute();
                                                   return d.x() <= mergeReach.x() &&
                                                          d.y() <= mergeReach.y() && d.z() <= mergeReach.z();
                                               });
            EXPECT_TRUE(nearExact) << (*v)[0] << ", " << (*v)[1] << ", " << (*v)[2];
        }
        if (c.allProminent)
        {
            // Only where every exact vertex is prominent is the number fixed; in the other cases
            // the two loops above bound the result from both sides.
            EXPECT_EQ(hull.vertexCount(), int(exact.size()));
        }
        // A closed triangulated surface over V vertices in convex position has 2V - 4 triangles.
        EXPECT_EQ(hull.triangleCount(), 2 * hull.vertexCount() - 4);
        EXPECT_EQ(hull.indexCount(), 3 * hull.triangleCount());

        // Repacks the hull into the builder's result type so that the brute-force checker can be
        // used on it. The polygon flag keeps its default, and the data has to be in triangle form
        // because three indices are copied per face.
        klHullResult asResult;
        asResult.m_outputVertexCount = unsigned(hull.vertexCount());
        asResult.m_faceCount = unsigned(hull.triangleCount());
        asResult.m_outputIndexCount = unsigned(hull.indexCount());
        for (int v = 0; v < hull.vertexCount(); ++v)
        {
            asResult.m_outputVertices.push_back(hull.getVertexPointer()[v]);
        }
        for (int k = 0; k < hull.indexCount(); ++k)
        {
            asResult.m_outputIndices.push_back(hull.getIndexPointer()[k]);
        }
        EXPECT_TRUE(isClosedConvexHull(samples, asResult, false, 0.0021 * diagonal, true));
    }
}

TEST(ShapeHull, ASphereGivesAllFortyTwoSamplesAndEightyTriangles)
{
    klSphereShape sphere(2.5f);
    klShapeHull hull(&sphere);
    ASSERT_TRUE(hull.buildFromSupport(sphere.getMargin()));
    // Every direction touches a sphere at a different point, so no sample is lost, and 2 * 42 - 4
    // gives the 80 triangles.
    EXPECT_EQ(hull.vertexCount(), 42);
    EXPECT_EQ(hull.triangleCount(), 80);
}

TEST(ShapeHull, ABoxGivesItsEightCornersAtEverySize)
{
    // 48 samples (the box adds its six axes): every one is a corner of the outer box.
    for (const klVector3& half :
         {klVector3(1.0f, 2.0f, 3.0f), klVector3(0.01f, 0.02f, 0.015f), klVector3(1000.0f, 10.0f, 400.0f)})
    {
        SCOPED_TRACE(half.x());
        klBoxShape box(half);
        klShapeHull hull(&box);
        ASSERT_TRUE(hull.buildFromSupport(box.getMargin()));
        EXPECT_EQ(hull.vertexCount(), 8);
        EXPECT_EQ(hull.triangleCount(), 12);
        for (int v = 0; v < hull.vertexCount(); ++v)
        {
            // Exact equality: the corners must be the shape's own support points with no rounding
            // added, at sizes from a hundredth to a thousand.
            EXPECT_EQ(hull.getVertexPointer()[v].absolute(), box.outerHalfExtents());
        }
    }
}

TEST(ShapeHull, AShapeWithoutVolumeLeavesTheHullEmptyOrBoxed)
{
    // A sphere of radius 0 samples one point 42 times: the builder's small box stands for it.
    klSphereShape point(0.0f);
    klShapeHull hull(&point);
    ASSERT_TRUE(hull.buildFromSupport(0.0f));
    EXPECT_EQ(hull.vertexCount(), 8);
    EXPECT_EQ(hull.triangleCount(), 12);
    // Without a shape there is nothing to sample, so the build reports failure and the triangle
    // count stays 0, unlike the zero-radius sphere, whose build succeeds.
    klShapeHull none(nullptr);
    EXPECT_FALSE(none.buildFromSupport(0.0f));
    EXPECT_EQ(none.triangleCount(), 0);
}

TEST(SphereSampleDirections, TableIsTheOnceSubdividedIcosahedron)
{
    // Rows of (z, azimuths in degrees) in index order.
    const double S5 = 1.0 / std::sqrt(5.0);
    // Heights of the edge midpoints after pushing them out to the unit sphere: the first for edges
    // between a pole and its ring, the second for edges between neighbours on one ring. The first
    // four rows are the 12 corners, the rest the 30 midpoints; short rows appear where the index
    // order switches between rings.
    const double MID_POLE = 0.850650808352;
    const double MID_RING = 0.525731112119;
    const std::vector<std::pair<double, std::vector<int>>> ROWS = {
        {-1.0, {0}},
        {-S5, {-36, -108, 180, 108, 36}},
        {S5, {-72, -144, 144, 72, 0}},
        {1.0, {0}},
        {-MID_POLE, {-36, -108}},
        {-MID_RING, {-72}},
        {-MID_POLE, {36}},
        {-MID_RING, {0}},
        {-MID_POLE, {180}},
        {-MID_RING, {-144}},
        {-MID_POLE, {108}},
        {-MID_RING, {144, 72}},
        {0.0, {18, -18, -54, -90, -126, -162, 162, 126, 90, 54}},
        {MID_RING, {-36, -108, 180, 108, 36}},
        {MID_POLE, {0, -72, -144, 144, 72}},
    };
    int index = 0;
    for (const auto& row : ROWS)
    {
        for (int azimuth : row.second)
        {
            SCOPED_TRACE("index " + std::to_string(index));
            // Stops before reading past the table if the rows list too many entries; the
            // comparison after the loops catches too few.
            ASSERT_LT(index, KL_SPHERE_SAMPLE_DIRECTION_COUNT);
            // At the poles the radius is 0, so the azimuth there has no effect. The lower bound of
            // 0 keeps a rounding error from putting a negative number under the root.
            const double r = std::sqrt(std::max(0.0, 1.0 - row.first * row.first));
            const double t = double(azimuth) * 3.14159265358979323846 / 180.0;
            const klVector3 expected(float(r * std::cos(t)), float(r * std::sin(t)), float(row.first));
            const float* d = KL_SPHERE_SAMPLE_DIRECTIONS[index];
            EXPECT_TRUE(vec3Near(klVector3(d[0], d[1], d[2]), expected, 1e-5f));
            ++index;
        }
    }
    EXPECT_EQ(index, KL_SPHERE_SAMPLE_DIRECTION_COUNT);
    // Two entries as published with six decimals.
    const float* one = KL_SPHERE_SAMPLE_DIRECTIONS[1];
    // Index 22 is the first entry of the row at height 0, after 12 corners and 10 midpoints:
    // azimuth 18 degrees gives (cos 18, sin 18, 0), about (0.95106, 0.30902, 0).
    const float* twentyTwo = KL_SPHERE_SAMPLE_DIRECTIONS[22];
    EXPECT_TRUE(
        vec3Near(klVector3(one[0], one[1], one[2]), klVector3(0.723608f, -0.525725f, -0.447219f), 1e-5f));
    EXPECT_TRUE(vec3Near(klVector3(twentyTwo[0], twentyTwo[1], twentyTwo[2]),
                         klVector3(0.951058f, 0.309013f, 0.0f), 1e-5f));
}
