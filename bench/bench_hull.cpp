// The hull builder beside Qhull (when its development header is installed; the library never needs it):
// the same point sets, 100 to 10,000 points in a cube and on a sphere surface, built from scratch each
// iteration. Qhull reads doubles, so its copy of the points is made once outside the timed loop.

#include "collision/shapes/klCylinderShape.h"
#include "math/klHullBuilder.h"
#include "math/klShapeHull.h"
#include "tests/support/SeededRandom.h"

#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef KELVRA_HAVE_QHULL
// The Qhull library is built as C, so its declarations need C linkage; otherwise the linker would
// look for mangled C++ names.
extern "C"
{
#include <libqhull_r/qhull_ra.h>
}
#endif

namespace
{

enum PointSet
{
    POINTS_IN_CUBE = 0,
    POINTS_ON_SPHERE = 1
};

std::vector<klVector3> benchPoints(int count, int set)
{
    // The seed depends on the count alone, so the builder and Qhull get identical points: a count
    // of 100 always starts from 20261322.
    std::mt19937 rng(20261222u + unsigned(count));
    std::vector<klVector3> points;
    while (int(points.size()) < count)
    {
        const klVector3 p(rangeFloat(rng, -1, 1), rangeFloat(rng, -1, 1), rangeFloat(rng, -1, 1));
        if (set == POINTS_IN_CUBE)
        {
            points.push_back(p);
        }
        else if (p.length() > 0.1f && p.length() <= 1.0f)
        {
            // Keeping only draws inside the unit ball makes the directions uniform, where cube
            // corners would otherwise be favoured, and dropping those within 0.1 of the centre
            // avoids dividing by a tiny length. (0.3, 0.4, 0) has length 0.5 and becomes (0.6,
            // 0.8, 0); (0.9, 0.9, 0) is rejected and the loop draws again.
            points.push_back(p / p.length());
        }
    }
    return points;
}

void BM_Hull_Build(benchmark::State& state)
{
    const std::vector<klVector3> points = benchPoints(int(state.range(0)), int(state.range(1)));
    klHullDescription description;
    description.m_flags = HULL_TRIANGLES;
    description.m_vertexCount = unsigned(points.size());
    // The description holds a pointer into points, so that vector must stay alive and unresized
    // while the loop runs.
    description.m_vertices = points.data();
    description.m_maxVertices = 0;
    klHullBuilder builder;
    klHullResult result;
    unsigned faces = 0;
    for (auto _ : state)
    {
        builder.buildConvexHull(description, result);
        faces = result.m_faceCount;
        benchmark::DoNotOptimize(result.m_outputIndices.data());
    }
    state.counters["faces"] = double(faces);
    state.SetItemsProcessed(state.iterations() * int64_t(points.size()));
}

#ifdef KELVRA_HAVE_QHULL
void BM_Hull_Qhull(benchmark::State& state)
{
    const std::vector<klVector3> points = benchPoints(int(state.range(0)), int(state.range(1)));
    std::vector<coordT> coordinates;
    for (const klVector3& p : points)
    {
        coordinates.push_back(double(p.x()));
        coordinates.push_back(double(p.y()));
        coordinates.push_back(double(p.z()));
    }
    // Qt makes Qhull triangulate its facets, so the face count can be set beside the triangles of
    // BM_Hull_Build.
    char options[] = "qhull Qt";
    int faces = 0;
    for (auto _ : state)
    {
        qhT context;
        qhT* qh = &context;
        // The context is uninitialised stack memory, and Qhull requires it to be zeroed before its
        // first use.
        qh_zero(qh, stderr);
        const int status =
            qh_new_qhull(qh, 3, int(points.size()), coordinates.data(), False, options, nullptr, stderr);
        if (status == 0)
        {
            faces = qh->num_facets;
        }
        // Teardown runs in two steps, the long memory first and then the short blocks with
        // qh_memfreeshort. Both are inside the loop, so Qhull's time includes its cleanup.
        qh_freeqhull(qh, !qh_ALL);
        int currentLong = 0;
        int totalLong = 0;
        qh_memfreeshort(qh, &currentLong, &totalLong);
    }
    state.counters["faces"] = double(faces);
    state.SetItemsProcessed(state.iterations() * int64_t(points.size()));
}
#endif

void hullSizes(benchmark::internal::Benchmark* bench)
{
    for (int set : {int(POINTS_IN_CUBE), int(POINTS_ON_SPHERE)})
    {
        for (int count : {100, 1000, 10000})
        {
            // The order must match what the benchmarks read: range(0) is the count, range(1) the
            // set.
            bench->Args({count, set});
        }
    }
    bench->ArgNames({"points", "sphere"});
}

/// The drawer's use: one shape hull of a cylinder from its 42 samples.
void BM_Hull_ShapeHullCylinder(benchmark::State& state)
{
    klCylinderShape cylinder(klVector3(1.0f, 2.0f, 1.0f));
    for (auto _ : state)
    {
        klShapeHull hull(&cylinder);
        hull.buildFromSupport(cylinder.getMargin());
        benchmark::DoNotOptimize(hull.getIndexPointer());
    }
}

} // namespace

BENCHMARK(BM_Hull_Build)->Apply(hullSizes)->Unit(benchmark::kMicrosecond);
#ifdef KELVRA_HAVE_QHULL
BENCHMARK(BM_Hull_Qhull)->Apply(hullSizes)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_Hull_ShapeHullCylinder)->Unit(benchmark::kMicrosecond);
