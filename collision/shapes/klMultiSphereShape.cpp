/*
 * Builds a convex shape from a list of spheres, answers support queries by scanning them, and
 * writes them to a snapshot. The constructor filters the input into two parallel arrays, and both
 * it and setLocalScaling finish by deriving the margin from the scaled radii. Support queries
 * apply the scaling on the fly, so the arrays keep the unscaled values.
 */
#include "collision/shapes/klMultiSphereShape.h"

#include "math/klScalar.h"
#include "math/klSerializer.h"
#include "math/klSerializerSchema.h"

#include <cstddef>

KL_CHECK_RECORD_SIZE(klPositionAndRadius);
KL_CHECK_RECORD_FIELD(klPositionAndRadius, m_pos);
KL_CHECK_RECORD_FIELD(klPositionAndRadius, m_radius);
KL_CHECK_RECORD_SIZE(klMultiSphereShapeData);
KL_CHECK_RECORD_FIELD(klMultiSphereShapeData, m_convexInternalShapeData);
KL_CHECK_RECORD_FIELD(klMultiSphereShapeData, m_localPositionArrayPtr);
KL_CHECK_RECORD_FIELD(klMultiSphereShapeData, m_localPositionArraySize);
KL_CHECK_RECORD_FIELD(klMultiSphereShapeData, m_padding);

klMultiSphereShape::klMultiSphereShape(const klVector3* positions, const float* radii, int count)
{
    m_shapeType = SHAPE_MULTI_SPHERE;
    m_implicitShapeDimensions.setValue(0.0f, 0.0f, 0.0f);
    // The null tests sit in the loop condition, so a missing array or a count of zero or less
    // leaves a valid shape without spheres.
    for (int i = 0; positions != nullptr && radii != nullptr && i < count; ++i)
    {
        const klVector3& p = positions[i];
        if (!klIsFinite(p.x()) || !klIsFinite(p.y()) || !klIsFinite(p.z()) || !klIsFinite(radii[i]))
        {
            // Skips the centre and the radius together, which keeps both arrays matched by index;
            // later spheres move down, so an index here may differ from the caller's.
            continue;
        }
        m_localPositions.push_back(p);
        m_radii.push_back(radii[i] > 0.0f ? radii[i] : 0.0f);
    }
    updateMargin();
}

void klMultiSphereShape::updateMargin()
{
    float margin = KL_CONVEX_DISTANCE_MARGIN;
    for (int i = 0; i < m_radii.size(); ++i)
    {
        margin = klMin(margin, getSphereRadius(i));
    }
    // Without spheres the loop never lowers the default, so the margin is set to 0 explicitly.
    m_collisionMargin = m_radii.size() > 0 ? margin : 0.0f;
}

void klMultiSphereShape::setLocalScaling(const klVector3& scaling)
{
    klConvexInternalShape::setLocalScaling(scaling);
    // Must follow the base call, since getSphereRadius reads the new m_localScaling.
    updateMargin();
}

klVector3 klMultiSphereShape::localSupport(const klVector3& direction) const
{
    const klVector3 unit = direction.safeNormalized();
    klVector3 best(0.0f, 0.0f, 0.0f);
    float bestDot = -KL_LARGE_FLOAT;
    for (int i = 0; i < m_localPositions.size(); ++i)
    {
        // Spheres at x = 0 with radius 3 and at x = 2 with radius 0.5, asked along +x, give dots
        // of 3 and 2.5, so the first one wins although its centre lies further back.
        const klVector3 candidate = getSpherePosition(i) + unit * getSphereRadius(i);
        const float dot = candidate.dot(unit);
        if (dot > bestDot)
        {
            bestDot = dot;
            best = candidate;
        }
    }
    // Stays the origin when there are no spheres; among equal dots the earliest sphere is kept.
    return best;
}

void klMultiSphereShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    klVector3 aabbMin;
    klVector3 aabbMax;
    computeAabb(klTransform::getIdentity(), aabbMin, aabbMax);
    inertia = klBoxInertia(mass, aabbMax - aabbMin);
}

int klMultiSphereShape::getSerializedSize() const
{
    return int(sizeof(klMultiSphereShapeData));
}

const char* klMultiSphereShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    klMultiSphereShapeData* data = static_cast<klMultiSphereShapeData*>(dataBuffer);
    klConvexInternalShape::serialize(&data->m_convexInternalShapeData, serializer);
    const int count = m_localPositions.size();
    data->m_localPositionArraySize = count;
    data->m_localPositionArrayPtr = nullptr;
    if (count == 0)
    {
        return "klMultiSphereShapeData";
    }
    // The address of the positions array serves only as the identity that links the record's
    // pointer to the chunk completed below; the chunk's contents are built separately from both
    // arrays.
    const void* spheres = m_localPositions.data();
    data->m_localPositionArrayPtr = static_cast<klPositionAndRadius*>(serializer->uniquePointer(spheres));
    klChunk* chunk = serializer->allocateChunk(int(sizeof(klPositionAndRadius)), count);
    if (chunk == nullptr)
    {
        // Clears the reference so that the record does not point to an array that was never
        // written.
        data->m_localPositionArrayPtr = nullptr;
        return "klMultiSphereShapeData";
    }
    klPositionAndRadius* records = static_cast<klPositionAndRadius*>(chunk->m_oldAddress);
    for (int i = 0; i < count; ++i)
    {
        m_localPositions[i].serialize(records[i].m_pos);
        records[i].m_radius = m_radii[i];
    }
    serializer->completeChunk(chunk, "klPositionAndRadius", KL_CHUNK_ARRAY, spheres);
    return "klMultiSphereShapeData";
}
