#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "collision/world/klRayQuery.h"
#include "demo/OrthoRenderer.h"
#include "demo/RaytracerScene.h"
#include "math/klVector3.h"
#include "support/SphereField.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#ifdef KELVRA_HAVE_EMBREE
#include "bench/EmbreeSpherePeer.h"
#endif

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

constexpr int FIELD_RAYS = 4096;
/// Rays of each run checked against brute force (every object's exact test) before timing.
constexpr int FIELD_CHECKED_RAYS = 24;

/// Filters of the many-objects scene: objects never pair with each other (group 1 against mask 2), so the
/// pair cache stays empty and tearing down 100 000 objects costs no pair walks; rays (group 2, mask 1)
/// see every object. The trees and the rays' work are those of an ordinary scene.
constexpr short FIELD_OBJECT_GROUP = 1;
constexpr short FIELD_OBJECT_MASK = 2;
constexpr short FIELD_RAY_GROUP = 2;
constexpr short FIELD_RAY_MASK = 1;

/// A world of the many-objects scene: object i is sphere i of the field, or its randomly oriented box.
class SphereWorld
{
public:
    SphereWorld(const SphereField& field, bool boxes)
    {
        for (size_t i = 0; i < field.m_centres.size(); ++i)
        {
            klTransform pose;
            pose.setIdentity();
            if (boxes)
            {
                m_shapes.emplace_back(new klBoxShape(field.m_halfExtents[i]));
                pose.setRotation(field.m_orientations[i]);
            }
            else
            {
                m_shapes.emplace_back(new klSphereShape(field.m_radii[i]));
            }
            klCollisionObject* object = new klCollisionObject();
            m_objects.emplace_back(object);
            object->setShape(m_shapes.back().get());
            pose.setOrigin(field.m_centres[i]);
            object->setWorldTransform(pose);
            m_world.addObject(object, FIELD_OBJECT_GROUP, FIELD_OBJECT_MASK);
        }
    }

    /// Two pair passes without box updates: every proxy moves into the resting tree.
    void restStatics()
    {
        m_broadphase.calculateOverlappingPairs(&m_dispatcher);
        m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    }

    /// Index of the nearest sphere by brute force, or -1.
    int bruteForce(const FieldRay& ray, float& fraction)
    {
        klCollisionWorld::ClosestRayResultCallback result(ray.m_from, ray.m_to);
        klTransform from;
        from.setIdentity();
        from.setOrigin(ray.m_from);
        klTransform to;
        to.setIdentity();
        to.setOrigin(ray.m_to);
        for (const std::unique_ptr<klCollisionObject>& object : m_objects)
        {
            klCollisionWorld::rayTestSingle(from, to, object.get(), object->getCollisionShape(),
                                            object->getWorldTransform(), result);
        }
        fraction = result.m_closestFraction;
        return indexOf(result.m_hitObject);
    }

    int indexOf(const klCollisionObject* object) const
    {
        for (size_t i = 0; object && i < m_objects.size(); ++i)
        {
            if (m_objects[i].get() == object)
            {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::vector<std::unique_ptr<klCollisionShape>> m_shapes;
    std::vector<std::unique_ptr<klCollisionObject>> m_objects;
    klDefaultCollisionConfiguration m_configuration;
    klCollisionDispatcher m_dispatcher{&m_configuration};
    klDbvtBroadphase m_broadphase;
    klCollisionWorld m_world{&m_dispatcher, &m_broadphase, &m_configuration};
};

/// Reports rays per second and the time per ray ("per_ray", in the time unit).
void reportRays(benchmark::State& state, int raysPerIteration)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * raysPerIteration);
    state.counters["per_ray"] =
        benchmark::Counter(static_cast<double>(raysPerIteration),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// Closest-hit rays among N spheres (or boxes) through one klRayQuery; rested 1: after two pair passes
/// moved the statics into the resting tree. The first rays are checked against brute force.
void castRaysAmongObjects(benchmark::State& state, bool boxes)
{
    const SphereField field(static_cast<int>(state.range(0)));
    const std::vector<FieldRay> rays = field.rays(FIELD_RAYS);
    std::unique_ptr<SphereWorld> scene(new SphereWorld(field, boxes));
    if (state.range(1) != 0)
    {
        scene->restStatics();
    }
    klCollisionWorld::ClosestRayResultCallback result{klVector3(), klVector3()};
    result.m_filterGroup = FIELD_RAY_GROUP;
    result.m_filterMask = FIELD_RAY_MASK;
    klRayQuery query(scene->m_world, result);
    int hits = 0;
    for (int r = 0; r < FIELD_CHECKED_RAYS; ++r)
    {
        const FieldRay& ray = rays[static_cast<size_t>(r)];
        float expectedFraction = 1.0f;
        const int expected = scene->bruteForce(ray, expectedFraction);
        result.reset(ray.m_from, ray.m_to);
        query.castRay(ray.m_from, ray.m_to);
        if (scene->indexOf(result.m_hitObject) != expected || result.m_closestFraction != expectedFraction)
        {
            state.SkipWithError(("ray " + std::to_string(r) + " differs from brute force").c_str());
            return;
        }
        hits += expected >= 0 ? 1 : 0;
    }
#if defined(KELVRA_COUNT_RAY_NODES)
    const long long testsBefore = g_klRayBoxTests;
    const long long leavesBefore = g_klRayLeafVisits;
#endif
    for (auto _ : state)
    {
        for (const FieldRay& ray : rays)
        {
            result.reset(ray.m_from, ray.m_to);
            query.castRay(ray.m_from, ray.m_to);
            benchmark::DoNotOptimize(result.m_hitObject);
        }
    }
#if defined(KELVRA_COUNT_RAY_NODES)
    state.counters["boxes_per_ray"] =
        static_cast<double>(g_klRayBoxTests - testsBefore) /
        (static_cast<double>(state.iterations()) * static_cast<double>(FIELD_RAYS));
    state.counters["leaves_per_ray"] =
        static_cast<double>(g_klRayLeafVisits - leavesBefore) /
        (static_cast<double>(state.iterations()) * static_cast<double>(FIELD_RAYS));
#endif
    state.counters["checked_hits"] = hits;
    const klDynamicAabbTree& tree = scene->m_broadphase.m_trees[state.range(1) != 0 ? 1 : 0];
    state.counters["tree_height"] = tree.computeHeight();
    reportRays(state, FIELD_RAYS);
}

void BM_World_RaysAmongSpheres(benchmark::State& state)
{
    castRaysAmongObjects(state, false);
}

BENCHMARK(BM_World_RaysAmongSpheres)
    ->ArgsProduct({{1, 100, 10000, 100000}, {0, 1}})
    ->ArgNames({"spheres", "rested"})
    ->Unit(benchmark::kMicrosecond);

void BM_World_RaysAmongBoxes(benchmark::State& state)
{
    castRaysAmongObjects(state, true);
}

BENCHMARK(BM_World_RaysAmongBoxes)
    ->ArgsProduct({{1, 100, 10000, 100000}, {0, 1}})
    ->ArgNames({"boxes", "rested"})
    ->Unit(benchmark::kMicrosecond);

/// Remaking the four-wide copy a tree's ray walks read, as the first ray after a change does, for a tree of
/// the many-objects scene's sphere boxes built by insertion.
void BM_World_FourWideCopyRemake(benchmark::State& state)
{
    const SphereField field(static_cast<int>(state.range(0)));
    klDynamicAabbTree tree;
    std::vector<klAabbTreeNode*> leaves;
    for (size_t i = 0; i < field.m_centres.size(); ++i)
    {
        const klVector3 half(field.m_radii[i], field.m_radii[i], field.m_radii[i]);
        leaves.push_back(
            tree.insert(klAabbVolume(field.m_centres[i] - half, field.m_centres[i] + half), nullptr));
    }
    const klAabbVolume box = leaves[0]->m_volume;
    for (auto _ : state)
    {
        // Putting a leaf back where it was changes the tree's revision, not its boxes.
        tree.updateLeaf(leaves[0], box);
        benchmark::DoNotOptimize(tree.wideNodes());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_World_FourWideCopyRemake)
    ->ArgName("leaves")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

#ifdef KELVRA_HAVE_EMBREE
/// The same rays and spheres (or boxes) through Embree (user geometry); its hits are checked against the
/// library's brute force. Boxes: the library's have edges rounded by the collision margin and Embree's are
/// sharp, so a ray near an edge may find another box there; those rays (fractions within 0.01) count as
/// agreeing.
void castEmbreeRays(benchmark::State& state, bool boxes)
{
    const SphereField field(static_cast<int>(state.range(0)));
    const std::vector<FieldRay> rays = field.rays(FIELD_RAYS);
    std::unique_ptr<EmbreeSpherePeer> peer =
        boxes ? std::make_unique<EmbreeSpherePeer>(field.m_centres, field.m_radii, field.m_halfExtents,
                                                   field.m_orientations)
              : std::make_unique<EmbreeSpherePeer>(field.m_centres, field.m_radii);
    {
        SphereWorld scene(field, boxes);
        for (int r = 0; r < FIELD_CHECKED_RAYS; ++r)
        {
            float expectedFraction = 1.0f;
            float fraction = 1.0f;
            const FieldRay& ray = rays[static_cast<size_t>(r)];
            const int expected = scene.bruteForce(ray, expectedFraction);
            const int got = peer->castRay(ray.m_from, ray.m_to, fraction);
            // Embree's sharp box holds the library's rounded one; where only Embree's is hit, the segment
            // must pass the rounded edge, outside the box shrunk by the margin.
            const bool agrees =
                boxes ? (got == expected || std::fabs(fraction - expectedFraction) < 0.01f ||
                         (got >= 0 && !peer->segmentEntersShrunkBox(got, ray.m_from, ray.m_to,
                                                                    KL_CONVEX_DISTANCE_MARGIN)))
                      : (got == expected && (got < 0 || std::fabs(fraction - expectedFraction) < 1e-3f));
            if (!agrees)
            {
                state.SkipWithError(("Embree's ray " + std::to_string(r) +
                                     " differs: " + std::to_string(got) + " at " + std::to_string(fraction) +
                                     ", brute force " + std::to_string(expected) + " at " +
                                     std::to_string(expectedFraction))
                                        .c_str());
                return;
            }
        }
    }
    for (auto _ : state)
    {
        for (const FieldRay& ray : rays)
        {
            float fraction = 1.0f;
            benchmark::DoNotOptimize(peer->castRay(ray.m_from, ray.m_to, fraction));
        }
    }
    reportRays(state, FIELD_RAYS);
}

void BM_World_EmbreeRaysAmongSpheres(benchmark::State& state)
{
    castEmbreeRays(state, false);
}

BENCHMARK(BM_World_EmbreeRaysAmongSpheres)
    ->ArgName("spheres")
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_World_EmbreeRaysAmongBoxes(benchmark::State& state)
{
    castEmbreeRays(state, true);
}

BENCHMARK(BM_World_EmbreeRaysAmongBoxes)
    ->ArgName("boxes")
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
#endif

} // namespace
