/*
 * Times GJK and EPA contact queries on random convex pairs, and whole detection passes over box
 * stacks. pairSet generates the shapes, poses and reference distances of a pair kind once and
 * keeps them, so the engines are measured on identical input. The depth and distance benchmarks
 * first run an untimed pass that collects errors against the reference, then cycle through the
 * same poses in the timed loop and publish both results as counters. The libccd variants, built
 * only with KELVRA_HAVE_CCD, view those poses through support callbacks. RestingPile is
 * independent of the pair code and builds its own collision world.
 */
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/narrowphase/klGjkEpaEngine.h"
#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klPointCollector.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "support/PenetrationReference.h"
#include "support/SeededRandom.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#ifdef KELVRA_HAVE_CCD
#include <ccd/ccd.h>
#endif

#include <benchmark/benchmark.h>

// Penetration depth and separation of convex pairs, beside libccd's GJK+EPA on the same poses, and the
// world's detection pass over piles of resting boxes.

namespace
{

// The values travel as benchmark arguments and index the three-element arrays in pairSet, so they
// must stay consecutive from 0 and a new kind needs a slot in each array.
enum PairKind
{
    PAIR_BOX_BOX,
    PAIR_SPHERE_BOX,
    PAIR_CYLINDER_BOX
};

/// Shape of unit size (edge, diameter and height 1), margin-free like the peer's.
struct BenchShape
{
    RefShapeKind kind;
    std::unique_ptr<klConvexShape> shape;
};

// The shapes take half extents and a radius, so 0.5 gives the unit size. The returned struct owns
// the shape. setMargin is called on the box and cylinder only.
BenchShape makeUnitShape(RefShapeKind kind)
{
    BenchShape made;
    made.kind = kind;
    switch (kind)
    {
        case RefShapeKind::Box:
        {
            klBoxShape* box = new klBoxShape(klVector3(0.5f, 0.5f, 0.5f));
            box->setMargin(0.0f);
            made.shape.reset(box);
            break;
        }
        case RefShapeKind::Sphere:
            made.shape.reset(new klSphereShape(0.5f));
            break;
        case RefShapeKind::Cylinder:
        {
            klCylinderShape* cylinder = new klCylinderShape(klVector3(0.5f, 0.5f, 0.5f));
            cylinder->setMargin(0.0f);
            made.shape.reset(cylinder);
            break;
        }
    }
    return made;
}

// Describes the shape from makeUnitShape to the reference code. A sphere has zero extents and
// carries its 0.5 radius in the fourth field, while a box or cylinder has half extents of 0.5 and
// zero there. These numbers must change together with makeUnitShape, or the errors would compare
// different geometry.
RefConvex referenceOf(RefShapeKind kind, const klTransform& pose)
{
    if (kind == RefShapeKind::Sphere)
    {
        return RefConvex{kind, RefVec(0, 0, 0), 1, 0.5, RefPose(pose)};
    }
    return RefConvex{kind, RefVec(0.5, 0.5, 0.5), 1, 0.0, RefPose(pose)};
}

struct PosePair
{
    klTransform a;
    klTransform b;
    // Negative when the shapes overlap, so a penetration of 0.2 is stored as -0.2.
    double expected; ///< reference signed distance
};

/// The pair's shapes and 2000 seeded random poses (B around A in a cube chosen so that about 40 % overlap),
/// split into overlapping and separated ones, with their reference signed distances.
struct PairSet
{
    BenchShape shapeA;
    BenchShape shapeB;
    std::vector<PosePair> overlapping;
    std::vector<PosePair> separated;
};

const PairSet& pairSet(PairKind kind)
{
    // Filled on first use and kept until the program ends, so the returned references stay valid
    // across benchmarks. Generation happens before the caller enters its timed loop.
    static std::unique_ptr<PairSet> sets[3];
    if (sets[kind])
    {
        return *sets[kind];
    }
    sets[kind].reset(new PairSet());
    PairSet& set = *sets[kind];
    const RefShapeKind kindA = kind == PAIR_BOX_BOX      ? RefShapeKind::Box
                               : kind == PAIR_SPHERE_BOX ? RefShapeKind::Sphere
                                                         : RefShapeKind::Cylinder;
    set.shapeA = makeUnitShape(kindA);
    set.shapeB = makeUnitShape(RefShapeKind::Box);
    // Each kind seeds its own generator, 1234 to 1236, so its poses do not depend on which kinds
    // were generated earlier.
    std::mt19937 random(1234u + unsigned(kind));
    // Half size of the cube of B's positions, per pair kind, for about 40 % overlapping poses.
    const float reaches[3] = {1.55f, 1.3f, 1.4f};
    const float reach = reaches[kind];
    for (int i = 0; i < 2000; ++i)
    {
        // A random axis with an angle from zero to a full turn, in radians.
        const klQuaternion rotationA(randomUnitVectorOf<klVector3>(random),
                                     rangeFloat(random, 0.0f, 6.2831853f));
        const klQuaternion rotationB(randomUnitVectorOf<klVector3>(random),
                                     rangeFloat(random, 0.0f, 6.2831853f));
        const klVector3 offset(rangeFloat(random, -reach, reach), rangeFloat(random, -reach, reach),
                               rangeFloat(random, -reach, reach));
        // A stays at the origin because only the relative position matters. The 0.0 is a
        // placeholder until the reference distance is computed next.
        PosePair pair{klTransform(rotationA, klVector3(0, 0, 0)), klTransform(rotationB, offset), 0.0};
        // The sign of the reference distance picks the list. A distance of exactly 0 counts as
        // separated.
        pair.expected =
            refSeparation(referenceOf(kindA, pair.a), referenceOf(RefShapeKind::Box, pair.b)).signedDistance;
        (pair.expected < 0.0 ? set.overlapping : set.separated).push_back(pair);
    }
    return set;
}

/// p95 and maximum of the absolute depth errors.
void reportErrors(benchmark::State& state, std::vector<double> errors, const PairSet& set)
{
    // Sorting puts the largest error last and makes the percentile a plain index. The vector is
    // taken by value, so the caller's order is untouched.
    std::sort(errors.begin(), errors.end());
    // With 800 errors the index is 800 * 95 / 100 = 760. The integer division keeps it below the
    // size for any non-empty list, and an empty list reports 0.
    state.counters["err_p95"] = errors.empty() ? 0.0 : errors[errors.size() * 95 / 100];
    state.counters["err_max"] = errors.empty() ? 0.0 : errors.back();
    state.counters["overlap_share"] =
        double(set.overlapping.size()) / double(set.overlapping.size() + set.separated.size());
}

/// One query of the GJK detector with the GJK/EPA solver on the pair's poses.
klPointCollector detectorQuery(const PairSet& set, const PosePair& pair, klVoronoiSimplexSolver& simplex,
                               klGjkEpaPenetrationDepthSolver& solver)
{
    // The detector is rebuilt for every query, so its construction is part of the timed cost,
    // while the simplex and depth solvers are passed in and reused.
    klGjkPairDetector detector(set.shapeA.shape.get(), set.shapeB.shape.get(), &simplex, &solver);
    klDiscreteCollisionDetectorInterface::QueryInput input;
    input.m_transformA = pair.a;
    input.m_transformB = pair.b;
    klPointCollector collector;
    detector.findClosestPoints(input, collector, nullptr);
    return collector;
}

/// Times the detector over the given pairs of the set, after measuring its errors on all of them.
void runDetector(benchmark::State& state, const PairSet& set, const std::vector<PosePair>& pairs)
{
    klVoronoiSimplexSolver simplex;
    klGjkEpaPenetrationDepthSolver solver;
    std::vector<double> errors;
    for (const PosePair& pair : pairs)
    {
        const klPointCollector collector = detectorQuery(set, pair, simplex, solver);
        // A query without a result counts as an error of 1.0, a full edge length, so failures show
        // up in err_max instead of dropping out of the statistics.
        errors.push_back(collector.m_hasResult ? std::fabs(double(collector.m_distance) - pair.expected)
                                               : 1.0);
    }
    size_t i = 0;
    for (auto _ : state)
    {
        // The list must not be empty, since its first element is read before any wrap-around.
        const PosePair& pair = pairs[i];
        // Wraps without a division in the timed loop: three pairs are visited as 0, 1, 2, 0.
        i = i + 1 == pairs.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(detectorQuery(set, pair, simplex, solver).m_distance);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    reportErrors(state, errors, set);
}

/// Kelvra's contact query as the convex-convex algorithm runs it: the GJK detector with the GJK/EPA solver.
void BM_Contacts_Depth_Detector(benchmark::State& state)
{
    const PairSet& set = pairSet(PairKind(state.range(0)));
    runDetector(state, set, set.overlapping);
}

/// The GJK/EPA engine alone.
void BM_Contacts_Depth_Engine(benchmark::State& state)
{
    const PairSet& set = pairSet(PairKind(state.range(0)));
    std::vector<double> errors;
    klGjkEpaReport report;
    for (const PosePair& pair : set.overlapping)
    {
        // The last vector runs from B's origin to A's. As A sits at the origin, it is the negated
        // offset of B.
        const bool hit =
            klGjkEpaEngine::computePenetration(set.shapeA.shape.get(), pair.a, set.shapeB.shape.get(), pair.b,
                                               pair.a.getOrigin() - pair.b.getOrigin(), report);
        errors.push_back(hit ? std::fabs(double(report.m_signedDistance) - pair.expected) : 1.0);
    }
    size_t i = 0;
    for (auto _ : state)
    {
        const PosePair& pair = set.overlapping[i];
        i = i + 1 == set.overlapping.size() ? 0 : i + 1;
        klGjkEpaEngine::computePenetration(set.shapeA.shape.get(), pair.a, set.shapeB.shape.get(), pair.b,
                                           pair.a.getOrigin() - pair.b.getOrigin(), report);
        benchmark::DoNotOptimize(report.m_signedDistance);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    reportErrors(state, errors, set);
}

/// Distance of separated pairs through the GJK detector.
void BM_Contacts_Separated_Detector(benchmark::State& state)
{
    const PairSet& set = pairSet(PairKind(state.range(0)));
    runDetector(state, set, set.separated);
}

#ifdef KELVRA_HAVE_CCD

/// A shape as libccd sees it: the same unit geometry, posed in double precision.
struct CcdObject
{
    RefConvex shape;
};

// Returns the point of the shape farthest along the direction, in world space. The direction is
// rotated into the shape's frame, the point is chosen there, and the pose carries it back.
void ccdSupport(const void* object, const ccd_vec3_t* direction, ccd_vec3_t* support)
{
    const RefConvex& s = static_cast<const CcdObject*>(object)->shape;
    const RefVec d(direction->v[0], direction->v[1], direction->v[2]);
    RefVec local;
    for (int c = 0; c < 3; ++c)
    {
        // Component c is the dot product of basis column c with the direction. That applies the
        // transposed matrix, which for a rotation is the inverse.
        local[c] = s.pose.basis[0][c] * d.x + s.pose.basis[1][c] * d.y + s.pose.basis[2][c] * d.z;
    }
    RefVec point;
    switch (s.kind)
    {
        case RefShapeKind::Box:
            // The farthest corner follows the sign of each component, with zero taken as positive:
            // (0.2, -3, 0) gives (0.5, -0.5, 0.5).
            point = RefVec(local.x >= 0 ? 0.5 : -0.5, local.y >= 0 ? 0.5 : -0.5, local.z >= 0 ? 0.5 : -0.5);
            break;
        case RefShapeKind::Sphere:
            // Scales the direction to the radius whatever its length: (0, 3, 4) has length 5 and
            // gives (0, 0.3, 0.4).
            point = local * (0.5 / local.length());
            break;
        case RefShapeKind::Cylinder:
        {
            // The cylinder's axis is y, so x and z choose the rim point and the sign of y chooses
            // the cap: (3, -2, 4) gives (0.3, -0.5, 0.4). Along the axis every rim point is
            // equally far, so a fixed one is used, which avoids dividing by zero.
            const double radial = std::sqrt(local.x * local.x + local.z * local.z);
            point =
                radial > 0.0 ? RefVec(local.x * 0.5 / radial, 0, local.z * 0.5 / radial) : RefVec(0.5, 0, 0);
            point.y = local.y >= 0 ? 0.5 : -0.5;
            break;
        }
    }
    const RefVec world = s.pose.toWorld(point);
    ccdVec3Set(support, world.x, world.y, world.z);
}

// The shapes are centred on their local origin, so the pose's origin is a point inside them.
void ccdCenter(const void* object, ccd_vec3_t* center)
{
    const RefConvex& s = static_cast<const CcdObject*>(object)->shape;
    ccdVec3Set(center, s.pose.origin.x, s.pose.origin.y, s.pose.origin.z);
}

ccd_t ccdSettings()
{
    ccd_t ccd;
    // Fills in the library's defaults, so it has to run before the fields below are set. One pair
    // of callbacks serves both sides because each object carries its own kind and pose.
    CCD_INIT(&ccd);
    ccd.support1 = ccdSupport;
    ccd.support2 = ccdSupport;
    ccd.center1 = ccdCenter;
    ccd.center2 = ccdCenter;
    ccd.max_iterations = 500;
    return ccd;
}

// Stores the objects flat, with A of pair k at 2k and B at 2k + 1, the indexing both libccd
// benchmarks rely on. Converting up front keeps this work out of the timed loops.
std::vector<CcdObject> ccdObjects(const PairSet& set, const std::vector<PosePair>& pairs)
{
    std::vector<CcdObject> objects;
    for (const PosePair& pair : pairs)
    {
        objects.push_back(CcdObject{referenceOf(set.shapeA.kind, pair.a)});
        objects.push_back(CcdObject{referenceOf(set.shapeB.kind, pair.b)});
    }
    return objects;
}

void BM_Contacts_Depth_Libccd(benchmark::State& state)
{
    const PairSet& set = pairSet(PairKind(state.range(0)));
    const std::vector<CcdObject> objects = ccdObjects(set, set.overlapping);
    const ccd_t ccd = ccdSettings();
    std::vector<double> errors;
    for (size_t k = 0; k < set.overlapping.size(); ++k)
    {
        ccd_real_t depth = 0;
        ccd_vec3_t direction;
        ccd_vec3_t position;
        const int status =
            ccdGJKPenetration(&objects[2 * k], &objects[2 * k + 1], &ccd, &depth, &direction, &position);
        // libccd returns 0 on success and a positive depth, so the depth is negated to match the
        // signed reference: depth 0.20 against -0.21 is an error of 0.01.
        errors.push_back(status == 0 ? std::fabs(-double(depth) - set.overlapping[k].expected) : 1.0);
    }
    size_t i = 0;
    for (auto _ : state)
    {
        ccd_real_t depth = 0;
        ccd_vec3_t direction;
        ccd_vec3_t position;
        ccdGJKPenetration(&objects[2 * i], &objects[2 * i + 1], &ccd, &depth, &direction, &position);
        i = i + 1 == set.overlapping.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(depth);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    reportErrors(state, errors, set);
}

/// libccd has no distance query: its intersection test on the separated pairs is the nearest thing.
void BM_Contacts_Separated_LibccdIntersect(benchmark::State& state)
{
    const PairSet& set = pairSet(PairKind(state.range(0)));
    const std::vector<CcdObject> objects = ccdObjects(set, set.separated);
    const ccd_t ccd = ccdSettings();
    // Counts pairs, not objects, so it wraps at the size of the separated list although objects
    // holds twice as many. The test yields only yes or no, so no depth errors are reported.
    size_t i = 0;
    for (auto _ : state)
    {
        const int intersecting = ccdGJKIntersect(&objects[2 * i], &objects[2 * i + 1], &ccd);
        i = i + 1 == set.separated.size() ? 0 : i + 1;
        benchmark::DoNotOptimize(intersecting);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

#endif

void pairArguments(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("pair")->Arg(PAIR_BOX_BOX)->Arg(PAIR_SPHERE_BOX)->Arg(PAIR_CYLINDER_BOX);
}

// Interleaved per pair kind so that the peers run side by side.
BENCHMARK(BM_Contacts_Depth_Detector)->Apply(pairArguments);
BENCHMARK(BM_Contacts_Depth_Engine)->Apply(pairArguments);
#ifdef KELVRA_HAVE_CCD
BENCHMARK(BM_Contacts_Depth_Libccd)->Apply(pairArguments);
#endif
BENCHMARK(BM_Contacts_Separated_Detector)->Apply(pairArguments);
#ifdef KELVRA_HAVE_CCD
BENCHMARK(BM_Contacts_Separated_LibccdIntersect)->Apply(pairArguments);
#endif

/// A world of boxes resting in columns on a plane, each box 0.01 into the one below it.
struct RestingPile
{
    explicit RestingPile(int boxCount)
        : m_plane(klVector3(0, 1, 0), 0.0f)
        , m_box(klVector3(0.5f, 0.5f, 0.5f))
        , m_dispatcher(&m_configuration)
        , m_world(&m_dispatcher, &m_broadphase, &m_configuration)
    {
        m_ground.setShape(&m_plane);
        m_ground.setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
        m_world.addObject(&m_ground);
        // Chosen so that stacks stay about ten high at any count. 1000 boxes give an 11 by 11 grid
        // with 9 levels, and 10000 give 32 by 32 with 10, the top level being partly filled in
        // both.
        const int columns = int(std::sqrt(double(boxCount) / 10.0)) + 1;
        // Sized once before any address is handed to the world, because later growth would move
        // the boxes.
        m_boxes.resize(size_t(boxCount));
        for (int i = 0; i < boxCount; ++i)
        {
            // A level is filled across the whole grid before the next one starts. With 11 columns
            // per side, box 260 is in column 18 of level 2, which puts it at x 8.4, y 2.47 and z
            // 1.2.
            const int column = i % (columns * columns);
            const int level = i / (columns * columns);
            klCollisionObject& box = m_boxes[size_t(i)];
            // The turn about the vertical axis runs from 0 to 0.3 radians in steps of 0.05 and
            // keeps stacked faces parallel. For both registered box counts, the box above is two
            // steps further in the cycle of seven, so stacked boxes are never aligned.
            box.setShape(&m_box);
            // Neighbouring columns 1.2 apart: boxes touch the ones above and below only.
            box.setWorldTransform(
                klTransform(klQuaternion(klVector3(0, 1, 0), 0.05f * float(i % 7)),
                            klVector3(float(column % columns) * 1.2f, 0.49f + float(level) * 0.99f,
                                      float(column / columns) * 1.2f)));
            m_world.addObject(&box);
        }
    }

    // Runs before any member is destroyed, so the objects leave the world while they, their shapes
    // and the world all still exist.
    ~RestingPile()
    {
        for (klCollisionObject& box : m_boxes)
        {
            m_world.removeObject(&box);
        }
        m_world.removeObject(&m_ground);
    }

    // Sums the points over the dispatcher's manifolds, so it reflects the state left by the latest
    // detection pass.
    int contactCount()
    {
        int count = 0;
        for (int i = 0; i < m_dispatcher.getManifoldCount(); ++i)
        {
            count += m_dispatcher.getManifold(i)->getPointCount();
        }
        return count;
    }

    klStaticPlaneShape m_plane;
    klBoxShape m_box;
    klCollisionObject m_ground;
    std::vector<klCollisionObject> m_boxes;
    // Members are constructed in declaration order: the dispatcher needs the configuration, and
    // the world needs all three before it. Destruction runs in reverse, so the world goes first.
    klDefaultCollisionConfiguration m_configuration;
    klCollisionDispatcher m_dispatcher;
    klDbvtBroadphase m_broadphase;
    klCollisionWorld m_world;
};

void BM_Contacts_DetectionPass_RestingBoxes(benchmark::State& state)
{
    RestingPile pile(int(state.range(0)));
    // Untimed passes let the world process the newly added objects first. Nothing moves the boxes
    // between passes, so the timed ones repeat the same poses.
    for (int pass = 0; pass < 3; ++pass)
    {
        pile.m_world.performDiscreteCollisionDetection();
    }
    for (auto _ : state)
    {
        pile.m_world.performDiscreteCollisionDetection();
    }
    const int contacts = pile.contactCount();
    state.counters["contacts"] = contacts;
    state.counters["contacts_per_s"] =
        benchmark::Counter(double(contacts) * double(state.iterations()), benchmark::Counter::kIsRate);
    // The inverted rate is elapsed seconds divided by iterations / 1000, which is milliseconds per
    // pass: 200 passes in 1 s give 1 / 0.2 = 5.
    state.counters["ms_per_pass"] = benchmark::Counter(
        double(state.iterations()) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Contacts_DetectionPass_RestingBoxes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
