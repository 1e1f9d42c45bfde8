#pragma once

#include "collision/broadphase/klQuantizedBvh.h"
#include "collision/narrowphase/klTriangleRaycastCallback.h"
#include "collision/shapes/klCollisionShapeData.h"
#include "collision/shapes/klConcaveShape.h"
#include "collision/shapes/klStridingMeshInterface.h"
#include "collision/shapes/klTriangleCallback.h"
#include "math/klArray.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

struct klQuantizedBvhFloatData;
struct klQuantizedBvhDoubleData;
struct klTriangleInfoMapData;

/// Snapshot record of a triangle mesh: the base record, the mesh storage with its parts, and the margin.
/// The hierarchy is not stored (it is rebuilt from the triangles), so its pointers stay null.
struct klTriangleMeshShapeData
{
    klCollisionShapeData m_collisionShapeData;
    klStridingMeshInterfaceData m_meshInterface;
    klQuantizedBvhFloatData* m_quantizedFloatBvh;
    klQuantizedBvhDoubleData* m_quantizedDoubleBvh;
    klTriangleInfoMapData* m_triangleInfoMap;
    float m_collisionMargin;
    char m_pad3[4];
};

/// Static triangle mesh (SHAPE_TRIANGLE_MESH) over the application's indexed vertex data, with a bounding
/// volume hierarchy over its triangles that it builds itself. The mesh storage is not owned; it must stay
/// alive and unchanged while the shape uses it (call buildBvh after changing it). Triangles with
/// non-finite or coincident corners are left out of the hierarchy, so no query ever meets them.
class klBvhTriangleMeshShape : public klConcaveShape
{
public:
    /// Builds the hierarchy at once (a null meshInterface gives a mesh without triangles); quantized (16-bit
    /// boxes) when useQuantizedAabbCompression and every part and triangle id fits (1024 parts, 2^21
    /// triangles a part), unquantized otherwise.
    explicit klBvhTriangleMeshShape(klStridingMeshInterface* meshInterface,
                                    bool useQuantizedAabbCompression = true);

    ~klBvhTriangleMeshShape() override {}

    /// The local box of the triangles, margin included, placed at transform; the point box at transform's
    /// origin for a mesh without triangles.
    void computeAabb(const klTransform& transform, klVector3& aabbMin, klVector3& aabbMax) const override;

    /// Sets the mesh storage's scaling and rebuilds the hierarchy.
    void setLocalScaling(const klVector3& scaling) override;

    /// The mesh storage's scaling; (1, 1, 1) without storage.
    const klVector3& getLocalScaling() const override
    {
        return m_meshInterface != nullptr ? m_meshInterface->getScaling() : m_unitScaling;
    }

    const char* getName() const override { return "BVHTRIANGLEMESH"; }

    /// klTriangleMeshShapeData.
    int getSerializedSize() const override;

    /// Fills the record and writes the mesh storage's parts, vertices and indices as array chunks (once
    /// per snapshot however many meshes share the storage).
    const char* serialize(void* dataBuffer, klSerializer* serializer) const override;

    void visitTrianglesInBox(klTriangleCallback* callback, const klVector3& boxMin,
                             const klVector3& boxMax) const override;

    /// Hands every triangle whose leaf box the segment from-to (mesh frame) crosses to callback.
    void performRaycast(klTriangleCallback* callback, const klVector3& from, const klVector3& to) const;

    /// The same for a ray callback, with its test inlined: nodes beyond its current hit fraction are
    /// skipped, so each hit shortens the rest of the walk.
    void performRaycast(klTriangleRaycastCallback* callback, const klVector3& from,
                        const klVector3& to) const;

    /// Rereads the mesh storage and rebuilds the hierarchy.
    void buildBvh();

    /// The three scaled vertices of a triangle (vertices out), as the queries see them: read from the
    /// storage at the last build.
    void getTriangle(int partId, int triangleIndex, klVector3* vertices) const
    {
        const klRayTriangle& triangle =
            m_rayTriangles[m_rayTriangleOf[m_partOffsets[partId] + triangleIndex]];
        for (int j = 0; j < 3; ++j)
        {
            vertices[j] = triangle.corner(j);
        }
    }

    /// The triangle of the hierarchy's leaf at leafIndex (in its leaf order), ready for the ray test.
    const klRayTriangle& getLeafTriangle(int leafIndex) const { return m_rayTriangles[leafIndex]; }

    /// Asks the cache for the triangle of a leaf ahead of getLeafTriangle.
    void prefetchLeafTriangle(int leafIndex) const
    {
#if defined(__GNUC__)
        __builtin_prefetch(&m_rayTriangles[leafIndex]);
#else
        (void)leafIndex;
#endif
    }

    const klStridingMeshInterface* getMeshInterface() const
    {
        return m_meshInterface;
    }

    const klQuantizedBvh& getHierarchy() const
    {
        return m_hierarchy;
    }

    /// Triangles in the hierarchy (those with finite, distinct corners).
    int getTriangleCount() const
    {
        return m_triangleCount;
    }

    const klVector3& getLocalAabbMin() const
    {
        return m_localAabbMin;
    }

    const klVector3& getLocalAabbMax() const
    {
        return m_localAabbMax;
    }

private:
    /// Leaves the shape without triangles (what a build that runs out of memory gives).
    void clearTriangles();

    klStridingMeshInterface* m_meshInterface;
    klQuantizedBvh m_hierarchy;
    /// Index of each part's first triangle in m_rayTriangleOf.
    klArray<int> m_partOffsets;
    /// Every triangle of the storage, its scaled corners as read at the last build with the plane the ray
    /// test derives from them: first those of the hierarchy in its leaf order (so that a leaf's triangle is
    /// found by the leaf's index and neighbouring leaves lie side by side), then the unusable ones. A query
    /// reads one cache line per triangle instead of an index triplet and three scattered vertices.
    klCacheLineArray<klRayTriangle> m_rayTriangles;
    /// Position in m_rayTriangles of each triangle of the storage, part after part.
    klArray<int> m_rayTriangleOf;
    klVector3 m_localAabbMin;
    klVector3 m_localAabbMax;
    int m_triangleCount;
    bool m_useQuantizedAabbCompression;
    /// The scaling reported without mesh storage.
    klVector3 m_unitScaling;
};
