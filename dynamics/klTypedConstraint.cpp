/*
 * Prepares single constraint directions for a solver and holds the state common to all joints,
 * including its snapshot record. A row stores the direction, its angular parts in each body's
 * frame, and a diagonal telling how readily the two bodies give way along it. Joints with one body
 * are completed by a shared massless body, so code that uses them can rely on two valid
 * references.
 */
#include "dynamics/klTypedConstraint.h"

#include "dynamics/klRigidBody.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

KL_CHECK_RECORD_SIZE(klTypedConstraintData);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_rbA);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_rbB);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_name);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_objectType);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_userConstraintType);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_userConstraintId);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_needsFeedback);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_appliedImpulse);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_dbgDrawSize);
KL_CHECK_RECORD_FIELD(klTypedConstraintData, m_disableCollisionsBetweenLinkedBodies);

void klJacobianRow::build(const klMatrix3x3& worldToA, const klMatrix3x3& worldToB, const klVector3& relPosA,
                          const klVector3& relPosB, const klVector3& linearAxis,
                          const klVector3& invInertiaLocalA, float invMassA,
                          const klVector3& invInertiaLocalB, float invMassB)
{
    m_linearAxis = linearAxis;
    m_angularA = worldToA * relPosA.cross(m_linearAxis);
    // The axis is negated for B because the row acts on the two bodies in opposite directions.
    m_angularB = worldToB * relPosB.cross(-m_linearAxis);
    m_inertiaTimesAngularA = invInertiaLocalA * m_angularA;
    m_inertiaTimesAngularB = invInertiaLocalB * m_angularB;
    // The velocity change along the row per unit impulse. If both offsets are parallel to the
    // axis, the cross products vanish and just the inverse masses remain: 1 and 0.5 give 1.5. It
    // is 0 when neither body can move.
    m_diagonal =
        invMassA + m_inertiaTimesAngularA.dot(m_angularA) + invMassB + m_inertiaTimesAngularB.dot(m_angularB);
}

void klJacobianRow::buildAngular(const klVector3& axisInA, const klVector3& axisInB,
                                 const klVector3& invInertiaLocalA, const klVector3& invInertiaLocalB)
{
    m_linearAxis.setZero();
    m_angularA = axisInA;
    // Stored as passed: unlike build, no sign is flipped for B, so the caller supplies it. Masses
    // play no part in a pure rotation.
    m_angularB = axisInB;
    m_inertiaTimesAngularA = invInertiaLocalA * m_angularA;
    m_inertiaTimesAngularB = invInertiaLocalB * m_angularB;
    m_diagonal = m_inertiaTimesAngularA.dot(m_angularA) + m_inertiaTimesAngularB.dot(m_angularB);
}

klTypedConstraint::klTypedConstraint(klConstraintType type, klRigidBody& bodyA)
    : klTypedConstraint(type, bodyA, sharedFixedBody())
{
}

klTypedConstraint::klTypedConstraint(klConstraintType type, klRigidBody& bodyA, klRigidBody& bodyB)
    : klTypedObject(type)
    , m_userConstraintType(-1)
    , m_userConstraintId(-1)
    , m_needsFeedback(false)
    , m_rbA(&bodyA)
    , m_rbB(&bodyB)
    , m_appliedImpulse(0.0f)
    , m_dbgDrawSize(0.3f)
{
}

klRigidBody& klTypedConstraint::sharedFixedBody()
{
    // Created on first use and destroyed at process exit.
    static klRigidBody s_fixedBody(0.0f, nullptr, nullptr, klVector3(0.0f, 0.0f, 0.0f));
    s_fixedBody.setMassAndInertia(0.0f, klVector3(0.0f, 0.0f, 0.0f));
    return s_fixedBody;
}

const char* klTypedConstraint::serialize(void* buffer, klSerializer* serializer) const
{
    klTypedConstraintData* data = static_cast<klTypedConstraintData*>(buffer);
    data->m_rbA = serializer->uniquePointer(m_rbA);
    data->m_rbB = serializer->uniquePointer(m_rbB);
    const char* name = serializer->nameForPointer(this);
    data->m_name = static_cast<char*>(serializer->uniquePointer(name));
    // The name's text is written only if the serializer gave it a number, so the record and the
    // text stay paired.
    if (data->m_name != nullptr)
    {
        serializer->writeName(name);
    }
    data->m_objectType = m_objectType;
    data->m_userConstraintType = m_userConstraintType;
    data->m_userConstraintId = m_userConstraintId;
    data->m_needsFeedback = m_needsFeedback ? 1 : 0;
    data->m_appliedImpulse = m_appliedImpulse;
    data->m_dbgDrawSize = m_dbgDrawSize;
    // The flag is not stored in the constraint but read from the bodies' link lists. One match is
    // enough, since klSimulationWorld::addConstraint does not link the shared fixed body.
    data->m_disableCollisionsBetweenLinkedBodies =
        (m_rbA->hasLinkedConstraint(this) || m_rbB->hasLinkedConstraint(this)) ? 1 : 0;
    // Padding is cleared so that the written record holds no leftover buffer bytes.
    data->m_pad4[0] = data->m_pad4[1] = data->m_pad4[2] = data->m_pad4[3] = 0;
    return "klTypedConstraintData";
}

void klTypedConstraint::serializeConstraintChunk(klSerializer* serializer) const
{
    klWriteObjectChunk(*this, serializer, KL_CHUNK_CONSTRAINT);
}
