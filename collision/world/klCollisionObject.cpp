/*
 * Sets the starting state of a collision object and writes its snapshot record. A new object is
 * static, active and without a shape, and belongs to no world. serializeObjectChunk starts the
 * writing, and serialize fills the record, replacing the shape and name pointers with the
 * serializer's numbers. The record's layout is checked at the top, so the struct, those checks and
 * serialize have to change together.
 */
#include "collision/world/klCollisionObject.h"

#include "math/klSerializer.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

KL_CHECK_RECORD_SIZE(klCollisionObjectFloatData);
// One line per field, in the order of the struct; a new field needs its line here as well as an
// assignment in serialize.
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_broadphaseHandle);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_collisionShape);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_rootCollisionShape);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_name);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_worldTransform);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_interpolationWorldTransform);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_interpolationLinearVelocity);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_interpolationAngularVelocity);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_anisotropicFriction);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_contactProcessingThreshold);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_deactivationTime);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_friction);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_restitution);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_hitFraction);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_ccdSweptSphereRadius);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_ccdMotionThreshold);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_hasAnisotropicFriction);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_collisionFlags);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_islandTag1);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_companionId);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_activationState1);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_internalType);
KL_CHECK_RECORD_FIELD(klCollisionObjectFloatData, m_checkCollideWith);

// The flag for anisotropic friction starts at 0 to match the scaling of (1, 1, 1), the same rule
// setAnisotropicFriction applies. setShape must be called before the object reaches the
// dispatcher, which reads the shape's type without a null test.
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
    , m_collisionWorld(nullptr)
{
    // Moving objects set the interpolation state before anything reads it; the identity and zero keep the
    // snapshot of a plain object deterministic.
    m_worldTransform.setIdentity();
    m_interpolationWorldTransform.setIdentity();
}

// Neither frees the shape nor tells the world, so the object must leave its world first; otherwise
// a broadphase proxy would still point to it.
klCollisionObject::~klCollisionObject()
{
}

// The buffer must hold at least getSerializedSize() bytes. A derived class that writes a larger
// record has to override both methods together.
const char* klCollisionObject::serialize(void* buffer, klSerializer* serializer) const
{
    klCollisionObjectFloatData* data = static_cast<klCollisionObjectFloatData*>(buffer);
    // Fields in record order: the unique numbers are handed out in the order they are first asked for.
    data->m_broadphaseHandle = nullptr;
    // Only a number standing for the shape is stored; the shape's own data is not written here.
    data->m_collisionShape = serializer->uniquePointer(m_collisionShape);
    data->m_rootCollisionShape = nullptr;
    // The name is looked up by the object's address, so it has to be registered with the
    // serializer under that same pointer.
    const char* name = serializer->nameForPointer(this);
    data->m_name = static_cast<char*>(serializer->uniquePointer(name));
    // The text is written only when the name received a number, so an unnamed object leaves a null
    // field and no string.
    if (data->m_name != nullptr)
    {
        serializer->writeName(name);
    }
    // From here on the values are plain copies that request no pointer numbers. The user pointer
    // and the world are left out, so an application has to restore its own link after loading.
    m_worldTransform.serialize(data->m_worldTransform);
    m_interpolationWorldTransform.serialize(data->m_interpolationWorldTransform);
    m_interpolationLinearVelocity.serialize(data->m_interpolationLinearVelocity);
    m_interpolationAngularVelocity.serialize(data->m_interpolationAngularVelocity);
    m_anisotropicFriction.serialize(data->m_anisotropicFriction);
    data->m_contactProcessingThreshold = m_contactProcessingThreshold;
    data->m_deactivationTime = m_deactivationTime;
    data->m_friction = m_friction;
    data->m_restitution = m_restitution;
    data->m_hitFraction = m_hitFraction;
    data->m_ccdSweptSphereRadius = m_ccdSweptSphereRadius;
    data->m_ccdMotionThreshold = m_ccdMotionThreshold;
    data->m_hasAnisotropicFriction = m_hasAnisotropicFriction;
    data->m_collisionFlags = m_collisionFlags;
    data->m_islandTag1 = m_islandTag1;
    data->m_companionId = m_companionId;
    data->m_activationState1 = m_activationState1;
    data->m_internalType = m_internalType;
    // The record holds an int, so the bool is stored as exactly 0 or 1.
    data->m_checkCollideWith = m_checkCollideWith ? 1 : 0;
    // This must match the struct's name, since it tells the caller which record type fills the
    // buffer.
    return "klCollisionObjectFloatData";
}

void klCollisionObject::serializeObjectChunk(klSerializer* serializer) const
{
    // A derived class that needs a different chunk code overrides this method.
    klWriteObjectChunk(*this, serializer, KL_CHUNK_COLLISION_OBJECT);
}
