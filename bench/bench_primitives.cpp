/*
 * Measures contact queries for boxes, spheres and triangles over 10,000 seeded random poses per
 * pass. boxPairs builds the shared pose pairs on first use, with zero-margin boxes and a list of
 * the pairs that touch, and selectedPairs turns the benchmark argument into indices into that set.
 * The benchmarks prepare shapes and poses before the timed loop and sum up contacts inside it,
 * which keeps the queries from being optimised away. Where ODE is installed, OdeGeoms mirrors the
 * same pairs as ODE geoms, and the box benchmark also compares depths before timing.
 */
#include "collision/narrowphase/SphereTriangleDetector.h"
#include "collision/narrowphase/klBoxBoxDetector.h"
#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "support/SeededRandom.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#ifdef KELVRA_HAVE_ODE
#include <ode/ode.h>
#endif

#include <benchmark/benchmark.h>

// Closed-form contacts of boxes, spheres and triangles, per query, on fixed random poses; beside ODE's
// dCollide on the same poses where ODE is installed. Argument "pairs": 0 all pairs, overlapping and
// separated mixed as a broadphase hands them over; 1 the pairs that touch; 2 the separated ones.

namespace
{

const int POSE_PAIRS = 10000;

/// Counts the reports and keeps the deepest distance, as a manifold would read them.
struct DeepestResult : public klDiscreteCollisionDetectorInterface::Result
{
    void identifyPartA(int, int) override {}

    void identifyPartB(int, int) override {}

    void reportContact(const klVector3&, const klVector3&, float distance) override
    {
        ++m_count;
        m_deepest = std::min(m_deepest, distance);
    }

    int m_count = 0;
    // Penetration is a negative distance, so starting from 0 means only overlaps move this value.
    // Reports at 0.3 and -0.1 leave -0.1; a report at 0.3 alone is counted but leaves 0.
    float m_deepest = 0.0f;
};

/// Two shapes with the poses of one query: boxes of half extents 0.2 to 1, centres up to 2.4 apart, so
/// that about half of the pairs overlap; or a sphere of radius 0.2 to 1 and a box.
struct PosePair
{
    klVector3 halfA;
    klVector3 halfB;
    // Drawn for each pair beside halfA, so that the box and sphere benchmarks can share one set of
    // poses; each reads only the size it needs.
    float radiusA;
    klTransform poseA;
    klTransform poseB;
};

klQuaternion randomRotation(std::mt19937& random)
{
    return klQuaternion(randomUnitVectorOf<klVector3>(random), rangeFloat(random, 0.0f, 6.2831853f));
}

std::vector<PosePair> makePosePairs(unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<PosePair> pairs(POSE_PAIRS);
    for (PosePair& p : pairs)
    {
        p.halfA.setValue(rangeFloat(random, 0.2f, 1.0f), rangeFloat(random, 0.2f, 1.0f),
                         rangeFloat(random, 0.2f, 1.0f));
        p.halfB.setValue(rangeFloat(random, 0.2f, 1.0f), rangeFloat(random, 0.2f, 1.0f),
                         rangeFloat(random, 0.2f, 1.0f));
        p.radiusA = rangeFloat(random, 0.2f, 1.0f);
        // The whole pair is moved 10 units from the origin in a random direction, and B is then
        // offset from A by at most 2.4, so the gap between them does not depend on this shift.
        const klVector3 base = randomUnitVectorOf<klVector3>(random) * 10.0f;
        p.poseA = klTransform(randomRotation(random), base);
        p.poseB = klTransform(randomRotation(random),
                              base + randomUnitVectorOf<klVector3>(random) * rangeFloat(random, 0.0f, 2.4f));
    }
    return pairs;
}

/// The box shapes of the pairs (margin 0: the peer's boxes are sharp too) and the indices of the pairs
/// whose boxes overlap.
struct BoxPairs
{
    std::vector<PosePair> pairs;
    std::vector<std::unique_ptr<klBoxShape>> shapesA;
    std::vector<std::unique_ptr<klBoxShape>> shapesB;
    // Filled in ascending order, which the binary search in selectedPairs relies on.
    std::vector<int> overlapping;
    std::vector<float> deepest; // per pair, 0 for separated ones
};

const BoxPairs& boxPairs()
{
    static BoxPairs set;
    // The set is filled on the first call only; later calls return the same object, so references
    // to it and its shape pointers stay valid.
    if (set.pairs.empty())
    {
        set.pairs = makePosePairs(2024);
        for (int i = 0; i < POSE_PAIRS; ++i)
        {
            const PosePair& p = set.pairs[size_t(i)];
            set.shapesA.emplace_back(new klBoxShape(p.halfA));
            set.shapesB.emplace_back(new klBoxShape(p.halfB));
            set.shapesA.back()->setMargin(0.0f);
            set.shapesB.back()->setMargin(0.0f);
            DeepestResult result;
            klVector3 normal;
            float depth = 0.0f;
            // Called directly with poses and half extents, without a detector object. The normal
            // and depth outputs are not used; the classification rests on what was reported to
            // result.
            klBoxBoxDetector::collideBoxes(p.poseA, p.halfA, p.poseB, p.halfB, result, normal, depth);
            set.deepest.push_back(result.m_deepest);
            // A single report is enough for a pair to count as touching, so the split between
            // touching and separated is the box detector's own.
            if (result.m_count > 0)
            {
                set.overlapping.push_back(i);
            }
        }
    }
    return set;
}

std::vector<int> allIndices()
{
    std::vector<int> indices(POSE_PAIRS);
    for (int i = 0; i < POSE_PAIRS; ++i)
    {
        indices[size_t(i)] = i;
    }
    return indices;
}

/// state.range(0): 0 all pairs, 1 the overlapping ones, 2 the separated ones.
std::vector<int> selectedPairs(benchmark::State& state)
{
    if (state.range(0) == 0)
    {
        return allIndices();
    }
    if (state.range(0) == 1)
    {
        return boxPairs().overlapping;
    }
    std::vector<int> separated;
    const std::vector<int>& overlapping = boxPairs().overlapping;
    for (int i = 0; i < POSE_PAIRS; ++i)
    {
        // Collects the complement of the touching list: with 5 pairs and {1, 3} touching, the
        // result would be {0, 2, 4}.
        if (!std::binary_search(overlapping.begin(), overlapping.end(), i))
        {
            separated.push_back(i);
        }
    }
    return separated;
}

void BM_Primitives_BoxBox(benchmark::State& state)
{
    const BoxPairs& set = boxPairs();
    const std::vector<int> indices = selectedPairs(state);
    // Inputs are stored by position k in the selection, while the shapes are looked up by pair
    // number i. With a selection of {3, 7}, position 1 uses inputs[1] but the boxes of pair 7, so
    // the two indices must not be mixed.
    std::vector<klDiscreteCollisionDetectorInterface::QueryInput> inputs(indices.size());
    for (size_t k = 0; k < indices.size(); ++k)
    {
        inputs[k].m_transformA = set.pairs[size_t(indices[k])].poseA;
        inputs[k].m_transformB = set.pairs[size_t(indices[k])].poseB;
    }
    int contacts = 0;
    for (auto _ : state)
    {
        for (size_t k = 0; k < indices.size(); ++k)
        {
            const int i = indices[k];
            // The detector and its result are built anew for each query, so their setup is part of
            // the measured time.
            klBoxBoxDetector detector(set.shapesA[size_t(i)].get(), set.shapesB[size_t(i)].get());
            DeepestResult result;
            detector.findClosestPoints(inputs[k], result, nullptr);
            contacts += result.m_count;
        }
    }
    benchmark::DoNotOptimize(contacts);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(indices.size()));
    // The sum covers all iterations, so it is divided by iterations times queries: 2,000,000
    // contacts from 100 passes over 10,000 pairs give 2 per query.
    state.counters["contacts_per_query"] = double(contacts) / double(state.iterations() * indices.size());
}

void BM_Primitives_SphereBoxGjk(benchmark::State& state)
{
    const BoxPairs& set = boxPairs();
    std::vector<std::unique_ptr<klSphereShape>> spheres;
    for (const PosePair& p : set.pairs)
    {
        // The sphere takes the place of box A at the same pose, while box B is reused from the
        // shared set.
        spheres.emplace_back(new klSphereShape(p.radiusA));
    }
    // One simplex and one penetration solver serve all the queries; only the detector is rebuilt
    // for each pair.
    klVoronoiSimplexSolver simplex;
    klGjkEpaPenetrationDepthSolver solver;
    int contacts = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < POSE_PAIRS; ++i)
        {
            const PosePair& p = set.pairs[size_t(i)];
            klGjkPairDetector detector(spheres[size_t(i)].get(), set.shapesB[size_t(i)].get(), &simplex,
                                       &solver);
            klDiscreteCollisionDetectorInterface::QueryInput input;
            input.m_transformA = p.poseA;
            input.m_transformB = p.poseB;
            DeepestResult result;
            detector.findClosestPoints(input, result, nullptr);
            // Counts overlapping pairs, at most one each, and not reports: a positive distance
            // leaves m_deepest at 0 and adds nothing.
            contacts += result.m_deepest < 0.0f ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(contacts);
    state.SetItemsProcessed(int64_t(state.iterations()) * POSE_PAIRS);
}

void BM_Primitives_SphereTriangle(benchmark::State& state)
{
    std::mt19937 random(99);
    klTriangleShape triangle(klVector3(-1, 0, -1), klVector3(1, 0, -1), klVector3(0, 0, 1));
    klSphereShape sphere(0.5f);
    // One detector serves the whole run, bound to the same sphere and triangle; only the pose
    // input changes between queries.
    SphereTriangleDetector detector(&sphere, &triangle, 0.02f);
    std::vector<klDiscreteCollisionDetectorInterface::QueryInput> inputs(POSE_PAIRS);
    for (auto& input : inputs)
    {
        // Positions are drawn before timing from a region somewhat larger than the triangle: 1.5
        // in x and z against corners at 1, and 0.7 in height against a sphere radius of 0.5.
        input.m_transformA.setOrigin(klVector3(rangeFloat(random, -1.5f, 1.5f),
                                               rangeFloat(random, -0.7f, 0.7f),
                                               rangeFloat(random, -1.5f, 1.5f)));
    }
    int contacts = 0;
    for (auto _ : state)
    {
        for (const auto& input : inputs)
        {
            DeepestResult result;
            detector.findClosestPoints(input, result, nullptr);
            contacts += result.m_count;
        }
    }
    benchmark::DoNotOptimize(contacts);
    state.SetItemsProcessed(int64_t(state.iterations()) * POSE_PAIRS);
}

BENCHMARK(BM_Primitives_BoxBox)->Arg(0)->Arg(1)->Arg(2)->ArgName("pairs");
BENCHMARK(BM_Primitives_SphereBoxGjk);
BENCHMARK(BM_Primitives_SphereTriangle);

#ifdef KELVRA_HAVE_ODE

/// ODE's geoms of the pairs, posed once: the timed loop runs dCollide only.
struct OdeGeoms
{
    // ODE must be initialised before the first geom is created. The flag chooses whether the first
    // geom of each pair is the sphere or box A; the second is box B in both cases.
    explicit OdeGeoms(bool sphereFirst)
    {
        dInitODE2(0);
        for (const PosePair& p : boxPairs().pairs)
        {
            // The null space means that no ODE space owns the geoms, so the destructor has to
            // destroy them one by one. ODE takes full side lengths, hence the doubling: a half
            // extent of 0.5 becomes a side of 1.
            dGeomID a = sphereFirst ? dCreateSphere(nullptr, dReal(p.radiusA))
                                    : dCreateBox(nullptr, 2.0 * double(p.halfA.x()),
                                                 2.0 * double(p.halfA.y()), 2.0 * double(p.halfA.z()));
            dGeomID b = dCreateBox(nullptr, 2.0 * double(p.halfB.x()), 2.0 * double(p.halfB.y()),
                                   2.0 * double(p.halfB.z()));
            place(a, p.poseA);
            place(b, p.poseB);
            m_a.push_back(a);
            m_b.push_back(b);
        }
    }

    ~OdeGeoms()
    {
        for (size_t i = 0; i < m_a.size(); ++i)
        {
            dGeomDestroy(m_a[i]);
            dGeomDestroy(m_b[i]);
        }
        // Closes the library only after the last geom is gone, because the geoms must not outlive
        // it.
        dCloseODE();
    }

    // A copy would hold the same handles and destroy them a second time, and would also close ODE
    // twice.
    OdeGeoms(const OdeGeoms&) = delete;
    OdeGeoms& operator=(const OdeGeoms&) = delete;

    static void place(dGeomID geom, const klTransform& pose)
    {
        dMatrix3 rotation;
        for (int r = 0; r < 3; ++r)
        {
            for (int c = 0; c < 3; ++c)
            {
                // ODE stores a rotation as three rows of four values, the fourth being padding:
                // row 1, column 2 goes to index 6, and indices 3, 7 and 11 are set to zero.
                rotation[4 * r + c] = dReal(pose.getBasis()[r][c]);
            }
            rotation[4 * r + 3] = 0.0;
        }
        dGeomSetRotation(geom, rotation);
        const klVector3& o = pose.getOrigin();
        dGeomSetPosition(geom, dReal(o.x()), dReal(o.y()), dReal(o.z()));
    }

    std::vector<dGeomID> m_a;
    std::vector<dGeomID> m_b;
};

// Serves both as the size of the contact array and as the limit passed to dCollide, so ODE cannot
// write past the end.
const int ODE_MAX_CONTACTS = 8;

void BM_Primitives_OdeBoxBox(benchmark::State& state)
{
    OdeGeoms geoms(false);
    const std::vector<int> indices = selectedPairs(state);
    dContactGeom contacts[ODE_MAX_CONTACTS];
    // Outside the timing: the deepest depth of each pair beside the detector's. Both take the axis of least
    // penetration with the same preference for face axes, so the depths agree to rounding.
    int sameDepth = 0;
    int compared = 0;
    for (int i : indices)
    {
        // The last argument is the byte distance between contacts, here the size of one array
        // element.
        const int n = dCollide(geoms.m_a[size_t(i)], geoms.m_b[size_t(i)], ODE_MAX_CONTACTS, contacts,
                               int(sizeof(dContactGeom)));
        double deepest = 0.0;
        for (int k = 0; k < n; ++k)
        {
            deepest = std::max(deepest, double(contacts[k].depth));
        }
        // The stored value is a distance of 0 or less, so it is negated to compare with ODE's
        // positive depth: -0.12 becomes 0.12.
        const double ours = -double(boxPairs().deepest[size_t(i)]);
        // Pairs that both sides find apart are left out, since their trivial agreement would
        // inflate the share.
        if (n > 0 || ours > 0.0)
        {
            ++compared;
            // The tolerance is 1e-4 absolute for depths up to 1 and relative above that.
            sameDepth += std::fabs(deepest - ours) <= 1e-4 * std::max(1.0, deepest) ? 1 : 0;
        }
    }
    int total = 0;
    for (auto _ : state)
    {
        for (int i : indices)
        {
            total += dCollide(geoms.m_a[size_t(i)], geoms.m_b[size_t(i)], ODE_MAX_CONTACTS, contacts,
                              int(sizeof(dContactGeom)));
        }
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(indices.size()));
    state.counters["contacts_per_query"] = double(total) / double(state.iterations() * indices.size());
    // With nothing to compare, as can happen for the separated pairs, the share is given as 1
    // instead of dividing by zero.
    state.counters["same_depth_share"] = compared > 0 ? double(sameDepth) / double(compared) : 1.0;
}

void BM_Primitives_OdeSphereBox(benchmark::State& state)
{
    // The first geoms are spheres of radiusA, the same sphere-box pairs that
    // BM_Primitives_SphereBoxGjk queries.
    OdeGeoms geoms(true);
    dContactGeom contacts[ODE_MAX_CONTACTS];
    int total = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < POSE_PAIRS; ++i)
        {
            total += dCollide(geoms.m_a[size_t(i)], geoms.m_b[size_t(i)], ODE_MAX_CONTACTS, contacts,
                              int(sizeof(dContactGeom)));
        }
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(int64_t(state.iterations()) * POSE_PAIRS);
}

BENCHMARK(BM_Primitives_OdeBoxBox)->Arg(0)->Arg(1)->Arg(2)->ArgName("pairs");
BENCHMARK(BM_Primitives_OdeSphereBox);

#endif

} // namespace
