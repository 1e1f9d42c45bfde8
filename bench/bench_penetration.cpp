// The two penetration solvers side by side on the same overlapping pairs: the direction-sampling solver
// and the GJK/EPA solver, called directly as the GJK detector calls them.

#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"
#include "collision/narrowphase/klMinkowskiPenetrationDepthSolver.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"

#include <benchmark/benchmark.h>

namespace
{

// The values double as the benchmark argument, which runSolver compares with state.range(0).
enum PenetrationPair
{
    PAIR_BOX_BOX = 0,
    PAIR_BALL_IN_CYLINDER = 1
};

// One body serves both solvers, so shapes, poses and call are the same and only the solver type
// differs between the two timings.
template <typename Solver>
void runSolver(benchmark::State& state)
{
    klBoxShape boxA(klVector3(1.0f, 0.5f, 0.5f));
    klBoxShape boxB(klVector3(1.0f, 1.0f, 1.0f));
    klSphereShape ball(0.3f);
    klCylinderShape cylinder(klVector3(1.0f, 2.0f, 1.0f));
    const bool boxes = state.range(0) == PAIR_BOX_BOX;
    // A box pointer and a sphere pointer have no common type for the conditional, so one side is
    // cast to the shared base.
    const klConvexShape* a = boxes ? static_cast<const klConvexShape*>(&boxA) : &ball;
    const klConvexShape* b = boxes ? static_cast<const klConvexShape*>(&boxB) : &cylinder;
    // The ball's centre lies sqrt(0.04 + 0.49) = 0.73 from the cylinder's axis, inside its radius
    // of 1, so this is a deep overlap and not a grazing one.
    const klTransform ta =
        boxes ? klTransform(klQuaternion(klVector3(0.0f, 1.0f, 0.0f), 0.3f), klVector3(-1.6f, 0.1f, 0.0f))
              : klTransform(klQuaternion::getIdentity(), klVector3(0.2f, 0.5f, 0.7f));
    const klTransform tb = klTransform::getIdentity();
    Solver solver;
    // The solver and the simplex are created once and reused by each iteration, so their
    // construction is not timed.
    klVoronoiSimplexSolver simplex;
    for (auto _ : state)
    {
        // Declared inside the loop so that no vector carries over from the previous iteration.
        klVector3 v(0.0f, 0.0f, 0.0f);
        klVector3 pointOnA;
        klVector3 pointOnB;
        const bool found =
            solver.calcPenDepth(simplex, a, b, ta, tb, v, pointOnA, pointOnB, nullptr, nullptr);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(pointOnA);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Penetration_Sampling(benchmark::State& state)
{
    runSolver<klMinkowskiPenetrationDepthSolver>(state);
}

void BM_Penetration_GjkEpa(benchmark::State& state)
{
    runSolver<klGjkEpaPenetrationDepthSolver>(state);
}

} // namespace

BENCHMARK(BM_Penetration_Sampling)->Arg(PAIR_BOX_BOX)->Arg(PAIR_BALL_IN_CYLINDER)->ArgName("pair");
BENCHMARK(BM_Penetration_GjkEpa)->Arg(PAIR_BOX_BOX)->Arg(PAIR_BALL_IN_CYLINDER)->ArgName("pair");
