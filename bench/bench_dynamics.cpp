// Simulation steps of swinging chains (ball joints), of boxes falling into a pile and of the 20-row pyramid,
// with ODE's quick step on the same scenes where ODE is installed: the same bodies, joints, time step
// (1/60 s), gravity and iteration count (10).

#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "dynamics/klPoint2PointConstraint.h"
#include "dynamics/klRigidBody.h"
#include "dynamics/klSimulationWorld.h"
#include "tools/boxes/klBoxScenes.h"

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
const int WARM_UP_STEPS = 30;

/// Where link i of chain c starts: chains hang from a grid of pivots 2 m apart and start horizontal
/// along x, so every step moves them.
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
    for (int i = 0; i < WARM_UP_STEPS; ++i)
    {
        scene.step();
    }
    for (auto _ : state)
    {
        scene.step();
    }
    benchmark::DoNotOptimize(scene.lastY());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Dynamics_ChainStep)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

#ifdef KELVRA_HAVE_ODE

/// Contact joints for touching geoms, as a simulation step of ODE needs them (the chains' links never
/// touch, so this only pays for the pair search, like the broadphase pass of the world above).
void odeNearCallback(void* data, dGeomID a, dGeomID b)
{
    dBodyID bodyA = dGeomGetBody(a);
    dBodyID bodyB = dGeomGetBody(b);
    if (bodyA != nullptr && bodyB != nullptr && dAreConnected(bodyA, bodyB))
    {
        return;
    }
    dContact contacts[4];
    const int count = dCollide(a, b, 4, &contacts[0].geom, sizeof(dContact));
    void** scene = static_cast<void**>(data);
    for (int i = 0; i < count; ++i)
    {
        contacts[i].surface.mode = 0;
        contacts[i].surface.mu = 0.5;
        dJointID joint = dJointCreateContact(static_cast<dWorldID>(scene[0]),
                                             static_cast<dJointGroupID>(scene[1]), &contacts[i]);
        dJointAttach(joint, bodyA, bodyB);
    }
}

/// The same chains in ODE: sphere geoms in a hash space collided every step, ball joints, dWorldQuickStep
/// with the same iteration count.
class OdeChainScene
{
public:
    explicit OdeChainScene(int bodyCount)
    {
        dInitODE2(0);
        m_world = dWorldCreate();
        m_space = dHashSpaceCreate(nullptr);
        m_contacts = dJointGroupCreate(0);
        dWorldSetGravity(m_world, 0.0, -10.0, 0.0);
        dWorldSetQuickStepNumIterations(m_world, BENCH_ITERATIONS);
        dWorldSetERP(m_world, 0.2);
        dWorldSetAutoDisableFlag(m_world, 0);
        const int chains = bodyCount / CHAIN_LINKS;
        for (int c = 0; c < chains; ++c)
        {
            dBodyID above = nullptr;
            for (int i = 0; i < CHAIN_LINKS; ++i)
            {
                dBodyID link = dBodyCreate(m_world);
                dMass mass;
                dMassSetSphereTotal(&mass, 1.0, 0.1);
                dBodySetMass(link, &mass);
                const klVector3 p = linkPosition(c, i);
                dBodySetPosition(link, p.x(), p.y(), p.z());
                dGeomSetBody(dCreateSphere(m_space, 0.1), link);
                dJointID joint = dJointCreateBall(m_world, nullptr);
                dJointAttach(joint, link, above);
                const double pivotX = double(p.x()) - (above == nullptr ? 0.5 : 0.125);
                dJointSetBallAnchor(joint, pivotX, p.y(), p.z());
                above = link;
                m_last = link;
            }
        }
    }

    ~OdeChainScene()
    {
        dJointGroupDestroy(m_contacts);
        dSpaceDestroy(m_space);
        dWorldDestroy(m_world);
        dCloseODE();
    }

    OdeChainScene(const OdeChainScene&) = delete;
    OdeChainScene& operator=(const OdeChainScene&) = delete;

    void step()
    {
        void* scene[2] = {m_world, m_contacts};
        dSpaceCollide(m_space, scene, &odeNearCallback);
        dWorldQuickStep(m_world, BENCH_STEP);
        dJointGroupEmpty(m_contacts);
    }

    double lastY() const { return dBodyGetPosition(m_last)[1]; }

private:
    dWorldID m_world = nullptr;
    dSpaceID m_space = nullptr;
    dJointGroupID m_contacts = nullptr;
    dBodyID m_last = nullptr;
};

void BM_Dynamics_OdeChainStep(benchmark::State& state)
{
    OdeChainScene scene(int(state.range(0)));
    for (int i = 0; i < WARM_UP_STEPS; ++i)
    {
        scene.step();
    }
    for (auto _ : state)
    {
        scene.step();
    }
    benchmark::DoNotOptimize(scene.lastY());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Dynamics_OdeChainStep)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

#endif

/// Steps of a box scene after its first two seconds. Sleeping is off here and in ODE's scene, so both
/// engines step every body.
void runBoxScene(benchmark::State& state, const char* name, const klBoxSceneOptions& options)
{
    klBoxScene scene(name, options);
    scene.world().getSolverInfo().m_iterationCount = BENCH_ITERATIONS;
    scene.world().setSleepingEnabled(false);
    scene.step(120);
    for (auto _ : state)
    {
        scene.step(1);
    }
    benchmark::DoNotOptimize(scene.bodies().back()->getBodyPosition().y());
    state.SetItemsProcessed(state.iterations() * int64_t(scene.bodies().size()));
}

void BM_Dynamics_BoxPileStep(benchmark::State& state)
{
    klBoxSceneOptions options;
    options.pileCount = int(state.range(0));
    runBoxScene(state, "pile", options);
}

BENCHMARK(BM_Dynamics_BoxPileStep)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Dynamics_PyramidStep(benchmark::State& state)
{
    runBoxScene(state, "pyramid", klBoxSceneOptions());
}

BENCHMARK(BM_Dynamics_PyramidStep)->Unit(benchmark::kMillisecond);

#ifdef KELVRA_HAVE_ODE

/// The box scenes in ODE: unit boxes (mass 1) over a plane, the same placements as the scene builders,
/// friction 0.25 (the pair friction of the scenes' 0.5 and 0.5) and up to four contacts per pair.
class OdeBoxScene
{
public:
    OdeBoxScene(const char* name, int count)
    {
        dInitODE2(0);
        m_world = dWorldCreate();
        m_space = dHashSpaceCreate(nullptr);
        m_contacts = dJointGroupCreate(0);
        dWorldSetGravity(m_world, 0.0, -10.0, 0.0);
        dWorldSetQuickStepNumIterations(m_world, BENCH_ITERATIONS);
        dWorldSetERP(m_world, 0.2);
        dWorldSetAutoDisableFlag(m_world, 0);
        dCreatePlane(m_space, 0.0, 1.0, 0.0, 0.0);
        klBoxSceneOptions options;
        options.pileCount = count;
        // The placements come from the scene builder itself, so both engines start from the same poses.
        klBoxScene reference(name, options);
        for (const klRigidBody* box : reference.bodies())
        {
            dBodyID body = dBodyCreate(m_world);
            dMass mass;
            dMassSetBoxTotal(&mass, 1.0, 1.0, 1.0, 1.0);
            dBodySetMass(body, &mass);
            const klVector3& p = box->getBodyPosition();
            dBodySetPosition(body, p.x(), p.y(), p.z());
            dGeomSetBody(dCreateBox(m_space, 1.0, 1.0, 1.0), body);
            m_last = body;
            ++m_bodyCount;
        }
    }

    ~OdeBoxScene()
    {
        dJointGroupDestroy(m_contacts);
        dSpaceDestroy(m_space);
        dWorldDestroy(m_world);
        dCloseODE();
    }

    OdeBoxScene(const OdeBoxScene&) = delete;
    OdeBoxScene& operator=(const OdeBoxScene&) = delete;

    void step()
    {
        void* scene[2] = {m_world, m_contacts};
        dSpaceCollide(m_space, scene, &odeBoxNearCallback);
        dWorldQuickStep(m_world, BENCH_STEP);
        dJointGroupEmpty(m_contacts);
    }

    double lastY() const { return dBodyGetPosition(m_last)[1]; }

    int bodyCount() const { return m_bodyCount; }

private:
    static void odeBoxNearCallback(void* data, dGeomID a, dGeomID b)
    {
        dBodyID bodyA = dGeomGetBody(a);
        dBodyID bodyB = dGeomGetBody(b);
        dContact contacts[4];
        const int count = dCollide(a, b, 4, &contacts[0].geom, sizeof(dContact));
        void** scene = static_cast<void**>(data);
        for (int i = 0; i < count; ++i)
        {
            contacts[i].surface.mode = dContactApprox1;
            contacts[i].surface.mu = 0.25;
            dJointID joint = dJointCreateContact(static_cast<dWorldID>(scene[0]),
                                                 static_cast<dJointGroupID>(scene[1]), &contacts[i]);
            dJointAttach(joint, bodyA, bodyB);
        }
    }

    dWorldID m_world = nullptr;
    dSpaceID m_space = nullptr;
    dJointGroupID m_contacts = nullptr;
    dBodyID m_last = nullptr;
    int m_bodyCount = 0;
};

void runOdeBoxScene(benchmark::State& state, const char* name, int count)
{
    OdeBoxScene scene(name, count);
    for (int i = 0; i < 120; ++i)
    {
        scene.step();
    }
    for (auto _ : state)
    {
        scene.step();
    }
    benchmark::DoNotOptimize(scene.lastY());
    state.SetItemsProcessed(state.iterations() * int64_t(scene.bodyCount()));
}

void BM_Dynamics_OdeBoxPileStep(benchmark::State& state)
{
    runOdeBoxScene(state, "pile", int(state.range(0)));
}

BENCHMARK(BM_Dynamics_OdeBoxPileStep)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Dynamics_OdePyramidStep(benchmark::State& state)
{
    runOdeBoxScene(state, "pyramid", 0);
}

BENCHMARK(BM_Dynamics_OdePyramidStep)->Unit(benchmark::kMillisecond);

#endif

} // namespace
