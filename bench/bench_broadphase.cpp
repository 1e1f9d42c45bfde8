#include "bench/BroadphasePeers.h"
#include "collision/broadphase/klBroadphaseRayCallback.h"
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/broadphase/klOverlappingPairCache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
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
/// drifts a little and one in ten jumps somewhere else, keeping its size.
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
                jump(i);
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
    /// Somewhere else in the cube, with the same size.
    void jump(size_t i)
    {
        const klVector3 corner(m_random.range(0.0f, m_region), m_random.range(0.0f, m_region),
                               m_random.range(0.0f, m_region));
        m_max[i] = corner + (m_max[i] - m_min[i]);
        m_min[i] = corner;
    }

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

/// Every pair of overlapping boxes, exactly (ordered i < j): sort on the minimum x and sweep. The
/// brute-force answer every broadphase is checked against; order is reused between calls.
void exactPairs(const MovingBoxes& boxes, std::vector<int>& order, std::vector<std::pair<int, int>>& pairs)
{
    const std::vector<klVector3>& lo = boxes.m_min;
    const std::vector<klVector3>& hi = boxes.m_max;
    if (order.size() != lo.size())
    {
        order.resize(lo.size());
        for (size_t i = 0; i < order.size(); ++i)
        {
            order[i] = static_cast<int>(i);
        }
    }
    // The order of the previous step is nearly sorted, which std::sort handles well.
    std::sort(order.begin(), order.end(),
              [&lo](int a, int b) { return lo[static_cast<size_t>(a)][0] < lo[static_cast<size_t>(b)][0]; });
    pairs.clear();
    std::vector<int> active;
    for (int index : order)
    {
        const klVector3& bMin = lo[static_cast<size_t>(index)];
        const klVector3& bMax = hi[static_cast<size_t>(index)];
        size_t kept = 0;
        for (size_t k = 0; k < active.size(); ++k)
        {
            const int other = active[k];
            if (hi[static_cast<size_t>(other)][0] < bMin[0])
            {
                continue;
            }
            active[kept++] = other;
            if (boxesOverlap(bMin, bMax, lo[static_cast<size_t>(other)], hi[static_cast<size_t>(other)]))
            {
                pairs.emplace_back(std::min(index, other), std::max(index, other));
            }
        }
        active.resize(kept);
        active.push_back(index);
    }
}

/// Untimed steps before every measured run: the first update of every proxy grows its leaf by the margin,
/// a one-off cost.
constexpr int STEP_WARM_UP = 3;

/// N moving boxes (each drifts, one in ten jumps) through the tree broadphase: bounds of every proxy, then
/// one pair pass. After every step the pair cache is checked to hold every exactly overlapping pair.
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
    const auto step = [&]()
    {
        boxes.step();
        for (size_t i = 0; i < proxies.size(); ++i)
        {
            broadphase.setProxyBounds(proxies[i], boxes.m_min[i], boxes.m_max[i], nullptr);
        }
        broadphase.calculateOverlappingPairs(nullptr);
    };
    for (int warmUp = 0; warmUp < STEP_WARM_UP; ++warmUp)
    {
        step();
    }
    std::vector<int> order;
    std::vector<std::pair<int, int>> exact;
    long long checkedPairs = 0;
    for (auto _ : state)
    {
        step();
        benchmark::DoNotOptimize(broadphase.getPairCache()->getPairCount());
        state.PauseTiming();
        exactPairs(boxes, order, exact);
        bool complete = true;
        for (const std::pair<int, int>& pair : exact)
        {
            complete =
                complete && broadphase.getPairCache()->lookupPair(proxies[static_cast<size_t>(pair.first)],
                                                                  proxies[static_cast<size_t>(pair.second)]);
        }
        if (!complete)
        {
            state.SkipWithError("an overlapping pair is missing from the pair cache");
            break;
        }
        checkedPairs = static_cast<long long>(exact.size());
        state.ResumeTiming();
    }
    state.counters["pairs"] = static_cast<double>(broadphase.getPairCache()->getPairCount());
    state.counters["exact_pairs"] = static_cast<double>(checkedPairs);
    state.SetItemsProcessed(state.iterations() * boxes.size());
    for (klBroadphaseProxy* proxy : proxies)
    {
        broadphase.removeProxy(proxy, nullptr);
    }
}

BENCHMARK(BM_Broadphase_Step)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

/// Runs a peer over the same motion as BM_Broadphase_Step; peerStep(boxes) returns its pair count, which
/// is checked against the exact count after every step (up to touching boxes, see below).
template <typename PeerStep>
void runPeerSteps(benchmark::State& state, MovingBoxes& boxes, PeerStep&& peerStep)
{
    for (int warmUp = 0; warmUp < STEP_WARM_UP; ++warmUp)
    {
        boxes.step();
        peerStep(boxes);
    }
    std::vector<int> order;
    std::vector<std::pair<int, int>> exact;
    long long pairs = 0;
    for (auto _ : state)
    {
        boxes.step();
        pairs = peerStep(boxes);
        benchmark::DoNotOptimize(pairs);
        state.PauseTiming();
        exactPairs(boxes, order, exact);
        // The peers place double-precision boxes by centre and size, which moves a few box faces by a
        // rounding step: boxes that only touch may count either way.
        const long long exactCount = static_cast<long long>(exact.size());
        const long long allowed = 2 + exactCount / 500;
        if (pairs < exactCount - allowed || pairs > exactCount + allowed)
        {
            const std::string message = "the peer counts " + std::to_string(pairs) + " pairs, exactly " +
                                        std::to_string(exact.size()) + " overlap";
            state.SkipWithError(message.c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.counters["pairs"] = static_cast<double>(pairs);
    state.SetItemsProcessed(state.iterations() * boxes.size());
}

/// Reference: sort on x and sweep every step, producing every overlapping pair exactly.
void BM_Broadphase_SortAndSweepReference(benchmark::State& state)
{
    MovingBoxes boxes(static_cast<int>(state.range(0)));
    std::vector<int> order;
    std::vector<std::pair<int, int>> pairs;
    runPeerSteps(state, boxes,
                 [&](const MovingBoxes& moved)
                 {
                     exactPairs(moved, order, pairs);
                     return static_cast<long long>(pairs.size());
                 });
}

BENCHMARK(BM_Broadphase_SortAndSweepReference)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

/// A uniform grid rebuilt every step, cells of 2 (the largest box).
void BM_Broadphase_GridRebuilt(benchmark::State& state)
{
    MovingBoxes boxes(static_cast<int>(state.range(0)));
    GridPeer grid(2.0f);
    runPeerSteps(state, boxes,
                 [&](const MovingBoxes& moved) { return grid.countPairs(moved.m_min, moved.m_max); });
}

BENCHMARK(BM_Broadphase_GridRebuilt)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

#ifdef KELVRA_HAVE_ODE
/// ODE 0.16's sort-and-prune space (dSweepAndPruneSpaceCreate) over the same boxes.
void BM_Broadphase_OdeSortAndPrune(benchmark::State& state)
{
    MovingBoxes boxes(static_cast<int>(state.range(0)));
    OdeSortAndPrunePeer peer(boxes.m_min, boxes.m_max);
    runPeerSteps(state, boxes, [&](const MovingBoxes& moved) { return peer.step(moved.m_min, moved.m_max); });
}

BENCHMARK(BM_Broadphase_OdeSortAndPrune)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#endif

#ifdef KELVRA_HAVE_FCL
/// FCL 0.7's dynamic AABB tree manager over the same boxes, its moved leaves re-inserted every step.
void BM_Broadphase_FclTree(benchmark::State& state)
{
    MovingBoxes boxes(static_cast<int>(state.range(0)));
    FclTreePeer peer(boxes.m_min, boxes.m_max);
    runPeerSteps(state, boxes, [&](const MovingBoxes& moved) { return peer.step(moved.m_min, moved.m_max); });
}

BENCHMARK(BM_Broadphase_FclTree)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
#endif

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
