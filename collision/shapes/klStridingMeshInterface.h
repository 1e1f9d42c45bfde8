#pragma once

#include "math/klAlignedAllocator.h"
#include "math/klVector3.h"

#include <limits>

class klSerializer;

/// Vertex storage of a mesh part: three floats per vertex, or three doubles.
enum klMeshVertexType
{
    MESH_VERTEX_FLOAT = 0,
    MESH_VERTEX_DOUBLE = 1
};

/// Index storage of a mesh part: three 32-bit or three 16-bit indices per triangle.
enum klMeshIndexType
{
    MESH_INDEX_INT32 = 2,
    MESH_INDEX_INT16 = 3
};

/// Snapshot records of mesh storage: one index of a 32-bit triangle list (three per triangle), one 16-bit
/// triangle, one 16-bit index.
struct klIntIndexData
{
    int m_value;
};

struct klShortIntIndexData
{
    short m_value;
    char m_pad[2];
};

struct klShortIntIndexTripletData
{
    short m_values[3];
    char m_pad[2];
};

/// Snapshot record of one mesh part: its vertices (float or double array chunk) and its indices (one of
/// the three index array chunks), unscaled.
struct klMeshPartData
{
    klVector3FloatData* m_vertices3f;
    klVector3DoubleData* m_vertices3d;
    klIntIndexData* m_indices32;
    klShortIntIndexTripletData* m_3indices16;
    klShortIntIndexData* m_indices16;
    int m_numTriangles;
    int m_numVertices;
};

/// Snapshot record of mesh storage, held inside the mesh shape's record: the parts (an array chunk) and
/// the scaling.
struct klStridingMeshInterfaceData
{
    klMeshPartData* m_meshPartsPtr;
    klVector3FloatData m_scaling;
    int m_numMeshParts;
    char m_padding[4];
};

/// Read access to one mesh part, as lockPartForReading hands it out.
struct klMeshPartView
{
    const unsigned char* m_vertexBase;
    int m_vertexCount;
    int m_vertexType;
    /// Bytes from one vertex to the next.
    int m_vertexStride;
    const unsigned char* m_indexBase;
    /// Bytes from one triangle's indices to the next.
    int m_indexStride;
    int m_triangleCount;
    int m_indexType;
};

/// Indexed triangle storage in parts, as the application keeps it: the mesh shapes read vertices and
/// indices through this interface and never copy them. Every vertex is multiplied by m_scaling on reading.
/// The application owns the storage and keeps it alive and unchanged while shapes use it.
class klStridingMeshInterface
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR()

    klStridingMeshInterface()
        : m_scaling(1.0f, 1.0f, 1.0f)
    {
    }

    virtual ~klStridingMeshInterface() {}

    /// Fills part (out) with the storage of part index, valid until unlockPart.
    virtual void lockPartForReading(int partIndex, klMeshPartView& part) const = 0;

    virtual void unlockPart(int partIndex) const = 0;

    virtual int getPartCount() const = 0;

    const klVector3& getScaling() const { return m_scaling; }

    void setScaling(const klVector3& scaling) { m_scaling = scaling; }

    /// Fills data and writes the parts as one array chunk of klMeshPartData, each part's vertices and
    /// indices as array chunks of their own (packed, whatever the strides).
    void serialize(klStridingMeshInterfaceData& data, klSerializer* serializer) const;

protected:
    klVector3 m_scaling;
};

/// Reads the three scaled vertices of triangle triangleIndex of part (out: vertices, in the order of the
/// indices). An index outside the part's vertex range gives a NaN vertex, and no read outside the
/// storage: the mesh shapes leave such triangles out.
inline void klReadMeshTriangle(const klMeshPartView& part, int triangleIndex, const klVector3& scaling,
                               klVector3* vertices)
{
    const unsigned char* indexBytes = part.m_indexBase + (long)triangleIndex * part.m_indexStride;
    unsigned int indices[3];
    if (part.m_indexType == MESH_INDEX_INT16)
    {
        const unsigned short* shortIndices = reinterpret_cast<const unsigned short*>(indexBytes);
        indices[0] = shortIndices[0];
        indices[1] = shortIndices[1];
        indices[2] = shortIndices[2];
    }
    else
    {
        const unsigned int* intIndices = reinterpret_cast<const unsigned int*>(indexBytes);
        indices[0] = intIndices[0];
        indices[1] = intIndices[1];
        indices[2] = intIndices[2];
    }
    for (int j = 2; j >= 0; --j)
    {
        if (indices[j] >= (unsigned int)part.m_vertexCount)
        {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            vertices[j].setValue(nan, nan, nan);
            continue;
        }
        const unsigned char* vertexBytes = part.m_vertexBase + (long)indices[j] * part.m_vertexStride;
        if (part.m_vertexType == MESH_VERTEX_FLOAT)
        {
            const float* v = reinterpret_cast<const float*>(vertexBytes);
            vertices[j].setValue(v[0] * scaling.x(), v[1] * scaling.y(), v[2] * scaling.z());
        }
        else
        {
            const double* v = reinterpret_cast<const double*>(vertexBytes);
            vertices[j].setValue(float(v[0]) * scaling.x(), float(v[1]) * scaling.y(),
                                 float(v[2]) * scaling.z());
        }
    }
}
