#include "collision/narrowphase/klConvexCast.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klPointCollector.h"
#include "collision/narrowphase/klSubsimplexConvexCast.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

namespace
{

struct BenchRay
{
    klVector3 from;
    klVector3 to;
};

/// The rays of the demo's fine 256 x 256 image (camera at distance 30, elevation 20 degrees, image 20 units
/// high, rays 60 long) whose segment crosses the box of the demo's X cylinder: the ones the broadphase hands
/// to the exact test.
std::vector<BenchRay> demoCandidateRays(const klCylinderShape& cylinder)
{
    const int size = 256;
    const float elevation = 20.0f * 0.017453292f;
    const klVector3 eye(0.0f, 30.0f * std::sin(elevation), -30.0f * std::cos(elevation));
    const klVector3 right(1.0f, 0.0f, 0.0f);
    const klVector3 up(0.0f, std::cos(elevation), std::sin(elevation));
    const klVector3 direction = -eye / 30.0f;
    const float step = 20.0f / float(size);

    klVector3 boxMin;
    klVector3 boxMax;
    cylinder.computeAabb(klTransform::getIdentity(), boxMin, boxMax);

    std::vector<BenchRay> rays;
    for (int y = 0; y < size; ++y)
    {
        for (int x = 0; x < size; ++x)
        {
            const klVector3 from =
                eye + up * (float(size / 2 - y) * step) + right * (float(size / 2 - x) * step);
            const klVector3 to = from + direction * 60.0f;
            // Slab test of the segment against the box.
            float enter = 0.0f;
            float leave = 1.0f;
            for (int i = 0; i < 3; ++i)
            {
                const float d = to[i] - from[i];
                if (d == 0.0f)
                {
                    if (from[i] < boxMin[i] || from[i] > boxMax[i])
                    {
                        leave = -1.0f;
                    }
                    continue;
                }
                float t0 = (boxMin[i] - from[i]) / d;
                float t1 = (boxMax[i] - from[i]) / d;
                if (t0 > t1)
                {
                    std::swap(t0, t1);
                }
                enter = std::max(enter, t0);
                leave = std::min(leave, t1);
            }
            if (enter <= leave)
            {
                rays.push_back({from, to});
            }
        }
    }
    return rays;
}

void BM_Narrowphase_SubsimplexCast(benchmark::State& state)
{
    klCylinderShapeX cylinder(klVector3(6.0f, 4.0f, 4.0f));
    cylinder.setMargin(0.04f);
    const klSphereShape point(0.0f);
    const klTransform objectTransform = klTransform::getIdentity();
    const std::vector<BenchRay> rays = demoCandidateRays(cylinder);
    size_t next = 0;
    int hits = 0;
    for (auto _ : state)
    {
        const BenchRay& ray = rays[next];
        next = next + 1 == rays.size() ? 0 : next + 1;
        // What the world's single-ray test does per candidate object.
        klConvexCast::CastResult castResult;
        castResult.m_hitFraction = 1.0f;
        klVoronoiSimplexSolver simplexSolver;
        klSubsimplexConvexCast cast(&point, &cylinder, &simplexSolver);
        const klTransform from(klMatrix3x3::getIdentity(), ray.from);
        const klTransform to(klMatrix3x3::getIdentity(), ray.to);
        if (cast.computeTimeOfImpact(from, to, objectTransform, objectTransform, castResult))
        {
            hits += castResult.m_hitNormal.length2() > 0.0001f ? 1 : 0;
        }
        benchmark::DoNotOptimize(castResult);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["candidates"] = double(rays.size());
}

BENCHMARK(BM_Narrowphase_SubsimplexCast);

void BM_Narrowphase_GjkDistance(benchmark::State& state)
{
    // Cylinder pairs at a few separated, rotated poses (the convex-convex algorithm's query).
    klCylinderShapeX cylinderA(klVector3(6.0f, 4.0f, 4.0f));
    klCylinderShape cylinderB(klVector3(1.0f, 2.0f, 1.0f));
    const int poseCount = 16;
    std::vector<klTransform> posesB;
    for (int i = 0; i < poseCount; ++i)
    {
        const float angle = 0.4f * float(i);
        const klQuaternion rotation(klVector3(std::cos(angle), 1.0f, std::sin(angle)), angle);
        posesB.push_back(
            klTransform(rotation, klVector3(8.0f * std::cos(angle), 7.0f, 8.0f * std::sin(angle))));
    }
    const klTransform transformA = klTransform::getIdentity();
    int next = 0;
    for (auto _ : state)
    {
        klVoronoiSimplexSolver simplexSolver;
        klGjkPairDetector detector(&cylinderA, &cylinderB, &simplexSolver, nullptr);
        klDiscreteCollisionDetectorInterface::QueryInput input;
        input.m_transformA = transformA;
        input.m_transformB = posesB[size_t(next)];
        next = (next + 1) % poseCount;
        klPointCollector collector;
        detector.findClosestPoints(input, collector, nullptr);
        benchmark::DoNotOptimize(collector.m_distance);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_Narrowphase_GjkDistance);

} // namespace
