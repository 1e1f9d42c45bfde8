/*
 * Writes a mesh's triangle storage into a snapshot. The entry point, at the end, fills the
 * caller's record, then locks each part in turn, copies its vertices and indices into packed array
 * chunks and unlocks it again. The helpers above it make the keys that identify those chunks and
 * fill them element by element. The mesh object itself is the key of the chunk of part records,
 * which is how a second shape using the same storage finds the parts already written.
 */
#include "collision/shapes/klStridingMeshInterface.h"

#include "math/klSerializer.h"
#include "math/klSerializerSchema.h"

#include <cstdint>
#include <type_traits>

KL_CHECK_RECORD_SIZE(klIntIndexData);
KL_CHECK_RECORD_SIZE(klShortIntIndexData);
KL_CHECK_RECORD_SIZE(klShortIntIndexTripletData);
KL_CHECK_RECORD_SIZE(klMeshPartData);
KL_CHECK_RECORD_FIELD(klMeshPartData, m_vertices3f);
KL_CHECK_RECORD_FIELD(klMeshPartData, m_vertices3d);
KL_CHECK_RECORD_FIELD(klMeshPartData, m_indices32);
KL_CHECK_RECORD_FIELD(klMeshPartData, m_3indices16);
KL_CHECK_RECORD_FIELD(klMeshPartData, m_indices16);
KL_CHECK_RECORD_FIELD(klMeshPartData, m_numTriangles);
KL_CHECK_RECORD_FIELD(klMeshPartData, m_numVertices);
KL_CHECK_RECORD_SIZE(klStridingMeshInterfaceData);
KL_CHECK_RECORD_FIELD(klStridingMeshInterfaceData, m_meshPartsPtr);
KL_CHECK_RECORD_FIELD(klStridingMeshInterfaceData, m_scaling);
KL_CHECK_RECORD_FIELD(klStridingMeshInterfaceData, m_numMeshParts);
KL_CHECK_RECORD_FIELD(klStridingMeshInterfaceData, m_padding);

namespace
{
// Each part's arrays get chunks of their own, whatever storage other parts or meshes share: parts may view
// one buffer with other counts or strides. Their keys are numbers no object can have (the top of the
// address space, which user programs never get), made from the storage's unique number, the part and the
// array kind, so they are unique within a snapshot without any allocation.
const void* partArrayKey(const void* storageNumber, int part, int kind)
{
    // The top 16 bits are set on 64-bit targets, the top 4 on 32-bit ones.
    const std::uintptr_t top = sizeof(void*) >= 8 ? (std::uintptr_t(0xFFFF) << (8 * sizeof(void*) - 16))
                                                  : (std::uintptr_t(0xF) << 28);
    const std::uintptr_t number = reinterpret_cast<std::uintptr_t>(storageNumber);
    // Leaves room below the storage number for the part and the kind bit: 2^23 parts on 64-bit
    // targets, 2^11 on 32-bit ones. A larger part index would run into the number and could repeat
    // another mesh's key.
    const int shift = sizeof(void*) >= 8 ? 24 : 12;
    // On a 64-bit target, number 5, part 3 and kind 1 give 0xFFFF000005000007: 5 shifted by 24,
    // plus 6 for the part, plus 1.
    return reinterpret_cast<const void*>(top + (number << shift) + (std::uintptr_t(part) << 1) +
                                         std::uintptr_t(kind));
}

// Allocates a chunk of count records, calls fill(record, i) for each and registers the chunk under
// key. The result is the pointer to store in the referring record, or null if count is not
// positive or no chunk was obtained.
template <typename Record, typename Fill>
Record* writeArrayChunk(klSerializer* serializer, const void* key, int count, const char* typeName, Fill fill)
{
    klChunk* chunk = count > 0 ? serializer->allocateChunk(int(sizeof(Record)), count) : nullptr;
    if (chunk == nullptr)
    {
        return nullptr;
    }
    // Until the chunk is completed, m_oldAddress is used as the memory to fill.
    Record* records = static_cast<Record*>(chunk->m_oldAddress);
    for (int i = 0; i < count; ++i)
    {
        fill(records[i], i);
    }
    serializer->completeChunk(chunk, typeName, KL_CHUNK_ARRAY, key);
    // The referring record gets the serializer's pointer for the key, not the address of the
    // memory just filled.
    return static_cast<Record*>(serializer->uniquePointer(key));
}

// A part's vertices, packed and unscaled, as an array of Record (klVector3FloatData or ...DoubleData).
template <typename Record>
Record* writeVertexChunk(klSerializer* serializer, const void* key, const klMeshPartView& part,
                         const char* typeName)
{
    using Scalar = typename std::remove_reference<decltype(Record().m_floats[0])>::type;
    // Held as long so that i * stride is computed in long rather than int.
    const long stride = part.m_vertexStride;
    return writeArrayChunk<Record>(serializer, key, part.m_vertexCount, typeName,
                                   [&](Record& out, int i)
                                   {
                                       // Copied as stored, since the scaling travels separately in
                                       // the mesh record.
                                       const Scalar* v =
                                           reinterpret_cast<const Scalar*>(part.m_vertexBase + i * stride);
                                       out.m_floats[0] = v[0];
                                       out.m_floats[1] = v[1];
                                       out.m_floats[2] = v[2];
                                       out.m_floats[3] = Scalar(0);
                                   });
}

void writePartArrays(klSerializer* serializer, const void* vertexKey, const void* indexKey,
                     const klMeshPartView& part, klMeshPartData& record)
{
    if (part.m_vertexType == MESH_VERTEX_DOUBLE)
    {
        record.m_vertices3d =
            writeVertexChunk<klVector3DoubleData>(serializer, vertexKey, part, "klVector3DoubleData");
    }
    else
    {
        record.m_vertices3f =
            writeVertexChunk<klVector3FloatData>(serializer, vertexKey, part, "klVector3FloatData");
    }
    const long indexStride = part.m_indexStride;
    if (part.m_indexType == MESH_INDEX_INT16)
    {
        record.m_3indices16 = writeArrayChunk<klShortIntIndexTripletData>(
            serializer, indexKey, part.m_triangleCount, "klShortIntIndexTripletData",
            [&](klShortIntIndexTripletData& out, int t)
            {
                const unsigned short* indices =
                    reinterpret_cast<const unsigned short*>(part.m_indexBase + t * indexStride);
                // The cast keeps the 16 bits but not the sign: index 40000 is stored as -25536, so
                // a reader has to convert back to unsigned short.
                out.m_values[0] = short(indices[0]);
                out.m_values[1] = short(indices[1]);
                out.m_values[2] = short(indices[2]);
                out.m_pad[0] = out.m_pad[1] = 0;
            });
    }
    else
    {
        // One record per index, not per triangle. The stride counts whole triangles, so record 7
        // comes from triangle 7 / 3 = 2, corner 7 % 3 = 1.
        record.m_indices32 = writeArrayChunk<klIntIndexData>(
            serializer, indexKey, 3 * part.m_triangleCount, "klIntIndexData",
            [&](klIntIndexData& out, int i)
            {
                const int* indices = reinterpret_cast<const int*>(part.m_indexBase + (i / 3) * indexStride);
                out.m_value = indices[i % 3];
            });
    }
}
} // namespace

void klStridingMeshInterface::serialize(klStridingMeshInterfaceData& data, klSerializer* serializer) const
{
    // Scaling and part count are set before the early return below, so each referring record has
    // them even when the parts were written earlier.
    m_scaling.serialize(data.m_scaling);
    const int partCount = getPartCount();
    data.m_numMeshParts = partCount;
    // Storage shared by several meshes is written once.
    data.m_meshPartsPtr = static_cast<klMeshPartData*>(serializer->uniquePointer(this));
    if (serializer->findChunkPointer(this) != nullptr)
    {
        return;
    }
    klChunk* chunk =
        partCount > 0 ? serializer->allocateChunk(int(sizeof(klMeshPartData)), partCount) : nullptr;
    if (chunk == nullptr)
    {
        // No parts chunk will exist, so the pointer set above must not stay in the record.
        data.m_meshPartsPtr = nullptr;
        return;
    }
    klMeshPartData* records = static_cast<klMeshPartData*>(chunk->m_oldAddress);
    for (int p = 0; p < partCount; ++p)
    {
        klMeshPartView part;
        // The view is valid only until unlockPart, so both arrays are copied before the part is
        // released.
        lockPartForReading(p, part);
        klMeshPartData& record = records[p];
        record.m_numTriangles = part.m_triangleCount;
        record.m_numVertices = part.m_vertexCount;
        // Kind 0 is the vertex array and kind 1 the index array, which keeps the two keys of a
        // part apart.
        writePartArrays(serializer, partArrayKey(data.m_meshPartsPtr, p, 0),
                        partArrayKey(data.m_meshPartsPtr, p, 1), part, record);
        unlockPart(p);
    }
    // Completed after the loop, when all part records hold their counts and array pointers. The
    // key must be this, the same one the lookup above uses.
    serializer->completeChunk(chunk, "klMeshPartData", KL_CHUNK_ARRAY, this);
}
