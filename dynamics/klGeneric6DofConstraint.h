#pragma once

#include "dynamics/klTypedConstraint.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

/// Snapshot record of a six-degree-of-freedom constraint; the limit vectors' fourth lanes are 0.
struct klGeneric6DofConstraintData
{
    klTypedConstraintData m_typeConstraintData;
    klTransformFloatData m_rbAFrame;
    klTransformFloatData m_rbBFrame;
    klVector3FloatData m_linearUpperLimit;
    klVector3FloatData m_linearLowerLimit;
    klVector3FloatData m_angularUpperLimit;
    klVector3FloatData m_angularLowerLimit;
    int m_useLinearReferenceFrameA;
    int m_useOffsetForConstraintFrame;
};

/// Limit and motor of one rotation axis. m_limitState: 0 free or within the limits, 1 below the lower
/// limit, 2 above the upper one. A lower limit above the upper one leaves the axis free.
struct klAngularLimitMotor
{
    klAngularLimitMotor()
        : m_lowLimit(1.0f)
        , m_highLimit(-1.0f)
        , m_targetVelocity(0.0f)
        , m_maxMotorForce(0.1f)
        , m_maxLimitForce(300.0f)
        , m_damping(1.0f)
        , m_softness(0.5f)
        , m_normalCfm(0.0f)
        , m_stopErp(0.2f)
        , m_stopCfm(0.0f)
        , m_bounce(0.0f)
        , m_motorEnabled(false)
        , m_limitError(0.0f)
        , m_position(0.0f)
        , m_limitState(0)
        , m_accumulatedImpulse(0.0f)
    {
    }

    bool isLimited() const { return m_lowLimit <= m_highLimit; }

    /// Sets m_limitState and, outside the limits, m_limitError (angle minus the violated limit).
    void testLimitValue(float angle);

    float m_lowLimit;
    float m_highLimit;
    float m_targetVelocity;
    float m_maxMotorForce;
    float m_maxLimitForce;
    float m_damping;
    float m_softness;
    float m_normalCfm;
    float m_stopErp;
    float m_stopCfm;
    float m_bounce;
    bool m_motorEnabled;
    float m_limitError;
    float m_position;
    int m_limitState;
    float m_accumulatedImpulse;
};

/// Limits and motors of the three translation axes. Note the numbering of m_limitState, the reverse of
/// the rotation axes': 0 free or within, 2 below the lower limit, 1 above the upper one.
struct klLinearLimitMotor
{
    klLinearLimitMotor();

    bool isLimited(int axis) const { return m_lowerLimit[axis] <= m_upperLimit[axis]; }

    bool needsRow(int axis) const { return m_limitState[axis] != 0 || m_motorEnabled[axis]; }

    /// Sets m_limitState[axis] and m_limitError[axis] for the given offset along the axis.
    void testLimitValue(int axis, float offset);

    klVector3 m_lowerLimit;
    klVector3 m_upperLimit;
    klVector3 m_accumulatedImpulse;
    float m_softness;
    float m_damping;
    float m_restitution;
    klVector3 m_normalCfm;
    klVector3 m_stopErp;
    klVector3 m_stopCfm;
    bool m_motorEnabled[3];
    klVector3 m_targetVelocity;
    klVector3 m_maxMotorForce;
    klVector3 m_limitError;
    klVector3 m_position;
    int m_limitState[3];
};

/// Joins a frame fixed in body A to a frame fixed in body B, with per-axis limits on the three relative
/// translations (along frame A's axes) and the three relative rotations (x, y, z Euler angles of frame B
/// relative to frame A). Axes 0 to 2 are translations, 3 to 5 rotations.
class klGeneric6DofConstraint : public klTypedConstraint
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR();

    /// Bits of m_paramFlags, shifted left by 3 times the axis.
    enum ParamFlags
    {
        PARAM_FLAG_CFM_NORMAL = 1,
        PARAM_FLAG_CFM_STOP = 2,
        PARAM_FLAG_ERP_STOP = 4
    };

    /// A is the shared fixed body; frame A is placed where frameB (in B's frame) is now in the world.
    klGeneric6DofConstraint(klRigidBody& bodyB, const klTransform& frameB, bool useLinearReferenceFrameA);

    klGeneric6DofConstraint(klRigidBody& bodyA, klRigidBody& bodyB, const klTransform& frameA,
                            const klTransform& frameB, bool useLinearReferenceFrameA);

    /// With a direct solver: clears the impulses and builds the Jacobian rows of the limited axes.
    void prepareJacobians() override;

    /// Refreshes the world frames, then counts the axes outside their limits or with a motor.
    void getRowCount(klConstraintInfo1& info) override;

    /// Fills the rows counted by the last getRowCount (angular rows first with the offset frame).
    void fillRows(klConstraintInfo2& info) override;

    /// Numbers PARAM_STOP_ERP, PARAM_CFM and PARAM_STOP_CFM on axes 0 to 5; anything else is ignored.
    void setParameter(int number, float value, int axis = -1) override;

    /// 0 for numbers and axes that setParameter ignores.
    float getParameter(int number, int axis = -1) const override;

    int getSerializedSize() const override { return int(sizeof(klGeneric6DofConstraintData)); }

    const char* serialize(void* buffer, klSerializer* serializer) const override;

    /// m_anchor = the inverse-mass weighted point between the two frame origins.
    virtual void computeAnchor();

    /// World frames, linear and angular state for the given body transforms.
    void updateWorldFrames(const klTransform& transformA, const klTransform& transformB);

    void updateWorldFrames();

    /// Wraps the axis' angle towards its limits and tests them; true when the axis needs a row.
    bool testAngularAxis(int axis);

    /// Euler angles x, y, z of R (out-parameter); false at the poles (y = +-pi/2), where z is set to 0.
    static bool eulerXYZFromMatrix(const klMatrix3x3& r, klVector3& angles);

    /// Share of a motor's target velocity applied near a limit, so it does not drive through it.
    static float motorRampFactor(float position, float low, float high, float velocity, float timeFactor);

    void setLinearLower(const klVector3& lower) { m_linearMotor.m_lowerLimit = lower; }

    void setLinearUpper(const klVector3& upper) { m_linearMotor.m_upperLimit = upper; }

    /// Angles are wrapped into [-pi, pi].
    void setAngularLower(const klVector3& lower);

    void setAngularUpper(const klVector3& upper);

    klTransform& getFrameA() { return m_frameA; }

    const klTransform& getFrameA() const { return m_frameA; }

    klTransform& getFrameB() { return m_frameB; }

    const klTransform& getFrameB() const { return m_frameB; }

    const klTransform& getWorldFrameA() const { return m_worldFrameA; }

    const klTransform& getWorldFrameB() const { return m_worldFrameB; }

    const klVector3& getAngleDiff() const { return m_angleDiff; }

    const klVector3& getLinearDiff() const { return m_linearDiff; }

    const klVector3& getWorldAxis(int axis) const { return m_worldAxes[axis]; }

    const klVector3& getAnchor() const { return m_anchor; }

    float getWeightA() const { return m_weightA; }

    klLinearLimitMotor& getLinearMotor() { return m_linearMotor; }

    const klLinearLimitMotor& getLinearMotor() const { return m_linearMotor; }

    klAngularLimitMotor& getAngularMotor(int axis) { return m_angularMotors[axis]; }

    const klAngularLimitMotor& getAngularMotor(int axis) const { return m_angularMotors[axis]; }

    const klJacobianRow& getLinearJacobian(int axis) const { return m_linearJacobians[axis]; }

    const klJacobianRow& getAngularJacobian(int axis) const { return m_angularJacobians[axis]; }

    int getParamFlags() const { return m_paramFlags; }

    bool usesOffsetForConstraintFrame() const { return m_useOffsetForConstraintFrame; }

    void setUseOffsetForConstraintFrame(bool useOffset) { m_useOffsetForConstraintFrame = useOffset; }

    bool usesDirectSolver() const { return m_useDirectSolver; }

    void setUseDirectSolver(bool useDirectSolver) { m_useDirectSolver = useDirectSolver; }

private:
    void initialize(bool useLinearReferenceFrameA);
    void updateLinearState();
    void updateAngularState();
    int fillLinearRows(klConstraintInfo2& info, int firstRow);
    int fillAngularRows(klConstraintInfo2& info, int firstRow);
    int fillOneRow(klConstraintInfo2& info, int row, klAngularLimitMotor& motor, const klVector3& axis,
                   bool rotational, bool rotAllowed);

    klTransform m_frameA;
    klTransform m_frameB;
    klJacobianRow m_linearJacobians[3];
    klJacobianRow m_angularJacobians[3];
    klLinearLimitMotor m_linearMotor;
    klAngularLimitMotor m_angularMotors[3];
    klTransform m_worldFrameA;
    klTransform m_worldFrameB;
    klVector3 m_angleDiff;
    klVector3 m_worldAxes[3];
    klVector3 m_linearDiff;
    float m_weightA;
    float m_weightB;
    bool m_oneBodyStatic;
    klVector3 m_anchor;
    bool m_useLinearReferenceFrameA;
    bool m_useOffsetForConstraintFrame;
    int m_paramFlags;
    bool m_useDirectSolver;
};
