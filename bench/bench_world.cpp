#include "collision/world/klCollisionWorld.h"
#include "demo/OrthoRenderer.h"
#include "demo/RaytracerScene.h"
#include "math/klVector3.h"

#include <vector>

#include <benchmark/benchmark.h>

namespace
{

/// One ray through the world's query against the demo scene, from the front at height y (a hit for
/// |y| < 4, a box miss beyond).
void castDemoRays(benchmark::State& state, float y)
{
    RaytracerScene scene;
    buildRaytracerScene(scene);
    const klVector3 from(1.0f, y, -30.0f);
    const klVector3 to(1.0f, y, 30.0f);
    for (auto _ : state)
    {
        klCollisionWorld::ClosestRayResultCallback result(from, to);
        scene.m_parts.m_world->castRay(from, to, result);
        benchmark::DoNotOptimize(result.m_closestFraction);
    }
    state.SetItemsProcessed(state.iterations());
    destroyRaytracerScene(scene);
}

void BM_World_RayTestHit(benchmark::State& state)
{
    castDemoRays(state, 1.5f);
}

BENCHMARK(BM_World_RayTestHit);

void BM_World_RayTestMiss(benchmark::State& state)
{
    castDemoRays(state, 7.0f);
}

BENCHMARK(BM_World_RayTestMiss);

/// The demo's first image at the coarse (64) and fine (256) sizes; items are rays.
void BM_World_OrthoImage(benchmark::State& state)
{
    RaytracerScene scene;
    buildRaytracerScene(scene);
    const OrthoView view = defaultOrthoView();
    const int size = int(state.range(0));
    std::vector<unsigned char> pixels(size_t(size) * size_t(size));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(renderOrthoImage(view, scene.m_parts.m_world, size, pixels.data()));
    }
    state.SetItemsProcessed(state.iterations() * size * size);
    destroyRaytracerScene(scene);
}

BENCHMARK(BM_World_OrthoImage)->Arg(64)->Arg(256);

} // namespace
