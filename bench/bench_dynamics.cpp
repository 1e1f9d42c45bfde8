// Simulation steps of swinging chains (ball joints), of boxes tumbled into a heap and of the 20-row pyramid,
// with ODE's quick step on the same scenes where ODE is installed: the same bodies, initial poses, joints,
// time step (1/60 s), gravity and iteration count (10), sleeping off in both engines.
//
// The pile: the pile scene's boxes, dropped with seeded random offsets and orientations from about ten
// layers over an area that grows with their count; every box has landed after 3 s. Steps 300 to 420 (5 s to
// 7 s) are timed, and the pile is checked afterwards in each engine: every box above the ground, within the
// drop height (20 m) of the drop area, and slower than 5 m/s.

#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "dynamics/klPoint2PointConstraint.h"
#include "dynamics/klRigidBody.h"
#include "dynamics/klSimulationWorld.h"
#include "tools/boxes/klBoxScenes.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef KELVRA_HAVE_ODE
#include <ode/ode.h>
#endif

namespace
{

const float BENCH_STEP = 1.0f / 60.0f;
const int BENCH_ITERATIONS = 10;
const int CHAIN_LINKS = 10;
// Steps before timing: the chains are swinging, and the pyramid has settled.
const int CHAIN_WARM_UP_STEPS = 30;
const int BOX_WARM_UP_STEPS = 240;
// The pile's timed window: steps from 5 s on, after every box has landed.
const int PILE_WARM_UP_STEPS = 300;
const int PILE_TIMED_STEPS = 120;
// Bounds of a pile that has not exploded: speed, and reach beyond the drop area's half width (boxes that land
// on the heap's flank may tumble away from it, but not farther than the height they fell from).
const float PILE_MAX_SPEED = 5.0f;
const float PILE_MAX_SPREAD = 20.0f;

/// Times one step of scene per benchmark iteration after warmUp untimed steps; bodies per step as items.
template <typename Scene>
void timeSteps(benchmark::State& state, Scene& scene, int warmUp, std::int64_t bodies)
{
    for (int i = 0; i < warmUp; ++i)
    {
        scene.step();
    }
    for (auto _ : state)
    {
        scene.step();
    }
    benchmark::DoNotOptimize(scene.lastY());
    state.SetItemsProcessed(state.iterations() * bodies);
}

/// How far the pile's boxes are from a heap at rest on the ground: their largest speed and their largest
/// horizontal distance from the centre (along x or z), and their lowest centre height.
struct PileState
{
    float m_fastest = 0.0f;
    float m_reach = 0.0f;
    float m_lowest = 1e30f;

    void add(const klVector3& position, const klVector3& velocity)
    {
        m_fastest = klMax(m_fastest, velocity.length());
        m_reach = klMax(m_reach, klMax(std::fabs(position.x()), std::fabs(position.z())));
        m_lowest = klMin(m_lowest, position.y());
    }
};

/// Times the pile's window and then checks that it is a heap, not an explosion: an error otherwise.
template <typename Scene>
void timePile(benchmark::State& state, Scene& scene, int count)
{
    timeSteps(state, scene, PILE_WARM_UP_STEPS, scene.bodyCount());
    const PileState pile = scene.pileState();
    state.counters["fastest"] = double(pile.m_fastest);
    state.counters["reach"] = double(pile.m_reach);
    if (!(pile.m_fastest < PILE_MAX_SPEED) ||
        !(pile.m_reach < klBoxScene::pileHalfWidth(count) + PILE_MAX_SPREAD) || !(pile.m_lowest > 0.0f))
    {
        state.SkipWithError("the pile is not at rest");
    }
}

/// Where link i of chain c starts: chains hang from a grid of pivots 3 m apart and start horizontal along
/// x, so every step moves them.
klVector3 linkPosition(int chain, int link)
{
    const int side = 32;
    return klVector3(3.0f * float(chain % side) + 0.5f + float(link) * 0.25f, 0.0f,
                     3.0f * float(chain / side));
}

/// Chains of CHAIN_LINKS bodies (mass 1, sphere radius 0.1, links 0.25 apart) in a simulation world.
class ChainScene
{
public:
    explicit ChainScene(int bodyCount)
        : m_dispatcher(&m_configuration)
        , m_world(&m_dispatcher, &m_broadphase, &m_configuration)
        , m_sphere(0.1f)
    {
        m_world.getSolverInfo().m_iterationCount = BENCH_ITERATIONS;
        m_world.setSleepingEnabled(false);
        const int chains = bodyCount / CHAIN_LINKS;
        const klVector3 inertia(0.004f, 0.004f, 0.004f);
        for (int c = 0; c < chains; ++c)
        {
            klRigidBody* above = nullptr;
            for (int i = 0; i < CHAIN_LINKS; ++i)
            {
                m_bodies.emplace_back(new klRigidBody(1.0f, nullptr, &m_sphere, inertia));
                klRigidBody* link = m_bodies.back().get();
                klTransform start;
                start.setOrigin(linkPosition(c, i));
                link->setBodyTransform(start);
                m_world.addRigidBody(link);
                const klVector3 back(-0.125f, 0.0f, 0.0f);
                m_joints.emplace_back(above == nullptr
                                          ? new klPoint2PointConstraint(*link, back * 4.0f)
                                          : new klPoint2PointConstraint(*link, *above, back, -back));
                m_world.addConstraint(m_joints.back().get(), true);
                above = link;
            }
        }
    }

    ~ChainScene()
    {
        for (const auto& joint : m_joints)
        {
            m_world.removeConstraint(joint.get());
        }
        for (const auto& body : m_bodies)
        {
            m_world.removeRigidBody(body.get());
        }
    }

    void step() { m_world.stepSimulation(BENCH_STEP, 1, BENCH_STEP); }

    float lastY() const { return m_bodies.back()->getBodyPosition().y(); }

private:
    klDefaultCollisionConfiguration m_configuration;
    klCollisionDispatcher m_dispatcher;
    klDbvtBroadphase m_broadphase;
    klSimulationWorld m_world;
    klSphereShape m_sphere;
    std::vector<std::unique_ptr<klRigidBody>> m_bodies;
    std::vector<std::unique_ptr<klPoint2PointConstraint>> m_joints;
};

void BM_Dynamics_ChainStep(benchmark::State& state)
{
    ChainScene scene(int(state.range(0)));
    timeSteps(state, scene, CHAIN_WARM_UP_STEPS, state.range(0));
}

BENCHMARK(BM_Dynamics_ChainStep)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

/// A box scene of the kelvra-boxes builders, stepped one fixed step at a time with sleeping off.
class BoxScene
{
public:
    BoxScene(const char* name, const klBoxSceneOptions& options)
        : m_scene(name, options)
    {
        m_scene.world().getSolverInfo().m_iterationCount = BENCH_ITERATIONS;
        m_scene.world().setSleepingEnabled(false);
    }

    void step() { m_scene.step(1); }

    float lastY() const { return m_scene.bodies().back()->getBodyPosition().y(); }

    std::int64_t bodyCount() const { return std::int64_t(m_scene.bodies().size()); }

    PileState pileState() const
    {
        PileState pile;
        for (const klRigidBody* box : m_scene.bodies())
        {
            pile.add(box->getBodyPosition(), box->getLinearVelocity());
        }
        return pile;
    }

private:
    klBoxScene m_scene;
};

void BM_Dynamics_BoxPileStep(benchmark::State& state)
{
    klBoxSceneOptions options;
    options.pileCount = int(state.range(0));
    BoxScene scene("pile", options);
    timePile(state, scene, options.pileCount);
}

BENCHMARK(BM_Dynamics_BoxPileStep)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(PILE_TIMED_STEPS)
    ->Unit(benchmark::kMillisecond);

void BM_Dynamics_PyramidStep(benchmark::State& state)
{
    BoxScene scene("pyramid", klBoxSceneOptions());
    timeSteps(state, scene, BOX_WARM_UP_STEPS, scene.bodyCount());
}

BENCHMARK(BM_Dynamics_PyramidStep)->Unit(benchmark::kMillisecond);

#ifdef KELVRA_HAVE_ODE

/// An ODE world with a hash space that is collided every step: contacts (up to four per pair, friction 0.25,
/// the pair friction of the scenes' 0.5 and 0.5) live for one step, as the world's contacts above do.
class OdeScene
{
public:
    OdeScene()
    {
        dInitODE2(0);
        m_world = dWorldCreate();
        m_space = dHashSpaceCreate(nullptr);
        m_contacts = dJointGroupCreate(0);
        dWorldSetGravity(m_world, 0.0, -10.0, 0.0);
        dWorldSetQuickStepNumIterations(m_world, BENCH_ITERATIONS);
        dWorldSetERP(m_world, 0.2);
        dWorldSetAutoDisableFlag(m_world, 0);
    }

    ~OdeScene()
    {
        dJointGroupDestroy(m_contacts);
        dSpaceDestroy(m_space);
        dWorldDestroy(m_world);
        dCloseODE();
    }

    OdeScene(const OdeScene&) = delete;
    OdeScene& operator=(const OdeScene&) = delete;

    /// A body of mass 1 at the pose with the geom (already in the space) attached.
    dBodyID addBody(const klTransform& pose, dGeomID geom, const dMass& mass)
    {
        dBodyID body = dBodyCreate(m_world);
        dBodySetMass(body, &mass);
        const klVector3& position = pose.getOrigin();
        dBodySetPosition(body, (double)position.x(), (double)position.y(), (double)position.z());
        const klQuaternion rotation = pose.getRotation();
        const dQuaternion q = {(double)rotation.w(), (double)rotation.x(), (double)rotation.y(),
                               (double)rotation.z()};
        dBodySetQuaternion(body, q);
        dGeomSetBody(geom, body);
        m_last = body;
        m_bodies.push_back(body);
        return body;
    }

    void step()
    {
        dSpaceCollide(m_space, this, &nearCallback);
        dWorldQuickStep(m_world, (double)BENCH_STEP);
        dJointGroupEmpty(m_contacts);
    }

    double lastY() const { return dBodyGetPosition(m_last)[1]; }

    std::int64_t bodyCount() const { return std::int64_t(m_bodies.size()); }

    PileState pileState() const
    {
        PileState pile;
        for (dBodyID body : m_bodies)
        {
            const dReal* p = dBodyGetPosition(body);
            const dReal* v = dBodyGetLinearVel(body);
            pile.add(klVector3(float(p[0]), float(p[1]), float(p[2])),
                     klVector3(float(v[0]), float(v[1]), float(v[2])));
        }
        return pile;
    }

    dWorldID world() const { return m_world; }

    dSpaceID space() const { return m_space; }

private:
    static void nearCallback(void* data, dGeomID a, dGeomID b)
    {
        OdeScene* scene = static_cast<OdeScene*>(data);
        dBodyID bodyA = dGeomGetBody(a);
        dBodyID bodyB = dGeomGetBody(b);
        if (bodyA != nullptr && bodyB != nullptr && dAreConnected(bodyA, bodyB))
        {
            return;
        }
        dContact contacts[4];
        const int count = dCollide(a, b, 4, &contacts[0].geom, sizeof(dContact));
        for (int i = 0; i < count; ++i)
        {
            contacts[i].surface.mode = dContactApprox1;
            contacts[i].surface.mu = 0.25;
            dJointID joint = dJointCreateContact(scene->m_world, scene->m_contacts, &contacts[i]);
            dJointAttach(joint, bodyA, bodyB);
        }
    }

    dWorldID m_world = nullptr;
    dSpaceID m_space = nullptr;
    dJointGroupID m_contacts = nullptr;
    dBodyID m_last = nullptr;
    std::vector<dBodyID> m_bodies;
};

/// The chains in ODE: sphere geoms and ball joints at the same anchors.
void buildOdeChains(OdeScene& scene, int bodyCount)
{
    dMass mass;
    dMassSetSphereTotal(&mass, 1.0, 0.1);
    for (int c = 0; c < bodyCount / CHAIN_LINKS; ++c)
    {
        dBodyID above = nullptr;
        for (int i = 0; i < CHAIN_LINKS; ++i)
        {
            const klVector3 p = linkPosition(c, i);
            klTransform pose;
            pose.setOrigin(p);
            dBodyID link = scene.addBody(pose, dCreateSphere(scene.space(), 0.1), mass);
            dJointID joint = dJointCreateBall(scene.world(), nullptr);
            dJointAttach(joint, link, above);
            dJointSetBallAnchor(joint, double(p.x()) - (above == nullptr ? 0.5 : 0.125), (double)p.y(),
                                (double)p.z());
            above = link;
        }
    }
}

/// A box scene in ODE: the ground plane and unit boxes at the poses the scene builder gives.
void buildOdeBoxes(OdeScene& scene, const char* name, const klBoxSceneOptions& options)
{
    dCreatePlane(scene.space(), 0.0, 1.0, 0.0, 0.0);
    dMass mass;
    dMassSetBoxTotal(&mass, 1.0, 1.0, 1.0, 1.0);
    const klBoxScene reference(name, options);
    for (const klRigidBody* box : reference.bodies())
    {
        scene.addBody(box->getBodyTransform(), dCreateBox(scene.space(), 1.0, 1.0, 1.0), mass);
    }
}

void BM_Dynamics_OdeChainStep(benchmark::State& state)
{
    OdeScene scene;
    buildOdeChains(scene, int(state.range(0)));
    timeSteps(state, scene, CHAIN_WARM_UP_STEPS, scene.bodyCount());
}

BENCHMARK(BM_Dynamics_OdeChainStep)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Dynamics_OdeBoxPileStep(benchmark::State& state)
{
    OdeScene scene;
    klBoxSceneOptions options;
    options.pileCount = int(state.range(0));
    buildOdeBoxes(scene, "pile", options);
    timePile(state, scene, options.pileCount);
}

BENCHMARK(BM_Dynamics_OdeBoxPileStep)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(PILE_TIMED_STEPS)
    ->Unit(benchmark::kMillisecond);

void BM_Dynamics_OdePyramidStep(benchmark::State& state)
{
    OdeScene scene;
    buildOdeBoxes(scene, "pyramid", klBoxSceneOptions());
    timeSteps(state, scene, BOX_WARM_UP_STEPS, scene.bodyCount());
}

BENCHMARK(BM_Dynamics_OdePyramidStep)->Unit(benchmark::kMillisecond);

#endif

} // namespace
