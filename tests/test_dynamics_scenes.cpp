// Physics of the kelvra-boxes scenes, run headless: resting contact, stacks, friction on a slope, bounce,
// energy, sleeping and determinism, against closed forms written here.

#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "dynamics/klMotionState.h"
#include "dynamics/klRigidBody.h"
#include "dynamics/klSequentialImpulseSolver.h"
#include "support/FileBytes.h"
#include "support/klCountingAllocator.h"
#include "tools/boxes/klBoxScenes.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{

const float SCENE_GRAVITY = 10.0f;
const float SCENE_STEP = klBoxScene::STEP;

int countChunks(const std::vector<unsigned char>& bytes, const char* code)
{
    klSnapshot snapshot;
    std::string error;
    EXPECT_TRUE(klParseSnapshot(bytes.data(), bytes.size(), snapshot, error)) << error;
    int count = 0;
    for (const klSnapshotChunk& chunk : snapshot.m_chunks)
    {
        count += klChunkCodeText(chunk.m_code) == code ? 1 : 0;
    }
    return count;
}

} // namespace

TEST(BoxScenes, RestingBoxIsHeldByItsWeight)
{
    klBoxSceneOptions options;
    options.pyramidRows = 1;
    klBoxScene scene("pyramid", options);
    scene.world().setSleepingEnabled(false);
    scene.step(60);
    const klRigidBody* box = scene.bodies()[0];
    EXPECT_NEAR(box->getBodyPosition().y(), 0.5f, 0.005f);
    EXPECT_LT(box->getLinearVelocity().length(), 1e-2f);
    // The normal impulses of one step carry the box's weight: m g h in all.
    const klSequentialImpulseSolver* solver =
        static_cast<const klSequentialImpulseSolver*>(scene.world().getConstraintSolver());
    float normal = 0.0f;
    for (const klSequentialImpulseSolver::ContactRow& row : solver->getContactRows())
    {
        normal += row.m_impulse;
    }
    EXPECT_NEAR(normal, SCENE_GRAVITY * SCENE_STEP, 0.05f * SCENE_GRAVITY * SCENE_STEP);
}

TEST(BoxScenes, StackOfTenStandsStraightAtEveryScale)
{
    // Ten boxes of edge a, one on another, for 10 s: the top box never moves sideways by 1 % of a, ends
    // within 1 % of a below where it started (ten contacts' slop), and the stack falls asleep. Gravity is
    // 10 or scaled with the boxes (the same motion in units of a); without sleeping the stack must still
    // stand, as nothing in it pushes sideways.
    struct StackCase
    {
        const char* name;
        float edge;
        float gravity;
        bool sleeping;
    };

    const StackCase cases[] = {
        {"unit", 1.0f, SCENE_GRAVITY, true},
        {"unit, never asleep", 1.0f, SCENE_GRAVITY, false},
        {"edge 0.1", 0.1f, SCENE_GRAVITY, true},
        {"edge 0.1, gravity scaled", 0.1f, 0.1f * SCENE_GRAVITY, true},
        {"edge 10", 10.0f, SCENE_GRAVITY, true},
        {"edge 10, gravity scaled", 10.0f, 10.0f * SCENE_GRAVITY, true},
    };
    for (const StackCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klBoxSceneOptions options;
        options.stackEdge = c.edge;
        klBoxScene scene("stack", options);
        scene.world().setGravity(klVector3(0.0f, -c.gravity, 0.0f));
        scene.world().setSleepingEnabled(c.sleeping);
        const klVector3 topStart = scene.bodies().back()->getBodyPosition();
        float sideways = 0.0f;
        for (int i = 0; i < 600; ++i)
        {
            scene.step(1);
            const klVector3 top = scene.bodies().back()->getBodyPosition();
            sideways =
                std::max(sideways, klVector3(top.x() - topStart.x(), 0.0f, top.z() - topStart.z()).length());
        }
        EXPECT_LT(sideways, 0.01f * c.edge);
        const klVector3 topEnd = scene.bodies().back()->getBodyPosition();
        EXPECT_LT(topStart.y() - topEnd.y(), 0.01f * c.edge);
        EXPECT_LE(topEnd.y(), topStart.y() + 1e-4f * c.edge);
        for (size_t i = 1; i < scene.bodies().size(); ++i)
        {
            SCOPED_TRACE(i);
            const klVector3 below = scene.bodies()[i - 1]->getBodyPosition();
            const klVector3 above = scene.bodies()[i]->getBodyPosition();
            EXPECT_NEAR(above.y() - below.y(), c.edge, 0.002f * c.edge);
        }
        if (c.sleeping)
        {
            EXPECT_EQ(scene.awakeCount(), 0);
        }
    }
}

TEST(BoxScenes, PyramidComesToRestAndSleeps)
{
    klBoxScene scene("pyramid");
    ASSERT_EQ(scene.bodies().size(), 210u);
    const klVector3 topStart = scene.bodies().back()->getBodyPosition();
    // Bodies below their sleeping thresholds for 2 s fall asleep together; the whole pyramid within 4 s.
    int asleepAt = -1;
    for (int i = 0; i < 240 && asleepAt < 0; ++i)
    {
        scene.step(1);
        asleepAt = scene.awakeCount() == 0 ? i : -1;
    }
    EXPECT_GE(asleepAt, 0) << scene.awakeCount() << " bodies still awake after 4 s";
    EXPECT_LT((scene.bodies().back()->getBodyPosition() - topStart).length(), 0.05f);
    for (const klRigidBody* box : scene.bodies())
    {
        EXPECT_GT(box->getBodyPosition().y(), 0.45f);
    }
}

TEST(BoxScenes, PileTumblesIntoHeapAndComesToRest)
{
    klBoxSceneOptions options;
    options.pileCount = 200;
    klBoxScene scene("pile", options);
    scene.world().setSleepingEnabled(false);
    ASSERT_EQ(scene.bodies().size(), 200u);
    // Dropped from up to 10 layers 2 m apart, the boxes would stand 1 m per layer as columns; tumbled into a
    // heap they lie far lower, and after 8 s they are at rest on the ground near where they fell.
    const float columnHeight = float(klBoxScene::PILE_LAYERS);
    scene.step(480);
    float highest = 0.0f;
    for (const klRigidBody* box : scene.bodies())
    {
        const klVector3& p = box->getBodyPosition();
        highest = std::max(highest, p.y());
        EXPECT_GT(p.y(), 0.45f);
        EXPECT_LT(std::max(std::fabs(p.x()), std::fabs(p.z())), klBoxScene::pileHalfWidth(200) + 20.0f);
        EXPECT_LT(box->getLinearVelocity().length(), 0.5f);
        EXPECT_LT(box->getAngularVelocity().length(), 1.0f);
    }
    EXPECT_LT(highest, 0.5f * columnHeight);
}

TEST(BoxScenes, SlopeHoldsOrSlidesByFrictionAgainstTangent)
{
    // On a slope of angle a a box stays when mu >= tan a (0.577 at 30 degrees) and otherwise slides with
    // the acceleration g (sin a - mu cos a).
    struct SlopeCase
    {
        const char* name;
        float friction;
    };

    const SlopeCase cases[] = {
        {"mu 0.7 holds", 0.7f}, {"mu 0.5 slides slowly", 0.5f}, {"mu 0.1 slides", 0.1f}};
    const float angle = klBoxScene::SLOPE_DEGREES * KL_RADS_PER_DEG;
    const klVector3 downhill(std::cos(angle), -std::sin(angle), 0.0f);
    for (const SlopeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klBoxSceneOptions options;
        options.slopeFriction = c.friction;
        klBoxScene scene("slope", options);
        klRigidBody* box = scene.bodies()[0];
        // The first contacts build up over a few passes; the slide is measured from 0.5 s on.
        scene.step(30);
        const klVector3 start = box->getBodyPosition();
        const float startSpeed = box->getLinearVelocity().dot(downhill);
        const float seconds = 1.0f;
        scene.step(int(seconds / SCENE_STEP));
        const float travelled = (box->getBodyPosition() - start).dot(downhill);
        const float acceleration = SCENE_GRAVITY * (std::sin(angle) - c.friction * std::cos(angle));
        if (acceleration <= 0.0f)
        {
            EXPECT_LT(std::fabs(travelled), 0.005f);
            continue;
        }
        const float gained = box->getLinearVelocity().dot(downhill) - startSpeed;
        EXPECT_NEAR(gained, acceleration * seconds, 0.05f * acceleration * seconds);
        // Velocity first, then position: the discrete travel has the extra a t h / 2.
        const float expectedTravel =
            startSpeed * seconds + 0.5f * acceleration * seconds * (seconds + SCENE_STEP);
        EXPECT_NEAR(travelled, expectedTravel, 0.1f * expectedTravel);
    }
}

TEST(BoxScenes, BallBouncesWithItsRestitution)
{
    // A ball dropped from height h meets the ground at v = sqrt(2 g h) and leaves at e v.
    klBoxSceneOptions options;
    options.pyramidRows = 0;
    klBoxScene scene("pyramid", options);
    klSphereShape ball(0.5f);
    klTransform start;
    start.setOrigin(klVector3(0.0f, 5.5f, 0.0f));
    klDefaultMotionState state(start);
    klVector3 inertia;
    ball.computeLocalInertia(1.0f, inertia);
    klRigidBodySetup setup(1.0f, &state, &ball, inertia);
    setup.m_restitution = 1.0f;
    klRigidBody body(setup);
    scene.world().addRigidBody(&body);
    for (klCollisionObject* object : {scene.world().getObjectArray()[0]})
    {
        object->setRestitution(0.5f);
    }
    float impactSpeed = 0.0f;
    float reboundSpeed = 0.0f;
    for (int i = 0; i < 120 && reboundSpeed == 0.0f; ++i)
    {
        const float before = body.getLinearVelocity().y();
        scene.step(1);
        if (before < 0.0f && body.getLinearVelocity().y() > 0.0f)
        {
            impactSpeed = -before;
            reboundSpeed = body.getLinearVelocity().y();
        }
    }
    EXPECT_NEAR(impactSpeed, std::sqrt(2.0f * SCENE_GRAVITY * 5.0f),
                0.05f * std::sqrt(2.0f * SCENE_GRAVITY * 5.0f));
    EXPECT_NEAR(reboundSpeed, 0.5f * impactSpeed, 0.05f * impactSpeed);
    scene.world().removeRigidBody(&body);
}

TEST(BoxScenes, EnergyDoesNotGrowWithoutRestitution)
{
    klBoxScene scene("demo");
    const float initial = scene.totalEnergy();
    // The energy scale is the bodies' weight times a box size; the position correction may lift bodies by
    // a fraction of the contact slop, far below 0.1 % of that.
    const float allowance = 1e-3f * SCENE_GRAVITY * float(scene.bodies().size());
    float highest = initial;
    for (int i = 0; i < 300; ++i)
    {
        scene.step(1);
        highest = std::max(highest, scene.totalEnergy());
    }
    EXPECT_LE(highest, initial + allowance);
    EXPECT_LT(scene.totalEnergy(), initial);
}

TEST(BoxScenes, SameSceneTwiceGivesSameSnapshot)
{
    klBoxSceneOptions options;
    options.pyramidRows = 6;
    klBoxScene first("pyramid", options);
    klBoxScene second("pyramid", options);
    first.step(90);
    second.step(90);
    const std::vector<unsigned char> bytes = first.snapshot();
    EXPECT_EQ(bytes, second.snapshot());
    EXPECT_EQ(countChunks(bytes, "RBDY"), 22);
}

TEST(BoxScenes, ToolWritesSnapshotWithRigidBodies)
{
    const std::string path = "kelvra_boxes_test.kelvra";
    std::remove(path.c_str());
    const std::string command = std::string("'") + KELVRA_BOXES_TOOL +
                                "' --headless --scene stack --steps 30 --snapshot " + path + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFileBytes(path.c_str(), bytes));
    std::remove(path.c_str());
    // Ten boxes and the ground.
    EXPECT_EQ(countChunks(bytes, "RBDY"), 11);

    const std::string bad = std::string("'") + KELVRA_BOXES_TOOL + "' --headless --scene nowhere 2>/dev/null";
    const int status = std::system(bad.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

TEST(BoxScenes, ContactStepsAllocateNothingAfterWarmUp)
{
    klBoxScene scene("demo");
    scene.world().setSleepingEnabled(false);
    // Two seconds: the spheres have landed and every pair has its algorithm and manifold.
    scene.step(120);
    klCountingAllocator counter;
    scene.step(60);
    EXPECT_EQ(counter.total(), 0);
}
