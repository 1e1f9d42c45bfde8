#include "collision/world/klCollisionObject.h"

klCollisionObject::klCollisionObject()
    : m_interpolationLinearVelocity(0.0f, 0.0f, 0.0f)
    , m_interpolationAngularVelocity(0.0f, 0.0f, 0.0f)
    , m_anisotropicFriction(1.0f, 1.0f, 1.0f)
    , m_hasAnisotropicFriction(0)
    , m_contactProcessingThreshold(KL_LARGE_FLOAT)
    , m_broadphaseHandle(nullptr)
    , m_collisionShape(nullptr)
    , m_rootCollisionShape(nullptr)
    , m_collisionFlags(FLAG_STATIC_OBJECT)
    , m_islandTag1(-1)
    , m_companionId(-1)
    , m_activationState1(ACTIVATION_ACTIVE)
    , m_deactivationTime(0.0f)
    , m_friction(0.5f)
    , m_restitution(0.0f)
    , m_internalType(TYPE_COLLISION_OBJECT)
    , m_userPointer(nullptr)
    , m_hitFraction(1.0f)
    , m_ccdSweptSphereRadius(0.0f)
    , m_ccdMotionThreshold(0.0f)
    , m_checkCollideWith(false)
{
    // Moving objects set the interpolation state before anything reads it; the identity and zero keep the
    // snapshot of a plain object deterministic.
    m_worldTransform.setIdentity();
    m_interpolationWorldTransform.setIdentity();
}

klCollisionObject::~klCollisionObject()
{
}

int klCollisionObject::getSerializedSize() const
{
    return 0;
}

const char* klCollisionObject::serialize(void* buffer, klSerializer* serializer) const
{
    (void)buffer;
    (void)serializer;
    return "klCollisionObjectFloatData";
}

void klCollisionObject::serializeObjectChunk(klSerializer* serializer) const
{
    (void)serializer;
}
