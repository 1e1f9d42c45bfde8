/*
 * Times narrowphase queries and, for sphere-cylinder distances, also records how far the answers
 * are from the exact ones. The cast benchmark cycles through demo rays already filtered by a box
 * test, and the cylinder-pair benchmark cycles GJK through 16 fixed placements. The
 * sphere-cylinder benchmarks share one set of 1024 pairs, built on first use, so that GJK and,
 * where installed, FCL measure the same geometry. Each of these computes its errors before the
 * timed loop and reports them after it. Inputs come from fixed formulas or a fixed seed, which
 * keeps runs comparable.
 */
#include "collision/narrowphase/klConvexCast.h"
#include "collision/narrowphase/klGjkPairDetector.h"
#include "collision/narrowphase/klPointCollector.h"
#include "collision/narrowphase/klSubsimplexConvexCast.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "support/ConvexReference.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#ifdef KELVRA_HAVE_FCL
#include <fcl/geometry/shape/cylinder.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/narrowphase/distance.h>
#endif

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
    // At 20 degrees the eye is at about (0, 10.26, -28.19), exactly 30 from the origin, which is
    // why dividing by 30 below gives a unit direction.
    const klVector3 eye(0.0f, 30.0f * std::sin(elevation), -30.0f * std::cos(elevation));
    const klVector3 right(1.0f, 0.0f, 0.0f);
    // Perpendicular to the view direction (0, -sin, cos): the dot product is -cos * sin + sin *
    // cos = 0.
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
            // The rays are parallel: pixels shift the origin across the image plane and the
            // direction stays the same. With a step of 20 / 256 = 0.078125, row 0 starts 10 units
            // up and row 255 starts 9.92 units down.
            const klVector3 from =
                eye + up * (float(size / 2 - y) * step) + right * (float(size / 2 - x) * step);
            const klVector3 to = from + direction * 60.0f;
            // Slab test of the segment against the box.
            float enter = 0.0f;
            // enter and leave bound the part of the segment inside the slabs seen so far, as
            // fractions of its length. Starting from 0 and 1 excludes crossings behind the origin
            // or past the end.
            float leave = 1.0f;
            for (int i = 0; i < 3; ++i)
            {
                const float d = to[i] - from[i];
                // The segment runs parallel to this slab, and dividing by d would give infinities
                // or NaN. The view direction has no x part, so each ray here takes this branch for
                // the x axis.
                if (d == 0.0f)
                {
                    if (from[i] < boxMin[i] || from[i] > boxMax[i])
                    {
                        // enter never drops below 0, so a leave of -1 makes the final comparison
                        // fail whatever the other axes do.
                        leave = -1.0f;
                    }
                    continue;
                }
                float t0 = (boxMin[i] - from[i]) / d;
                float t1 = (boxMax[i] - from[i]) / d;
                // A negative d meets the upper plane first, so the two are swapped to keep t0 the
                // entry. For the centre ray and a box from -4 to 4, y gives 0.695 and 0.305,
                // swapped to 0.305 and 0.695; z gives 0.429 to 0.571, so the ray is inside from
                // 0.429 to 0.571.
                if (t0 > t1)
                {
                    std::swap(t0, t1);
                }
                enter = std::max(enter, t0);
                leave = std::min(leave, t1);
            }
            // Equality counts as crossing, so a ray that only touches an edge of the box stays a
            // candidate.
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
    // A sphere of radius 0 is a single point, which turns the convex cast into a ray cast.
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
        // Both ends have the same identity rotation, so the cast is a pure translation along the
        // ray.
        const klTransform from(klMatrix3x3::getIdentity(), ray.from);
        const klTransform to(klMatrix3x3::getIdentity(), ray.to);
        if (cast.computeTimeOfImpact(from, to, objectTransform, objectTransform, castResult))
        {
            // A hit counts only if its normal has a usable length; the limit is on the square, so
            // normals of length 0.01 or less are left out.
            hits += castResult.m_hitNormal.length2() > 0.0001f ? 1 : 0;
        }
        benchmark::DoNotOptimize(castResult);
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(int64_t(state.iterations()));
    // How many of the 65,536 image rays passed the box test, and so how long one cycle through the
    // list is.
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
        // The y component of 1 keeps the axis from ever being zero; its length is sqrt(2) for each
        // angle, which run from 0 to 6.0 radians.
        const klQuaternion rotation(klVector3(std::cos(angle), 1.0f, std::sin(angle)), angle);
        posesB.push_back(
            klTransform(rotation, klVector3(8.0f * std::cos(angle), 7.0f, 8.0f * std::sin(angle))));
    }
    const klTransform transformA = klTransform::getIdentity();
    int next = 0;
    for (auto _ : state)
    {
        klVoronoiSimplexSolver simplexSolver;
        // No penetration solver is passed, since these poses never overlap.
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

/// Seeded separated sphere-versus-cylinder pairs at unit scale with sharp cylinders (margin 0), so that
/// both libraries measure the same shapes, with their exact distances. Gaps run from 0.001 to 1.
struct SphereCylinderPairs
{
    // The three vectors run in parallel: index i names one pair, its sphere and its cylinder. The
    // shapes are owned here, and the detectors only borrow raw pointers to them.
    std::vector<RefPair> pairs;
    std::vector<std::unique_ptr<klConvexShape>> spheres;
    std::vector<std::unique_ptr<klConvexShape>> cylinders;

    SphereCylinderPairs()
    {
        std::mt19937 generator(42u);
        while (pairs.size() < 1024)
        {
            const RefPair pair = refRandomPair(generator, REF_CORE_SPHERE, REF_CORE_CYLINDER, 1.0f, 0.0f);
            // Overlapping draws are skipped without being stored, so the loop goes on until
            // exactly 1024 separated pairs are kept. The generator has moved on by then, so the
            // next draw differs.
            if (pair.coresOverlap)
            {
                continue;
            }
            pairs.push_back(pair);
            spheres.push_back(pair.a.make());
            cylinders.push_back(pair.b.make());
        }
    }
};

const SphereCylinderPairs& sphereCylinderPairs()
{
    // Built on the first call and kept until the program ends, so references to the set and
    // pointers to its shapes stay valid across benchmarks.
    static const SphereCylinderPairs s_pairs;
    return s_pairs;
}

/// Accuracy counters of one run: the largest error and the 99.9th percentile of the errors.
void reportErrors(benchmark::State& state, std::vector<double> errors)
{
    // The vector was passed by value, so sorting leaves the caller's order alone. It must not be
    // empty, because back() is read next.
    std::sort(errors.begin(), errors.end());
    state.counters["maxError"] = errors.back();
    // For 1024 errors the index is 1023 * 0.999 = 1021.98, cut to 1021: the third largest error.
    state.counters["p999Error"] = errors[size_t(double(errors.size() - 1) * 0.999)];
}

void BM_Narrowphase_GjkSphereCylinder(benchmark::State& state)
{
    const SphereCylinderPairs& set = sphereCylinderPairs();
    std::vector<double> errors;
    for (size_t i = 0; i < set.pairs.size(); ++i)
    {
        klVoronoiSimplexSolver simplexSolver;
        klGjkPairDetector detector(set.spheres[i].get(), set.cylinders[i].get(), &simplexSolver, nullptr);
        klDiscreteCollisionDetectorInterface::QueryInput input;
        input.m_transformA = set.pairs[i].ta;
        input.m_transformB = set.pairs[i].tb;
        klPointCollector collector;
        detector.findClosestPoints(input, collector, nullptr);
        // A query without a result is entered as an error of 1e18, so it dominates maxError
        // instead of going unnoticed.
        errors.push_back(
            collector.m_hasResult ? std::fabs(double(collector.m_distance) - set.pairs[i].distance) : 1e18);
    }
    size_t next = 0;
    for (auto _ : state)
    {
        klVoronoiSimplexSolver simplexSolver;
        klGjkPairDetector detector(set.spheres[next].get(), set.cylinders[next].get(), &simplexSolver,
                                   nullptr);
        klDiscreteCollisionDetectorInterface::QueryInput input;
        input.m_transformA = set.pairs[next].ta;
        input.m_transformB = set.pairs[next].tb;
        next = next + 1 == set.pairs.size() ? 0 : next + 1;
        klPointCollector collector;
        detector.findClosestPoints(input, collector, nullptr);
        benchmark::DoNotOptimize(collector.m_distance);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    reportErrors(state, errors);
}

BENCHMARK(BM_Narrowphase_GjkSphereCylinder);

#ifdef KELVRA_HAVE_FCL
/// The same pairs as FCL shapes: its cylinder lies along z, so the pose turns z onto the cylinder's axis.
struct FclSphereCylinderPairs
{
    std::vector<fcl::Sphered> spheres;
    std::vector<fcl::Cylinderd> cylinders;
    std::vector<fcl::Transform3d> sphereTransforms;
    std::vector<fcl::Transform3d> cylinderTransforms;

    static fcl::Transform3d toFcl(const klTransform& t, const Eigen::Matrix3d& axisTurn)
    {
        fcl::Transform3d out = fcl::Transform3d::Identity();
        Eigen::Matrix3d basis;
        for (int r = 0; r < 3; ++r)
        {
            for (int c = 0; c < 3; ++c)
            {
                basis(r, c) = double(t.getBasis()[r][c]);
            }
        }
        // The turn stands on the right and so acts first: it takes FCL's z axis to the shape's own
        // axis, and then the basis applies the pose.
        out.linear() = basis * axisTurn;
        out.translation() =
            Eigen::Vector3d(double(t.getOrigin().x()), double(t.getOrigin().y()), double(t.getOrigin().z()));
        return out;
    }

    explicit FclSphereCylinderPairs(const SphereCylinderPairs& set)
    {
        for (const RefPair& pair : set.pairs)
        {
            spheres.emplace_back(double(pair.a.radius));
            // FCL takes the full length of a cylinder, hence twice the half height.
            cylinders.emplace_back(double(pair.b.radius), 2.0 * double(pair.b.halfHeight));
            // A quarter turn about y carries z onto x; a negative quarter turn about x carries z
            // onto y.
            const Eigen::Matrix3d zOntoAxis =
                pair.b.upAxis == 0
                    ? Eigen::AngleAxisd(0.5 * M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix()
                    : Eigen::AngleAxisd(-0.5 * M_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
            // A sphere has no axis to align, so its turn is the identity.
            sphereTransforms.push_back(toFcl(pair.ta, Eigen::Matrix3d::Identity()));
            cylinderTransforms.push_back(toFcl(pair.tb, zOntoAxis));
        }
    }
};

void BM_Narrowphase_FclSphereCylinder(benchmark::State& state)
{
    const SphereCylinderPairs& set = sphereCylinderPairs();
    const FclSphereCylinderPairs peer(set);
    const fcl::DistanceRequestd request;
    std::vector<double> errors;
    for (size_t i = 0; i < set.pairs.size(); ++i)
    {
        fcl::DistanceResultd result;
        // FCL is given pointers into the vectors of peer, which is complete before the first query
        // and outlives the loop.
        fcl::distance(&peer.spheres[i], peer.sphereTransforms[i], &peer.cylinders[i],
                      peer.cylinderTransforms[i], request, result);
        errors.push_back(std::fabs(result.min_distance - set.pairs[i].distance));
    }
    size_t next = 0;
    for (auto _ : state)
    {
        fcl::DistanceResultd result;
        fcl::distance(&peer.spheres[next], peer.sphereTransforms[next], &peer.cylinders[next],
                      peer.cylinderTransforms[next], request, result);
        next = next + 1 == set.pairs.size() ? 0 : next + 1;
        benchmark::DoNotOptimize(result.min_distance);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    reportErrors(state, errors);
}

BENCHMARK(BM_Narrowphase_FclSphereCylinder);
#endif

} // namespace
