/*
 * Turns an indexed mesh into a bounding volume hierarchy plus a flat array of ray-ready triangles,
 * and answers box and ray queries by walking the first and reading the second. buildBvh reads each
 * part, keeps unusable triangles out of the leaves, builds the hierarchy and then lays the
 * triangles out in its leaf order, so that a leaf index is also an index into m_rayTriangles. The
 * constructor and setLocalScaling both run it, and queries see only what the last build copied.
 * Small visitors adapt the two callback kinds to the walks.
 */
#include "collision/shapes/klBvhTriangleMeshShape.h"

#include "collision/narrowphase/klTriangleRaycastCallback.h"
#include "math/klMatrix3x3.h"
#include "math/klScalar.h"
#include "math/klSerializerSchema.h"

KL_CHECK_RECORD_SIZE(klTriangleMeshShapeData);
KL_CHECK_RECORD_FIELD(klTriangleMeshShapeData, m_collisionShapeData);
KL_CHECK_RECORD_FIELD(klTriangleMeshShapeData, m_meshInterface);
KL_CHECK_RECORD_FIELD(klTriangleMeshShapeData, m_quantizedFloatBvh);
KL_CHECK_RECORD_FIELD(klTriangleMeshShapeData, m_quantizedDoubleBvh);
KL_CHECK_RECORD_FIELD(klTriangleMeshShapeData, m_triangleInfoMap);
KL_CHECK_RECORD_FIELD(klTriangleMeshShapeData, m_collisionMargin);
KL_CHECK_RECORD_FIELD(klTriangleMeshShapeData, m_pad3);

klBvhTriangleMeshShape::klBvhTriangleMeshShape(klStridingMeshInterface* meshInterface,
                                               bool useQuantizedAabbCompression)
    : m_meshInterface(meshInterface)
    , m_localAabbMin(0.0f, 0.0f, 0.0f)
    , m_localAabbMax(0.0f, 0.0f, 0.0f)
    , m_triangleCount(0)
    , m_useQuantizedAabbCompression(useQuantizedAabbCompression)
    , m_unitScaling(1.0f, 1.0f, 1.0f)
{
    m_shapeType = SHAPE_TRIANGLE_MESH;
    // Must come after the initialisers, since the build reads the mesh pointer and the compression
    // flag.
    buildBvh();
}

// True for finite corners that span an area. The cross product is also zero for distinct corners
// on one line, and its squared length underflows to 0 for tiny triangles: edges near 1e-12 give
// about 1e-48, below the float range.
static bool isUsableTriangle(const klVector3* v)
{
    for (int j = 0; j < 3; ++j)
    {
        if (!klIsFinite(v[j][0]) || !klIsFinite(v[j][1]) || !klIsFinite(v[j][2]))
        {
            return false;
        }
    }
    // Exactly coincident corners give a zero normal, which no query can use.
    return (v[1] - v[0]).cross(v[2] - v[0]).length2() > 0.0f;
}

void klBvhTriangleMeshShape::buildBvh()
{
    // Starting from the empty state means that an early return leaves a zero box and no triangle
    // count from the previous build.
    m_partOffsets.clear();
    m_rayTriangleOf.clear();
    m_rayTriangles.reset(0);
    m_triangleCount = 0;
    m_localAabbMin.setValue(0.0f, 0.0f, 0.0f);
    m_localAabbMax.setValue(0.0f, 0.0f, 0.0f);
    klArray<klBvhLeaf> leaves;
    const int partCount = m_meshInterface != nullptr ? m_meshInterface->getPartCount() : 0;
    // Every triangle's scaled corners, in storage order, until they are laid out in leaf order below.
    klArray<klVector3> corners;
    int totalTriangles = 0;
    for (int part = 0; part < partCount; ++part)
    {
        klMeshPartView view;
        m_meshInterface->lockPartForReading(part, view);
        // The running total makes offset + triangle index a flat index over the whole storage:
        // parts of 4, 0 and 2 triangles get offsets 0, 4 and 4, and triangle 1 of part 2 is number
        // 5.
        m_partOffsets.push_back(totalTriangles);
        const int triangleCount = view.m_triangleCount > 0 ? view.m_triangleCount : 0;
        corners.resize(3 * (totalTriangles + triangleCount));
        // A failed allocation shows up only as an array that is too short, so the sizes are
        // checked before anything is written through them. The part is still locked here and has
        // to be unlocked on this path as well.
        if (corners.size() < 3 * (totalTriangles + triangleCount) || m_partOffsets.size() != part + 1)
        {
            m_meshInterface->unlockPart(part);
            clearTriangles();
            return;
        }
        for (int triangle = 0; triangle < triangleCount; ++triangle)
        {
            // Taken anew for each triangle, after the resize, because growing the array can move
            // its storage.
            klVector3* v = &corners[3 * (totalTriangles + triangle)];
            klReadMeshTriangle(view, triangle, m_meshInterface->getScaling(), v);
            if (!isUsableTriangle(v))
            {
                // The corners stay in their slot although no leaf is made, which keeps the flat
                // indices aligned and lets getTriangle still return this triangle.
                continue;
            }
            klBvhLeaf leaf;
            leaf.m_aabbMin = v[0];
            leaf.m_aabbMax = v[0];
            leaf.m_aabbMin.setMin(v[1]);
            leaf.m_aabbMin.setMin(v[2]);
            leaf.m_aabbMax.setMax(v[1]);
            leaf.m_aabbMax.setMax(v[2]);
            leaf.m_partId = part;
            leaf.m_triangleIndex = triangle;
            leaves.push_back(leaf);
        }
        m_meshInterface->unlockPart(part);
        totalTriangles += triangleCount;
    }
    m_triangleCount = leaves.size();
    m_hierarchy.build(leaves, m_useQuantizedAabbCompression);
    m_rayTriangles.reset(totalTriangles);
    // -1 marks a triangle that has no slot in m_rayTriangles yet; the second pass below looks for
    // it.
    m_rayTriangleOf.resize(totalTriangles, -1);
    if (m_rayTriangles.size() < totalTriangles || m_rayTriangleOf.size() < totalTriangles ||
        m_hierarchy.getLeafCount() != m_triangleCount)
    {
        clearTriangles();
        return;
    }
    const int leafCount = m_hierarchy.getLeafCount();
    for (int i = 0; i < leafCount; ++i)
    {
        const klBvhLeafId& id = m_hierarchy.getLeafId(i);
        const int index = m_partOffsets[id.m_partId] + id.m_triangleIndex;
        // With offsets 0, 4 and 4, a leaf 0 that holds triangle 1 of part 2 gives index 5: slot 0
        // takes corners 15 to 17, and m_rayTriangleOf[5] becomes 0.
        m_rayTriangles[i].set(&corners[3 * index], id.m_partId, id.m_triangleIndex);
        m_rayTriangleOf[index] = i;
    }
    // Triangles without a leaf fill the slots after the last leaf: of 6 triangles with 5 leaves,
    // the odd one lands in slot 5. Leaf indices stop before these slots, so only getTriangle
    // reaches them.
    int next = leafCount;
    for (int part = 0; part < partCount; ++part)
    {
        // The last part has no following offset, so the total closes its range; an empty part
        // gives an empty range.
        const int end = part + 1 < partCount ? m_partOffsets[part + 1] : totalTriangles;
        for (int index = m_partOffsets[part]; index < end; ++index)
        {
            if (m_rayTriangleOf[index] < 0)
            {
                m_rayTriangles[next].set(&corners[3 * index], part, index - m_partOffsets[part]);
                m_rayTriangleOf[index] = next++;
            }
        }
    }
    if (m_triangleCount > 0)
    {
        // Seeded from the first leaf rather than from zero, which would stretch the box of a
        // distant mesh to the origin.
        m_localAabbMin = leaves[0].m_aabbMin;
        m_localAabbMax = leaves[0].m_aabbMax;
        for (int i = 1; i < leaves.size(); ++i)
        {
            m_localAabbMin.setMin(leaves[i].m_aabbMin);
            m_localAabbMax.setMax(leaves[i].m_aabbMax);
        }
    }
}

void klBvhTriangleMeshShape::computeAabb(const klTransform& transform, klVector3& aabbMin,
                                         klVector3& aabbMax) const
{
    const float margin = getMargin();
    const klVector3 halfExtents =
        (m_localAabbMax - m_localAabbMin) * 0.5f + klVector3(margin, margin, margin);
    const klVector3 localCenter = (m_localAabbMax + m_localAabbMin) * 0.5f;
    const klMatrix3x3 absBasis = transform.getBasis().absolute();
    const klVector3 center = transform(localCenter);
    // Each world extent sums the absolute contributions of the three local ones: half extents (1,
    // 1, 1) turned 45 degrees about z reach 0.707 + 0.707 = 1.414 along x and y. The margin is
    // already included, so it is rotated as part of the box.
    const klVector3 extent(absBasis[0].dot(halfExtents), absBasis[1].dot(halfExtents),
                           absBasis[2].dot(halfExtents));
    aabbMin = center - extent;
    aabbMax = center + extent;
}

void klBvhTriangleMeshShape::setLocalScaling(const klVector3& scaling)
{
    if (m_meshInterface == nullptr)
    {
        return;
    }
    // The scaling lives in the mesh storage, not in the shape. Another shape on the same storage
    // reports the new scaling at once but keeps its old triangles until its own buildBvh runs. The
    // rebuild is needed here because corners and leaf boxes are stored already scaled.
    m_meshInterface->setScaling(scaling);
    buildBvh();
}

namespace
{

/// Reads each visited triangle and hands it to a triangle callback.
struct TriangleVisitor
{
    const klBvhTriangleMeshShape* m_shape;
    klTriangleCallback* m_callback;

    void visitLeaf(int leafIndex)
    {
        const klRayTriangle& triangle = m_shape->getLeafTriangle(leafIndex);
        // This array lives only for the call, so a callback that wants to keep the corners must
        // copy them.
        klVector3 vertices[3] = {triangle.corner(0), triangle.corner(1), triangle.corner(2)};
        m_callback->handleTriangle(vertices, triangle.m_partId, triangle.m_triangleIndex);
    }

    // Constant, so hits found by the callback never shorten the walk.
    float hitFraction() const { return 1.0f; }
};

/// Tests each visited triangle inline; the walk is bounded by the callback's best hit.
struct RaycastVisitor
{
    const klBvhTriangleMeshShape* m_shape;
    klTriangleRaycastCallback* m_callback;

    void visitLeaf(int leafIndex) { m_callback->handleRayTriangle(m_shape->getLeafTriangle(leafIndex)); }

    // Read from the callback each time, so a hit recorded in handleRayTriangle counts from the
    // next query on.
    float hitFraction() const { return m_callback->m_hitFraction; }

    void prefetchLeaf(int leafIndex) const { m_shape->prefetchLeafTriangle(leafIndex); }
};

} // namespace

void klBvhTriangleMeshShape::visitTrianglesInBox(klTriangleCallback* callback, const klVector3& boxMin,
                                                 const klVector3& boxMax) const
{
    if (callback == nullptr)
    {
        return;
    }
    // The visitor passes on each leaf it is given without testing the triangle itself, so an exact
    // overlap test is up to the callback.
    TriangleVisitor visitor = {this, callback};
    m_hierarchy.walkBox(visitor, boxMin, boxMax);
}

void klBvhTriangleMeshShape::performRaycast(klTriangleCallback* callback, const klVector3& from,
                                            const klVector3& to) const
{
    if (callback == nullptr)
    {
        return;
    }
    TriangleVisitor visitor = {this, callback};
    m_hierarchy.walkRay(visitor, from, to);
}

void klBvhTriangleMeshShape::performRaycast(klTriangleRaycastCallback* callback, const klVector3& from,
                                            const klVector3& to) const
{
    if (callback == nullptr)
    {
        return;
    }
    RaycastVisitor visitor = {this, callback};
    m_hierarchy.walkRayOrdered(visitor, from, to);
}

// Building from an empty list leaves the walks no leaf to visit, so leftover entries in the ray
// arrays are not reached by them. getTriangle must not be called in this state, because it indexes
// m_partOffsets unchecked.
void klBvhTriangleMeshShape::clearTriangles()
{
    // Out of memory: a mesh without triangles rather than a hierarchy whose leaves read nothing.
    m_partOffsets.clear();
    m_triangleCount = 0;
    klArray<klBvhLeaf> none;
    m_hierarchy.build(none, m_useQuantizedAabbCompression);
}

int klBvhTriangleMeshShape::getSerializedSize() const
{
    return int(sizeof(klTriangleMeshShapeData));
}

const char* klBvhTriangleMeshShape::serialize(void* dataBuffer, klSerializer* serializer) const
{
    // dataBuffer must hold getSerializedSize() bytes. The hierarchy pointers, the info map pointer
    // and the padding are not written here, so they are null only if the buffer arrives zeroed.
    klTriangleMeshShapeData* data = static_cast<klTriangleMeshShapeData*>(dataBuffer);
    klCollisionShape::serialize(&data->m_collisionShapeData, serializer);
    if (m_meshInterface != nullptr)
    {
        m_meshInterface->serialize(data->m_meshInterface, serializer);
    }
    else
    {
        // Without storage only the unit scaling is written to the mesh record.
        m_unitScaling.serialize(data->m_meshInterface.m_scaling);
    }
    data->m_collisionMargin = getMargin();
    return "klTriangleMeshShapeData";
}
