/*
 * Turns a ball joint between two bodies into three solver rows, one per world axis, that drive the
 * two pivot points together. klSequentialImpulseSolver first asks getRowCount how many rows to
 * reserve, then has fillRows write Jacobians, target speeds and limits into its scratch blocks.
 * The erp and cfm given through setParameter replace the solver's own values only once their flag
 * bit is set. prepareJacobians fills a separate set of rows kept in the object, and serialize
 * saves the base record and the two pivots.
 */
#include "dynamics/klPoint2PointConstraint.h"

#include "dynamics/klRigidBody.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

KL_CHECK_RECORD_SIZE(klPoint2PointConstraintFloatData);
KL_CHECK_RECORD_FIELD(klPoint2PointConstraintFloatData, m_typeConstraintData);
KL_CHECK_RECORD_FIELD(klPoint2PointConstraintFloatData, m_pivotInA);
KL_CHECK_RECORD_FIELD(klPoint2PointConstraintFloatData, m_pivotInB);

// The world pivot is computed once, here: for a body at (0, 5, 0) without rotation and pivotInA
// (0, 1, 0), m_pivotInB becomes (0, 6, 0). A later setPivotA does not move it.
klPoint2PointConstraint::klPoint2PointConstraint(klRigidBody& bodyA, const klVector3& pivotInA)
    : klTypedConstraint(CONSTRAINT_POINT_TO_POINT, bodyA)
    , m_pivotInA(pivotInA)
    , m_pivotInB(bodyA.getBodyTransform()(pivotInA))
    , m_flags(0)
    , m_erp(0.0f)
    , m_cfm(0.0f)
    , m_useDirectSolver(false)
    , m_tau(0.3f)
    , m_damping(1.0f)
    , m_impulseClamp(0.0f)
{
}

klPoint2PointConstraint::klPoint2PointConstraint(klRigidBody& bodyA, klRigidBody& bodyB,
                                                 const klVector3& pivotInA, const klVector3& pivotInB)
    : klTypedConstraint(CONSTRAINT_POINT_TO_POINT, bodyA, bodyB)
    , m_pivotInA(pivotInA)
    , m_pivotInB(pivotInB)
    , m_flags(0)
    , m_erp(0.0f)
    , m_cfm(0.0f)
    , m_useDirectSolver(false)
    , m_tau(0.3f)
    , m_damping(1.0f)
    , m_impulseClamp(0.0f)
{
}

void klPoint2PointConstraint::prepareJacobians()
{
    m_appliedImpulse = 0.0f;
    const klTransform& transformA = m_rbA->getBodyTransform();
    const klTransform& transformB = m_rbB->getBodyTransform();
    // Applying the transform and subtracting the origin leaves the pivot's lever arm, rotated into
    // world axes.
    const klVector3 relPosA = transformA(m_pivotInA) - transformA.getOrigin();
    const klVector3 relPosB = transformB(m_pivotInB) - transformB.getOrigin();
    // The transpose of a rotation is its inverse, so these take world directions into each body's
    // frame.
    const klMatrix3x3 worldToA = transformA.getBasis().transpose();
    const klMatrix3x3 worldToB = transformB.getBasis().transpose();
    for (int i = 0; i < 3; ++i)
    {
        klVector3 axis(0.0f, 0.0f, 0.0f);
        axis[i] = 1.0f;
        m_jacobians[i].build(worldToA, worldToB, relPosA, relPosB, axis, m_rbA->getInverseInertiaLocal(),
                             m_rbA->getInverseMass(), m_rbB->getInverseInertiaLocal(),
                             m_rbB->getInverseMass());
    }
}

void klPoint2PointConstraint::getRowCount(klConstraintInfo1& info)
{
    // With zero rows klSequentialImpulseSolver never calls fillRows and reports an applied impulse
    // of 0. Switching this also changes the row count, so the next solve does not warm-start the
    // joint.
    if (m_useDirectSolver)
    {
        info.m_numConstraintRows = 0;
        info.nub = 0;
        return;
    }
    info.m_numConstraintRows = 3;
    info.nub = 3;
}

void klPoint2PointConstraint::fillRows(klConstraintInfo2& info)
{
    const klTransform& transformA = m_rbA->getBodyTransform();
    const klTransform& transformB = m_rbB->getBodyTransform();
    const int s = info.m_rowStride;

    // Only the ones of an identity matrix are written: the caller must have zeroed the block, and
    // the solver takes B's linear part as the negated A block.
    info.m_linearJacobianA[0] = 1.0f;
    info.m_linearJacobianA[s + 1] = 1.0f;
    info.m_linearJacobianA[2 * s + 2] = 1.0f;

    // The angular rows are the cross-product matrices of the two lever arms: row i of A's block dotted
    // with A's angular velocity is component i of (wA x a1), and B's block gives -(wB x a2).
    const klVector3 a1 = transformA.getBasis() * m_pivotInA;
    float* angularA = info.m_angularJacobianA;
    angularA[0] = 0.0f;
    angularA[1] = a1.z();
    angularA[2] = -a1.y();
    angularA[s + 0] = -a1.z();
    angularA[s + 1] = 0.0f;
    angularA[s + 2] = a1.x();
    angularA[2 * s + 0] = a1.y();
    angularA[2 * s + 1] = -a1.x();
    angularA[2 * s + 2] = 0.0f;

    const klVector3 a2 = transformB.getBasis() * m_pivotInB;
    float* angularB = info.m_angularJacobianB;
    angularB[0] = 0.0f;
    angularB[1] = -a2.z();
    angularB[2] = a2.y();
    angularB[s + 0] = a2.z();
    angularB[s + 1] = 0.0f;
    angularB[s + 2] = -a2.x();
    angularB[2 * s + 0] = -a2.y();
    angularB[2 * s + 1] = a2.x();
    angularB[2 * s + 2] = 0.0f;

    // Without FLAG_ERP the solver's erp applies. An erp explicitly set to 0 still counts as set
    // and turns the position correction off.
    const float erp = (m_flags & FLAG_ERP) ? m_erp : info.m_erp;
    // Turns a position error into a speed: at 60 steps per second and an erp of 0.2, k is 12, so a
    // gap of 0.1 asks for a speed of 1.2, which closes 0.02 of it in one step.
    const float k = info.m_fps * erp;
    for (int i = 0; i < 3; ++i)
    {
        info.m_rowError[i * s] = k * (a2[i] + transformB.getOrigin()[i] - a1[i] - transformA.getOrigin()[i]);
        if (m_flags & FLAG_CFM)
        {
            // Otherwise the entry keeps the global cfm that the solver put there.
            info.m_rowCfm[i * s] = m_cfm;
        }
        // The bound holds per axis, not for the impulse's length: a clamp of 5 still lets a
        // diagonal impulse reach about 8.66.
        if (m_impulseClamp > 0.0f)
        {
            info.m_rowLowerLimit[i * s] = -m_impulseClamp;
            info.m_rowUpperLimit[i * s] = m_impulseClamp;
        }
    }
    // The solver multiplies the rows' current relative velocity by this before subtracting it from
    // the error: 1 cancels all of it, 0.5 only half.
    info.m_damping = m_damping;
}

void klPoint2PointConstraint::setParameter(int number, float value, int axis)
{
    if (axis != -1)
    {
        return;
    }
    switch (number)
    {
        case PARAM_ERP:
        case PARAM_STOP_ERP:
            m_erp = value;
            m_flags |= FLAG_ERP;
            break;
        case PARAM_CFM:
        case PARAM_STOP_CFM:
            m_cfm = value;
            m_flags |= FLAG_CFM;
            break;
        default:
            break;
    }
}

float klPoint2PointConstraint::getParameter(int number, int axis) const
{
    if (axis != -1)
    {
        return KL_CONSTRAINT_INFINITY;
    }
    switch (number)
    {
        case PARAM_ERP:
        case PARAM_STOP_ERP:
            return m_erp;
        case PARAM_CFM:
        case PARAM_STOP_CFM:
            return m_cfm;
        default:
            return KL_CONSTRAINT_INFINITY;
    }
}

// The buffer must hold getSerializedSize() bytes. Flags, erp, cfm, tau, damping and the impulse
// clamp are not part of the record.
const char* klPoint2PointConstraint::serialize(void* buffer, klSerializer* serializer) const
{
    klPoint2PointConstraintFloatData* data = static_cast<klPoint2PointConstraintFloatData*>(buffer);
    klTypedConstraint::serialize(&data->m_typeConstraintData, serializer);
    m_pivotInA.serialize(data->m_pivotInA);
    m_pivotInB.serialize(data->m_pivotInB);
    return "klPoint2PointConstraintFloatData";
}
