// Rigid bodies, motion states and the two constraint types, against closed forms written here.

#include "collision/shapes/klSphereShape.h"
#include "dynamics/klGeneric6DofConstraint.h"
#include "dynamics/klMotionState.h"
#include "dynamics/klPoint2PointConstraint.h"
#include "dynamics/klRigidBody.h"
#include "dynamics/klTypedConstraint.h"
#include "math/klSerializer.h"
#include "support/AxisRotation.h"
#include "support/VectorAssertions.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

// Bounds the rounding left by sines, cosines and decimal products. Results built from values that
// floats hold exactly, such as 0.5 or 0.25, are compared with tolerance 0 or EXPECT_EQ instead.
const float DYN_TOLERANCE = 1e-5f;
// The largest finite float, not INFINITY, so std::isfinite accepts it. The tests compare it
// exactly with unbounded row limits and with the value returned for an unsupported point-to-point
// parameter.
const float DYN_INFINITY = 3.4028235e38f;

::testing::AssertionResult matrixNear(const klMatrix3x3& actual, const klMatrix3x3& expected, float tolerance)
{
    // Stops at the first row that differs, so the message names that row and carries the vector
    // comparison's own text.
    for (int r = 0; r < 3; ++r)
    {
        ::testing::AssertionResult row = vec3Near(actual[r], expected[r], tolerance);
        if (!row)
        {
            return ::testing::AssertionFailure() << "row " << r << ": " << row.message();
        }
    }
    return ::testing::AssertionSuccess();
}

klTransform translation(float x, float y, float z)
{
    return klTransform(klMatrix3x3::getIdentity(), klVector3(x, y, z));
}

/// Row buffers of a row solver with a stride larger than 3, so that stride mistakes show. The solver's
/// defaults: zero Jacobians, cfm 0, unbounded limits.
struct RowBuffers
{
    // Counted in floats: row r starts at r * 5 and uses the first three cells, which leaves two
    // padding cells. Code that assumed a stride of 3 would write row 1 at index 3 instead of 5,
    // and row() would not find it.
    static const int STRIDE = 5;
    // A six-degree-of-freedom joint can ask for one row per axis, three linear and three angular.
    static const int ROWS = 6;

    explicit RowBuffers(float fps = 60.0f, float erp = 0.2f)
    {
        // All-zero bytes read as 0.0f, so clearing the memory gives zero Jacobians in the padding
        // cells too.
        std::memset(linearA, 0, sizeof(linearA));
        std::memset(angularA, 0, sizeof(angularA));
        std::memset(linearB, 0, sizeof(linearB));
        std::memset(angularB, 0, sizeof(angularB));
        // Fills the padding cells as well as the row starts, so a test may scan a whole range of
        // the arrays without meeting uninitialised floats.
        for (int i = 0; i < ROWS * STRIDE; ++i)
        {
            error[i] = 0.0f;
            cfm[i] = 0.0f;
            lower[i] = -DYN_INFINITY;
            upper[i] = DYN_INFINITY;
        }
        // The info block points into this object's own arrays. A copied RowBuffers would still aim
        // its info at the source's arrays, so the tests keep each one as a local and pass info by
        // reference.
        info.m_fps = fps;
        info.m_erp = erp;
        info.m_linearJacobianA = linearA;
        info.m_angularJacobianA = angularA;
        info.m_linearJacobianB = linearB;
        info.m_angularJacobianB = angularB;
        info.m_rowStride = STRIDE;
        info.m_rowError = error;
        info.m_rowCfm = cfm;
        info.m_rowLowerLimit = lower;
        info.m_rowUpperLimit = upper;
        info.m_frictionIndex = nullptr;
        info.m_iterationCount = 10;
        // Starts at 0 so that a constraint writing its own damping is visible; the point-to-point
        // test expects 1 afterwards.
        info.m_damping = 0.0f;
    }

    // Collects the three cells of row r from one Jacobian block: with stride 5, row 2 is read from
    // indices 10, 11 and 12.
    klVector3 row(const float* block, int r) const
    {
        return klVector3(block[r * STRIDE], block[r * STRIDE + 1], block[r * STRIDE + 2]);
    }

    float linearA[ROWS * STRIDE];
    float angularA[ROWS * STRIDE];
    float linearB[ROWS * STRIDE];
    float angularB[ROWS * STRIDE];
    float error[ROWS * STRIDE];
    float cfm[ROWS * STRIDE];
    float lower[ROWS * STRIDE];
    float upper[ROWS * STRIDE];
    klConstraintInfo2 info;
};

} // namespace

TEST(RigidBody, SetupDefaultsAndMassProperties)
{
    klSphereShape sphere(0.5f);
    // Mass 2 gives inverse mass 0.5. The inertia (1, 0, 4) must invert to (1, 0, 0.25): a zero
    // component means no rotation about that axis, not a division by zero.
    const klRigidBodySetup setup(2.0f, nullptr, &sphere, klVector3(1.0f, 0.0f, 4.0f));
    EXPECT_EQ(setup.m_friction, 0.5f);
    EXPECT_EQ(setup.m_linearSleepingThreshold, 0.8f);
    EXPECT_EQ(setup.m_angularSleepingThreshold, 1.0f);
    EXPECT_EQ(setup.m_additionalDampingFactor, 0.005f);
    EXPECT_TRUE(setup.m_initialTransform == klTransform::getIdentity());

    klRigidBody body(setup);
    EXPECT_EQ(body.getInternalType(), klCollisionObject::TYPE_RIGID_BODY);
    EXPECT_FALSE(body.isStatic());
    EXPECT_EQ(body.getInverseMass(), 0.5f);
    EXPECT_TRUE(vec3Near(body.getInverseInertiaLocal(), klVector3(1.0f, 0.0f, 0.25f), 0.0f));
    EXPECT_TRUE(vec3Near(body.getInverseMassPerAxis(), klVector3(0.5f, 0.5f, 0.5f), 0.0f));
    EXPECT_EQ(body.getFriction(), 0.5f);
    EXPECT_EQ(body.getCollisionShape(), &sphere);
    EXPECT_EQ(body.getLinearDamping(), 0.0f);
    EXPECT_EQ(body.getAngularDamping(), 0.0f);

    // Each factor is clamped to [0, 1] separately: -1 becomes 0 and 3 becomes 1.
    body.setDampingFactors(-1.0f, 3.0f);
    EXPECT_EQ(body.getLinearDamping(), 0.0f);
    EXPECT_EQ(body.getAngularDamping(), 1.0f);

    // The linear factor scales the inverse mass axis by axis: 0.5 * (1, 0, 2) = (0.5, 0, 1). A
    // factor of 0 blocks movement along that axis, and changing the factor must refresh the stored
    // product.
    body.setLinearFactor(klVector3(1.0f, 0.0f, 2.0f));
    EXPECT_TRUE(vec3Near(body.getInverseMassPerAxis(), klVector3(0.5f, 0.0f, 1.0f), 0.0f));
}

TEST(RigidBody, UnusableMassOrInertiaMakesNoResponseInsteadOfNaN)
{
    struct MassCase
    {
        const char* name;
        float mass;
        klVector3 inertia;
        bool isStatic;
        klVector3 invInertia;
    };

    // NaN fails every ordered comparison, so a plain "mass <= 0" test would let it through. Its
    // table row checks that it ends as a static body.
    const float nan = std::nanf("");
    // Inertia is judged per component and apart from the mass: the negative-mass body is static
    // yet keeps its inverse inertia (1, 1, 1), and (NaN, 2, -1) becomes (0, 0.5, 0). An infinite
    // component also inverts to 0 while the body with mass 1 stays dynamic.
    const MassCase cases[] = {
        {"zero mass", 0.0f, klVector3(0.0f, 0.0f, 0.0f), true, klVector3(0.0f, 0.0f, 0.0f)},
        {"negative mass", -3.0f, klVector3(1.0f, 1.0f, 1.0f), true, klVector3(1.0f, 1.0f, 1.0f)},
        {"NaN mass and inertia", nan, klVector3(nan, 2.0f, -1.0f), true, klVector3(0.0f, 0.5f, 0.0f)},
        {"infinite inertia", 1.0f, klVector3(INFINITY, 4.0f, 0.0f), false, klVector3(0.0f, 0.25f, 0.0f)},
    };
    for (const MassCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klRigidBody body(c.mass, nullptr, nullptr, c.inertia);
        EXPECT_EQ(body.isStatic(), c.isStatic);
        // Compares two truth values, so it checks both directions: a static body has inverse mass
        // exactly 0 and a dynamic one does not. A NaN inverse mass is unequal to 0 and would fail
        // the static cases.
        EXPECT_EQ(body.getInverseMass() == 0.0f, c.isStatic);
        EXPECT_TRUE(vec3Near(body.getInverseInertiaLocal(), c.invInertia, 0.0f));
        if (c.isStatic)
        {
            EXPECT_TRUE(vec3Near(body.getInverseMassPerAxis(), klVector3(0.0f, 0.0f, 0.0f), 0.0f));
        }
    }
}

TEST(RigidBody, WorldInverseInertiaIsRotatedLocalDiagonal)
{
    const float a = 1.0f, b = 0.5f, c = 0.25f;
    // The constructor takes inertia, so the reciprocals are passed in: (1, 2, 4) yields the
    // inverse diagonal (1, 0.5, 0.25). These are powers of two, hence the exact comparison before
    // any rotation.
    klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f / a, 1.0f / b, 1.0f / c));
    EXPECT_TRUE(matrixNear(body.getInverseInertiaWorld(), klMatrix3x3(a, 0, 0, 0, b, 0, 0, 0, c), 0.0f));

    // A quarter turn about z exchanges the x and y entries and leaves z alone. The world tensor is
    // read straight after the move, so setBodyTransform has to recompute it.
    body.setBodyTransform(klTransform(axisRotation(2, KL_HALF_PI)));
    EXPECT_TRUE(
        matrixNear(body.getInverseInertiaWorld(), klMatrix3x3(b, 0, 0, 0, a, 0, 0, 0, c), DYN_TOLERANCE));

    // About z by t: R diag(a, b, c) R^T has (a cos^2 + b sin^2, (a - b) sin cos, a sin^2 + b cos^2) in x, y.
    const float t = 0.7f;
    // An angle that is not a multiple of 90 degrees gives non-zero off-diagonal terms, (a - b) sin
    // cos with a - b = 0.5, which the quarter turn cannot show.
    const float co = std::cos(t), si = std::sin(t);
    body.setBodyTransform(klTransform(axisRotation(2, t)));
    const klMatrix3x3 expected(a * co * co + b * si * si, (a - b) * si * co, 0.0f, (a - b) * si * co,
                               a * si * si + b * co * co, 0.0f, 0.0f, 0.0f, c);
    EXPECT_TRUE(matrixNear(body.getInverseInertiaWorld(), expected, DYN_TOLERANCE));
}

TEST(RigidBody, MotionStateAppliesCentreOfMassOffset)
{
    // The state stores the drawn frame and hands out the body frame, the drawn frame times the
    // inverse offset. With the drawn frame at the origin and an offset of +1 in y, the body sits
    // at y = -1.
    klDefaultMotionState state(klTransform::getIdentity(), translation(0.0f, 1.0f, 0.0f));
    klTransform bodyTransform;
    state.readBodyTransform(bodyTransform);
    EXPECT_TRUE(vec3Near(bodyTransform.getOrigin(), klVector3(0.0f, -1.0f, 0.0f), 0.0f));

    // A body built with a motion state takes its starting transform from it, and the interpolation
    // transform starts equal to it, so no false movement appears before the first step.
    klRigidBody body(1.0f, &state, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    EXPECT_TRUE(vec3Near(body.getBodyPosition(), klVector3(0.0f, -1.0f, 0.0f), 0.0f));
    EXPECT_TRUE(body.getInterpolationWorldTransform() == body.getBodyTransform());

    // Writing runs the other way: body frame times offset, so the identity is drawn at y = +1. The
    // start transform must not follow, as it records where the object began.
    state.writeBodyTransform(klTransform::getIdentity());
    EXPECT_TRUE(vec3Near(state.m_graphicsTransform.getOrigin(), klVector3(0.0f, 1.0f, 0.0f), 0.0f));
    EXPECT_TRUE(vec3Near(state.m_startTransform.getOrigin(), klVector3(0.0f, 0.0f, 0.0f), 0.0f));

    // A rotated offset: the drawn frame sits at the body's frame times the offset, both ways round.
    const klTransform offset(axisRotation(1, KL_HALF_PI), klVector3(1.0f, 0.0f, 0.0f));
    // Pure translations commute, so the checks above would pass with the factors in either order.
    // A quarter turn about y together with a shift in x makes the order matter.
    klDefaultMotionState rotated(translation(0.0f, 0.0f, 5.0f), offset);
    rotated.readBodyTransform(bodyTransform);
    const klTransform drawn = bodyTransform * offset;
    EXPECT_TRUE(vec3Near(drawn.getOrigin(), klVector3(0.0f, 0.0f, 5.0f), DYN_TOLERANCE));
    EXPECT_TRUE(matrixNear(drawn.getBasis(), klMatrix3x3::getIdentity(), DYN_TOLERANCE));
}

// Moving a dynamic body carries its interpolation transform along, whereas a static body keeps the
// previous one, here the identity it was built with. The body transform itself changes in both
// cases.
TEST(RigidBody, SetBodyTransformKeepsStaticInterpolation)
{
    klRigidBody fixed(0.0f, nullptr, nullptr);
    klRigidBody moving(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    moving.setLinearVelocity(klVector3(1.0f, 2.0f, 3.0f));
    const klTransform target = translation(4.0f, 5.0f, 6.0f);
    fixed.setBodyTransform(target);
    moving.setBodyTransform(target);
    EXPECT_TRUE(fixed.getInterpolationWorldTransform() == klTransform::getIdentity());
    EXPECT_TRUE(fixed.getBodyTransform() == target);
    EXPECT_TRUE(moving.getInterpolationWorldTransform() == target);
    EXPECT_TRUE(vec3Near(moving.getInterpolationLinearVelocity(), klVector3(1.0f, 2.0f, 3.0f), 0.0f));
}

TEST(RigidBody, LinkedConstraintVetoesOnlyItsOwnPair)
{
    klRigidBody a(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    klRigidBody b(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    klRigidBody c(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    // A bare collision object is no rigid body, so the pair check has to accept it without
    // treating it as a constraint partner.
    klCollisionObject plain;
    // Building the joint registers it with neither body; collisions are vetoed once
    // addLinkedConstraint puts it in a body's list.
    klPoint2PointConstraint joint(a, b, klVector3(0, 0, 0), klVector3(0, 0, 0));
    a.addLinkedConstraint(&joint);
    EXPECT_FALSE(a.acceptsCollisionWith(&b));
    EXPECT_TRUE(a.acceptsCollisionWith(&c));
    EXPECT_TRUE(a.acceptsCollisionWith(&plain));
    // The list is the first body's; the second body keeps colliding unless its owner registers it too.
    EXPECT_TRUE(b.acceptsCollisionWith(&a));
    // Unlinking must restore the pair at once, with no trace of the joint left in a's answer.
    a.removeLinkedConstraint(&joint);
    EXPECT_TRUE(a.acceptsCollisionWith(&b));
}

TEST(TypedConstraint, SharedFixedBodyIsStaticAndRestored)
{
    klRigidBody& fixed = klTypedConstraint::sharedFixedBody();
    EXPECT_TRUE(fixed.isStatic());
    // Spoils the shared body on purpose. The next sharedFixedBody call must return the same object
    // reset to zero inverse mass and inertia; otherwise one caller's change would make the anchor
    // of single-body constraints movable.
    fixed.setMassAndInertia(5.0f, klVector3(1.0f, 1.0f, 1.0f));
    klRigidBody& again = klTypedConstraint::sharedFixedBody();
    // Since both references name one object, a reset seen through one is seen through the other.
    // Nothing set on this body outlasts the next call.
    EXPECT_EQ(&again, &fixed);
    EXPECT_TRUE(again.isStatic());
    EXPECT_EQ(again.getInverseMass(), 0.0f);
    EXPECT_TRUE(vec3Near(again.getInverseInertiaLocal(), klVector3(0.0f, 0.0f, 0.0f), 0.0f));
}

TEST(Point2PointConstraint, RowsAreLeverArmCrossMatrices)
{
    klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    body.setBodyTransform(translation(1.0f, 2.0f, 3.0f));
    // With one body given, the shared fixed body becomes B and the pivot is turned into world
    // space for it: (1, 2, 3) + (0, 1, 0) = (1, 3, 3). The body must therefore be placed before
    // the joint is built.
    klPoint2PointConstraint joint(body, klVector3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(&joint.getRigidBodyB(), &klTypedConstraint::sharedFixedBody());
    EXPECT_TRUE(vec3Near(joint.getPivotInB(), klVector3(1.0f, 3.0f, 3.0f), 0.0f));

    klConstraintInfo1 count;
    joint.getRowCount(count);
    EXPECT_EQ(count.m_numConstraintRows, 3);
    EXPECT_EQ(count.nub, 3);

    // Rotate the body so the lever arm a1 = R (0, 1, 0) is (-1, 0, 0) and move B's pivot by 0.1 in x.
    body.setBodyTransform(klTransform(axisRotation(2, KL_HALF_PI), klVector3(1.0f, 2.0f, 3.0f)));
    joint.setPivotB(klVector3(0.1f, 2.0f, 3.0f));
    RowBuffers rows;
    // Seeded with a value that fillRows would not produce, so a constraint that cleared or rewrote
    // whole rows instead of setting the diagonal would be caught.
    rows.linearA[1] = 7.0f; // an off-diagonal entry the constraint must leave as supplied
    joint.fillRows(rows.info);
    for (int r = 0; r < 3; ++r)
    {
        SCOPED_TRACE(r);
        klVector3 unit(0.0f, 0.0f, 0.0f);
        unit[r] = 1.0f;
        // The diagonal entry of row r sits at r * 5 + r, that is 0, 6 and 12, which makes A's
        // linear block the identity.
        EXPECT_EQ(rows.linearA[r * RowBuffers::STRIDE + r], 1.0f);
        // Row r of A's angular block dotted with w is (w x a1)[r], that is (a1 x unit) . w.
        const klVector3 a1(-1.0f, 0.0f, 0.0f);
        EXPECT_TRUE(vec3Near(rows.row(rows.angularA, r), a1.cross(unit), DYN_TOLERANCE));
        // B is the fixed body with the identity basis: a2 is the pivot itself, and B's row is -(a2 x unit).
        const klVector3 a2(0.1f, 2.0f, 3.0f);
        EXPECT_TRUE(vec3Near(rows.row(rows.angularB, r), -a2.cross(unit), DYN_TOLERANCE));
        // With no impulse clamp set, the constraint leaves the supplied limits as they were.
        EXPECT_EQ(rows.lower[r * RowBuffers::STRIDE], -DYN_INFINITY);
    }
    EXPECT_EQ(rows.linearA[1], 7.0f);
    // World pivot of A is (1, 2, 3) + (-1, 0, 0) = (0, 2, 3); B's is (0.1, 2, 3): error 60 * 0.2 * 0.1.
    EXPECT_NEAR(rows.error[0], 1.2f, DYN_TOLERANCE);
    // The pivots differ along x alone, so the y and z rows carry no correction.
    EXPECT_NEAR(rows.error[RowBuffers::STRIDE], 0.0f, DYN_TOLERANCE);
    EXPECT_NEAR(rows.error[2 * RowBuffers::STRIDE], 0.0f, DYN_TOLERANCE);
    EXPECT_EQ(rows.info.m_damping, 1.0f);
}

TEST(Point2PointConstraint, ParametersClampAndDirectSolverRows)
{
    klRigidBody body(2.0f, nullptr, nullptr, klVector3(1.0f, 2.0f, 4.0f));
    klPoint2PointConstraint joint(body, klVector3(0.0f, 0.0f, 1.0f));

    // The point-to-point joint has one value for all three axes, so a parameter is accepted for
    // axis -1, the default, and ignored for axis 0: the flags stay 0.
    joint.setParameter(PARAM_CFM, 0.5f, 0);
    EXPECT_EQ(joint.getFlags(), 0);
    joint.setParameter(PARAM_CFM, 0.5f, -1);
    EXPECT_EQ(joint.getFlags(), int(klPoint2PointConstraint::FLAG_CFM));
    joint.setParameter(PARAM_STOP_ERP, 0.4f);
    EXPECT_EQ(joint.getFlags(), int(klPoint2PointConstraint::FLAG_CFM | klPoint2PointConstraint::FLAG_ERP));
    // The plain and the stop variant of a parameter share one stored value: ERP reads back what
    // STOP_ERP set, and STOP_CFM what CFM set.
    EXPECT_EQ(joint.getParameter(PARAM_ERP), 0.4f);
    EXPECT_EQ(joint.getParameter(PARAM_STOP_CFM), 0.5f);
    // An unknown parameter number or a specific axis returns the largest float, which callers can
    // tell apart from a real setting.
    EXPECT_EQ(joint.getParameter(5, -1), DYN_INFINITY);
    EXPECT_EQ(joint.getParameter(PARAM_ERP, 2), DYN_INFINITY);

    // A clamp of 30 becomes the symmetric range -30 to 30 on each row.
    joint.setImpulseClamp(30.0f);
    // A's pivot is at (0, 0, 1), so this leaves a gap of 0.5 - 1 = -0.5 along z for the error
    // term.
    joint.setPivotB(klVector3(0.0f, 0.0f, 0.5f));
    RowBuffers rows(50.0f, 0.2f);
    joint.fillRows(rows.info);
    for (int r = 0; r < 3; ++r)
    {
        EXPECT_EQ(rows.lower[r * RowBuffers::STRIDE], -30.0f);
        EXPECT_EQ(rows.upper[r * RowBuffers::STRIDE], 30.0f);
        EXPECT_EQ(rows.cfm[r * RowBuffers::STRIDE], 0.5f);
    }
    // The constraint's own erp 0.4 replaces the solver's: 50 * 0.4 * (0.5 - 1).
    EXPECT_NEAR(rows.error[2 * RowBuffers::STRIDE], -10.0f, DYN_TOLERANCE);

    // Direct-solver row of axis x at lever arm r = (0, 0, 1): r x n = (0, 1, 0), so the diagonal is
    // 1/m + (r x n) . I^-1 (r x n) = 0.5 + 0.5, and the fixed body adds nothing.
    joint.setUseDirectSolver(true);
    klConstraintInfo1 count;
    joint.getRowCount(count);
    // The direct solver works from the prepared Jacobians, so the joint must ask the row solver
    // for nothing; reporting 3 here would solve it twice.
    EXPECT_EQ(count.m_numConstraintRows, 0);
    // Set to a non-zero value so that the reset made by prepareJacobians shows; an impulse left
    // from an earlier step would otherwise count towards the new one.
    joint.setAppliedImpulse(3.0f);
    joint.prepareJacobians();
    EXPECT_EQ(joint.getAppliedImpulse(), 0.0f);
    const klJacobianRow& row = joint.getJacobian(0);
    EXPECT_TRUE(vec3Near(row.m_angularA, klVector3(0.0f, 1.0f, 0.0f), DYN_TOLERANCE));
    // The inverse inertia about y is 1/2, so (0, 1, 0) becomes (0, 0.5, 0).
    EXPECT_TRUE(vec3Near(row.m_inertiaTimesAngularA, klVector3(0.0f, 0.5f, 0.0f), DYN_TOLERANCE));
    EXPECT_NEAR(row.m_diagonal, 1.0f, DYN_TOLERANCE);
    // Axis z is parallel to the lever arm, so its cross product is zero and the inverse mass 0.5
    // remains alone.
    EXPECT_NEAR(joint.getJacobian(2).m_diagonal, 0.5f, DYN_TOLERANCE);
}

TEST(Generic6DofConstraint, NewConstraintNeedsNoRows)
{
    klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    body.setBodyTransform(klTransform(axisRotation(1, 0.4f), klVector3(2.0f, 0.0f, -1.0f)));
    // The single-body form makes the shared fixed body A and the given body B. It derives A's
    // frame from where B's frame is now, so the separation starts at zero and no limit is
    // violated, whatever the pose.
    klGeneric6DofConstraint joint(body, translation(0.0f, 0.5f, 0.0f), false);
    EXPECT_EQ(joint.getObjectType(), int(CONSTRAINT_SIX_DOF));
    EXPECT_EQ(&joint.getRigidBodyA(), &klTypedConstraint::sharedFixedBody());
    klConstraintInfo1 count;
    joint.getRowCount(count);
    EXPECT_EQ(count.m_numConstraintRows, 0);
    // Rows and nub add up to 6 for this joint: each row requested takes one from nub, as the next
    // test shows with 1 and 5.
    EXPECT_EQ(count.nub, 6);
    EXPECT_TRUE(vec3Near(joint.getLinearDiff(), klVector3(0.0f, 0.0f, 0.0f), DYN_TOLERANCE));
}

TEST(Generic6DofConstraint, PickingSetupLocksDisplacedFrame)
{
    klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    klGeneric6DofConstraint joint(body, translation(0.0f, 1.0f, 0.0f), false);
    joint.setLinearLower(klVector3(0.0f, 0.0f, 0.0f));
    joint.setLinearUpper(klVector3(0.0f, 0.0f, 0.0f));
    joint.setAngularLower(klVector3(0.0f, 0.0f, 0.0f));
    joint.setAngularUpper(klVector3(0.0f, 0.0f, 0.0f));
    // Shifts A's frame after construction, as dragging a picked object does. B's frame stays at
    // (0, 1, 0), so the separation is (-0.1, 0, 0).
    joint.getFrameA().setOrigin(klVector3(0.1f, 1.0f, 0.0f));

    klConstraintInfo1 count;
    // Besides counting, this call refreshes the frames and limit states read below, so it has to
    // precede fillRows. All six axes are locked, yet only x is off its limit and gets a row.
    joint.getRowCount(count);
    EXPECT_EQ(count.m_numConstraintRows, 1);
    EXPECT_EQ(count.nub, 5);
    const klLinearLimitMotor& motor = joint.getLinearMotor();
    EXPECT_NEAR(motor.m_position[0], -0.1f, DYN_TOLERANCE);
    // On a linear axis, state 2 means below the low limit. The angular motors number it the other
    // way: there 1 is below the low limit and 2 is above the high one.
    EXPECT_EQ(motor.m_limitState[0], 2);
    EXPECT_NEAR(motor.m_limitError[0], -0.1f, DYN_TOLERANCE);

    RowBuffers rows;
    joint.fillRows(rows.info);
    // A locked translation may have to be pushed either way, so the row stays unbounded on both
    // sides.
    EXPECT_EQ(rows.lower[0], -DYN_INFINITY);
    EXPECT_EQ(rows.upper[0], DYN_INFINITY);
    EXPECT_NEAR(rows.error[0], 60.0f * 0.2f * -0.1f, DYN_TOLERANCE);
    EXPECT_TRUE(vec3Near(rows.row(rows.linearA, 0), klVector3(1.0f, 0.0f, 0.0f), 0.0f));
    // A is fixed (weight 1: it takes the whole separation along x), so B keeps its lever arm (0, 1, 0): the
    // row measures the x velocity of frame A's origin minus that of B's point (0, 1, 0), whose angular part
    // is -((0, 1, 0) x x) . wB. A's arm (0.1, 1, 0) keeps its (0, 1, 0) part across the axis.
    EXPECT_TRUE(vec3Near(rows.row(rows.angularA, 0), klVector3(0.0f, 0.0f, -1.0f), DYN_TOLERANCE));
    EXPECT_TRUE(vec3Near(rows.row(rows.angularB, 0), klVector3(0.0f, 0.0f, 1.0f), DYN_TOLERANCE));
    EXPECT_EQ(rows.cfm[0], 0.0f);
}

TEST(Generic6DofConstraint, EulerAnglesRebuildTheMatrixAtThePolesAndNearPi)
{
    struct EulerCase
    {
        const char* name;
        float x, y, z;
        bool regular;
    };

    // The cases 1e-3 short of a pole must still take the regular branch. The cases near 180
    // degrees put x or z next to the jump between +pi and -pi.
    const EulerCase cases[] = {
        {"generic", 0.3f, -0.5f, 1.1f, true},
        {"just below +90", 0.4f, KL_HALF_PI - 1e-3f, -0.2f, true},
        {"just above -90", -0.7f, -KL_HALF_PI + 1e-3f, 0.9f, true},
        {"at +90", 0.4f, KL_HALF_PI, -0.2f, false},
        {"at -90", -0.7f, -KL_HALF_PI, 0.9f, false},
        {"x near +180", KL_PI - 1e-4f, 0.2f, 0.1f, true},
        {"z near -180", 0.1f, 0.2f, -KL_PI + 1e-4f, true},
    };
    for (const EulerCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The angles describe R = (Rx(x) Ry(y) Rz(z))^T; at the poles only one combination of x and z is
        // defined, so the check is that the returned angles rebuild the same matrix.
        const klMatrix3x3 r =
            (axisRotation(0, c.x) * axisRotation(1, c.y) * axisRotation(2, c.z)).transpose();
        klVector3 angles;
        const bool regular = klGeneric6DofConstraint::eulerXYZFromMatrix(r, angles);
        // At exactly +-90 degrees the float element may round to just inside 1; either branch is fine then.
        if (c.regular)
        {
            EXPECT_TRUE(regular);
        }
        const klMatrix3x3 rebuilt =
            (axisRotation(0, angles[0]) * axisRotation(1, angles[1]) * axisRotation(2, angles[2]))
                .transpose();
        // Near a pole the sine hardly changes with the angle: at 1e-3 from 90 degrees, one float
        // step of about 6e-8 shifts the recovered angle by about 6e-5. The usual tolerance would
        // be too tight.
        EXPECT_TRUE(matrixNear(rebuilt, r, 2e-3f));
        if (!regular)
        {
            // In the singular branch x and z turn about the same line, so z is fixed at 0 and x
            // carries the combined turn.
            EXPECT_EQ(angles[2], 0.0f);
        }
    }

    // Frame B rotated by +0.3 about x (basis rows (1,0,0), (0,c,-s), (0,s,c)) reads as x = -0.3.
    klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    klGeneric6DofConstraint joint(body, klTransform(axisRotation(0, 0.3f)), false);
    // The constructor aligned A's frame with B's, which would give a zero angle. Resetting A
    // exposes B's rotation, and updateWorldFrames is needed because the setter changes just the
    // local frame.
    joint.getFrameA().setIdentity();
    joint.updateWorldFrames();
    EXPECT_TRUE(vec3Near(joint.getAngleDiff(), klVector3(-0.3f, 0.0f, 0.0f), DYN_TOLERANCE));
}

TEST(Generic6DofConstraint, WorldAxesStayFiniteAtGimbalLock)
{
    klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    // B's x axis along A's z axis: y = +-90 degrees between the frames.
    for (float sign : {1.0f, -1.0f})
    {
        SCOPED_TRACE(sign);
        klGeneric6DofConstraint joint(body, klTransform(axisRotation(1, -sign * KL_HALF_PI)), false);
        joint.getFrameA().setIdentity();
        // Locking all three angles makes the quarter turn a violation, so rows are produced and
        // can be examined.
        joint.setAngularLower(klVector3(0.0f, 0.0f, 0.0f));
        joint.setAngularUpper(klVector3(0.0f, 0.0f, 0.0f));
        klConstraintInfo1 count;
        joint.getRowCount(count);
        EXPECT_NEAR(std::fabs(joint.getAngleDiff()[1]), KL_HALF_PI, 1e-3f);
        for (int i = 0; i < 3; ++i)
        {
            // With B's x axis and A's z axis parallel, their cross product has zero length, and
            // normalising it would yield NaN. Unit length on each axis shows that a usable
            // substitute was found.
            EXPECT_NEAR(joint.getWorldAxis(i).length(), 1.0f, DYN_TOLERANCE);
        }
        RowBuffers rows;
        joint.fillRows(rows.info);
        // Scans whole rows, padding included. The padding was zeroed by RowBuffers and so cannot
        // cause a failure.
        for (int i = 0; i < count.m_numConstraintRows * RowBuffers::STRIDE; ++i)
        {
            EXPECT_TRUE(std::isfinite(rows.angularA[i]) && std::isfinite(rows.error[i]));
        }
    }
}

TEST(Generic6DofConstraint, AngleOutsideLimitsWrapsTowardsNearerLimit)
{
    struct WrapCase
    {
        const char* name;
        float low, high;
        float position;
        int state;
        float error;
    };

    const float angle = 3.0f;
    // An angle of 3.0 is 2.5 above the limit 0.5 but about 2.78 from -0.5 the other way round, so
    // it stays. For the range -3.1 to 2.0 it is 1.0 from the high limit and about 0.18 from the
    // low one across pi, so it becomes 3 - 2 pi = -3.28, with error -0.18.
    const WrapCase cases[] = {
        {"narrow range keeps the angle", -0.5f, 0.5f, angle, 2, angle - 0.5f},
        {"low limit nearer across pi", -3.1f, 2.0f, angle - KL_2_PI, 1, angle - KL_2_PI + 3.1f},
        {"within the range", -3.1f, 3.1f, angle, 0, 0.0f},
    };
    for (const WrapCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
        // Frame B's basis Rx(-3) reads as an x angle of +3 (see the Euler test above).
        klGeneric6DofConstraint joint(body, klTransform(axisRotation(0, -angle)), false);
        joint.getFrameA().setIdentity();
        // A low limit above the high one frees an axis. Doing so for y and z leaves x as the only
        // rotation that can need a row.
        joint.setAngularLower(klVector3(c.low, 1.0f, 1.0f));
        joint.setAngularUpper(klVector3(c.high, -1.0f, -1.0f));
        klConstraintInfo1 count;
        joint.getRowCount(count);
        const klAngularLimitMotor& motor = joint.getAngularMotor(0);
        EXPECT_NEAR(motor.m_position, c.position, 1e-4f);
        EXPECT_EQ(motor.m_limitState, c.state);
        EXPECT_EQ(count.m_numConstraintRows, c.state != 0 ? 1 : 0);
        // Without a violated limit no row is written, so there are no buffer contents to check.
        if (c.state == 0)
        {
            continue;
        }
        EXPECT_NEAR(motor.m_limitError, c.error, 1e-4f);
        RowBuffers rows;
        joint.fillRows(rows.info);
        EXPECT_TRUE(vec3Near(rows.row(rows.angularA, 0), joint.getWorldAxis(0), 0.0f));
        EXPECT_TRUE(vec3Near(rows.row(rows.angularB, 0), -joint.getWorldAxis(0), 0.0f));
        // Angular rows negate the limit error, unlike the linear rows: the error 2.5 gives -60 *
        // 0.2 * 2.5 = -30. The factor 12 also enlarges the angle's rounding, hence the wider
        // tolerance.
        EXPECT_NEAR(rows.error[0], -60.0f * 0.2f * c.error, 1e-3f);
        // A limit stop pushes back towards the range but does not pull: below the low limit the
        // impulse must be at least 0, above the high limit at most 0.
        EXPECT_EQ(rows.lower[0], c.state == 1 ? 0.0f : -DYN_INFINITY);
        EXPECT_EQ(rows.upper[0], c.state == 1 ? DYN_INFINITY : 0.0f);
    }
}

TEST(Generic6DofConstraint, ParametersSetFlagsPerAxis)
{
    klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    klGeneric6DofConstraint joint(body, klTransform::getIdentity(), false);
    // Axes 0 to 2 are translations and 3 to 5 rotations, so axis 5 is angular motor 2. Each axis
    // owns three flag bits starting at 3 * axis: the stop cfm bit has value 2, and 2 << 15 is 1 <<
    // 16.
    joint.setParameter(PARAM_STOP_CFM, 0.8f, 5);
    EXPECT_EQ(joint.getParamFlags(), 1 << 16);
    EXPECT_EQ(joint.getAngularMotor(2).m_stopCfm, 0.8f);
    // The plain ERP parameter is not supported here and axis 6 does not exist; both calls must
    // leave the flags unchanged.
    joint.setParameter(PARAM_ERP, 0.5f, 0);
    joint.setParameter(PARAM_STOP_ERP, 0.5f, 6);
    EXPECT_EQ(joint.getParamFlags(), 1 << 16);
    joint.setParameter(PARAM_STOP_ERP, 0.1f, 1);
    // The stop erp bit has value 4, shifted by 3 for axis 1, and the earlier flag of axis 5 is
    // kept.
    EXPECT_EQ(joint.getParamFlags(), (1 << 16) | (4 << 3));
    EXPECT_EQ(joint.getParameter(PARAM_STOP_ERP, 1), 0.1f);
    EXPECT_EQ(joint.getParameter(PARAM_STOP_CFM, 5), 0.8f);
    // An unsupported request returns 0 here, whereas the point-to-point joint returns the largest
    // float.
    EXPECT_EQ(joint.getParameter(PARAM_ERP, 1), 0.0f);
    EXPECT_EQ(joint.getParameter(PARAM_CFM, -1), 0.0f);

    // The picking parameters reach the rows: stop erp 0.1 and stop cfm 0.8 on the y translation.
    joint.setParameter(PARAM_STOP_CFM, 0.8f, 1);
    // Frees x and z and locks y, so the parameters set for axis 1 are the ones that reach row 0.
    joint.setLinearLower(klVector3(1.0f, 0.0f, 1.0f));
    joint.setLinearUpper(klVector3(-1.0f, 0.0f, -1.0f));
    joint.getFrameA().setOrigin(klVector3(0.0f, 0.5f, 0.0f));
    klConstraintInfo1 count;
    joint.getRowCount(count);
    // Fatal on purpose: the checks below read row 0, which holds just the buffer defaults if no
    // row was requested.
    ASSERT_EQ(count.m_numConstraintRows, 1);
    RowBuffers rows;
    joint.fillRows(rows.info);
    EXPECT_EQ(rows.cfm[0], 0.8f);
    // The joint's own stop erp 0.1 takes the place of the 0.2 in the buffers: 60 * 0.1 * -0.5 =
    // -3.
    EXPECT_NEAR(rows.error[0], 60.0f * 0.1f * -0.5f, DYN_TOLERANCE);
}

TEST(Generic6DofConstraint, MotorRampAndMotorRows)
{
    struct RampCase
    {
        const char* name;
        float position, low, high, velocity, timeFactor, expected;
    };

    // One step covers velocity / timeFactor, here 1 / 10 = 0.1. At 0.95 only 0.05 is left before
    // the limit, so the factor is 0.05 / 0.1 = 0.5. With more room than one step it is 1, and
    // beyond the limit it is 0. A free axis runs at full speed, a locked one not at all, and the
    // last row guards against 0 / 0.
    const RampCase cases[] = {
        {"within one step of the high limit", 0.95f, -1.0f, 1.0f, 1.0f, 10.0f, 0.5f},
        {"far from the limit", 0.0f, -1.0f, 1.0f, 1.0f, 10.0f, 1.0f},
        {"beyond the high limit", 1.5f, -1.0f, 1.0f, 1.0f, 10.0f, 0.0f},
        {"towards the low limit", -0.95f, -1.0f, 1.0f, -1.0f, 10.0f, 0.5f},
        {"free axis", 5.0f, 1.0f, -1.0f, 1.0f, 10.0f, 1.0f},
        {"locked axis", 0.0f, 0.0f, 0.0f, 1.0f, 10.0f, 0.0f},
        {"no velocity", 0.0f, -1.0f, 1.0f, 0.0f, 10.0f, 0.0f},
        {"zero time factor", 0.0f, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const RampCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(
            klGeneric6DofConstraint::motorRampFactor(c.position, c.low, c.high, c.velocity, c.timeFactor),
            c.expected, DYN_TOLERANCE);
    }

    klRigidBody body(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    klGeneric6DofConstraint joint(body, klTransform::getIdentity(), false);
    // Frees the translations so that the motor's row is the only one and lands at index 0.
    joint.setLinearLower(klVector3(1.0f, 1.0f, 1.0f));
    joint.setLinearUpper(klVector3(-1.0f, -1.0f, -1.0f));
    klAngularLimitMotor& motor = joint.getAngularMotor(2);
    // A running motor needs a row even though no limit is violated.
    motor.m_motorEnabled = true;
    motor.m_targetVelocity = 2.0f;
    motor.m_maxMotorForce = 0.25f;
    klConstraintInfo1 count;
    joint.getRowCount(count);
    ASSERT_EQ(count.m_numConstraintRows, 1);
    RowBuffers rows;
    joint.fillRows(rows.info);
    // The free axis has ramp factor 1, so the full target velocity goes in, without the fps * erp
    // scaling used for limit errors.
    EXPECT_NEAR(rows.error[0], 2.0f, DYN_TOLERANCE);
    // The maximum motor force is used directly as the row's bound on both sides; it is not divided
    // by the step rate of 60.
    EXPECT_EQ(rows.lower[0], -0.25f);
    EXPECT_EQ(rows.upper[0], 0.25f);
    EXPECT_TRUE(vec3Near(rows.row(rows.angularA, 0), klVector3(0.0f, 0.0f, 1.0f), DYN_TOLERANCE));
}

TEST(Generic6DofConstraint, DirectSolverRowsAtTheAnchor)
{
    klRigidBody a(1.0f, nullptr, nullptr, klVector3(1.0f, 1.0f, 1.0f));
    klRigidBody b(1.0f, nullptr, nullptr, klVector3(2.0f, 2.0f, 2.0f));
    a.setBodyTransform(translation(-1.0f, 0.0f, 0.0f));
    b.setBodyTransform(translation(1.0f, 0.0f, 0.0f));
    // Frames at the world origin, B's turned by 0.2 about x; equal masses put the anchor halfway.
    const klTransform frameB(axisRotation(0, 0.2f), klVector3(-1.0f, 0.0f, 0.0f));
    klGeneric6DofConstraint joint(a, b, translation(1.0f, 0.0f, 0.0f), frameB, true);
    // Only the x rotation stays limited, so it is the angular row that gets a Jacobian to check.
    joint.setAngularLower(klVector3(0.0f, 1.0f, 1.0f));
    joint.setAngularUpper(klVector3(0.0f, -1.0f, -1.0f));
    joint.setUseDirectSolver(true);
    klConstraintInfo1 count;
    joint.getRowCount(count);
    EXPECT_EQ(count.m_numConstraintRows, 0);
    joint.prepareJacobians();
    EXPECT_TRUE(vec3Near(joint.getAnchor(), klVector3(0.0f, 0.0f, 0.0f), DYN_TOLERANCE));
    // Axis y at lever arms (1, 0, 0) and (-1, 0, 0): each body adds its inverse mass and (r x n)^2 / I.
    const klJacobianRow& linearY = joint.getLinearJacobian(1);
    EXPECT_TRUE(vec3Near(linearY.m_angularA, klVector3(0.0f, 0.0f, 1.0f), DYN_TOLERANCE));
    // B's row uses the negated axis: (-1, 0, 0) x (0, -1, 0) = (0, 0, 1), the same direction as
    // A's (1, 0, 0) x (0, 1, 0).
    EXPECT_TRUE(vec3Near(linearY.m_angularB, klVector3(0.0f, 0.0f, 1.0f), DYN_TOLERANCE));
    // The two inverse masses, then 1/1 for A's inertia and 1/2 for B's: 3.5 in total.
    EXPECT_NEAR(linearY.m_diagonal, 1.0f + 1.0f + 1.0f + 0.5f, DYN_TOLERANCE);
    // The x rotation is outside [0, 0]; its axis is world x, so the row's diagonal is 1/IA + 1/IB.
    EXPECT_EQ(joint.getAngularMotor(0).m_limitState, 1);
    const klJacobianRow& angularX = joint.getAngularJacobian(0);
    EXPECT_TRUE(vec3Near(angularX.m_angularA, klVector3(1.0f, 0.0f, 0.0f), DYN_TOLERANCE));
    EXPECT_TRUE(vec3Near(angularX.m_angularB, klVector3(-1.0f, 0.0f, 0.0f), DYN_TOLERANCE));
    // A pure rotation row takes no share from the masses: 1/1 + 1/2 = 1.5.
    EXPECT_NEAR(angularX.m_diagonal, 1.5f, DYN_TOLERANCE);
}

namespace
{

/// Writes the given body and constraints into a fresh snapshot and parses it back with the reader.
klSnapshot writeAndParse(const klRigidBody& body, const klTypedConstraint* const* constraints, int count)
{
    klDefaultSerializer serializer(1 << 16);
    serializer.beginSnapshot();
    // The body goes first and so becomes chunk 0, which is what the constraints' body references
    // are expected to resolve to. The constraints follow in the given order, and endSnapshot has
    // to run before the buffer is read.
    body.serializeObjectChunk(&serializer);
    for (int i = 0; i < count; ++i)
    {
        constraints[i]->serializeConstraintChunk(&serializer);
    }
    serializer.endSnapshot();
    klSnapshot snapshot;
    std::string error;
    // An EXPECT is needed because the ASSERT macros return without a value and cannot be used in a
    // function that returns a snapshot. A parse failure is recorded with the reader's message.
    EXPECT_TRUE(
        klParseSnapshot(serializer.bufferData(), std::size_t(serializer.bufferSize()), snapshot, error))
        << error;
    return snapshot;
}

double floatField(const klSnapshotValue& record, const char* name, const klSnapshot& snapshot,
                  int element = -1)
{
    const klSnapshotValue* value = record.field(name, snapshot);
    // Records a missing field as a test failure and returns 0, so the remaining checks still run
    // instead of dereferencing null.
    if (value == nullptr)
    {
        ADD_FAILURE() << "no field " << name;
        return 0.0;
    }
    // The default element of -1 reads the field as a scalar; 0 or more picks one array element,
    // with at() throwing if the index is out of range.
    if (element >= 0)
    {
        value = &value->m_elements.at(std::size_t(element));
    }
    // Integer fields are widened to double, so flags and ids can be checked with the same helper
    // as floats.
    return value->m_kind == klSnapshotValue::KIND_FLOAT ? value->m_float : double(value->m_int);
}

const klSnapshotValue& vectorLanes(const klSnapshotValue& record, const char* name,
                                   const klSnapshot& snapshot)
{
    // Vectors are stored as a nested record with an m_floats array. The result refers into the
    // parsed data, so the snapshot must outlive it, and the named field has to exist.
    return *record.field(name, snapshot)->field("m_floats", snapshot);
}

} // namespace

TEST(DynamicsSnapshot, BodyAndConstraintRecordsCarryTheirValues)
{
    klRigidBody body(2.0f, nullptr, nullptr, klVector3(1.0f, 0.0f, 4.0f));
    body.setBodyTransform(translation(1.0f, 2.0f, 3.0f));
    body.setLinearVelocity(klVector3(0.5f, -1.0f, 2.0f));
    body.setGravity(klVector3(0.0f, -10.0f, 0.0f));
    body.setDampingFactors(0.25f, 0.75f);
    // Here the body is A, while in the six-degree joint below it is B; the reference checks at the
    // end depend on this.
    klPoint2PointConstraint ball(body, klVector3(0.0f, 1.0f, 0.0f));
    ball.setUserConstraintId(7);
    klGeneric6DofConstraint pick(body, translation(0.0f, 1.0f, 0.0f), false);
    pick.setLinearLower(klVector3(0.0f, 0.0f, 0.0f));
    pick.setLinearUpper(klVector3(0.0f, 0.0f, 0.0f));
    pick.setAngularLower(klVector3(0.0f, 0.0f, 0.0f));
    pick.setAngularUpper(klVector3(0.0f, 0.0f, 0.0f));
    // Links one of the two constraints, so the saved "disable collisions" value must be 1 for this
    // joint and 0 for the ball joint.
    body.addLinkedConstraint(&pick);
    const klTypedConstraint* constraints[] = {&ball, &pick};
    const klSnapshot snapshot = writeAndParse(body, constraints, 2);

    // One chunk more than the three objects written. The check is fatal because the records are
    // then read by index.
    ASSERT_EQ(snapshot.m_chunks.size(), 4u);
    ASSERT_EQ(snapshot.chunkTypeName(0), "klRigidBodyFloatData");
    EXPECT_EQ(klChunkCodeText(snapshot.m_chunks[0].m_code), "RBDY");
    const klSnapshotValue& bodyRecord = snapshot.m_records[0].at(0);
    EXPECT_EQ(floatField(bodyRecord, "m_inverseMass", snapshot), 0.5);
    EXPECT_EQ(floatField(bodyRecord, "m_linearDamping", snapshot), 0.25);
    EXPECT_EQ(floatField(bodyRecord, "m_angularDamping", snapshot), 0.75);
    // 0.8 has no exact float form, and widening the stored float to double keeps the difference of
    // about 1.2e-8. Values such as 0.25 are exact and need no tolerance.
    EXPECT_NEAR(floatField(bodyRecord, "m_linearSleepingThreshold", snapshot), 0.8, 1e-7);
    EXPECT_EQ(floatField(bodyRecord, "m_additionalDamping", snapshot), 0.0);
    const klSnapshotValue& velocity = vectorLanes(bodyRecord, "m_linearVelocity", snapshot);
    EXPECT_EQ(velocity.m_elements.at(1).m_float, -1.0);
    EXPECT_EQ(velocity.m_elements.at(3).m_float, 0.0);
    // The record holds gravity as a force: the acceleration -10 times the mass 2.
    EXPECT_EQ(vectorLanes(bodyRecord, "m_gravity", snapshot).m_elements.at(1).m_float, -20.0);
    EXPECT_EQ(vectorLanes(bodyRecord, "m_invInertiaLocal", snapshot).m_elements.at(2).m_float, 0.25);
    const klSnapshotValue& objectPart = *bodyRecord.field("m_collisionObjectData", snapshot);
    EXPECT_EQ(floatField(objectPart, "m_internalType", snapshot), 2.0);
    EXPECT_EQ(floatField(objectPart, "m_collisionFlags", snapshot), 0.0);

    ASSERT_EQ(snapshot.chunkTypeName(1), "klPoint2PointConstraintFloatData");
    EXPECT_EQ(klChunkCodeText(snapshot.m_chunks[1].m_code), "CONS");
    const klSnapshotValue& ballRecord = snapshot.m_records[1].at(0);
    const klSnapshotValue& ballBase = *ballRecord.field("m_typeConstraintData", snapshot);
    EXPECT_EQ(floatField(ballBase, "m_objectType", snapshot), 3.0);
    EXPECT_EQ(floatField(ballBase, "m_userConstraintId", snapshot), 7.0);
    EXPECT_NEAR(floatField(ballBase, "m_dbgDrawSize", snapshot), 0.3, 1e-7);
    EXPECT_EQ(floatField(ballBase, "m_disableCollisionsBetweenLinkedBodies", snapshot), 0.0);
    // The saved body pointer must resolve to chunk 0, the body's own record.
    EXPECT_EQ(ballBase.field("m_rbA", snapshot)->m_targetChunk, 0);
    // B is the fixed body, so its pivot is the world position (1, 2, 3) + (0, 1, 0), with 3 in y.
    EXPECT_EQ(vectorLanes(ballRecord, "m_pivotInB", snapshot).m_elements.at(1).m_float, 3.0);

    ASSERT_EQ(snapshot.chunkTypeName(2), "klGeneric6DofConstraintData");
    const klSnapshotValue& pickRecord = snapshot.m_records[2].at(0);
    const klSnapshotValue& pickBase = *pickRecord.field("m_typeConstraintData", snapshot);
    EXPECT_EQ(floatField(pickBase, "m_objectType", snapshot), 6.0);
    EXPECT_EQ(floatField(pickBase, "m_disableCollisionsBetweenLinkedBodies", snapshot), 1.0);
    EXPECT_EQ(pickBase.field("m_rbB", snapshot)->m_targetChunk, 0);
    EXPECT_EQ(floatField(pickRecord, "m_useOffsetForConstraintFrame", snapshot), 1.0);
    EXPECT_EQ(floatField(pickRecord, "m_useLinearReferenceFrameA", snapshot), 0.0);
    for (const char* limits :
         {"m_linearUpperLimit", "m_linearLowerLimit", "m_angularUpperLimit", "m_angularLowerLimit"})
    {
        // Goes through the unused fourth lane as well, so that it is written as 0 too and not left
        // with stray memory.
        for (const klSnapshotValue& lane : vectorLanes(pickRecord, limits, snapshot).m_elements)
        {
            EXPECT_EQ(lane.m_float, 0.0) << limits;
        }
    }
    // Frame A is where B's frame was at construction: (1, 3, 3).
    const klSnapshotValue& frameA = *pickRecord.field("m_rbAFrame", snapshot);
    EXPECT_EQ(vectorLanes(frameA, "m_origin", snapshot).m_elements.at(1).m_float, 3.0);
}
