// The simulation world: integration, damping, the constraint solver and sleeping, against closed forms.

#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "dynamics/klGeneric6DofConstraint.h"
#include "dynamics/klMotionState.h"
#include "dynamics/klPoint2PointConstraint.h"
#include "dynamics/klRigidBody.h"
#include "dynamics/klSequentialImpulseSolver.h"
#include "dynamics/klSimulationWorld.h"
#include "math/klSerializer.h"
#include "support/VectorAssertions.h"
#include "support/klCountingAllocator.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const float STEP = 1.0f / 60.0f;
const float GRAVITY = 10.0f;

/// A simulation world that owns the bodies, shapes, motion states and constraints a test adds.
class SimulationWorldTest : public ::testing::Test
{
protected:
    /// A body of the given mass and inertia diagonal with a small sphere (radius 0.1) at position.
    klRigidBody* addBody(float mass, const klVector3& position, const klVector3& inertia)
    {
        klTransform start;
        start.setOrigin(position);
        m_states.emplace_back(new klDefaultMotionState(start));
        klRigidBody* body = new klRigidBody(mass, m_states.back().get(), &m_sphere, inertia);
        m_bodies.emplace_back(body);
        m_world.addRigidBody(body);
        return body;
    }

    klRigidBody* addBall(const klVector3& position)
    {
        return addBody(1.0f, position, klVector3(0.01f, 0.01f, 0.01f));
    }

    template <typename Constraint>
    Constraint* keep(Constraint* constraint)
    {
        m_constraints.emplace_back(constraint);
        return constraint;
    }

    void run(int steps)
    {
        for (int i = 0; i < steps; ++i)
        {
            m_world.stepSimulation(STEP, 1, STEP);
        }
    }

    /// A chain of count links of mass 1 and length 1 hanging from the world origin, top link first.
    std::vector<klPoint2PointConstraint*> hangChain(int count)
    {
        std::vector<klPoint2PointConstraint*> joints;
        klRigidBody* above = nullptr;
        for (int i = 0; i < count; ++i)
        {
            klRigidBody* link =
                addBody(1.0f, klVector3(0.0f, -0.5f - float(i), 0.0f), klVector3(0.1f, 0.1f, 0.1f));
            klPoint2PointConstraint* joint =
                above == nullptr
                    ? keep(new klPoint2PointConstraint(*link, klVector3(0.0f, 0.5f, 0.0f)))
                    : keep(new klPoint2PointConstraint(*link, *above, klVector3(0.0f, 0.5f, 0.0f),
                                                       klVector3(0.0f, -0.5f, 0.0f)));
            m_world.addConstraint(joint, true);
            joints.push_back(joint);
            above = link;
        }
        return joints;
    }

    klSphereShape m_sphere{0.1f};
    std::vector<std::unique_ptr<klDefaultMotionState>> m_states;
    std::vector<std::unique_ptr<klRigidBody>> m_bodies;
    std::vector<std::unique_ptr<klTypedConstraint>> m_constraints;
    klDefaultCollisionConfiguration m_configuration;
    klCollisionDispatcher m_dispatcher{&m_configuration};
    klDbvtBroadphase m_broadphase;
    klSimulationWorld m_world{&m_dispatcher, &m_broadphase, &m_configuration};
};

} // namespace

TEST_F(SimulationWorldTest, FreeFallFollowsSemiImplicitEuler)
{
    klRigidBody* ball = addBall(klVector3(0.0f, 100.0f, 0.0f));
    const int steps = 60;
    run(steps);
    // v_n = -g n h and y_n = y_0 - g h^2 n (n + 1) / 2 for velocity first, then position.
    EXPECT_NEAR(ball->getLinearVelocity().y(), -GRAVITY * STEP * steps, 1e-4f);
    EXPECT_NEAR(ball->getBodyPosition().y(), 100.0f - GRAVITY * STEP * STEP * steps * (steps + 1) * 0.5f,
                1e-3f);
    // The motion state receives every new transform.
    const klDefaultMotionState* state = static_cast<const klDefaultMotionState*>(ball->getMotionState());
    EXPECT_TRUE(state->m_graphicsTransform == ball->getBodyTransform());

    // Sub-stepping: two fixed steps fit into 1/30 s; half a step waits for the other half.
    EXPECT_EQ(m_world.stepSimulation(2.0f * STEP, 2, STEP), 2);
    EXPECT_EQ(m_world.stepSimulation(0.5f * STEP, 1, STEP), 0);
    EXPECT_EQ(m_world.stepSimulation(0.5f * STEP, 1, STEP), 1);
    EXPECT_EQ(m_world.stepSimulation(10.0f * STEP, 3, STEP), 3);
    EXPECT_EQ(m_world.stepSimulation(std::nanf(""), 1, STEP), 0);
    EXPECT_EQ(m_world.stepSimulation(STEP, 1, 0.0f), 0);
    EXPECT_EQ(m_world.stepSimulation(STEP, 0, 0.0f), 1);
    EXPECT_TRUE(std::isfinite(ball->getBodyPosition().y()));
}

TEST_F(SimulationWorldTest, DampingAndSpinHaveClosedForms)
{
    m_world.setGravity(klVector3(0.0f, 0.0f, 0.0f));
    klRigidBody* ball = addBody(1.0f, klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 2.0f, 3.0f));
    ball->setDampingFactors(0.5f, 0.75f);
    ball->setLinearVelocity(klVector3(2.0f, 0.0f, 0.0f));
    ball->setAngularVelocity(klVector3(0.0f, 0.0f, 4.0f));
    ball->setSleepingThresholds(0.0f, 0.0f);
    run(60);
    // A damping d removes the share d of the velocity per second: v(1 s) = v0 (1 - d).
    EXPECT_NEAR(ball->getLinearVelocity().x(), 2.0f * 0.5f, 1e-4f);
    EXPECT_NEAR(ball->getAngularVelocity().z(), 4.0f * 0.25f, 1e-4f);

    // Without damping a spin about a principal axis turns the body by w t.
    klRigidBody* spinner = addBody(1.0f, klVector3(5.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    spinner->setAngularVelocity(klVector3(0.0f, 0.0f, KL_HALF_PI));
    run(60);
    const klMatrix3x3& basis = spinner->getBodyTransform().getBasis();
    EXPECT_TRUE(vec3Near(basis.getColumn(0), klVector3(0.0f, 1.0f, 0.0f), 1e-4f));
    EXPECT_TRUE(vec3Near(basis.getColumn(2), klVector3(0.0f, 0.0f, 1.0f), 1e-5f));
    EXPECT_TRUE(vec3Near(spinner->getBodyPosition(), klVector3(5.0f, 0.0f, 0.0f), 0.0f));
}

TEST_F(SimulationWorldTest, PendulumPeriodMatchesClosedForm)
{
    struct PendulumCase
    {
        const char* name;
        float inertia;
    };

    // A body with inertia I about its centre, held at distance L from it, swings as a physical pendulum:
    // T = 2 pi sqrt((I + m L^2) / (m g L)), times 1 + a^2 / 16 for the amplitude a.
    const PendulumCase cases[] = {{"nearly a point mass", 0.01f}, {"large inertia", 0.25f}};
    const float length = 1.0f;
    const float amplitude = 0.1f;
    for (const PendulumCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const klVector3 start(length * std::sin(amplitude), -length * std::cos(amplitude), 0.0f);
        klRigidBody* bob = addBody(1.0f, start, klVector3(c.inertia, c.inertia, c.inertia));
        // The swing is slower than the default sleeping thresholds.
        bob->setSleepingThresholds(0.0f, 0.0f);
        klPoint2PointConstraint* joint = keep(new klPoint2PointConstraint(*bob, -start));
        m_world.addConstraint(joint);
        // Times of the downward zero crossings of x (from + to -), interpolated within the step.
        std::vector<float> crossings;
        float previousX = bob->getBodyPosition().x();
        for (int i = 1; i <= 60 * 10 && crossings.size() < 4; ++i)
        {
            run(1);
            const float x = bob->getBodyPosition().x();
            if (previousX > 0.0f && x <= 0.0f)
            {
                crossings.push_back(STEP * (float(i - 1) + previousX / (previousX - x)));
            }
            previousX = x;
            // The joint holds the bob on its circle.
            ASSERT_NEAR(bob->getBodyTransform()(-start).length(), 0.0f, 2e-3f);
        }
        ASSERT_EQ(crossings.size(), 4u);
        const float period = (crossings[3] - crossings[0]) / 3.0f;
        const float pivotInertia = c.inertia + length * length;
        const float expected =
            KL_2_PI * std::sqrt(pivotInertia / (GRAVITY * length)) * (1.0f + amplitude * amplitude / 16.0f);
        EXPECT_NEAR(period, expected, 0.01f * expected);
        m_world.removeConstraint(joint);
        m_world.removeRigidBody(bob);
    }
}

TEST_F(SimulationWorldTest, SwingingPendulumDoesNotGainEnergy)
{
    const klVector3 start(std::sin(1.0f), -std::cos(1.0f), 0.0f);
    const float inertia = 0.1f;
    klRigidBody* bob = addBody(1.0f, start, klVector3(inertia, inertia, inertia));
    m_world.addConstraint(keep(new klPoint2PointConstraint(*bob, -start)));
    auto energy = [&]()
    {
        const klVector3 w = bob->getAngularVelocity();
        return 0.5f * bob->getLinearVelocity().length2() + 0.5f * inertia * w.length2() +
               GRAVITY * bob->getBodyPosition().y();
    };
    const float initial = energy();
    // The swing's whole energy scale is m g L (1 x 10 x 1); allow 0.5 % of it for the discrete rhythm.
    const float allowance = 0.005f * GRAVITY;
    float highest = initial;
    for (int i = 0; i < 600; ++i)
    {
        run(1);
        highest = std::max(highest, energy());
    }
    EXPECT_LE(highest, initial + allowance);
    EXPECT_GT(energy(), initial - 0.2f * GRAVITY);
}

TEST_F(SimulationWorldTest, HangingChainCarriesTheWeightBelowEachJoint)
{
    const int links = 4;
    const std::vector<klPoint2PointConstraint*> joints = hangChain(links);
    run(120);
    for (int i = 0; i < links; ++i)
    {
        SCOPED_TRACE(i);
        // At rest, joint i holds the links below it: an impulse of (links - i) m g h per step, straight up.
        const float expected = float(links - i) * GRAVITY * STEP;
        EXPECT_NEAR(joints[size_t(i)]->getAppliedImpulse(), expected, 0.02f * expected);
        EXPECT_TRUE(
            vec3Near(m_bodies[size_t(i)]->getBodyPosition(), klVector3(0.0f, -0.5f - float(i), 0.0f), 2e-3f));
    }
    // The top joint's other body is the shared fixed body, which lists no constraints of any world.
    EXPECT_EQ(klTypedConstraint::sharedFixedBody().getLinkedConstraintCount(), 0);
    // Linked bodies do not collide with each other, and removing the joint lets them again.
    EXPECT_FALSE(m_bodies[1]->collidesWith(m_bodies[0].get()));
    EXPECT_TRUE(m_bodies[2]->collidesWith(m_bodies[0].get()));
    m_world.removeConstraint(joints[1]);
    EXPECT_TRUE(m_bodies[1]->collidesWith(m_bodies[0].get()));
    EXPECT_EQ(m_world.getConstraintCount(), links - 1);

    // Without the joint the lower links fall freely: one step adds -g h to their velocity.
    const float before = m_bodies[2]->getLinearVelocity().y();
    run(1);
    EXPECT_NEAR(m_bodies[2]->getLinearVelocity().y() - before, -GRAVITY * STEP, 1e-3f);
}

TEST_F(SimulationWorldTest, PickingConstraintPullsTheBodyToItsFrame)
{
    m_world.setGravity(klVector3(0.0f, 0.0f, 0.0f));

    struct PickCase
    {
        const char* name;
        bool sixDof;
    };

    const PickCase cases[] = {{"point to point", false}, {"six degrees of freedom", true}};
    for (const PickCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klRigidBody* body = addBody(1.0f, klVector3(0.0f, 2.0f, 0.0f), klVector3(0.4f, 0.4f, 0.4f));
        body->requestActivationState(ACTIVATION_ALWAYS_ACTIVE);
        const klVector3 localPivot(0.0f, 0.5f, 0.0f);
        const klVector3 target(1.0f, 2.5f, 0.0f);
        klTypedConstraint* constraint = nullptr;
        if (c.sixDof)
        {
            klGeneric6DofConstraint* pick = keep(new klGeneric6DofConstraint(
                *body, klTransform(klMatrix3x3::getIdentity(), localPivot), false));
            pick->setLinearLower(klVector3(0.0f, 0.0f, 0.0f));
            pick->setLinearUpper(klVector3(0.0f, 0.0f, 0.0f));
            pick->setAngularLower(klVector3(0.0f, 0.0f, 0.0f));
            pick->setAngularUpper(klVector3(0.0f, 0.0f, 0.0f));
            for (int axis = 0; axis < 6; ++axis)
            {
                pick->setParameter(PARAM_STOP_CFM, 0.8f, axis);
                pick->setParameter(PARAM_STOP_ERP, 0.1f, axis);
            }
            pick->getFrameA().setOrigin(target);
            constraint = pick;
        }
        else
        {
            klPoint2PointConstraint* pick = keep(new klPoint2PointConstraint(*body, localPivot));
            pick->setImpulseClamp(30.0f);
            pick->setTau(0.001f);
            pick->setPivotB(target);
            constraint = pick;
        }
        m_world.addConstraint(constraint, false);
        const float initialError = (body->getBodyTransform()(localPivot) - target).length();
        float largest = 0.0f;
        for (int i = 0; i < 240; ++i)
        {
            run(1);
            largest = std::max(largest, (body->getBodyTransform()(localPivot) - target).length());
        }
        // The held point moves to the target without overshooting beyond its start distance.
        EXPECT_LE(largest, initialError * 1.01f);
        EXPECT_LT((body->getBodyTransform()(localPivot) - target).length(), 0.01f * initialError);
        if (c.sixDof)
        {
            EXPECT_TRUE(vec3Near(body->getBodyTransform().getBasis().getColumn(0),
                                 klVector3(1.0f, 0.0f, 0.0f), 1e-3f));
        }
        m_world.removeConstraint(constraint);
        m_world.removeRigidBody(body);
    }
}

TEST_F(SimulationWorldTest, BodiesSleepOnlyWithTheirWholeIsland)
{
    m_world.setGravity(klVector3(0.0f, 0.0f, 0.0f));
    klRigidBody* alone = addBall(klVector3(0.0f, 0.0f, 0.0f));
    klRigidBody* linked = addBall(klVector3(5.0f, 0.0f, 0.0f));
    klRigidBody* keeper = addBall(klVector3(6.0f, 0.0f, 0.0f));
    keeper->requestActivationState(ACTIVATION_ALWAYS_ACTIVE);
    m_world.addConstraint(keep(new klPoint2PointConstraint(*linked, *keeper, klVector3(0.5f, 0.0f, 0.0f),
                                                           klVector3(-0.5f, 0.0f, 0.0f))));
    alone->setLinearVelocity(klVector3(0.1f, 0.0f, 0.0f));
    // Below its thresholds a body waits the sleeping time (2 s) and then sleeps with zero velocity.
    run(int(klSimulationWorld::TIME_TO_SLEEP / STEP) - 1);
    EXPECT_EQ(alone->getActivationState(), ACTIVATION_ACTIVE);
    run(3);
    EXPECT_EQ(alone->getActivationState(), ACTIVATION_SLEEPING);
    EXPECT_TRUE(alone->getLinearVelocity().isZero());
    const klVector3 restingAt = alone->getBodyPosition();
    run(10);
    EXPECT_TRUE(alone->getBodyPosition() == restingAt);
    // The always-active body keeps its island awake.
    EXPECT_NE(linked->getActivationState(), ACTIVATION_SLEEPING);

    // A constraint that reaches a sleeping body wakes it.
    m_world.addConstraint(keep(new klPoint2PointConstraint(*alone, klVector3(0.0f, 1.0f, 0.0f))));
    EXPECT_EQ(alone->getActivationState(), ACTIVATION_ACTIVE);

    m_world.setSleepingEnabled(false);
    run(200);
    EXPECT_NE(alone->getActivationState(), ACTIVATION_SLEEPING);
}

TEST_F(SimulationWorldTest, DegenerateBodiesAndConstraintsStayFinite)
{
    klRigidBody* fixedA = addBody(0.0f, klVector3(0.0f, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 0.0f));
    klRigidBody* fixedB = addBody(0.0f, klVector3(1.0f, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 0.0f));
    klRigidBody* wild = addBall(klVector3(3.0f, 0.0f, 0.0f));
    klRigidBody* heavyless = addBody(std::nanf(""), klVector3(4.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    m_world.addConstraint(
        keep(new klPoint2PointConstraint(*fixedA, *fixedB, klVector3(0, 0, 0), klVector3(0, 0, 0))));
    klGeneric6DofConstraint* lock =
        keep(new klGeneric6DofConstraint(*wild, klTransform::getIdentity(), false));
    lock->setAngularLower(klVector3(0.0f, 0.0f, 0.0f));
    lock->setAngularUpper(klVector3(0.0f, 0.0f, 0.0f));
    m_world.addConstraint(lock);
    wild->setAngularVelocity(klVector3(std::nanf(""), 0.0f, 0.0f));
    run(5);
    for (const auto& body : m_bodies)
    {
        EXPECT_TRUE(std::isfinite(body->getBodyPosition().length2()));
        EXPECT_TRUE(std::isfinite(body->getBodyTransform().getBasis()[0].length2()));
    }
    EXPECT_TRUE(heavyless->isStatic());
    EXPECT_TRUE(vec3Near(fixedB->getBodyPosition(), klVector3(1.0f, 0.0f, 0.0f), 0.0f));
    // An object without a shape cannot be placed in the broadphase and is not taken.
    klRigidBody shapeless(1.0f, nullptr, nullptr);
    m_world.addRigidBody(&shapeless);
    EXPECT_EQ(m_world.getRigidBodyCount(), 4);
}

TEST_F(SimulationWorldTest, SolverResetForgetsWarmStart)
{
    const std::vector<klPoint2PointConstraint*> joints = hangChain(3);
    run(60);
    klSequentialImpulseSolver* solver =
        static_cast<klSequentialImpulseSolver*>(m_world.getConstraintSolver());
    EXPECT_EQ(solver->getWarmStartConstraintCount(), 3);
    m_world.getConstraintSolver()->reset();
    EXPECT_EQ(solver->getWarmStartConstraintCount(), 0);
    // Without warm starting, ten iterations still hold a short chain at rest within its tolerance.
    run(1);
    EXPECT_NEAR(joints[0]->getAppliedImpulse(), 3.0f * GRAVITY * STEP, 0.1f * 3.0f * GRAVITY * STEP);
    EXPECT_EQ(solver->getWarmStartConstraintCount(), 3);
}

TEST_F(SimulationWorldTest, StepsAllocateNothingAfterWarmUp)
{
    hangChain(5);
    addBall(klVector3(10.0f, 0.0f, 0.0f));
    run(10);
    klCountingAllocator counter;
    run(60);
    EXPECT_EQ(counter.total(), 0);
}

namespace
{

/// Runs a swinging chain for a second in a fresh world and returns its snapshot bytes.
std::vector<unsigned char> chainSnapshot()
{
    // Declared before the world, so that they outlive it: the world takes the bodies' proxies out.
    klSphereShape sphere(0.1f);
    std::vector<std::unique_ptr<klRigidBody>> bodies;
    std::vector<std::unique_ptr<klPoint2PointConstraint>> joints;
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    klDbvtBroadphase broadphase;
    klSimulationWorld world(&dispatcher, &broadphase, &configuration);
    for (int i = 0; i < 3; ++i)
    {
        klTransform start;
        start.setOrigin(klVector3(0.5f + float(i), 0.0f, 0.0f));
        bodies.emplace_back(new klRigidBody(1.0f, nullptr, &sphere, klVector3(0.1f, 0.1f, 0.1f)));
        bodies.back()->setBodyTransform(start);
        world.addRigidBody(bodies.back().get());
        joints.emplace_back(i == 0 ? new klPoint2PointConstraint(*bodies[0], klVector3(-0.5f, 0.0f, 0.0f))
                                   : new klPoint2PointConstraint(*bodies[size_t(i)], *bodies[size_t(i - 1)],
                                                                 klVector3(-0.5f, 0.0f, 0.0f),
                                                                 klVector3(0.5f, 0.0f, 0.0f)));
        world.addConstraint(joints.back().get(), true);
    }
    for (int i = 0; i < 60; ++i)
    {
        world.stepSimulation(STEP, 1, STEP);
    }
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    world.serialize(&serializer);
    return std::vector<unsigned char>(serializer.bufferData(),
                                      serializer.bufferData() + serializer.bufferSize());
}

} // namespace

TEST(SimulationWorldSnapshot, SameSceneGivesSameBytesWithBodiesAndConstraints)
{
    const std::vector<unsigned char> first = chainSnapshot();
    const std::vector<unsigned char> second = chainSnapshot();
    EXPECT_EQ(first, second);

    klSnapshot snapshot;
    std::string error;
    ASSERT_TRUE(klParseSnapshot(first.data(), first.size(), snapshot, error)) << error;
    int bodies = 0, constraints = 0, shapes = 0;
    for (size_t i = 0; i < snapshot.m_chunks.size(); ++i)
    {
        const std::string code = klChunkCodeText(snapshot.m_chunks[i].m_code);
        bodies += code == "RBDY";
        constraints += code == "CONS";
        shapes += code == "SHAP";
        if (code == "CONS")
        {
            const klSnapshotValue& base =
                *snapshot.m_records[i].at(0).field("m_typeConstraintData", snapshot);
            EXPECT_EQ(base.field("m_disableCollisionsBetweenLinkedBodies", snapshot)->m_int, 1);
            EXPECT_GE(base.field("m_rbA", snapshot)->m_targetChunk, 0);
        }
    }
    EXPECT_EQ(bodies, 3);
    EXPECT_EQ(constraints, 3);
    EXPECT_EQ(shapes, 1);
    // The chain has swung: the bodies' velocities in the records are not all zero.
    const klSnapshotValue& record = snapshot.m_records[1].at(0);
    ASSERT_EQ(snapshot.chunkTypeName(1), "klRigidBodyFloatData");
    const klSnapshotValue& lanes = *record.field("m_linearVelocity", snapshot)->field("m_floats", snapshot);
    EXPECT_NE(lanes.m_elements.at(1).m_float, 0.0);
}
