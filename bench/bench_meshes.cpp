// Rays at triangle meshes: the scanned bunny of tests/data and the same bunny subdivided to about a
// million triangles, cast through Kelvra's mesh shape (its own hierarchy walk and ray-triangle test) and,
// where Embree is installed, through Embree's rtcIntersect1 on the same triangles and the same rays.
// The two are checked against each other before timing.

#include "collision/narrowphase/klTriangleRaycastCallback.h"
#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klTriangleIndexVertexArray.h"
#include "demo/MeshScene.h"
#include "math/klVector3.h"
#include "support/SeededRandom.h"

#ifdef KELVRA_HAVE_EMBREE
#include "EmbreeMeshPeer.h"
#endif

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace
{

const int BENCH_MESH_RAYS = 4096;

/// Splits every triangle into four at its edge midpoints, levels times (no smoothing: the same surface).
void subdivide(std::vector<float>& vertices, std::vector<int>& indices, int levels)
{
    for (int level = 0; level < levels; ++level)
    {
        std::map<std::pair<int, int>, int> midpoints;
        const auto midpoint = [&](int a, int b)
        {
            const std::pair<int, int> key(std::min(a, b), std::max(a, b));
            const auto found = midpoints.find(key);
            if (found != midpoints.end())
            {
                return found->second;
            }
            const int index = int(vertices.size() / 3);
            for (int k = 0; k < 3; ++k)
            {
                vertices.push_back(0.5f * (vertices[size_t(3 * a + k)] + vertices[size_t(3 * b + k)]));
            }
            midpoints[key] = index;
            return index;
        };
        std::vector<int> finer;
        finer.reserve(indices.size() * 4);
        for (size_t t = 0; t < indices.size(); t += 3)
        {
            const int a = indices[t];
            const int b = indices[t + 1];
            const int c = indices[t + 2];
            const int ab = midpoint(a, b);
            const int bc = midpoint(b, c);
            const int ca = midpoint(c, a);
            finer.insert(finer.end(), {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca});
        }
        indices.swap(finer);
    }
}

/// A benchmark mesh: its data, Kelvra's shape over it, and rays from around it into its box.
struct BenchMesh
{
    MeshData m_data;
    std::unique_ptr<klTriangleIndexVertexArray> m_array;
    std::unique_ptr<klBvhTriangleMeshShape> m_shape;
    std::vector<klVector3> m_from;
    std::vector<klVector3> m_to;
};

/// The bunny subdivided levels times, built once per level.
BenchMesh& benchMesh(int levels)
{
    static std::map<int, std::unique_ptr<BenchMesh>> s_meshes;
    std::unique_ptr<BenchMesh>& slot = s_meshes[levels];
    if (slot)
    {
        return *slot;
    }
    slot.reset(new BenchMesh());
    BenchMesh& mesh = *slot;
    std::string error;
    if (!loadObjMesh(std::string(KELVRA_BENCH_DATA_DIR) + "/bunny.obj", mesh.m_data, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return mesh;
    }
    subdivide(mesh.m_data.m_vertices, mesh.m_data.m_indices, levels);
    const MeshData& data = mesh.m_data;
    mesh.m_array.reset(new klTriangleIndexVertexArray(int(data.m_indices.size() / 3), data.m_indices.data(),
                                                      3 * int(sizeof(int)), int(data.m_vertices.size() / 3),
                                                      data.m_vertices.data(), 3 * int(sizeof(float))));
    mesh.m_shape.reset(new klBvhTriangleMeshShape(mesh.m_array.get()));
    const klVector3 boxMin = mesh.m_shape->getLocalAabbMin();
    const klVector3 boxMax = mesh.m_shape->getLocalAabbMax();
    const klVector3 centre = (boxMin + boxMax) * 0.5f;
    const float reach = (boxMax - boxMin).length();
    std::mt19937 generator(2026u);
    for (int r = 0; r < BENCH_MESH_RAYS; ++r)
    {
        const klVector3 target(rangeFloat(generator, boxMin.x(), boxMax.x()),
                               rangeFloat(generator, boxMin.y(), boxMax.y()),
                               rangeFloat(generator, boxMin.z(), boxMax.z()));
        const klVector3 from = centre + randomUnitVectorOf<klVector3>(generator) * reach;
        mesh.m_from.push_back(from);
        mesh.m_to.push_back(from + (target - from) * 2.0f);
    }
    return mesh;
}

/// Closest hit of one ray through the mesh shape.
struct ClosestTriangle : public klTriangleRaycastCallback
{
    ClosestTriangle(const klVector3& from, const klVector3& to)
        : klTriangleRaycastCallback(from, to, 0)
    {
    }

    float reportHit(const klVector3& /*normal*/, float fraction, int /*partId*/, int triangleIndex) override
    {
        m_triangle = triangleIndex;
        return fraction;
    }

    int m_triangle = -1;
};

int kelvraRay(const BenchMesh& mesh, int r, float& fraction)
{
    ClosestTriangle callback(mesh.m_from[size_t(r)], mesh.m_to[size_t(r)]);
    mesh.m_shape->performRaycast(&callback, callback.m_rayFrom, callback.m_rayTo);
    fraction = callback.m_hitFraction;
    return callback.m_triangle;
}

void BM_Mesh_RayKelvra(benchmark::State& state)
{
    const BenchMesh& mesh = benchMesh(int(state.range(0)));
    if (!mesh.m_shape)
    {
        state.SkipWithError("no bunny mesh");
        return;
    }
    int r = 0;
    int hits = 0;
    for (auto _ : state)
    {
        float fraction = 1.0f;
        hits += kelvraRay(mesh, r, fraction) >= 0 ? 1 : 0;
        benchmark::DoNotOptimize(fraction);
        r = (r + 1) % BENCH_MESH_RAYS;
    }
    state.counters["triangles"] = double(mesh.m_data.m_indices.size() / 3);
    state.counters["hit share"] = double(hits) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

#ifdef KELVRA_HAVE_EMBREE
void BM_Mesh_RayEmbree(benchmark::State& state)
{
    const BenchMesh& mesh = benchMesh(int(state.range(0)));
    if (!mesh.m_shape)
    {
        state.SkipWithError("no bunny mesh");
        return;
    }
    const EmbreeMeshPeer peer(mesh.m_data.m_vertices, mesh.m_data.m_indices);
    // The same closest triangle and fraction for every ray, or the timings compare different work.
    int disagreements = 0;
    for (int r = 0; r < BENCH_MESH_RAYS; ++r)
    {
        float kelvraFraction = 1.0f;
        float embreeFraction = 1.0f;
        const int kelvraHit = kelvraRay(mesh, r, kelvraFraction);
        const int embreeHit = peer.castRay(mesh.m_from[size_t(r)], mesh.m_to[size_t(r)], embreeFraction);
        if ((kelvraHit >= 0) != (embreeHit >= 0) ||
            (kelvraHit >= 0 && std::fabs(kelvraFraction - embreeFraction) > 1.0e-4f))
        {
            ++disagreements;
        }
    }
    if (disagreements > BENCH_MESH_RAYS / 1000)
    {
        state.SkipWithError("Kelvra and Embree disagree on the closest hits");
        return;
    }
    int r = 0;
    for (auto _ : state)
    {
        float fraction = 1.0f;
        benchmark::DoNotOptimize(peer.castRay(mesh.m_from[size_t(r)], mesh.m_to[size_t(r)], fraction));
        benchmark::DoNotOptimize(fraction);
        r = (r + 1) % BENCH_MESH_RAYS;
    }
    state.counters["disagreements"] = double(disagreements);
    state.SetItemsProcessed(state.iterations());
}
#endif

} // namespace

// Argument: subdivision levels of the bunny (0: the scan's 3674 triangles; 4: 940,544 triangles).
BENCHMARK(BM_Mesh_RayKelvra)->Arg(0)->Arg(4);
#ifdef KELVRA_HAVE_EMBREE
BENCHMARK(BM_Mesh_RayEmbree)->Arg(0)->Arg(4);
#endif
