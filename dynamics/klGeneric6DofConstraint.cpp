/*
 * Turns the poses of two bodies into solver rows for a joint that limits or drives three relative
 * translations and three relative rotations. Both solving paths start from updateWorldFrames,
 * which places the joint frames in the world and derives offset, angles, rotation axes and
 * translation limit states. In the row path getRowCount refreshes this state and fixes the number
 * of rows; fillRows then writes them from the stored state, so limits and motors must not change
 * between the two calls. With the direct solver flag set, getRowCount reports no rows and
 * prepareJacobians builds per-axis Jacobians instead. setParameter marks its values in a bit
 * field, which decides whether a row uses them or the values passed in by the solver.
 */
#include "dynamics/klGeneric6DofConstraint.h"

#include "dynamics/klRigidBody.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

// The lines below name the record's fields one by one in declaration order; a field added to the
// struct needs its own line to be covered.
KL_CHECK_RECORD_SIZE(klGeneric6DofConstraintData);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_typeConstraintData);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_rbAFrame);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_rbBFrame);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_linearUpperLimit);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_linearLowerLimit);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_angularUpperLimit);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_angularLowerLimit);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_useLinearReferenceFrameA);
KL_CHECK_RECORD_FIELD(klGeneric6DofConstraintData, m_useOffsetForConstraintFrame);

// Below this squared length a cross product of two unit axes counts as zero: the inputs are unit vectors,
// so the threshold is relative by construction (about 3.5e-4 rad from parallel).
static const float AXIS_PARALLEL_LENGTH2 = KL_EPSILON;

void klAngularLimitMotor::testLimitValue(float angle)
{
    if (m_lowLimit > m_highLimit)
    {
        m_limitState = 0;
        return;
    }
    if (angle < m_lowLimit)
    {
        m_limitState = 1;
        m_limitError = angle - m_lowLimit;
        return;
    }
    if (angle > m_highLimit)
    {
        m_limitState = 2;
        m_limitError = angle - m_highLimit;
        return;
    }
    // Within the limits the error keeps its last value; only the state says it does not apply.
    m_limitState = 0;
}

// Lower and upper limits both start at 0, so a new constraint holds all three translations at zero
// offset, whereas the rotation motors start with lower above upper and are free.
klLinearLimitMotor::klLinearLimitMotor()
    : m_lowerLimit(0.0f, 0.0f, 0.0f)
    , m_upperLimit(0.0f, 0.0f, 0.0f)
    , m_accumulatedImpulse(0.0f, 0.0f, 0.0f)
    , m_softness(0.7f)
    , m_damping(1.0f)
    , m_restitution(0.5f)
    , m_normalCfm(0.0f, 0.0f, 0.0f)
    , m_stopErp(0.2f, 0.2f, 0.2f)
    , m_stopCfm(0.0f, 0.0f, 0.0f)
    , m_targetVelocity(0.0f, 0.0f, 0.0f)
    , m_maxMotorForce(0.0f, 0.0f, 0.0f)
    , m_limitError(0.0f, 0.0f, 0.0f)
    , m_position(0.0f, 0.0f, 0.0f)
{
    for (int i = 0; i < 3; ++i)
    {
        m_motorEnabled[i] = false;
        m_limitState[i] = 0;
    }
}

// With limits -1 and 1, an offset of 1.5 gives state 1 and error 0.5, and -1.25 gives state 2 and
// error -0.25. An offset exactly on a limit counts as within.
void klLinearLimitMotor::testLimitValue(int axis, float offset)
{
    const float lower = m_lowerLimit[axis];
    const float upper = m_upperLimit[axis];
    if (lower > upper)
    {
        m_limitState[axis] = 0;
        m_limitError[axis] = 0.0f;
    }
    else if (offset < lower)
    {
        m_limitState[axis] = 2;
        m_limitError[axis] = offset - lower;
    }
    else if (offset > upper)
    {
        m_limitState[axis] = 1;
        m_limitError[axis] = offset - upper;
    }
    else
    {
        // Unlike the rotation version, this one clears the error within the limits: fillOneRow
        // subtracts it from the position of a linear row without looking at the state.
        m_limitState[axis] = 0;
        m_limitError[axis] = 0.0f;
    }
}

klGeneric6DofConstraint::klGeneric6DofConstraint(klRigidBody& bodyB, const klTransform& frameB,
                                                 bool useLinearReferenceFrameA)
    : klTypedConstraint(CONSTRAINT_SIX_DOF, sharedFixedBody(), bodyB)
    , m_frameB(frameB)
{
    // The product is a world placement used directly as A's local frame, which makes both frames
    // coincide at the start as long as the fixed body's own transform is the identity. It must be
    // set before initialize, which already reads m_frameA.
    m_frameA = bodyB.getBodyTransform() * frameB;
    initialize(useLinearReferenceFrameA);
}

klGeneric6DofConstraint::klGeneric6DofConstraint(klRigidBody& bodyA, klRigidBody& bodyB,
                                                 const klTransform& frameA, const klTransform& frameB,
                                                 bool useLinearReferenceFrameA)
    : klTypedConstraint(CONSTRAINT_SIX_DOF, bodyA, bodyB)
    , m_frameA(frameA)
    , m_frameB(frameB)
{
    initialize(useLinearReferenceFrameA);
}

// Shared tail of both constructors. It expects the two bodies and both local frames to be set,
// since it ends by computing the world state from them.
void klGeneric6DofConstraint::initialize(bool useLinearReferenceFrameA)
{
    m_angleDiff.setZero();
    m_linearDiff.setZero();
    m_anchor.setZero();
    for (int i = 0; i < 3; ++i)
    {
        m_worldAxes[i].setZero();
    }
    m_weightA = 0.5f;
    m_weightB = 0.5f;
    m_oneBodyStatic = false;
    m_useLinearReferenceFrameA = useLinearReferenceFrameA;
    m_useOffsetForConstraintFrame = true;
    m_paramFlags = 0;
    m_useDirectSolver = false;
    // Comes last because it reads m_useOffsetForConstraintFrame and overwrites the zeroed
    // differences, axes and weights. The getters therefore return values for the current pose
    // right after construction.
    updateWorldFrames();
}

void klGeneric6DofConstraint::updateWorldFrames()
{
    updateWorldFrames(m_rbA->getBodyTransform(), m_rbB->getBodyTransform());
}

// The transforms may differ from the bodies' current ones, but the masses below, and later the
// lever arms in fillOneRow, are read from the bodies themselves.
void klGeneric6DofConstraint::updateWorldFrames(const klTransform& transformA, const klTransform& transformB)
{
    m_worldFrameA = transformA * m_frameA;
    m_worldFrameB = transformB * m_frameB;
    // Both updates read the world frames, so they must follow the two products above. The linear
    // one also tests its limits; the rotation limits wait for testAngularAxis.
    updateLinearState();
    updateAngularState();
    if (m_useOffsetForConstraintFrame)
    {
        const float massA = m_rbA->getInverseMass();
        const float massB = m_rbB->getInverseMass();
        m_oneBodyStatic = massA < KL_EPSILON || massB < KL_EPSILON;
        const float massSum = massA + massB;
        // Each body's weight is the other's share of the inverse mass: with inverse masses 1 for A
        // and 3 for B, m_weightA is 0.75 and m_weightB 0.25. Two immovable bodies would divide by
        // zero, hence the even split.
        m_weightA = massSum > 0.0f ? massB / massSum : 0.5f;
        m_weightB = 1.0f - m_weightA;
    }
}

// Expresses the world offset from frame A's origin to frame B's in A's axes, so a positive value
// means B lies ahead of A along that axis.
void klGeneric6DofConstraint::updateLinearState()
{
    const klVector3 offset = m_worldFrameB.getOrigin() - m_worldFrameA.getOrigin();
    m_linearDiff = m_worldFrameA.getBasis().inverse() * offset;
    for (int i = 0; i < 3; ++i)
    {
        m_linearMotor.m_position[i] = m_linearDiff[i];
        m_linearMotor.testLimitValue(i, m_linearDiff[i]);
    }
}

void klGeneric6DofConstraint::updateAngularState()
{
    // B's orientation seen from A. Its element [2][0] is the dot product of A's z axis and B's x
    // axis, the same two axes that span the rotation axes below.
    const klMatrix3x3 relative = m_worldFrameA.getBasis().inverse() * m_worldFrameB.getBasis();
    eulerXYZFromMatrix(relative, m_angleDiff);

    const klVector3 axisB0 = m_worldFrameB.getBasis().getColumn(0);
    const klVector3 axisA2 = m_worldFrameA.getBasis().getColumn(2);
    klVector3 axis1 = axisA2.cross(axisB0);
    // At y = +-pi/2 B's x axis lies along A's z axis and their cross product vanishes; B's y axis is then
    // perpendicular to both and keeps the three axes (and the rows built on them) finite.
    if (axis1.length2() < AXIS_PARALLEL_LENGTH2)
    {
        axis1 = m_worldFrameB.getBasis().getColumn(1);
    }
    axis1.normalize();
    // Axis 0 is perpendicular to A's z axis and axis 2 to B's x axis, and both are perpendicular
    // to axis 1. Axes 0 and 2 are at right angles to each other just when y is 0; their dot
    // product is -sin(y). Do not treat the three as an orthonormal basis.
    const klVector3 axis0 = axis1.cross(axisA2);
    const klVector3 axis2 = axisB0.cross(axis1);
    m_worldAxes[0] = axis0.safeNormalized();
    m_worldAxes[1] = axis1;
    m_worldAxes[2] = axis2.safeNormalized();
}

// The angles run against the usual right-handed sense: B turned by +0.3 about a shared x axis has
// r[2][1] = sin(0.3) and yields x = -0.3. The angle thus grows when A turns forward relative to B,
// which matches the rotation rows with +axis for A and -axis for B.
bool klGeneric6DofConstraint::eulerXYZFromMatrix(const klMatrix3x3& r, klVector3& angles)
{
    const float r20 = r[2][0];
    // Testing against both ends first keeps klAsin within its domain when rounding pushes the
    // element slightly past 1 or -1.
    if (r20 < 1.0f)
    {
        if (r20 > -1.0f)
        {
            angles.setValue(klAtan2(-r[2][1], r[2][2]), klAsin(r20), klAtan2(-r[1][0], r[0][0]));
            return true;
        }
        // y = -pi/2: only x - z is determined; z is taken as 0.
        angles.setValue(-klAtan2(r[0][1], r[1][1]), -KL_HALF_PI, 0.0f);
        return false;
    }
    // y = +pi/2 (also reached for a NaN element, which then stays visible in x).
    angles.setValue(klAtan2(r[0][1], r[1][1]), KL_HALF_PI, 0.0f);
    return false;
}

// Reads the world frame origins, so updateWorldFrames must have run.
void klGeneric6DofConstraint::computeAnchor()
{
    const float massA = m_rbA->getInverseMass();
    const float massB = m_rbB->getInverseMass();
    // Here A's origin is weighted by A's own share of the inverse mass, the reverse of m_weightA:
    // inverse masses 1 and 3 give 0.25. An immovable B gives weight 1, which also avoids 0/0 when
    // both are immovable.
    const float weight = massB != 0.0f ? massA / (massA + massB) : 1.0f;
    m_anchor = m_worldFrameA.getOrigin() * weight + m_worldFrameB.getOrigin() * (1.0f - weight);
}

// Needs m_angleDiff from updateAngularState. Its result is the same condition fillAngularRows uses
// to decide on a row, so the two must be changed together.
bool klGeneric6DofConstraint::testAngularAxis(int axis)
{
    klAngularLimitMotor& motor = m_angularMotors[axis];
    float angle = m_angleDiff[axis];
    const float low = motor.m_lowLimit;
    const float high = motor.m_highLimit;
    // Outside the range, the angle is taken on the side of the circle nearer to the limit it is closer to,
    // so an axis near +-pi pushes back the short way round.
    if (low < high)
    {
        if (angle < low)
        {
            const float toLow = klNormalizeAngle(low - angle);
            const float toHigh = klFabs(klNormalizeAngle(high - angle));
            if (toLow >= toHigh)
            {
                angle += KL_2_PI;
            }
        }
        else if (angle > high)
        {
            const float toHigh = klNormalizeAngle(angle - high);
            const float toLow = klFabs(klNormalizeAngle(angle - low));
            if (toLow < toHigh)
            {
                angle -= KL_2_PI;
            }
        }
    }
    // The stored position may have been shifted by a full turn and can lie outside [-pi, pi],
    // while m_angleDiff keeps the unshifted angle. fillOneRow works from this position and the
    // error tested against it.
    motor.m_position = angle;
    motor.testLimitValue(angle);
    return motor.m_limitState != 0 || motor.m_motorEnabled;
}

void klGeneric6DofConstraint::getRowCount(klConstraintInfo1& info)
{
    // The direct path gets its data from prepareJacobians, so no rows are announced here, and the
    // world state is not refreshed either.
    if (m_useDirectSolver)
    {
        info.m_numConstraintRows = 0;
        info.nub = 0;
        return;
    }
    // Must come before the loops: needsRow relies on the limit states it sets, and testAngularAxis
    // on the angles.
    updateWorldFrames();
    info.m_numConstraintRows = 0;
    // Rows and nub add up to 6 on this path: three violated translation limits and one rotation
    // motor give 4 rows and nub 2.
    info.nub = 6;
    for (int i = 0; i < 3; ++i)
    {
        if (m_linearMotor.needsRow(i))
        {
            info.m_numConstraintRows++;
            info.nub--;
        }
    }
    for (int i = 0; i < 3; ++i)
    {
        if (testAngularAxis(i))
        {
            info.m_numConstraintRows++;
            info.nub--;
        }
    }
}

// Nothing is refreshed here. The first group starts at row 0 and its returned count is where the
// second begins, so the rows stay contiguous and match the number getRowCount reported.
void klGeneric6DofConstraint::fillRows(klConstraintInfo2& info)
{
    if (m_useOffsetForConstraintFrame)
    {
        const int rows = fillAngularRows(info, 0);
        fillLinearRows(info, rows);
    }
    else
    {
        const int rows = fillLinearRows(info, 0);
        fillAngularRows(info, rows);
    }
}

int klGeneric6DofConstraint::fillLinearRows(klConstraintInfo2& info, int firstRow)
{
    int row = firstRow;
    for (int i = 0; i < 3; ++i)
    {
        if (!m_linearMotor.needsRow(i))
        {
            continue;
        }
        // The translation axis goes through the same row filler as a rotation axis, with the linear
        // motor's values of this axis. Its state numbering (2 below, 1 above) is kept as it is: with the
        // error's sign it selects the right impulse bound for a linear row.
        klAngularLimitMotor motor;
        motor.m_lowLimit = m_linearMotor.m_lowerLimit[i];
        motor.m_highLimit = m_linearMotor.m_upperLimit[i];
        motor.m_targetVelocity = m_linearMotor.m_targetVelocity[i];
        motor.m_maxMotorForce = m_linearMotor.m_maxMotorForce[i];
        motor.m_motorEnabled = m_linearMotor.m_motorEnabled[i];
        motor.m_position = m_linearMotor.m_position[i];
        motor.m_limitError = m_linearMotor.m_limitError[i];
        motor.m_limitState = m_linearMotor.m_limitState[i];
        motor.m_softness = m_linearMotor.m_softness;
        motor.m_damping = m_linearMotor.m_damping;
        motor.m_maxLimitForce = 0.0f;
        motor.m_bounce = 0.0f;
        // Three bits per axis, with translations in the lowest nine; the rotation axes follow from
        // bit 9, hence the i + 3 in fillAngularRows.
        const int flags = m_paramFlags >> (3 * i);
        motor.m_normalCfm = (flags & PARAM_FLAG_CFM_NORMAL) ? m_linearMotor.m_normalCfm[i] : info.m_rowCfm[0];
        motor.m_stopCfm = (flags & PARAM_FLAG_CFM_STOP) ? m_linearMotor.m_stopCfm[i] : info.m_rowCfm[0];
        // An ERP written straight into the linear motor without setParameter has no flag, so the
        // row takes info.m_erp, while getParameter still returns the stored value.
        motor.m_stopErp = (flags & PARAM_FLAG_ERP_STOP) ? m_linearMotor.m_stopErp[i] : info.m_erp;

        const klVector3 axis = m_worldFrameA.getBasis().getColumn(i);
        // Reads rotation limit states left by getRowCount, so the result does not depend on which
        // group of rows is filled first.
        const bool bothOrthogonalLimited =
            m_angularMotors[(i + 1) % 3].m_limitState != 0 && m_angularMotors[(i + 2) % 3].m_limitState != 0;
        const bool rotAllowed = m_useOffsetForConstraintFrame && !bothOrthogonalLimited;
        row += fillOneRow(info, row, motor, axis, false, rotAllowed);
    }
    return row - firstRow;
}

// Works on the motors themselves, not on a copy as fillLinearRows does. Values taken from the
// solver therefore stay in the motor and are what getParameter returns afterwards.
int klGeneric6DofConstraint::fillAngularRows(klConstraintInfo2& info, int firstRow)
{
    int row = firstRow;
    for (int i = 0; i < 3; ++i)
    {
        klAngularLimitMotor& motor = m_angularMotors[i];
        if (motor.m_limitState == 0 && !motor.m_motorEnabled)
        {
            continue;
        }
        // Values not set through setParameter follow the solver's defaults, and keep them afterwards.
        const int flags = m_paramFlags >> (3 * (i + 3));
        if (!(flags & PARAM_FLAG_CFM_NORMAL))
        {
            motor.m_normalCfm = info.m_rowCfm[0];
        }
        if (!(flags & PARAM_FLAG_CFM_STOP))
        {
            motor.m_stopCfm = info.m_rowCfm[0];
        }
        if (!(flags & PARAM_FLAG_ERP_STOP))
        {
            // Replaces an ERP assigned directly through getAngularMotor; only setParameter sets
            // the flag that protects it.
            motor.m_stopErp = info.m_erp;
        }
        row += fillOneRow(info, row, motor, m_worldAxes[i], true, false);
    }
    return row - firstRow;
}

static void storeRow(float* block, int offset, const klVector3& v)
{
    block[offset] = v[0];
    block[offset + 1] = v[1];
    block[offset + 2] = v[2];
}

// Writes one row: first the Jacobian, then error, CFM and impulse bounds, either for the motor or
// for the violated limit. Returns the number of rows written, 0 or 1, which the callers add to
// their row index.
int klGeneric6DofConstraint::fillOneRow(klConstraintInfo2& info, int row, klAngularLimitMotor& motor,
                                        const klVector3& axis, bool rotational, bool rotAllowed)
{
    bool powered = motor.m_motorEnabled;
    const bool limited = motor.m_limitState != 0;
    if (!powered && !limited)
    {
        return 0;
    }
    // Both the three-float Jacobian blocks and the single-value arrays are indexed with this same
    // stride-scaled offset.
    const int offset = row * info.m_rowStride;
    const klTransform& transformA = m_rbA->getBodyTransform();
    const klTransform& transformB = m_rbB->getBodyTransform();
    if (rotational)
    {
        storeRow(info.m_angularJacobianA, offset, axis);
        storeRow(info.m_angularJacobianB, offset, -axis);
    }
    else
    {
        storeRow(info.m_linearJacobianA, offset, axis);
        if (m_useOffsetForConstraintFrame)
        {
            // Split each lever arm into its part along the axis and the rest; the parts along the axis are
            // replaced by the desired separation shared between the bodies by their mass weights, so the
            // row turns the bodies about a point between the two frame origins.
            klVector3 relA = m_worldFrameA.getOrigin() - transformA.getOrigin();
            klVector3 relB = m_worldFrameB.getOrigin() - transformB.getOrigin();
            const klVector3 projA = axis * relA.dot(axis);
            const klVector3 projB = axis * relB.dot(axis);
            const klVector3 orthoA = relA - projA;
            const klVector3 orthoB = relB - projB;
            const float desired = motor.m_position - motor.m_limitError;
            const klVector3 total = projA + axis * desired - projB;
            relA = orthoA + total * m_weightA;
            relB = orthoB - total * m_weightB;
            klVector3 torqueA = relA.cross(axis);
            klVector3 torqueB = relB.cross(axis);
            // With one immovable body and both other rotations at their limits, the lever torques
            // are scaled down. If A is immovable, m_weightA is 1 and m_weightB 0, so B's angular
            // part vanishes and this row pushes B without turning it.
            if (m_oneBodyStatic && !rotAllowed)
            {
                torqueA *= m_weightA;
                torqueB *= m_weightB;
            }
            storeRow(info.m_angularJacobianA, offset, torqueA);
            storeRow(info.m_angularJacobianB, offset, -torqueB);
        }
        else
        {
            // Without the offset frame both lever arms are measured to frame B's origin, so the
            // two bodies are acted on at one common point.
            const klVector3& pivot = m_worldFrameB.getOrigin();
            storeRow(info.m_angularJacobianA, offset, (pivot - transformA.getOrigin()).cross(axis));
            storeRow(info.m_angularJacobianB, offset, -(pivot - transformB.getOrigin()).cross(axis));
        }
    }

    // Equal limits lock the axis, and a motor must not work against the lock.
    if (limited && motor.m_lowLimit == motor.m_highLimit)
    {
        powered = false;
    }
    // The cases below add to or subtract from this entry, so it has to start at zero.
    info.m_rowError[offset] = 0.0f;
    if (powered)
    {
        info.m_rowCfm[offset] = motor.m_normalCfm;
        // The motor gets the row only while no limit is violated. Otherwise the limit code below
        // takes over, and its CFM replaces the one just written.
        if (!limited)
        {
            // A linear position is B relative to A, whereas the row measures A relative to B. A
            // positive linear target therefore lowers the position, and the ramp needs the
            // direction in which the position moves.
            const float velocity = rotational ? motor.m_targetVelocity : -motor.m_targetVelocity;
            const float ramp = motorRampFactor(motor.m_position, motor.m_lowLimit, motor.m_highLimit,
                                               velocity, info.m_fps * motor.m_stopErp);
            info.m_rowError[offset] += ramp * motor.m_targetVelocity;
            info.m_rowLowerLimit[offset] = -motor.m_maxMotorForce;
            info.m_rowUpperLimit[offset] = motor.m_maxMotorForce;
            return 1;
        }
    }

    // The share of the error to remove, as a velocity. At 60 steps per second and an ERP of 0.2, k
    // is 12, so an angle 0.1 below its lower limit gives a row error of +1.2.
    const float k = info.m_fps * motor.m_stopErp;
    // The error is the angle minus the limit for both kinds of axis, but the rotation rows' Jacobian runs
    // the other way round, hence the opposite sign.
    if (rotational)
    {
        info.m_rowError[offset] -= k * motor.m_limitError;
    }
    else
    {
        info.m_rowError[offset] += k * motor.m_limitError;
    }
    info.m_rowCfm[offset] = motor.m_stopCfm;
    // A locked axis may push both ways, so its bounds are open on both sides. It returns before
    // the bounce code.
    if (motor.m_lowLimit == motor.m_highLimit)
    {
        info.m_rowLowerLimit[offset] = -KL_CONSTRAINT_INFINITY;
        info.m_rowUpperLimit[offset] = KL_CONSTRAINT_INFINITY;
        return 1;
    }
    // For both kinds of axis, state 1 goes with a positive row error: a rotation below its lower
    // limit or a translation above its upper one. The one-sided bounds let the limit push back
    // into the range but not hold the bodies at the limit.
    if (motor.m_limitState == 1)
    {
        info.m_rowLowerLimit[offset] = 0.0f;
        info.m_rowUpperLimit[offset] = KL_CONSTRAINT_INFINITY;
    }
    else
    {
        info.m_rowLowerLimit[offset] = -KL_CONSTRAINT_INFINITY;
        info.m_rowUpperLimit[offset] = 0.0f;
    }

    // Reached with a non-zero bounce by rotation rows alone, since fillLinearRows sets it to 0.
    if (motor.m_bounce > 0.0f)
    {
        const float velocity =
            rotational ? m_rbA->getAngularVelocity().dot(axis) - m_rbB->getAngularVelocity().dot(axis)
                       : m_rbA->getLinearVelocity().dot(axis) - m_rbB->getLinearVelocity().dot(axis);
        const float bounceError = -motor.m_bounce * velocity;
        if (motor.m_limitState == 1)
        {
            // Bounce applies only while the axis still moves further past the limit, and only if
            // it asks for more than the position correction. With bounce 0.5 and velocity -2 the
            // candidate is 1.0, which replaces an error of 0.6 but not one of 1.2.
            if (velocity < 0.0f && bounceError > info.m_rowError[offset])
            {
                info.m_rowError[offset] = bounceError;
            }
        }
        else if (velocity > 0.0f && bounceError < info.m_rowError[offset])
        {
            info.m_rowError[offset] = bounceError;
        }
    }
    return 1;
}

// The factor falls linearly to 0 over the last step's distance before the limit the motor moves
// towards. With velocity -2 and time factor 12 that distance is 1/6; at 0.05 above the lower limit
// the factor is 0.3. Already past that limit it is 0, and further away it is 1.
float klGeneric6DofConstraint::motorRampFactor(float position, float low, float high, float velocity,
                                               float timeFactor)
{
    // Crossed limits mean a free axis, so the motor runs at full speed; equal limits below leave
    // no room to move, so it gets none.
    if (low > high)
    {
        return 1.0f;
    }
    if (low == high)
    {
        return 0.0f;
    }
    // A zero time factor gives an infinite (or NaN) step; both fall through to a factor of 0 or 1 below.
    const float maxStep = velocity / timeFactor;
    if (maxStep < 0.0f)
    {
        if (position >= low && position < low - maxStep)
        {
            return (low - position) / maxStep;
        }
        return position < low ? 0.0f : 1.0f;
    }
    if (maxStep > 0.0f)
    {
        if (position <= high && position > high - maxStep)
        {
            return (high - position) / maxStep;
        }
        return position > high ? 0.0f : 1.0f;
    }
    // Reached when the step is zero or NaN, as with a zero velocity.
    return 0.0f;
}

void klGeneric6DofConstraint::prepareJacobians()
{
    if (!m_useDirectSolver)
    {
        return;
    }
    m_linearMotor.m_accumulatedImpulse.setZero();
    for (int i = 0; i < 3; ++i)
    {
        m_angularMotors[i].m_accumulatedImpulse = 0.0f;
    }
    // World frames first, since computeAnchor and the axes used below are derived from them.
    updateWorldFrames();
    computeAnchor();

    const klTransform& transformA = m_rbA->getBodyTransform();
    const klTransform& transformB = m_rbB->getBodyTransform();
    const klMatrix3x3 worldToA = transformA.getBasis().transpose();
    const klMatrix3x3 worldToB = transformB.getBasis().transpose();
    const klVector3 relPosA = m_anchor - transformA.getOrigin();
    const klVector3 relPosB = m_anchor - transformB.getOrigin();
    // This choice affects the direct path only; fillLinearRows and updateLinearState work along
    // frame A's axes in either case.
    const klMatrix3x3& referenceBasis =
        m_useLinearReferenceFrameA ? m_worldFrameA.getBasis() : m_worldFrameB.getBasis();
    for (int i = 0; i < 3; ++i)
    {
        // Translations are built whenever they have a range, even while inside it, but rotations
        // below only when outside their limits or motorised. Entries for skipped axes keep their
        // earlier contents.
        if (m_linearMotor.isLimited(i))
        {
            m_linearJacobians[i].build(worldToA, worldToB, relPosA, relPosB, referenceBasis.getColumn(i),
                                       m_rbA->getInverseInertiaLocal(), m_rbA->getInverseMass(),
                                       m_rbB->getInverseInertiaLocal(), m_rbB->getInverseMass());
        }
    }
    for (int i = 0; i < 3; ++i)
    {
        if (testAngularAxis(i))
        {
            const klVector3& axis = m_worldAxes[i];
            // The axis is turned into each body's own frame to match the local inverse inertias,
            // and negated for B because the row measures A relative to B.
            m_angularJacobians[i].buildAngular(worldToA * axis, worldToB * -axis,
                                               m_rbA->getInverseInertiaLocal(),
                                               m_rbB->getInverseInertiaLocal());
        }
    }
}

void klGeneric6DofConstraint::setParameter(int number, float value, int axis)
{
    // Also catches the default axis of -1, so callers have to name an axis, and keeps the array
    // indices below in range.
    if (axis < 0 || axis > 5)
    {
        return;
    }
    int flag = 0;
    if (axis < 3)
    {
        switch (number)
        {
            case PARAM_STOP_ERP:
                m_linearMotor.m_stopErp[axis] = value;
                flag = PARAM_FLAG_ERP_STOP;
                break;
            case PARAM_CFM:
                m_linearMotor.m_normalCfm[axis] = value;
                flag = PARAM_FLAG_CFM_NORMAL;
                break;
            case PARAM_STOP_CFM:
                m_linearMotor.m_stopCfm[axis] = value;
                flag = PARAM_FLAG_CFM_STOP;
                break;
            default:
                // Returning here leaves the flags untouched for an unknown number.
                return;
        }
    }
    else
    {
        klAngularLimitMotor& motor = m_angularMotors[axis - 3];
        switch (number)
        {
            case PARAM_STOP_ERP:
                motor.m_stopErp = value;
                flag = PARAM_FLAG_ERP_STOP;
                break;
            case PARAM_CFM:
                motor.m_normalCfm = value;
                flag = PARAM_FLAG_CFM_NORMAL;
                break;
            case PARAM_STOP_CFM:
                motor.m_stopCfm = value;
                flag = PARAM_FLAG_CFM_STOP;
                break;
            default:
                return;
        }
    }
    // Marks the value as set by the caller: PARAM_STOP_ERP on axis 4 sets 4 << 12 = 16384. Bits
    // are only added here; initialize is what zeroes them.
    m_paramFlags |= flag << (3 * axis);
}

float klGeneric6DofConstraint::getParameter(int number, int axis) const
{
    if (axis < 0 || axis > 5)
    {
        return 0.0f;
    }
    if (axis < 3)
    {
        switch (number)
        {
            case PARAM_STOP_ERP:
                return m_linearMotor.m_stopErp[axis];
            case PARAM_CFM:
                return m_linearMotor.m_normalCfm[axis];
            case PARAM_STOP_CFM:
                return m_linearMotor.m_stopCfm[axis];
            default:
                return 0.0f;
        }
    }
    const klAngularLimitMotor& motor = m_angularMotors[axis - 3];
    switch (number)
    {
        case PARAM_STOP_ERP:
            return motor.m_stopErp;
        case PARAM_CFM:
            return motor.m_normalCfm;
        case PARAM_STOP_CFM:
            return motor.m_stopCfm;
        default:
            return 0.0f;
    }
}

// Each bound is wrapped on its own, so a range reaching past pi can end up crossed: a lower limit
// of -4 becomes about 2.28, and with an upper limit of 0 the axis counts as free. Limit states
// change at the next testAngularAxis.
void klGeneric6DofConstraint::setAngularLower(const klVector3& lower)
{
    for (int i = 0; i < 3; ++i)
    {
        m_angularMotors[i].m_lowLimit = klNormalizeAngle(lower[i]);
    }
}

void klGeneric6DofConstraint::setAngularUpper(const klVector3& upper)
{
    for (int i = 0; i < 3; ++i)
    {
        m_angularMotors[i].m_highLimit = klNormalizeAngle(upper[i]);
    }
}

static void serializeLimits(const klVector3& limits, klVector3FloatData& data)
{
    data.m_floats[0] = limits[0];
    data.m_floats[1] = limits[1];
    data.m_floats[2] = limits[2];
    data.m_floats[3] = 0.0f;
}

// The buffer must hold at least getSerializedSize() bytes. Frames, limits and the two frame
// options are written; motor settings, values from setParameter and the direct solver flag are not
// part of the record.
const char* klGeneric6DofConstraint::serialize(void* buffer, klSerializer* serializer) const
{
    klGeneric6DofConstraintData* data = static_cast<klGeneric6DofConstraintData*>(buffer);
    klTypedConstraint::serialize(&data->m_typeConstraintData, serializer);
    m_frameA.serialize(data->m_rbAFrame);
    m_frameB.serialize(data->m_rbBFrame);
    serializeLimits(m_linearMotor.m_upperLimit, data->m_linearUpperLimit);
    serializeLimits(m_linearMotor.m_lowerLimit, data->m_linearLowerLimit);
    const klVector3 angularUpper(m_angularMotors[0].m_highLimit, m_angularMotors[1].m_highLimit,
                                 m_angularMotors[2].m_highLimit);
    const klVector3 angularLower(m_angularMotors[0].m_lowLimit, m_angularMotors[1].m_lowLimit,
                                 m_angularMotors[2].m_lowLimit);
    serializeLimits(angularUpper, data->m_angularUpperLimit);
    serializeLimits(angularLower, data->m_angularLowerLimit);
    data->m_useLinearReferenceFrameA = m_useLinearReferenceFrameA ? 1 : 0;
    data->m_useOffsetForConstraintFrame = m_useOffsetForConstraintFrame ? 1 : 0;
    return "klGeneric6DofConstraintData";
}
