// The demo framework's world actions on a simulation world: picking and dragging, launching, reset and the
// snapshot key, driven through the framework's own event handlers (GL calls without a window do nothing).

#include "dynamics/klGeneric6DofConstraint.h"
#include "dynamics/klMotionState.h"
#include "dynamics/klPoint2PointConstraint.h"
#include "dynamics/klRigidBody.h"
#include "support/FileBytes.h"
#include "support/VectorAssertions.h"
#include "tools/boxes/BoxesDemo.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

/// kelvra-boxes' demo over the stack scene, looking at the stack from 20 m in front through a 640 by 640
/// window, with no modifier key held.
class StackDemo : public BoxesDemo
{
public:
    StackDemo()
        : BoxesDemo("stack", klBoxSceneOptions())
    {
        m_lookAtPoint.setValue(0.0f, 5.0f, 0.0f);
        m_viewDistance = 20.0f;
        m_elevationDeg = 0.0f;
        onResize(640, 640);
    }

    void readModifierKeys() override { m_modifierMask = 0; }

    /// Right button at pixel (x, y); returns the new body.
    klRigidBody* launchAt(int x, int y)
    {
        const size_t before = launchedBodies().size();
        onMouseButton(2, 0, x, y);
        onMouseButton(2, 1, x, y);
        EXPECT_EQ(launchedBodies().size(), before + 1);
        return launchedBodies().back();
    }

    using DemoApplication::m_dragConstraint;
    using DemoApplication::m_eyePosition;
    using DemoApplication::m_projectileSpeed;
};

/// The world point a pick constraint holds its body towards.
klVector3 pickTarget(const klTypedConstraint* constraint)
{
    if (constraint->getConstraintType() == CONSTRAINT_SIX_DOF)
    {
        return static_cast<const klGeneric6DofConstraint*>(constraint)->getFrameA().getOrigin();
    }
    return static_cast<const klPoint2PointConstraint*>(constraint)->getPivotInB();
}

/// The world point of the picked body that the constraint holds.
klVector3 heldPoint(const klTypedConstraint* constraint)
{
    if (constraint->getConstraintType() == CONSTRAINT_SIX_DOF)
    {
        const klGeneric6DofConstraint* sixDof = static_cast<const klGeneric6DofConstraint*>(constraint);
        return (sixDof->getRigidBodyB().getBodyTransform() * sixDof->getFrameB()).getOrigin();
    }
    const klPoint2PointConstraint* ball = static_cast<const klPoint2PointConstraint*>(constraint);
    return ball->getRigidBodyA().getBodyTransform()(ball->getPivotInA());
}

} // namespace

TEST(BoxesFramework, PicksAlternateAndReleaseFreesTheBody)
{
    StackDemo demo;
    demo.onMouseButton(0, 1, 320, 320);
    EXPECT_EQ(demo.m_dragConstraint, nullptr);
    const int expectedTypes[] = {CONSTRAINT_POINT_TO_POINT, CONSTRAINT_SIX_DOF, CONSTRAINT_POINT_TO_POINT};
    for (int type : expectedTypes)
    {
        SCOPED_TRACE(type);
        // The eye sits at z = -20 and the centre pixel looks at (0, 5, 0): the ray meets the sixth box's
        // face at z = -0.5 (the ray query's hit lies within its margin of the face).
        demo.onMouseButton(0, 0, 320, 320);
        ASSERT_NE(demo.m_dragConstraint, nullptr);
        EXPECT_EQ(demo.m_dragConstraint->getConstraintType(), type);
        const klRigidBody* body = demo.scene().bodies()[5];
        EXPECT_TRUE(vec3Near(heldPoint(demo.m_dragConstraint), klVector3(0.0f, 5.0f, -0.5f), 0.04f));
        EXPECT_EQ(body->getActivationState(), ACTIVATION_ALWAYS_ACTIVE);
        EXPECT_EQ(demo.scene().world().getConstraintCount(), 1);
        demo.onMouseButton(0, 1, 320, 320);
        EXPECT_EQ(demo.m_dragConstraint, nullptr);
        EXPECT_EQ(demo.scene().world().getConstraintCount(), 0);
        EXPECT_EQ(body->getActivationState(), ACTIVATION_ACTIVE);
    }
    // The ground is static: a pick below the stack holds nothing.
    demo.onMouseButton(0, 0, 320, 639);
    EXPECT_EQ(demo.m_dragConstraint, nullptr);
}

TEST(BoxesFramework, PickedBodyFollowsTheMouseWithBoundedError)
{
    for (int pick = 0; pick < 2; ++pick)
    {
        SCOPED_TRACE(pick == 0 ? "point to point" : "six degrees of freedom");
        StackDemo demo;
        // Picks alternate program-wide: make this pick the one wanted.
        demo.onMouseButton(0, 0, 320, 320);
        if ((demo.m_dragConstraint->getConstraintType() == CONSTRAINT_SIX_DOF) != (pick == 1))
        {
            demo.onMouseButton(0, 1, 320, 320);
            demo.onMouseButton(0, 0, 320, 320);
        }
        ASSERT_EQ(demo.m_dragConstraint->getConstraintType() == CONSTRAINT_SIX_DOF, pick == 1);
        // Drag 40 pixels up and to the right (towards -x, seen from -z); the target keeps its distance from
        // the eye.
        const klVector3 eye = demo.m_eyePosition;
        const float distance = (pickTarget(demo.m_dragConstraint) - eye).length();
        demo.onMouseMove(360, 280);
        const klVector3 target = pickTarget(demo.m_dragConstraint);
        EXPECT_NEAR((target - eye).length(), distance, 1e-3f * distance);
        EXPECT_LT(target.x(), -0.5f);
        EXPECT_GT(target.y(), 5.5f);
        float largest = 0.0f;
        const float initial = (heldPoint(demo.m_dragConstraint) - target).length();
        for (int i = 0; i < 180; ++i)
        {
            demo.stepAndRender();
            largest = std::max(largest, (heldPoint(demo.m_dragConstraint) - target).length());
        }
        EXPECT_LE(largest, 1.5f * initial);
        EXPECT_LT((heldPoint(demo.m_dragConstraint) - target).length(), 0.25f * initial);
    }
}

TEST(BoxesFramework, LaunchedBoxFliesFromTheEyeTowardsTheCursor)
{
    StackDemo demo;
    const klRigidBody* box = demo.launchAt(400, 250);
    const klVector3 direction = (demo.pickRayEnd(400, 250) - demo.m_eyePosition).normalized();
    EXPECT_TRUE(vec3Near(box->getBodyPosition(), demo.m_eyePosition, 1e-5f));
    EXPECT_TRUE(vec3Near(box->getLinearVelocity(), direction * demo.m_projectileSpeed, 1e-3f));
    EXPECT_EQ(box->getCcdMotionThreshold(), 1.0f);
    // A tenth of a second later it is on its way along that line (gravity pulls it 5 cm down meanwhile).
    for (int i = 0; i < 6; ++i)
    {
        demo.stepAndRender();
    }
    const klVector3 travelled = box->getBodyPosition() - demo.m_eyePosition;
    EXPECT_NEAR(travelled.dot(direction), 0.1f * demo.m_projectileSpeed, 0.05f);
}

TEST(BoxesFramework, ResetRestoresStartPosesAndSnapshotKeyWritesBodies)
{
    StackDemo demo;
    std::vector<klTransform> starts;
    for (const klRigidBody* body : demo.scene().bodies())
    {
        starts.push_back(body->getBodyTransform());
    }
    demo.launchAt(320, 200);
    for (int i = 0; i < 30; ++i)
    {
        demo.stepAndRender();
    }
    demo.onKey(' ', 0, 0);
    for (size_t i = 0; i < starts.size(); ++i)
    {
        SCOPED_TRACE(i);
        const klRigidBody* body = demo.scene().bodies()[i];
        EXPECT_TRUE(vec3Near(body->getBodyPosition(), starts[i].getOrigin(), 0.0f));
        EXPECT_TRUE(body->getLinearVelocity().isZero());
        EXPECT_EQ(body->getActivationState(), ACTIVATION_ACTIVE);
    }

    std::remove("testFile.kelvra");
    demo.onKey('=', 0, 0);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(readFileBytes("testFile.kelvra", bytes));
    std::remove("testFile.kelvra");
    klSnapshot snapshot;
    std::string error;
    ASSERT_TRUE(klParseSnapshot(bytes.data(), bytes.size(), snapshot, error)) << error;
    int bodies = 0;
    for (size_t i = 0; i < snapshot.m_chunks.size(); ++i)
    {
        bodies += snapshot.chunkTypeName(int(i)) == "klRigidBodyFloatData" ? 1 : 0;
    }
    // Ten boxes, the ground and the launched box.
    EXPECT_EQ(bodies, 12);
}
