#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "math/klVector3.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const float SIMPLEX_TOLERANCE = 1e-5f;

/// Point on B that goes with vertex i: distinct per vertex, so the closest points on A and B reveal whether
/// the weights were applied to the right vertices.
klVector3 pointOnB(int i)
{
    return klVector3(0.5f + static_cast<float>(i), -2.0f * static_cast<float>(i),
                     1.0f + 0.25f * static_cast<float>(i));
}

struct SimplexCase
{
    const char* name;
    std::vector<klVector3> w;
    klVector3 closest;           // hand-computed closest point of the hull to the origin
    float weights[4];            // hand-computed barycentric weights of the input vertices
    std::vector<klVector3> kept; // surviving w, in slot order after the reduction
};

// Triangles lie in the plane z = 1, so the closest point is the planar closest point to (0, 0) lifted to
// z = 1. Each is the triangle (0,0), (2,0), (0,2) shifted so that the origin falls into one Voronoi region.
const SimplexCase SIMPLEX_CASES[] = {
    {"point",
     {klVector3(1.0f, 2.0f, 3.0f)},
     klVector3(1.0f, 2.0f, 3.0f),
     {1, 0, 0, 0},
     {klVector3(1.0f, 2.0f, 3.0f)}},
    {"segment, beyond A",
     {klVector3(1.0f, 0.0f, 0.0f), klVector3(2.0f, 0.0f, 0.0f)},
     klVector3(1.0f, 0.0f, 0.0f),
     {1, 0, 0, 0},
     {klVector3(1.0f, 0.0f, 0.0f)}},
    {"segment, interior",
     {klVector3(-1.0f, 1.0f, 0.0f), klVector3(1.0f, 1.0f, 0.0f)},
     klVector3(0.0f, 1.0f, 0.0f),
     {0.5f, 0.5f, 0, 0},
     {klVector3(-1.0f, 1.0f, 0.0f), klVector3(1.0f, 1.0f, 0.0f)}},
    {"segment, beyond B (B moves to slot 0)",
     {klVector3(-2.0f, 1.0f, 0.0f), klVector3(-1.0f, 1.0f, 0.0f)},
     klVector3(-1.0f, 1.0f, 0.0f),
     {0, 1, 0, 0},
     {klVector3(-1.0f, 1.0f, 0.0f)}},
    {"segment, duplicate points",
     {klVector3(1.0f, 1.0f, 0.0f), klVector3(1.0f, 1.0f, 0.0f)},
     klVector3(1.0f, 1.0f, 0.0f),
     {1, 0, 0, 0},
     {klVector3(1.0f, 1.0f, 0.0f)}},
    {"triangle, vertex A",
     {klVector3(1.0f, 1.0f, 1.0f), klVector3(3.0f, 1.0f, 1.0f), klVector3(1.0f, 3.0f, 1.0f)},
     klVector3(1.0f, 1.0f, 1.0f),
     {1, 0, 0, 0},
     {klVector3(1.0f, 1.0f, 1.0f)}},
    {"triangle, vertex B",
     {klVector3(-3.0f, 1.0f, 1.0f), klVector3(-1.0f, 1.0f, 1.0f), klVector3(-3.0f, 3.0f, 1.0f)},
     klVector3(-1.0f, 1.0f, 1.0f),
     {0, 1, 0, 0},
     {klVector3(-1.0f, 1.0f, 1.0f)}},
    {"triangle, vertex C",
     {klVector3(1.0f, -3.0f, 1.0f), klVector3(3.0f, -3.0f, 1.0f), klVector3(1.0f, -1.0f, 1.0f)},
     klVector3(1.0f, -1.0f, 1.0f),
     {0, 0, 1, 0},
     {klVector3(1.0f, -1.0f, 1.0f)}},
    {"triangle, edge AB",
     {klVector3(-1.0f, 1.0f, 1.0f), klVector3(1.0f, 1.0f, 1.0f), klVector3(-1.0f, 3.0f, 1.0f)},
     klVector3(0.0f, 1.0f, 1.0f),
     {0.5f, 0.5f, 0, 0},
     {klVector3(-1.0f, 1.0f, 1.0f), klVector3(1.0f, 1.0f, 1.0f)}},
    {"triangle, edge AC",
     {klVector3(1.0f, -1.0f, 1.0f), klVector3(3.0f, -1.0f, 1.0f), klVector3(1.0f, 1.0f, 1.0f)},
     klVector3(1.0f, 0.0f, 1.0f),
     {0.5f, 0, 0.5f, 0},
     {klVector3(1.0f, -1.0f, 1.0f), klVector3(1.0f, 1.0f, 1.0f)}},
    {"triangle, edge BC",
     {klVector3(-2.0f, -2.0f, 1.0f), klVector3(0.0f, -2.0f, 1.0f), klVector3(-2.0f, 0.0f, 1.0f)},
     klVector3(-1.0f, -1.0f, 1.0f),
     {0, 0.5f, 0.5f, 0},
     {klVector3(-2.0f, 0.0f, 1.0f), klVector3(0.0f, -2.0f, 1.0f)}},
    {"triangle, face",
     {klVector3(-0.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f), klVector3(-0.5f, 1.5f, 1.0f)},
     klVector3(0.0f, 0.0f, 1.0f),
     {0.5f, 0.25f, 0.25f, 0},
     {klVector3(-0.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f), klVector3(-0.5f, 1.5f, 1.0f)}},
    {"triangle, collinear points",
     {klVector3(-1.0f, 1.0f, 0.0f), klVector3(1.0f, 1.0f, 0.0f), klVector3(0.0f, 1.0f, 0.0f)},
     klVector3(0.0f, 1.0f, 0.0f),
     {0.5f, 0.5f, 0, 0},
     {klVector3(-1.0f, 1.0f, 0.0f), klVector3(1.0f, 1.0f, 0.0f)}},
    {"tetrahedron, vertex",
     {klVector3(1.0f, 1.0f, 1.0f), klVector3(3.0f, 1.0f, 1.0f), klVector3(1.0f, 3.0f, 1.0f),
      klVector3(1.0f, 1.0f, 3.0f)},
     klVector3(1.0f, 1.0f, 1.0f),
     {1, 0, 0, 0},
     {klVector3(1.0f, 1.0f, 1.0f)}},
    {"tetrahedron, edge",
     {klVector3(-1.0f, 1.0f, 1.0f), klVector3(1.0f, 1.0f, 1.0f), klVector3(0.0f, 3.0f, 1.0f),
      klVector3(0.0f, 2.0f, 3.0f)},
     klVector3(0.0f, 1.0f, 1.0f),
     {0.5f, 0.5f, 0, 0},
     {klVector3(-1.0f, 1.0f, 1.0f), klVector3(1.0f, 1.0f, 1.0f)}},
    // The face triangle (-0.5,-0.5,1), (1.5,-0.5,1), (-0.5,1.5,1) with the apex (0,0,3) in each slot, so the
    // closest face is in turn BCD, ACD, ABD and ABC; the weights follow the vertices.
    {"tetrahedron, face opposite A",
     {klVector3(0.0f, 0.0f, 3.0f), klVector3(-0.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f),
      klVector3(-0.5f, 1.5f, 1.0f)},
     klVector3(0.0f, 0.0f, 1.0f),
     {0, 0.5f, 0.25f, 0.25f},
     {klVector3(-0.5f, 1.5f, 1.0f), klVector3(-0.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f)}},
    {"tetrahedron, face opposite B",
     {klVector3(-0.5f, -0.5f, 1.0f), klVector3(0.0f, 0.0f, 3.0f), klVector3(1.5f, -0.5f, 1.0f),
      klVector3(-0.5f, 1.5f, 1.0f)},
     klVector3(0.0f, 0.0f, 1.0f),
     {0.5f, 0, 0.25f, 0.25f},
     {klVector3(-0.5f, -0.5f, 1.0f), klVector3(-0.5f, 1.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f)}},
    {"tetrahedron, face opposite C",
     {klVector3(-0.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f), klVector3(0.0f, 0.0f, 3.0f),
      klVector3(-0.5f, 1.5f, 1.0f)},
     klVector3(0.0f, 0.0f, 1.0f),
     {0.5f, 0.25f, 0, 0.25f},
     {klVector3(-0.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f), klVector3(-0.5f, 1.5f, 1.0f)}},
    {"tetrahedron, face opposite D",
     {klVector3(-0.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f), klVector3(-0.5f, 1.5f, 1.0f),
      klVector3(0.0f, 0.0f, 3.0f)},
     klVector3(0.0f, 0.0f, 1.0f),
     {0.5f, 0.25f, 0.25f, 0},
     {klVector3(-0.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f), klVector3(-0.5f, 1.5f, 1.0f)}},
};

} // namespace

TEST(VoronoiSimplexSolver, ClosestPointInEveryRegion)
{
    for (const SimplexCase& c : SIMPLEX_CASES)
    {
        SCOPED_TRACE(c.name);
        klVoronoiSimplexSolver solver;
        solver.reset();
        klVector3 expectedA;
        klVector3 expectedB;
        for (int i = 0; i < static_cast<int>(c.w.size()); ++i)
        {
            solver.addVertex(c.w[i], c.w[i] + pointOnB(i), pointOnB(i));
            expectedA += (c.w[i] + pointOnB(i)) * c.weights[i];
            expectedB += pointOnB(i) * c.weights[i];
        }
        klVector3 v;
        ASSERT_TRUE(solver.closest(v));
        EXPECT_TRUE(vec3Near(v, c.closest, SIMPLEX_TOLERANCE));

        klVector3 pointA, pointB;
        solver.getClosestPoints(pointA, pointB);
        EXPECT_TRUE(vec3Near(pointA, expectedA, SIMPLEX_TOLERANCE));
        EXPECT_TRUE(vec3Near(pointB, expectedB, SIMPLEX_TOLERANCE));

        klVector3 keptA[4], keptB[4], keptW[4];
        ASSERT_EQ(solver.getVertices(keptA, keptB, keptW), static_cast<int>(c.kept.size()));
        for (int i = 0; i < static_cast<int>(c.kept.size()); ++i)
        {
            EXPECT_TRUE(vec3Near(keptW[i], c.kept[i], 0.0f)) << "slot " << i;
            EXPECT_TRUE(vec3Near(keptA[i] - keptB[i], c.kept[i], SIMPLEX_TOLERANCE)) << "slot " << i;
        }
    }
}

TEST(VoronoiSimplexSolver, TriangleAtUnitDistanceHasPositiveWeights)
{
    // The plane x + y + z = sqrt(3) lies at distance 1; the origin projects onto the centroid (1, 1, 1) /
    // sqrt(3).
    const float k = 1.0f / std::sqrt(3.0f);
    const klVector3 n(k, k, k);
    const klVector3 a(std::sqrt(3.0f), 0.0f, 0.0f), b(0.0f, std::sqrt(3.0f), 0.0f),
        c(0.0f, 0.0f, std::sqrt(3.0f));
    klSubSimplexResult result;
    klVoronoiSimplexSolver::closestOnTriangle(klVector3(0.0f, 0.0f, 0.0f), a, b, c, result);
    EXPECT_TRUE(vec3Near(result.m_closestPoint, n, SIMPLEX_TOLERANCE));
    EXPECT_EQ(result.m_usedVertices, 7u);
    EXPECT_NEAR(result.m_barycentric[0] + result.m_barycentric[1] + result.m_barycentric[2], 1.0f,
                SIMPLEX_TOLERANCE);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_NEAR(result.m_barycentric[i], 1.0f / 3.0f, SIMPLEX_TOLERANCE);
    }
    EXPECT_EQ(result.m_barycentric[3], 0.0f);
}

TEST(VoronoiSimplexSolver, LongThinTrianglesKeepTheDirectionOfTheirClosestPoint)
{
    // GJK on a line contact builds triangles several units long, a few hundredths wide and a tenth from the
    // origin, whose closest point is interior. The direction of the closest vector (the contact normal) must
    // match the double-precision projection of the same float vertices to well under a degree, at every
    // scale. The points on A and B sit far from the origin, as in a query's frame.
    std::mt19937 generator(7u);
    for (const float scale : {0.01f, 1.0f, 1000.0f})
    {
        SCOPED_TRACE(::testing::Message() << "scale " << scale);
        double worstAngle = 0.0;
        for (int i = 0; i < 500; ++i)
        {
            const klVector3 n = randomUnitVectorOf<klVector3>(generator);
            const klVector3 e1 = n.cross(randomUnitVectorOf<klVector3>(generator)).normalized();
            const klVector3 e2 = n.cross(e1);
            const float length = rangeFloat(generator, 2.0f, 8.0f);
            const float width = rangeFloat(generator, 0.01f, 0.05f);
            const klVector3 plane = n * 0.1f;
            const klVector3 w[3] = {
                (plane - e1 * length - e2 * (width * rangeFloat(generator, 0.2f, 1.0f))) * scale,
                (plane + e1 * length - e2 * (width * rangeFloat(generator, 0.2f, 1.0f))) * scale,
                (plane + e1 * (length * rangeFloat(generator, -0.5f, 0.5f)) + e2 * width) * scale};
            klVoronoiSimplexSolver solver;
            solver.reset();
            const klVector3 offset = randomUnitVectorOf<klVector3>(generator) * (5.0f * scale);
            for (const klVector3& v : w)
            {
                solver.addVertex(v, v + offset, offset);
            }
            klVector3 closest;
            ASSERT_TRUE(solver.closest(closest));
            ASSERT_EQ(solver.vertexCount(), 3);

            // The exact projection of the origin onto the float vertices' plane.
            double a[3], ab[3], ac[3];
            for (int k = 0; k < 3; ++k)
            {
                a[k] = double(w[0][k]);
                ab[k] = double(w[1][k]) - a[k];
                ac[k] = double(w[2][k]) - a[k];
            }
            const double normal[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
                                      ab[0] * ac[1] - ab[1] * ac[0]};
            const double normalLength =
                std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
            const double height = (a[0] * normal[0] + a[1] * normal[1] + a[2] * normal[2]) / normalLength;
            const double cosine = (double(closest.x()) * normal[0] + double(closest.y()) * normal[1] +
                                   double(closest.z()) * normal[2]) /
                                  (double(closest.length()) * normalLength * (height < 0.0 ? -1.0 : 1.0));
            worstAngle = std::max(worstAngle, std::acos(std::min(1.0, cosine)));
            EXPECT_NEAR(double(closest.length()), std::fabs(height), 1e-5 * std::fabs(height))
                << "triangle " << i;
        }
        EXPECT_LE(worstAngle, 1e-3);
    }
}

TEST(VoronoiSimplexSolver, OriginInsideTetrahedronGivesZeroAndKeepsAllVertices)
{
    klVoronoiSimplexSolver solver;
    solver.reset();
    const klVector3 w[4] = {klVector3(1.0f, 1.0f, 1.0f), klVector3(1.0f, -1.0f, -1.0f),
                            klVector3(-1.0f, 1.0f, -1.0f), klVector3(-1.0f, -1.0f, 1.0f)};
    for (int i = 0; i < 4; ++i)
    {
        solver.addVertex(w[i], w[i], klVector3(0.0f, 0.0f, 0.0f));
    }
    EXPECT_TRUE(solver.isFull());
    klVector3 v(9.0f, 9.0f, 9.0f);
    EXPECT_TRUE(solver.closest(v));
    EXPECT_EQ(v, klVector3(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(solver.vertexCount(), 4);
    EXPECT_EQ(solver.maxVertexLengthSquared(), 3.0f);
}

TEST(VoronoiSimplexSolver, FlatTetrahedronIsAnsweredByItsNearestFace)
{
    // The triangle lies in the plane z = 1 with the origin's projection inside; a fourth point in that plane
    // makes the tetrahedron flat. Its hull is still the triangle's, so the answer stays (0, 0, 1) with the
    // triangle's vertices kept. A non-finite fourth point gives no answer and leaves the previous one.
    const struct
    {
        const char* name;
        klVector3 fourth;
        bool answered;
    } cases[] = {
        {"coplanar fourth point", klVector3(0.3f, 0.2f, 1.0f), true},
        {"duplicate vertex", klVector3(1.5f, -0.5f, 1.0f), true},
        {"NaN vertex", klVector3(std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f), false},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        klVoronoiSimplexSolver solver;
        solver.reset();
        solver.addVertex(klVector3(-0.5f, -0.5f, 1.0f), klVector3(-0.5f, -0.5f, 1.0f), klVector3());
        solver.addVertex(klVector3(1.5f, -0.5f, 1.0f), klVector3(1.5f, -0.5f, 1.0f), klVector3());
        solver.addVertex(klVector3(-0.5f, 1.5f, 1.0f), klVector3(-0.5f, 1.5f, 1.0f), klVector3());
        klVector3 v;
        ASSERT_TRUE(solver.closest(v));
        solver.addVertex(c.fourth, c.fourth, klVector3());
        EXPECT_EQ(solver.closest(v), c.answered);
        EXPECT_TRUE(vec3Near(v, klVector3(0.0f, 0.0f, 1.0f), SIMPLEX_TOLERANCE));
        klVector3 pointA, pointB;
        solver.getClosestPoints(pointA, pointB);
        EXPECT_TRUE(vec3Near(pointA, klVector3(0.0f, 0.0f, 1.0f), SIMPLEX_TOLERANCE));
        if (c.answered)
        {
            EXPECT_LE(solver.vertexCount(), 3);
        }
    }
}

TEST(VoronoiSimplexSolver, FlatnessIsRelativeToTheTetrahedronsEdges)
{
    // A regular tetrahedron around the origin, scaled: at every size the origin is inside and the
    // tetrahedron is not flat. Squashed to a thousandth of its height it still is not; to 1e-6 it is, and is
    // answered by its nearest face at the origin's height above it.
    const klVector3 corners[4] = {klVector3(1.0f, 1.0f, 1.0f), klVector3(1.0f, -1.0f, -1.0f),
                                  klVector3(-1.0f, 1.0f, -1.0f), klVector3(-1.0f, -1.0f, 1.0f)};
    for (const float size : {1e-3f, 1.0f, 1e3f})
    {
        for (const float squash : {1.0f, 1e-3f})
        {
            SCOPED_TRACE(::testing::Message() << "size " << size << ", squash " << squash);
            klSubSimplexResult result;
            klVector3 p[4];
            for (int i = 0; i < 4; ++i)
            {
                p[i] = klVector3(corners[i].x(), corners[i].y(), corners[i].z() * squash) * size;
            }
            EXPECT_FALSE(
                klVoronoiSimplexSolver::closestOnTetrahedron(klVector3(), p[0], p[1], p[2], p[3], result));
            EXPECT_FALSE(result.m_degenerate);
        }
        klSubSimplexResult flat;
        const klVector3 lift(0.0f, 0.0f, 0.25f * size);
        klVector3 p[4];
        for (int i = 0; i < 4; ++i)
        {
            p[i] = klVector3(corners[i].x(), corners[i].y(), corners[i].z() * 1e-6f) * size + lift;
        }
        EXPECT_TRUE(klVoronoiSimplexSolver::closestOnTetrahedron(klVector3(), p[0], p[1], p[2], p[3], flat));
        EXPECT_TRUE(flat.m_degenerate);
        EXPECT_NEAR(flat.m_closestPoint.length(), 0.25f * size, 1e-5f * size);
    }
}

TEST(VoronoiSimplexSolver, EmptyAndCachedQueries)
{
    klVoronoiSimplexSolver solver;
    solver.reset();
    klVector3 v;
    EXPECT_TRUE(solver.isEmpty());
    EXPECT_FALSE(solver.closest(v));
    EXPECT_EQ(solver.maxVertexLengthSquared(), 0.0f);

    // A second closest() without a new vertex reuses the result and does not reduce again.
    solver.addVertex(klVector3(-2.0f, 1.0f, 0.0f), klVector3(-2.0f, 1.0f, 0.0f), klVector3());
    solver.addVertex(klVector3(-1.0f, 1.0f, 0.0f), klVector3(-1.0f, 1.0f, 0.0f), klVector3());
    ASSERT_TRUE(solver.closest(v));
    ASSERT_TRUE(solver.closest(v));
    EXPECT_EQ(solver.vertexCount(), 1);
    klVector3 last;
    solver.lastClosest(last);
    EXPECT_EQ(last, klVector3(-1.0f, 1.0f, 0.0f));
}

TEST(VoronoiSimplexSolver, ContainsVertexUsesThresholdAndLastVertex)
{
    klVoronoiSimplexSolver solver;
    solver.reset();
    EXPECT_TRUE(solver.containsVertex(klVector3(1e18f, 1e18f, 1e18f)));
    EXPECT_FALSE(solver.containsVertex(klVector3(0.0f, 0.0f, 0.0f)));

    const klVector3 a(1.0f, 0.0f, 0.0f);
    const klVector3 b(2.0f, 0.0f, 0.0f);
    solver.addVertex(a, a, klVector3());
    solver.addVertex(b, b, klVector3());
    EXPECT_TRUE(solver.containsVertex(a + klVector3(0.005f, 0.0f, 0.0f)));
    EXPECT_FALSE(solver.containsVertex(a + klVector3(0.0f, 0.02f, 0.0f)));

    // The segment reduces to a alone; b is gone but stays "contained" as the last added vertex, while a
    // point just as close to b is not.
    klVector3 v;
    ASSERT_TRUE(solver.closest(v));
    ASSERT_EQ(solver.vertexCount(), 1);
    EXPECT_TRUE(solver.containsVertex(b));
    EXPECT_FALSE(solver.containsVertex(b + klVector3(0.0f, 0.0f, 0.005f)));

    solver.setEqualVertexThreshold(1e-2f);
    EXPECT_TRUE(solver.containsVertex(a + klVector3(0.0f, 0.09f, 0.0f)));
}

TEST(VoronoiSimplexSolverDeathTest, AddingToAFullSimplexIsRefused)
{
    // A programmer error: a debug build stops at the assertion. A release build keeps the misuse guard: a
    // fifth vertex still fits the reserved slot, later ones are dropped instead of writing past the arrays.
    klVoronoiSimplexSolver solver;
    solver.reset();
    const auto addSeven = [&solver]()
    {
        for (int i = 0; i < 7; ++i)
        {
            const klVector3 w(1.0f + static_cast<float>(i), static_cast<float>(i * i), 1.0f);
            solver.addVertex(w, w, klVector3());
        }
    };
    EXPECT_DEBUG_DEATH(addSeven(), "full simplex");
#ifdef NDEBUG
    EXPECT_EQ(solver.vertexCount(), 5);
    klVector3 v;
    EXPECT_FALSE(solver.closest(v));
#endif
}
