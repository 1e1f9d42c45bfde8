// The demo's ray-cast image, per ray: the library's renderer (fine and coarse image, one ray query), the
// analytic floor over the same rays, and ODE's ray-versus-cylinder test where it is installed.

#include "bench/RenderRays.h"
#include "collision/world/klCollisionWorld.h"
#include "demo/OrthoRenderer.h"
#include "demo/RaytracerScene.h"
#include "tools/ParallelRender.h"

#include <vector>

#ifdef KELVRA_HAVE_ODE
#include "bench/OdeRayPeer.h"
#endif

#include <benchmark/benchmark.h>

namespace
{

constexpr int RENDER_FINE_SIZE = 256;
constexpr int RENDER_COARSE_SIZE = 64;

/// Reports the time per ray ("per_ray", in the time unit) and rays per second.
void reportPerRay(benchmark::State& state, int raysPerIteration)
{
    state.SetItemsProcessed((int64_t)state.iterations() * raysPerIteration);
    state.counters["per_ray"] =
        benchmark::Counter((double)raysPerIteration,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void renderImage(benchmark::State& state, int size)
{
    RaytracerScene scene;
    buildRaytracerScene(scene);
    const OrthoView view = defaultOrthoView();
    std::vector<unsigned char> pixels((size_t)size * (size_t)size);
    int rays = 0;
    for (auto _ : state)
    {
        rays = renderOrthoImage(view, scene.m_parts.m_world, size, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    reportPerRay(state, rays);
    destroyRaytracerScene(scene);
}

void BM_Render_FineImage(benchmark::State& state)
{
    renderImage(state, RENDER_FINE_SIZE);
}

BENCHMARK(BM_Render_FineImage)->Unit(benchmark::kMicrosecond);

void BM_Render_CoarseImage(benchmark::State& state)
{
    renderImage(state, RENDER_COARSE_SIZE);
}

BENCHMARK(BM_Render_CoarseImage)->Unit(benchmark::kMicrosecond);

constexpr int RENDER_THREADED_SIZE = 1024;

/// The demo's default view as a 1024 x 1024 image with its rows split over k threads (kelvra-render
/// --threads k); rays per second against k, wall-clock time. Every image is checked to equal the
/// one-thread image.
void BM_Render_ThreadScaling(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    RaytracerScene scene;
    buildRaytracerScene(scene);
    const OrthoView view = defaultOrthoView();
    const size_t bytes = (size_t)RENDER_THREADED_SIZE * (size_t)RENDER_THREADED_SIZE;
    std::vector<unsigned char> reference(bytes);
    renderOrthoImage(view, scene.m_parts.m_world, RENDER_THREADED_SIZE, reference.data());
    std::vector<unsigned char> pixels(bytes);
    int rays = 0;
    for (auto _ : state)
    {
        rays = renderOrthoImageOnThreads(view, scene.m_parts.m_world, RENDER_THREADED_SIZE, pixels.data(),
                                         threads);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    if (pixels != reference)
    {
        state.SkipWithError("the threaded image differs from the one-thread image");
    }
    state.counters["threads"] = threads;
    reportPerRay(state, rays);
    destroyRaytracerScene(scene);
}

BENCHMARK(BM_Render_ThreadScaling)->DenseRange(1, 4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

/// One world ray query through the middle of the default view, hitting the cylinder's side.
void BM_Render_CastRay(benchmark::State& state)
{
    RaytracerScene scene;
    buildRaytracerScene(scene);
    const OrthoView view = defaultOrthoView();
    const OrthoRayGrid grid = makeOrthoRayGrid(view, RENDER_FINE_SIZE);
    const klVector3 rayFrom = grid.m_origin;
    const klVector3 rayTo = rayFrom + grid.m_axis * grid.m_length;
    bool hit = false;
    for (auto _ : state)
    {
        klCollisionWorld::ClosestRayResultCallback result(rayFrom, rayTo);
        scene.m_parts.m_world->castRay(rayFrom, rayTo, result);
        hit = result.foundHit();
        benchmark::DoNotOptimize(result.m_hitNormal);
    }
    if (!hit)
    {
        state.SkipWithError("the central ray missed the cylinder");
    }
    reportPerRay(state, 1);
    destroyRaytracerScene(scene);
}

BENCHMARK(BM_Render_CastRay);

/// The fine image's rays through the public castRay, one fresh callback per pixel.
void BM_Render_FineImageCastRay(benchmark::State& state)
{
    RaytracerScene scene;
    buildRaytracerScene(scene);
    const OrthoRayGrid grid = makeOrthoRayGrid(defaultOrthoView(), RENDER_FINE_SIZE);
    std::vector<unsigned char> pixels((size_t)grid.m_size * (size_t)grid.m_size);
    int rays = 0;
    for (auto _ : state)
    {
        rays = renderWithCastRay(grid, *scene.m_parts.m_world, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    reportPerRay(state, rays);
    destroyRaytracerScene(scene);
}

BENCHMARK(BM_Render_FineImageCastRay)->Unit(benchmark::kMicrosecond);

/// Closed-form ray versus capped cylinder over the fine image's rays: what a ray costs at the least.
void BM_Render_AnalyticFloor(benchmark::State& state)
{
    const OrthoRayGrid grid = makeOrthoRayGrid(defaultOrthoView(), RENDER_FINE_SIZE);
    std::vector<unsigned char> pixels((size_t)grid.m_size * (size_t)grid.m_size);
    int rays = 0;
    for (auto _ : state)
    {
        rays = renderAnalyticFloor(grid, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    reportPerRay(state, rays);
}

BENCHMARK(BM_Render_AnalyticFloor)->Unit(benchmark::kMicrosecond);

#ifdef KELVRA_HAVE_ODE
/// ODE's dCollide of a ray against its cylinder (radius 4, length 12, along x) over the fine image's rays.
void BM_Render_OdeRayCylinder(benchmark::State& state)
{
    const OrthoRayGrid grid = makeOrthoRayGrid(defaultOrthoView(), RENDER_FINE_SIZE);
    OdeRayPeer peer(grid.m_length);
    std::vector<unsigned char> pixels((size_t)grid.m_size * (size_t)grid.m_size);
    int rays = 0;
    for (auto _ : state)
    {
        rays = peer.render(grid, pixels.data());
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    reportPerRay(state, rays);
}

BENCHMARK(BM_Render_OdeRayCylinder)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
