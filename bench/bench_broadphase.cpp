#include "collision/broadphase/klBroadphaseRayCallback.h"
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/broadphase/klOverlappingPairCache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

namespace
{

/// Small deterministic generator, cheap enough to run inside the timed loop of both broadphases.
class MotionRandom
{
public:
    explicit MotionRandom(std::uint32_t seed)
        : m_state(seed)
    {
    }

    std::uint32_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }

    float unit() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }

    float range(float lo, float hi) { return lo + (hi - lo) * unit(); }

private:
    std::uint32_t m_state;
};

/// Boxes of 0.5 to 2 units in a cube sized for about the same density at every count. Every step each box
/// drifts a little and one in ten jumps somewhere else.
class MovingBoxes
{
public:
    explicit MovingBoxes(int count)
        : m_random(12345u)
        , m_region(4.0f * std::cbrt(static_cast<float>(count)))
    {
        m_min.resize(static_cast<size_t>(count));
        m_max.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            place(i);
        }
    }

    void step()
    {
        for (size_t i = 0; i < m_min.size(); ++i)
        {
            if (m_random.next() % 10u == 0u)
            {
                place(static_cast<int>(i));
            }
            else
            {
                const klVector3 delta(m_random.range(-0.05f, 0.05f), m_random.range(-0.05f, 0.05f),
                                      m_random.range(-0.05f, 0.05f));
                m_min[i] += delta;
                m_max[i] += delta;
            }
        }
    }

    int size() const { return static_cast<int>(m_min.size()); }

    float region() const { return m_region; }

    std::vector<klVector3> m_min;
    std::vector<klVector3> m_max;

private:
    void place(int i)
    {
        const klVector3 corner(m_random.range(0.0f, m_region), m_random.range(0.0f, m_region),
                               m_random.range(0.0f, m_region));
        const klVector3 extent(m_random.range(0.5f, 2.0f), m_random.range(0.5f, 2.0f),
                               m_random.range(0.5f, 2.0f));
        m_min[static_cast<size_t>(i)] = corner;
        m_max[static_cast<size_t>(i)] = corner + extent;
    }

    MotionRandom m_random;
    float m_region;
};

void BM_Broadphase_Step(benchmark::State& state)
{
    MovingBoxes boxes(static_cast<int>(state.range(0)));
    klDbvtBroadphase broadphase;
    std::vector<klBroadphaseProxy*> proxies;
    for (int i = 0; i < boxes.size(); ++i)
    {
        proxies.push_back(broadphase.addProxy(boxes.m_min[static_cast<size_t>(i)],
                                              boxes.m_max[static_cast<size_t>(i)], 0, nullptr, 1, -1,
                                              nullptr));
    }
    // Untimed steps: the first update of every proxy grows its leaf by the margin, a one-off cost.
    for (int warmUp = 0; warmUp < 3; ++warmUp)
    {
        boxes.step();
        for (size_t i = 0; i < proxies.size(); ++i)
        {
            broadphase.setProxyBounds(proxies[i], boxes.m_min[i], boxes.m_max[i], nullptr);
        }
        broadphase.calculateOverlappingPairs(nullptr);
    }
    for (auto _ : state)
    {
        boxes.step();
        for (size_t i = 0; i < proxies.size(); ++i)
        {
            broadphase.setProxyBounds(proxies[i], boxes.m_min[i], boxes.m_max[i], nullptr);
        }
        broadphase.calculateOverlappingPairs(nullptr);
        benchmark::DoNotOptimize(broadphase.getPairCache()->getPairCount());
    }
    state.counters["pairs"] = static_cast<double>(broadphase.getPairCache()->getPairCount());
    state.SetItemsProcessed(state.iterations() * boxes.size());
    for (klBroadphaseProxy* proxy : proxies)
    {
        broadphase.removeProxy(proxy, nullptr);
    }
}

BENCHMARK(BM_Broadphase_Step)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

/// Reference: sort the boxes on x every step and sweep, counting every overlapping pair exactly.
void BM_Broadphase_SortAndSweepReference(benchmark::State& state)
{
    MovingBoxes boxes(static_cast<int>(state.range(0)));
    std::vector<int> order(static_cast<size_t>(boxes.size()));
    for (int i = 0; i < boxes.size(); ++i)
    {
        order[static_cast<size_t>(i)] = i;
    }
    std::vector<int> active;
    long long pairs = 0;
    // The same untimed motion as BM_Broadphase_Step, so both measure the same steps.
    for (int warmUp = 0; warmUp < 3; ++warmUp)
    {
        boxes.step();
    }
    for (auto _ : state)
    {
        boxes.step();
        const std::vector<klVector3>& lo = boxes.m_min;
        const std::vector<klVector3>& hi = boxes.m_max;
        // The order of the previous step is nearly sorted, which std::sort handles well.
        std::sort(order.begin(), order.end(),
                  [&lo](int a, int b)
                  { return lo[static_cast<size_t>(a)][0] < lo[static_cast<size_t>(b)][0]; });
        active.clear();
        pairs = 0;
        for (int index : order)
        {
            const klVector3& bMin = lo[static_cast<size_t>(index)];
            const klVector3& bMax = hi[static_cast<size_t>(index)];
            size_t kept = 0;
            for (size_t k = 0; k < active.size(); ++k)
            {
                const int other = active[k];
                const klVector3& oMin = lo[static_cast<size_t>(other)];
                const klVector3& oMax = hi[static_cast<size_t>(other)];
                if (oMax[0] < bMin[0])
                {
                    continue;
                }
                active[kept++] = other;
                if (oMin[1] <= bMax[1] && bMin[1] <= oMax[1] && oMin[2] <= bMax[2] && bMin[2] <= oMax[2])
                {
                    ++pairs;
                }
            }
            active.resize(kept);
            active.push_back(index);
        }
        benchmark::DoNotOptimize(pairs);
    }
    state.counters["pairs"] = static_cast<double>(pairs);
    state.SetItemsProcessed(state.iterations() * boxes.size());
}

BENCHMARK(BM_Broadphase_SortAndSweepReference)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

class CountingRayCallback : public klBroadphaseRayCallback
{
public:
    bool processProxy(klBroadphaseProxy* proxy) override
    {
        benchmark::DoNotOptimize(proxy);
        ++m_count;
        return true;
    }

    void setRay(const klVector3& from, const klVector3& to)
    {
        const klVector3 delta = to - from;
        const klVector3 direction = delta * (1.0f / std::sqrt(delta.length2()));
        for (int k = 0; k < 3; ++k)
        {
            m_inverseDirection[k] = direction[k] == 0.0f ? 1e30f : 1.0f / direction[k];
            m_directionSigns[k] = m_inverseDirection[k] < 0.0f ? 1u : 0u;
        }
        m_rayLength = direction.dot(delta);
    }

    long long m_count = 0;
};

/// Rays through a broadphase of N resting boxes; N = 1 is the demo's per-pixel case (one proxy, a grid of
/// parallel rays).
void BM_Broadphase_RayTest(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    MovingBoxes boxes(count);
    klDbvtBroadphase broadphase;
    std::vector<klBroadphaseProxy*> proxies;
    for (int i = 0; i < count; ++i)
    {
        proxies.push_back(broadphase.addProxy(boxes.m_min[static_cast<size_t>(i)],
                                              boxes.m_max[static_cast<size_t>(i)], 0, nullptr, 1, -1,
                                              nullptr));
    }
    broadphase.calculateOverlappingPairs(nullptr);
    broadphase.calculateOverlappingPairs(nullptr);

    const int RAYS = 4096;
    std::vector<klVector3> from(RAYS);
    std::vector<klVector3> to(RAYS);
    MotionRandom random(777u);
    const float region = boxes.region();
    for (int r = 0; r < RAYS; ++r)
    {
        if (count == 1)
        {
            // A 64 x 64 grid of rays along -z through the single box, like the orthographic renderer.
            const float u = static_cast<float>(r % 64) / 63.0f;
            const float v = static_cast<float>(r / 64) / 63.0f;
            from[static_cast<size_t>(r)] = klVector3(u * region, v * region, 50.0f);
            to[static_cast<size_t>(r)] = klVector3(u * region, v * region, -50.0f);
        }
        else
        {
            from[static_cast<size_t>(r)] =
                klVector3(random.range(0.0f, region), random.range(0.0f, region), random.range(0.0f, region));
            to[static_cast<size_t>(r)] =
                klVector3(random.range(0.0f, region), random.range(0.0f, region), random.range(0.0f, region));
        }
    }
    CountingRayCallback callback;
    const klVector3 zero;
    for (auto _ : state)
    {
        for (int r = 0; r < RAYS; ++r)
        {
            callback.setRay(from[static_cast<size_t>(r)], to[static_cast<size_t>(r)]);
            broadphase.castRay(from[static_cast<size_t>(r)], to[static_cast<size_t>(r)], callback, zero,
                               zero);
        }
    }
    benchmark::DoNotOptimize(callback.m_count);
    state.SetItemsProcessed(state.iterations() * RAYS);
    for (klBroadphaseProxy* proxy : proxies)
    {
        broadphase.removeProxy(proxy, nullptr);
    }
}

BENCHMARK(BM_Broadphase_RayTest)->Arg(1)->Arg(1024)->Arg(16384);

} // namespace
