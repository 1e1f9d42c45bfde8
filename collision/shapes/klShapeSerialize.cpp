/*
 * Writes the snapshot records of the base shape, the convex base, the cylinder and the static
 * plane. Each serialize fills the nested base record through its parent class, adds its own
 * fields, and returns the name of the outermost record type. The matching getSerializedSize gives
 * the size of that same record, so the two must change together.
 */
#include "collision/shapes/klCollisionShape.h"
#include "collision/shapes/klCollisionShapeData.h"
#include "collision/shapes/klConvexInternalShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "math/klSerializer.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

KL_CHECK_RECORD_SIZE(klCollisionShapeData);
KL_CHECK_RECORD_FIELD(klCollisionShapeData, m_name);
KL_CHECK_RECORD_FIELD(klCollisionShapeData, m_shapeType);
KL_CHECK_RECORD_FIELD(klCollisionShapeData, m_padding);
KL_CHECK_RECORD_SIZE(klConvexInternalShapeData);
KL_CHECK_RECORD_FIELD(klConvexInternalShapeData, m_collisionShapeData);
KL_CHECK_RECORD_FIELD(klConvexInternalShapeData, m_localScaling);
KL_CHECK_RECORD_FIELD(klConvexInternalShapeData, m_implicitShapeDimensions);
KL_CHECK_RECORD_FIELD(klConvexInternalShapeData, m_collisionMargin);
KL_CHECK_RECORD_FIELD(klConvexInternalShapeData, m_padding);
KL_CHECK_RECORD_SIZE(klCylinderShapeData);
KL_CHECK_RECORD_FIELD(klCylinderShapeData, m_convexInternalShapeData);
KL_CHECK_RECORD_FIELD(klCylinderShapeData, m_upAxis);
KL_CHECK_RECORD_FIELD(klCylinderShapeData, m_padding);
KL_CHECK_RECORD_SIZE(klStaticPlaneShapeData);
KL_CHECK_RECORD_FIELD(klStaticPlaneShapeData, m_collisionShapeData);
KL_CHECK_RECORD_FIELD(klStaticPlaneShapeData, m_localScaling);
KL_CHECK_RECORD_FIELD(klStaticPlaneShapeData, m_planeNormal);
KL_CHECK_RECORD_FIELD(klStaticPlaneShapeData, m_planeConstant);
KL_CHECK_RECORD_FIELD(klStaticPlaneShapeData, m_pad);

int klCollisionShape::getSerializedSize() const
{
    return int(sizeof(klCollisionShapeData));
}

const char* klCollisionShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    klCollisionShapeData* data = static_cast<klCollisionShapeData*>(dataBuffer);
    // The name is looked up by this object's address. Its characters are written only if
    // uniquePointer returns a non-null pointer for it; otherwise m_name stays null.
    const char* name = serializer->nameForPointer(this);
    data->m_name = static_cast<char*>(serializer->uniquePointer(name));
    if (data->m_name)
    {
        serializer->writeName(name);
    }
    data->m_shapeType = m_shapeType;
    return "klCollisionShapeData";
}

void klCollisionShape::serializeShapeChunk(klSerializer* serializer) const
{
    // The object is passed as a klCollisionShape, but getSerializedSize and serialize are virtual,
    // so calls through that reference reach the derived shape's record.
    klWriteObjectChunk(*this, serializer, KL_CHUNK_SHAPE);
}

int klConvexInternalShape::getSerializedSize() const
{
    return int(sizeof(klConvexInternalShapeData));
}

const char* klConvexInternalShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    klConvexInternalShapeData* data = static_cast<klConvexInternalShapeData*>(dataBuffer);
    // Receives the nested record's address, so the base fields land inside this record; its
    // returned type name is dropped in favour of the one below.
    klCollisionShape::serialize(&data->m_collisionShapeData, serializer);
    m_localScaling.serialize(data->m_localScaling);
    // Written as stored, next to the margin. For a cylinder these are already scaled and exclude
    // the margin: a half extent of 1 at scale 2 with margin 0.1 is written as 1.9, so a reader
    // must not apply the scaling again.
    m_implicitShapeDimensions.serialize(data->m_implicitShapeDimensions);
    data->m_collisionMargin = m_collisionMargin;
    return "klConvexInternalShapeData";
}

int klCylinderShape::getSerializedSize() const
{
    return int(sizeof(klCylinderShapeData));
}

const char* klCylinderShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    klCylinderShapeData* data = static_cast<klCylinderShapeData*>(dataBuffer);
    klConvexInternalShape::serialize(&data->m_convexInternalShapeData, serializer);
    // The x and z cylinders inherit this method and keep the shape type SHAPE_CYLINDER, so within
    // the fields written here the axis is what tells the three variants apart.
    data->m_upAxis = m_upAxis;
    return "klCylinderShapeData";
}

int klStaticPlaneShape::getSerializedSize() const
{
    return int(sizeof(klStaticPlaneShapeData));
}

const char* klStaticPlaneShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    klStaticPlaneShapeData* data = static_cast<klStaticPlaneShapeData*>(dataBuffer);
    // Goes straight to klCollisionShape, so the convex fields are not part of this record and the
    // scaling has to be written here.
    klCollisionShape::serialize(&data->m_collisionShapeData, serializer);
    m_localScaling.serialize(data->m_localScaling);
    m_planeNormal.serialize(data->m_planeNormal);
    data->m_planeConstant = m_planeConstant;
    return "klStaticPlaneShapeData";
}
