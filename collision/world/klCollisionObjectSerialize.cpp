/*
 * Writes a collision object into a snapshot as one flat record of type klCollisionObjectFloatData.
 * The chunk writer asks the serializer for a block of the record's size, has the object fill it in
 * place, and then completes the chunk with the type name that the fill step returned. Pointers go
 * into the record as the serializer's unique numbers or as null, while transforms, vectors and
 * scalars are copied by value.
 */
#include "collision/world/klCollisionObject.h"

#include "math/klSerializer.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

// The checks below list the record's fields in the order in which serialize fills them; a field
// added to one belongs in the other too.
KL_CHECK_RECORD_SIZE(klCollisionObjectFloatData);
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

// Must measure the same struct that serialize casts its buffer to, because serializeObjectChunk
// requests exactly this many bytes.
int klCollisionObject::getSerializedSize() const
{
    return int(sizeof(klCollisionObjectFloatData));
}

// Needs a non-null serializer and a buffer of at least getSerializedSize() bytes; neither is
// checked here. The returned string names the record type for completeChunk.
const char* klCollisionObject::serialize(void* buffer, klSerializer* serializer) const
{
    klCollisionObjectFloatData* data = static_cast<klCollisionObjectFloatData*>(buffer);
    // Unique numbers are handed out in record order: the shape's before the name's.
    data->m_broadphaseHandle = nullptr;
    // Only a reference is stored: klCollisionWorld::serializeObjects writes the shapes themselves
    // after the objects, each distinct one once.
    data->m_collisionShape = serializer->uniquePointer(m_collisionShape);
    data->m_rootCollisionShape = nullptr;
    // The name is looked up in the serializer by this object's address.
    const char* name = serializer->nameForPointer(this);
    data->m_name = static_cast<char*>(serializer->uniquePointer(name));
    // The text is written only if the name received a unique pointer; otherwise m_name stays null.
    if (data->m_name)
    {
        serializer->writeName(name);
    }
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
    // Any nonzero setting is stored as exactly 1.
    data->m_checkCollideWith = m_checkCollideWith ? 1 : 0;
    return "klCollisionObjectFloatData";
}

void klCollisionObject::serializeObjectChunk(klSerializer* serializer) const
{
    if (!serializer)
    {
        return;
    }
    // One element of the record's size; without a chunk the object is silently left out of the
    // snapshot.
    klChunk* chunk = serializer->allocateChunk(getSerializedSize(), 1);
    if (!chunk)
    {
        return;
    }
    // The fill comes before completeChunk, which needs the type name it returns.
    const char* typeName = serialize(chunk->m_oldAddress, serializer);
    serializer->completeChunk(chunk, typeName, KL_CHUNK_COLLISION_OBJECT, this);
}
