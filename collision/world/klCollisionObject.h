#pragma once

#include "math/klAlignedAllocator.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klBroadphaseProxy;
class klCollisionShape;
class klCollisionWorld;
class klSerializer;

/// Snapshot record of a collision object (chunk "COBJ"); pointer fields hold the serializer's unique numbers.
struct klCollisionObjectFloatData
{
    void* m_broadphaseHandle;
    void* m_collisionShape;
    void* m_rootCollisionShape;
    char* m_name;
    klTransformFloatData m_worldTransform;
    klTransformFloatData m_interpolationWorldTransform;
    klVector3FloatData m_interpolationLinearVelocity;
    klVector3FloatData m_interpolationAngularVelocity;
    klVector3FloatData m_anisotropicFriction;
    float m_contactProcessingThreshold;
    float m_deactivationTime;
    float m_friction;
    float m_restitution;
    float m_hitFraction;
    float m_ccdSweptSphereRadius;
    float m_ccdMotionThreshold;
    int m_hasAnisotropicFriction;
    int m_collisionFlags;
    int m_islandTag1;
    int m_companionId;
    int m_activationState1;
    int m_internalType;
    int m_checkCollideWith;
};

enum klActivationState
{
    ACTIVATION_ACTIVE = 1,
    ACTIVATION_SLEEPING = 2,
    ACTIVATION_WANTS_SLEEP = 3,
    ACTIVATION_ALWAYS_ACTIVE = 4,
    ACTIVATION_DISABLED = 5
};

/// A collision shape placed in the world, with surface properties, activation state and flags. The object
/// does not own its shape; the world that holds it sets its broadphase handle.
class klCollisionObject
{
public:
    enum CollisionFlags
    {
        FLAG_STATIC_OBJECT = 1,
        FLAG_KINEMATIC_OBJECT = 2,
        FLAG_NO_CONTACT_RESPONSE = 4,
        FLAG_CUSTOM_MATERIAL = 8,
        FLAG_HIDDEN_FROM_DEBUG_DRAW = 32
    };

    enum CollisionObjectTypes
    {
        TYPE_COLLISION_OBJECT = 1,
        TYPE_RIGID_BODY = 2
    };

    KL_DECLARE_ALIGNED_ALLOCATOR();

    klCollisionObject();

    /// Per-object veto consulted by collidesWith when m_checkCollideWith is set; the base accepts everything.
    virtual bool acceptsCollisionWith(const klCollisionObject* other) const
    {
        (void)other;
        return true;
    }

    virtual ~klCollisionObject();

    /// Sets both the query shape and the root shape.
    virtual void setShape(klCollisionShape* shape)
    {
        m_collisionShape = shape;
        m_rootCollisionShape = shape;
    }

    virtual int getSerializedSize() const { return int(sizeof(klCollisionObjectFloatData)); }

    /// Fills a klCollisionObjectFloatData record in buffer; returns the record's type name.
    virtual const char* serialize(void* buffer, klSerializer* serializer) const;

    /// Writes the object as one "COBJ" chunk with its own address as the old pointer.
    virtual void serializeObjectChunk(klSerializer* serializer) const;

    bool isStatic() const { return (m_collisionFlags & FLAG_STATIC_OBJECT) != 0; }

    bool isKinematic() const { return (m_collisionFlags & FLAG_KINEMATIC_OBJECT) != 0; }

    bool isStaticOrKinematic() const
    {
        return (m_collisionFlags & (FLAG_STATIC_OBJECT | FLAG_KINEMATIC_OBJECT)) != 0;
    }

    bool respondsToContacts() const { return (m_collisionFlags & FLAG_NO_CONTACT_RESPONSE) == 0; }

    bool isAwake() const
    {
        return m_activationState1 != ACTIVATION_SLEEPING && m_activationState1 != ACTIVATION_DISABLED;
    }

    /// Leaves the sticky states ACTIVATION_ALWAYS_ACTIVE and ACTIVATION_DISABLED unchanged.
    void requestActivationState(int state)
    {
        if (m_activationState1 != ACTIVATION_ALWAYS_ACTIVE && m_activationState1 != ACTIVATION_DISABLED)
        {
            m_activationState1 = state;
        }
    }

    void setActivationStateForced(int state) { m_activationState1 = state; }

    int getActivationState() const { return m_activationState1; }

    /// Wakes a moving object, or any object when force is set; clears the time spent at rest.
    void wakeUp(bool force = false)
    {
        if (force || !isStaticOrKinematic())
        {
            requestActivationState(ACTIVATION_ACTIVE);
            m_deactivationTime = 0.0f;
        }
    }

    bool collidesWith(const klCollisionObject* other) const
    {
        return m_checkCollideWith ? acceptsCollisionWith(other) : true;
    }

    /// Replaces the query shape only (compound children during ray queries); the root shape stays.
    void setTemporaryShape(klCollisionShape* shape) { m_collisionShape = shape; }

    klTransform& getWorldTransform() { return m_worldTransform; }

    const klTransform& getWorldTransform() const { return m_worldTransform; }

    void setWorldTransform(const klTransform& transform) { m_worldTransform = transform; }

    klTransform& getInterpolationWorldTransform() { return m_interpolationWorldTransform; }

    const klTransform& getInterpolationWorldTransform() const { return m_interpolationWorldTransform; }

    void setInterpolationWorldTransform(const klTransform& transform)
    {
        m_interpolationWorldTransform = transform;
    }

    const klVector3& getInterpolationLinearVelocity() const { return m_interpolationLinearVelocity; }

    void setInterpolationLinearVelocity(const klVector3& velocity)
    {
        m_interpolationLinearVelocity = velocity;
    }

    const klVector3& getInterpolationAngularVelocity() const { return m_interpolationAngularVelocity; }

    void setInterpolationAngularVelocity(const klVector3& velocity)
    {
        m_interpolationAngularVelocity = velocity;
    }

    const klVector3& getAnisotropicFriction() const { return m_anisotropicFriction; }

    /// Per-axis friction scaling; it applies unless the scaling is (1, 1, 1).
    void setAnisotropicFriction(const klVector3& friction)
    {
        m_anisotropicFriction = friction;
        m_hasAnisotropicFriction = (friction[0] != 1.0f) || (friction[1] != 1.0f) || (friction[2] != 1.0f);
    }

    bool hasAnisotropicFriction() const { return m_hasAnisotropicFriction != 0; }

    klCollisionShape* getCollisionShape() { return m_collisionShape; }

    const klCollisionShape* getCollisionShape() const { return m_collisionShape; }

    klCollisionShape* getRootCollisionShape() { return m_rootCollisionShape; }

    const klCollisionShape* getRootCollisionShape() const { return m_rootCollisionShape; }

    klBroadphaseProxy* getBroadphaseHandle() { return m_broadphaseHandle; }

    const klBroadphaseProxy* getBroadphaseHandle() const { return m_broadphaseHandle; }

    void setBroadphaseHandle(klBroadphaseProxy* handle) { m_broadphaseHandle = handle; }

    /// The world that holds the object, or null; set by the world's addObject and cleared when it lets go.
    const klCollisionWorld* getCollisionWorld() const { return m_collisionWorld; }

    void setCollisionWorld(const klCollisionWorld* world) { m_collisionWorld = world; }

    float getContactProcessingThreshold() const { return m_contactProcessingThreshold; }

    void setContactProcessingThreshold(float threshold) { m_contactProcessingThreshold = threshold; }

    int getCollisionFlags() const { return m_collisionFlags; }

    void setCollisionFlags(int flags) { m_collisionFlags = flags; }

    int getIslandTag() const { return m_islandTag1; }

    void setIslandTag(int tag) { m_islandTag1 = tag; }

    int getCompanionId() const { return m_companionId; }

    void setCompanionId(int id) { m_companionId = id; }

    float getDeactivationTime() const { return m_deactivationTime; }

    void setDeactivationTime(float time) { m_deactivationTime = time; }

    float getFriction() const { return m_friction; }

    void setFriction(float friction) { m_friction = friction; }

    float getRestitution() const { return m_restitution; }

    void setRestitution(float restitution) { m_restitution = restitution; }

    int getInternalType() const { return m_internalType; }

    void* getUserPointer() const { return m_userPointer; }

    void setUserPointer(void* pointer) { m_userPointer = pointer; }

    float getHitFraction() const { return m_hitFraction; }

    void setHitFraction(float fraction) { m_hitFraction = fraction; }

    float getCcdSweptSphereRadius() const { return m_ccdSweptSphereRadius; }

    void setCcdSweptSphereRadius(float radius) { m_ccdSweptSphereRadius = radius; }

    float getCcdMotionThreshold() const { return m_ccdMotionThreshold; }

    float getCcdSquareMotionThreshold() const { return m_ccdMotionThreshold * m_ccdMotionThreshold; }

    void setCcdMotionThreshold(float threshold) { m_ccdMotionThreshold = threshold; }

    bool getCheckCollideWith() const { return m_checkCollideWith; }

    void setCheckCollideWith(bool check) { m_checkCollideWith = check; }

protected:
    klTransform m_worldTransform;
    klTransform m_interpolationWorldTransform;
    klVector3 m_interpolationLinearVelocity;
    klVector3 m_interpolationAngularVelocity;
    klVector3 m_anisotropicFriction;
    int m_hasAnisotropicFriction;
    float m_contactProcessingThreshold;
    klBroadphaseProxy* m_broadphaseHandle;
    klCollisionShape* m_collisionShape;
    klCollisionShape* m_rootCollisionShape;
    int m_collisionFlags;
    int m_islandTag1;
    int m_companionId;
    int m_activationState1;
    float m_deactivationTime;
    float m_friction;
    float m_restitution;
    int m_internalType;
    void* m_userPointer;
    float m_hitFraction;
    float m_ccdSweptSphereRadius;
    float m_ccdMotionThreshold;
    bool m_checkCollideWith;
    /// Not part of the snapshot record: membership is a property of the running world only.
    const klCollisionWorld* m_collisionWorld;
};
