#pragma once

#include "collision/world/klCollisionObject.h"
#include "math/klArray.h"
#include "math/klMatrix3x3.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klCollisionShape;
class klMotionState;
class klSerializer;
class klTypedConstraint;

/// Snapshot record of a rigid body (chunk "RBDY"): the collision object's record, then the body's own
/// values; vectors keep all four lanes.
struct klRigidBodyFloatData
{
    klCollisionObjectFloatData m_collisionObjectData;
    klMatrix3x3FloatData m_invInertiaTensorWorld;
    klVector3FloatData m_linearVelocity;
    klVector3FloatData m_angularVelocity;
    klVector3FloatData m_angularFactor;
    klVector3FloatData m_linearFactor;
    klVector3FloatData m_gravity;
    klVector3FloatData m_gravity_acceleration;
    klVector3FloatData m_invInertiaLocal;
    klVector3FloatData m_totalForce;
    klVector3FloatData m_totalTorque;
    float m_inverseMass;
    float m_linearDamping;
    float m_angularDamping;
    float m_additionalDampingFactor;
    float m_additionalLinearDampingThresholdSqr;
    float m_additionalAngularDampingThresholdSqr;
    float m_additionalAngularDampingFactor;
    float m_linearSleepingThreshold;
    float m_angularSleepingThreshold;
    int m_additionalDamping;
};

/// Construction record of a rigid body; the constructor fills in the framework's defaults.
struct klRigidBodySetup
{
    KL_DECLARE_ALIGNED_ALLOCATOR();

    /// A mass of 0 makes a static body; inertia is the diagonal of the local inertia tensor.
    klRigidBodySetup(float mass, klMotionState* motionState, klCollisionShape* shape,
                     const klVector3& inertia = klVector3(0.0f, 0.0f, 0.0f))
        : m_bodyMass(mass)
        , m_motionState(motionState)
        , m_collisionShape(shape)
        , m_inertiaDiagonal(inertia)
        , m_linearDamping(0.0f)
        , m_angularDamping(0.0f)
        , m_friction(0.5f)
        , m_restitution(0.0f)
        , m_linearSleepingThreshold(0.8f)
        , m_angularSleepingThreshold(1.0f)
        , m_additionalDamping(false)
        , m_additionalDampingFactor(0.005f)
        , m_additionalLinearDampingThresholdSqr(0.01f)
        , m_additionalAngularDampingThresholdSqr(0.01f)
        , m_additionalAngularDampingFactor(0.01f)
    {
        m_initialTransform.setIdentity();
    }

    float m_bodyMass;
    klMotionState* m_motionState;
    /// Used only when m_motionState is null.
    klTransform m_initialTransform;
    klCollisionShape* m_collisionShape;
    klVector3 m_inertiaDiagonal;
    float m_linearDamping;
    float m_angularDamping;
    float m_friction;
    float m_restitution;
    float m_linearSleepingThreshold;
    float m_angularSleepingThreshold;
    bool m_additionalDamping;
    float m_additionalDampingFactor;
    float m_additionalLinearDampingThresholdSqr;
    float m_additionalAngularDampingThresholdSqr;
    float m_additionalAngularDampingFactor;
};

/// A collision object with mass, inertia, velocities, damping and sleeping settings. Its owner creates,
/// adds, removes and destroys it; the body owns neither its motion state nor its shape.
class klRigidBody : public klCollisionObject
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR();

    explicit klRigidBody(const klRigidBodySetup& setup);

    klRigidBody(float mass, klMotionState* motionState, klCollisionShape* shape,
                const klVector3& localInertia = klVector3(0.0f, 0.0f, 0.0f));

    /// False for another rigid body that shares one of this body's linked constraints.
    bool acceptsCollisionWith(const klCollisionObject* other) const override;

    ~klRigidBody() override;

    int getSerializedSize() const override { return int(sizeof(klRigidBodyFloatData)); }

    /// Fills a klRigidBodyFloatData record; returns its type name.
    const char* serialize(void* buffer, klSerializer* serializer) const override;

    /// Writes the body as one "RBDY" chunk with its own address as the old pointer.
    void serializeObjectChunk(klSerializer* serializer) const override;

    /// The body of a collision object, or null when it is none.
    static klRigidBody* upcast(klCollisionObject* object)
    {
        return (object != nullptr && (object->getInternalType() & TYPE_RIGID_BODY) != 0)
                   ? static_cast<klRigidBody*>(object)
                   : nullptr;
    }

    static const klRigidBody* upcast(const klCollisionObject* object)
    {
        return (object != nullptr && (object->getInternalType() & TYPE_RIGID_BODY) != 0)
                   ? static_cast<const klRigidBody*>(object)
                   : nullptr;
    }

    /// Mass 0 (or a mass that is not a positive finite number) makes the body static; inertia components
    /// of 0 leave that axis without rotation response.
    void setMassAndInertia(float mass, const klVector3& inertia);

    /// Each value is clamped to [0, 1].
    void setDampingFactors(float linear, float angular);

    /// m_invInertiaTensorWorld = B diag(m_invInertiaLocal) B^T for the world basis B.
    void refreshWorldInertia();

    /// Moves the body's centre of mass; static and kinematic bodies keep their old interpolation transform.
    void setBodyTransform(const klTransform& transform);

    void setLinearFactor(const klVector3& factor);

    void setAngularFactor(const klVector3& factor) { m_angularFactor = factor; }

    /// Gravity as an acceleration; the stored force is mass times it.
    void setGravity(const klVector3& acceleration);

    const klTransform& getBodyTransform() const { return m_worldTransform; }

    const klVector3& getBodyPosition() const { return m_worldTransform.getOrigin(); }

    float getInverseMass() const { return m_inverseMass; }

    const klVector3& getInverseInertiaLocal() const { return m_invInertiaLocal; }

    const klMatrix3x3& getInverseInertiaWorld() const { return m_invInertiaTensorWorld; }

    klMotionState* getMotionState() { return m_motionState; }

    const klMotionState* getMotionState() const { return m_motionState; }

    void setMotionState(klMotionState* motionState) { m_motionState = motionState; }

    const klVector3& getLinearVelocity() const { return m_linearVelocity; }

    const klVector3& getAngularVelocity() const { return m_angularVelocity; }

    void setLinearVelocity(const klVector3& velocity) { m_linearVelocity = velocity; }

    void setAngularVelocity(const klVector3& velocity) { m_angularVelocity = velocity; }

    const klVector3& getLinearFactor() const { return m_linearFactor; }

    const klVector3& getAngularFactor() const { return m_angularFactor; }

    const klVector3& getInverseMassPerAxis() const { return m_inverseMassPerAxis; }

    const klVector3& getGravity() const { return m_gravity_acceleration; }

    const klVector3& getTotalForce() const { return m_totalForce; }

    const klVector3& getTotalTorque() const { return m_totalTorque; }

    /// Adds a world-space force through the centre of mass until the next step clears it.
    void applyCentralForce(const klVector3& force) { m_totalForce += force * m_linearFactor; }

    void applyTorque(const klVector3& torque) { m_totalTorque += torque * m_angularFactor; }

    void clearForces()
    {
        m_totalForce.setZero();
        m_totalTorque.setZero();
    }

    /// Velocity change of an impulse at relativePosition (world-space offset from the centre of mass).
    void applyImpulse(const klVector3& impulse, const klVector3& relativePosition);

    /// World velocity of the material point at relativePosition from the centre of mass.
    klVector3 getVelocityInLocalPoint(const klVector3& relativePosition) const
    {
        return m_linearVelocity + m_angularVelocity.cross(relativePosition);
    }

    float getLinearDamping() const { return m_linearDamping; }

    float getAngularDamping() const { return m_angularDamping; }

    float getLinearSleepingThreshold() const { return m_linearSleepingThreshold; }

    float getAngularSleepingThreshold() const { return m_angularSleepingThreshold; }

    void setSleepingThresholds(float linear, float angular)
    {
        m_linearSleepingThreshold = linear;
        m_angularSleepingThreshold = angular;
    }

    bool hasAdditionalDamping() const { return m_additionalDamping; }

    float getAdditionalDampingFactor() const { return m_additionalDampingFactor; }

    float getAdditionalLinearDampingThresholdSqr() const { return m_additionalLinearDampingThresholdSqr; }

    float getAdditionalAngularDampingThresholdSqr() const { return m_additionalAngularDampingThresholdSqr; }

    float getAdditionalAngularDampingFactor() const { return m_additionalAngularDampingFactor; }

    /// The constraints whose bodies must not collide with each other; their owner keeps this list.
    void addLinkedConstraint(klTypedConstraint* constraint);

    void removeLinkedConstraint(klTypedConstraint* constraint) { m_linkedConstraints.remove(constraint); }

    int getLinkedConstraintCount() const { return m_linkedConstraints.size(); }

    klTypedConstraint* getLinkedConstraint(int index) const { return m_linkedConstraints[index]; }

    bool hasLinkedConstraint(const klTypedConstraint* constraint) const;

private:
    void initFromSetup(const klRigidBodySetup& setup);

    klMatrix3x3 m_invInertiaTensorWorld;
    klVector3 m_linearVelocity;
    klVector3 m_angularVelocity;
    float m_inverseMass;
    klVector3 m_linearFactor;
    klVector3 m_gravity;
    klVector3 m_gravity_acceleration;
    klVector3 m_invInertiaLocal;
    klVector3 m_totalForce;
    klVector3 m_totalTorque;
    float m_linearDamping;
    float m_angularDamping;
    bool m_additionalDamping;
    float m_additionalDampingFactor;
    float m_additionalLinearDampingThresholdSqr;
    float m_additionalAngularDampingThresholdSqr;
    float m_additionalAngularDampingFactor;
    float m_linearSleepingThreshold;
    float m_angularSleepingThreshold;
    klMotionState* m_motionState;
    klArray<klTypedConstraint*> m_linkedConstraints;
    klVector3 m_angularFactor;
    klVector3 m_inverseMassPerAxis;
};
