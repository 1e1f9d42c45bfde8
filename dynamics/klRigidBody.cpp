/*
 * Holds a rigid body's mass, velocity and pose state and keeps the values derived from it in step.
 * Both constructors run initFromSetup; after that the setters recompute what depends on their
 * input: the per-axis inverse mass, the gravity force or the world inverse inertia. The solver
 * copies these cached values at the start of a solve, then moves the body through setBodyTransform
 * and sets its new velocities. The list of linked constraints serves only to refuse collisions
 * between joined bodies, and serialize copies the state into a flat record.
 */
#include "dynamics/klRigidBody.h"

#include "dynamics/klMotionState.h"
#include "dynamics/klTypedConstraint.h"
#include "math/klSerializer.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

// Every field of the record is listed below in declaration order; keep the list in step with the
// struct.
KL_CHECK_RECORD_SIZE(klRigidBodyFloatData);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_collisionObjectData);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_invInertiaTensorWorld);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_linearVelocity);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_angularVelocity);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_angularFactor);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_linearFactor);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_gravity);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_gravity_acceleration);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_invInertiaLocal);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_totalForce);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_totalTorque);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_inverseMass);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_linearDamping);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_angularDamping);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_additionalDampingFactor);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_additionalLinearDampingThresholdSqr);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_additionalAngularDampingThresholdSqr);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_additionalAngularDampingFactor);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_linearSleepingThreshold);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_angularSleepingThreshold);
KL_CHECK_RECORD_FIELD(klRigidBodyFloatData, m_additionalDamping);

// A mass or inertia component that is not a positive finite number has no usable reciprocal: it is
// treated like 0 (no response), so a bad input makes a body immovable instead of filling it with NaN.
static float safeReciprocal(float value)
{
    return (value > 0.0f && klIsFinite(value)) ? 1.0f / value : 0.0f;
}

klRigidBody::klRigidBody(const klRigidBodySetup& setup)
{
    initFromSetup(setup);
}

// Goes through a temporary setup record, so friction, damping and sleeping thresholds take that
// record's defaults, and without a motion state the body starts at the identity transform.
klRigidBody::klRigidBody(float mass, klMotionState* motionState, klCollisionShape* shape,
                         const klVector3& localInertia)
{
    initFromSetup(klRigidBodySetup(mass, motionState, shape, localInertia));
}

// Only the pointers are dropped; the constraints belong to their creator and are not deleted.
klRigidBody::~klRigidBody()
{
    m_linkedConstraints.clear();
}

// The order matters: the factors and the gravity acceleration must be set before setMassAndInertia
// multiplies by them, and both the transform and the local inertia must be in place before
// refreshWorldInertia.
void klRigidBody::initFromSetup(const klRigidBodySetup& setup)
{
    // upcast and acceptsCollisionWith recognise a rigid body by this type bit.
    m_internalType = TYPE_RIGID_BODY;
    m_linearVelocity.setZero();
    m_angularVelocity.setZero();
    m_angularFactor.setValue(1.0f, 1.0f, 1.0f);
    m_linearFactor.setValue(1.0f, 1.0f, 1.0f);
    m_gravity.setZero();
    m_gravity_acceleration.setZero();
    m_totalForce.setZero();
    m_totalTorque.setZero();
    // Both replaced by setDampingFactors below.
    m_linearDamping = 0.0f;
    m_angularDamping = 0.5f;

    m_linearSleepingThreshold = setup.m_linearSleepingThreshold;
    m_angularSleepingThreshold = setup.m_angularSleepingThreshold;
    m_motionState = setup.m_motionState;
    m_additionalDamping = setup.m_additionalDamping;
    m_additionalDampingFactor = setup.m_additionalDampingFactor;
    m_additionalLinearDampingThresholdSqr = setup.m_additionalLinearDampingThresholdSqr;
    m_additionalAngularDampingThresholdSqr = setup.m_additionalAngularDampingThresholdSqr;
    m_additionalAngularDampingFactor = setup.m_additionalAngularDampingFactor;

    if (m_motionState != nullptr)
    {
        m_motionState->readBodyTransform(m_worldTransform);
    }
    else
    {
        m_worldTransform = setup.m_initialTransform;
    }
    // Interpolation starts from the same pose with zero velocities, so there is no motion to blend
    // in before the first step.
    m_interpolationWorldTransform = m_worldTransform;
    m_interpolationLinearVelocity.setZero();
    m_interpolationAngularVelocity.setZero();

    m_friction = setup.m_friction;
    m_restitution = setup.m_restitution;
    setShape(setup.m_collisionShape);

    setMassAndInertia(setup.m_bodyMass, setup.m_inertiaDiagonal);
    setDampingFactors(setup.m_linearDamping, setup.m_angularDamping);
    refreshWorldInertia();
    m_inverseMassPerAxis = m_linearFactor * m_inverseMass;
}

// Leaves m_invInertiaTensorWorld as it was: after changing the inertia, call refreshWorldInertia,
// or impulses keep using the old tensor. A mass of 2 under an acceleration of (0, -10, 0) gives an
// inverse mass of 0.5 and a gravity force of (0, -20, 0).
void klRigidBody::setMassAndInertia(float mass, const klVector3& inertia)
{
    m_inverseMass = safeReciprocal(mass);
    // The static flag follows the mass in both directions, so a body can become static and dynamic
    // again; the other collision flags are kept.
    if (m_inverseMass == 0.0f)
    {
        m_collisionFlags |= FLAG_STATIC_OBJECT;
    }
    else
    {
        m_collisionFlags &= ~FLAG_STATIC_OBJECT;
    }
    // A static body carries no gravity force, whatever mass it was given.
    m_gravity = m_gravity_acceleration * (m_inverseMass != 0.0f ? mass : 0.0f);
    // Each axis is inverted by itself: an inertia of (2, 4, 0) gives (0.5, 0.25, 0), and no torque
    // turns the body about its local z axis.
    m_invInertiaLocal.setValue(safeReciprocal(inertia[0]), safeReciprocal(inertia[1]),
                               safeReciprocal(inertia[2]));
    m_inverseMassPerAxis = m_linearFactor * m_inverseMass;
}

void klRigidBody::setDampingFactors(float linear, float angular)
{
    // klClamped lets NaN through; a NaN factor counts as no damping.
    m_linearDamping = linear == linear ? klClamped(linear, 0.0f, 1.0f) : 0.0f;
    // Only NaN differs from itself, so the comparison singles it out; 1.7 becomes 1 and -0.2
    // becomes 0.
    m_angularDamping = angular == angular ? klClamped(angular, 0.0f, 1.0f) : 0.0f;
}

// Must run after each change of rotation or local inertia, since applyImpulse and the solver read
// the cached tensor. For a quarter turn about z, a local diagonal of (1, 2, 3) becomes (2, 1, 3)
// in world axes.
void klRigidBody::refreshWorldInertia()
{
    const klMatrix3x3& basis = m_worldTransform.getBasis();
    m_invInertiaTensorWorld = basis.scaled(m_invInertiaLocal) * basis.transpose();
}

// Does not inform the motion state. When the solver calls this from moveByPush, the new velocities
// are not written yet, so the interpolation velocities saved here are those from before the solve.
void klRigidBody::setBodyTransform(const klTransform& transform)
{
    if (isStaticOrKinematic())
    {
        // Needs the old pose, so it has to come before m_worldTransform is overwritten below.
        m_interpolationWorldTransform = m_worldTransform;
    }
    else
    {
        m_interpolationWorldTransform = transform;
    }
    m_interpolationLinearVelocity = m_linearVelocity;
    m_interpolationAngularVelocity = m_angularVelocity;
    m_worldTransform = transform;
    refreshWorldInertia();
}

// A factor of 0 locks an axis: with mass 2 and factor (1, 0, 1) the per-axis inverse mass is (0.5,
// 0, 0.5), and neither impulses nor the solver change the velocity along y.
void klRigidBody::setLinearFactor(const klVector3& factor)
{
    m_linearFactor = factor;
    m_inverseMassPerAxis = m_linearFactor * m_inverseMass;
}

// The mass is recovered from its inverse: 0.25 means mass 4, so an acceleration of -10 gives a
// force of -40. A static body gets no force but keeps the acceleration, from which
// setMassAndInertia builds the force if the body later receives a mass.
void klRigidBody::setGravity(const klVector3& acceleration)
{
    m_gravity_acceleration = acceleration;
    m_gravity = m_inverseMass != 0.0f ? acceleration * (1.0f / m_inverseMass) : klVector3(0.0f, 0.0f, 0.0f);
}

void klRigidBody::applyImpulse(const klVector3& impulse, const klVector3& relativePosition)
{
    // Also stops the rotation of a body with mass 0 that was given a nonzero inertia.
    if (m_inverseMass == 0.0f)
    {
        return;
    }
    // With inverse mass 0.5 and unit factors, an impulse of (4, 0, 0) at offset (0, 1, 0) adds (2,
    // 0, 0) to the linear velocity; its angular part is the world inverse inertia times (0, 0,
    // -4). The linear factor is already contained in the per-axis mass.
    m_linearVelocity += impulse * m_inverseMassPerAxis;
    m_angularVelocity += (m_invInertiaTensorWorld * relativePosition.cross(impulse)) * m_angularFactor;
}

// Null and duplicates are ignored, so a constraint is listed at most once.
void klRigidBody::addLinkedConstraint(klTypedConstraint* constraint)
{
    if (constraint != nullptr && !hasLinkedConstraint(constraint))
    {
        m_linkedConstraints.push_back(constraint);
    }
}

bool klRigidBody::hasLinkedConstraint(const klTypedConstraint* constraint) const
{
    for (int i = 0; i < m_linkedConstraints.size(); ++i)
    {
        if (m_linkedConstraints[i] == constraint)
        {
            return true;
        }
    }
    return false;
}

// Looks only at this body's own list: a constraint added to just one of its two bodies blocks the
// pair only when that body is asked.
bool klRigidBody::acceptsCollisionWith(const klCollisionObject* other) const
{
    if (other == nullptr || (other->getInternalType() & TYPE_RIGID_BODY) == 0)
    {
        return true;
    }
    for (int i = 0; i < m_linkedConstraints.size(); ++i)
    {
        const klTypedConstraint* constraint = m_linkedConstraints[i];
        // Either side may be the other body, since this body can be A or B of the constraint.
        if (&constraint->getRigidBodyA() == other || &constraint->getRigidBodyB() == other)
        {
            return false;
        }
    }
    return true;
}

// The buffer must hold getSerializedSize() bytes. The motion state and the linked constraints are
// not saved, nor is m_inverseMassPerAxis, which follows from the linear factor and the inverse
// mass.
const char* klRigidBody::serialize(void* buffer, klSerializer* serializer) const
{
    klRigidBodyFloatData* data = static_cast<klRigidBodyFloatData*>(buffer);
    klCollisionObject::serialize(&data->m_collisionObjectData, serializer);
    m_invInertiaTensorWorld.serialize(data->m_invInertiaTensorWorld);
    m_linearVelocity.serialize(data->m_linearVelocity);
    m_angularVelocity.serialize(data->m_angularVelocity);
    m_angularFactor.serialize(data->m_angularFactor);
    m_linearFactor.serialize(data->m_linearFactor);
    m_gravity.serialize(data->m_gravity);
    m_gravity_acceleration.serialize(data->m_gravity_acceleration);
    m_invInertiaLocal.serialize(data->m_invInertiaLocal);
    m_totalForce.serialize(data->m_totalForce);
    m_totalTorque.serialize(data->m_totalTorque);
    data->m_inverseMass = m_inverseMass;
    data->m_linearDamping = m_linearDamping;
    data->m_angularDamping = m_angularDamping;
    data->m_additionalDampingFactor = m_additionalDampingFactor;
    data->m_additionalLinearDampingThresholdSqr = m_additionalLinearDampingThresholdSqr;
    data->m_additionalAngularDampingThresholdSqr = m_additionalAngularDampingThresholdSqr;
    data->m_additionalAngularDampingFactor = m_additionalAngularDampingFactor;
    data->m_linearSleepingThreshold = m_linearSleepingThreshold;
    data->m_angularSleepingThreshold = m_angularSleepingThreshold;
    // The record stores the flag as an int, written as exactly 0 or 1.
    data->m_additionalDamping = m_additionalDamping ? 1 : 0;
    return "klRigidBodyFloatData";
}

void klRigidBody::serializeObjectChunk(klSerializer* serializer) const
{
    klWriteObjectChunk(*this, serializer, KL_CHUNK_RIGID_BODY);
}
