#pragma once

#include "collision/shapes/klStridingMeshInterface.h"
#include "math/klArray.h"

/// One part of a klTriangleIndexVertexArray: where its indices and vertices are (not owned) and how they
/// are laid out.
struct klIndexedMesh
{
    klIndexedMesh()
        : m_triangleCount(0)
        , m_triangleIndexBase(nullptr)
        , m_triangleIndexStride(0)
        , m_vertexCount(0)
        , m_vertexBase(nullptr)
        , m_vertexStride(0)
        , m_indexType(MESH_INDEX_INT32)
        , m_vertexType(MESH_VERTEX_FLOAT)
    {
    }

    int m_triangleCount;
    const unsigned char* m_triangleIndexBase;
    int m_triangleIndexStride;
    int m_vertexCount;
    const unsigned char* m_vertexBase;
    int m_vertexStride;
    int m_indexType;
    int m_vertexType;
};

/// Mesh storage over the application's own index and vertex arrays, one klIndexedMesh per part; the
/// arrays are referred to, never copied.
class klTriangleIndexVertexArray : public klStridingMeshInterface
{
public:
    klTriangleIndexVertexArray() {}

    /// One part of triangleCount triangles (three ints each) over vertexCount vertices (three floats each,
    /// vertexStride bytes apart).
    klTriangleIndexVertexArray(int triangleCount, const int* indices, int indexStride, int vertexCount,
                               const float* vertices, int vertexStride)
    {
        klIndexedMesh mesh;
        mesh.m_triangleCount = triangleCount;
        mesh.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(indices);
        mesh.m_triangleIndexStride = indexStride;
        mesh.m_vertexCount = vertexCount;
        mesh.m_vertexBase = reinterpret_cast<const unsigned char*>(vertices);
        mesh.m_vertexStride = vertexStride;
        addIndexedMesh(mesh);
    }

    ~klTriangleIndexVertexArray() override {}

    /// Appends a part; a part without storage or with a negative count is stored as empty.
    void addIndexedMesh(const klIndexedMesh& mesh)
    {
        klIndexedMesh part = mesh;
        if (part.m_triangleIndexBase == nullptr || part.m_vertexBase == nullptr || part.m_triangleCount < 0 ||
            part.m_vertexCount < 0)
        {
            part.m_triangleCount = 0;
            part.m_vertexCount = 0;
        }
        m_parts.push_back(part);
    }

    void lockPartForReading(int partIndex, klMeshPartView& part) const override
    {
        const klIndexedMesh& mesh = m_parts[partIndex];
        part.m_vertexBase = mesh.m_vertexBase;
        part.m_vertexCount = mesh.m_vertexCount;
        part.m_vertexType = mesh.m_vertexType;
        part.m_vertexStride = mesh.m_vertexStride;
        part.m_indexBase = mesh.m_triangleIndexBase;
        part.m_indexStride = mesh.m_triangleIndexStride;
        part.m_triangleCount = mesh.m_triangleCount;
        part.m_indexType = mesh.m_indexType;
    }

    void unlockPart(int /*partIndex*/) const override {}

    int getPartCount() const override { return m_parts.size(); }

    klIndexedMesh& getIndexedMesh(int partIndex) { return m_parts[partIndex]; }

private:
    klArray<klIndexedMesh> m_parts;
};
