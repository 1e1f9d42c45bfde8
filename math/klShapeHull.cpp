/*
 * Turns a convex shape into a triangle mesh by asking it for its farthest point in a set of
 * directions and wrapping those points in a hull. The constructor only stores the shape pointer;
 * buildFromSupport does the work and can be called again, replacing the earlier mesh.
 */
#include "math/klShapeHull.h"

#include "collision/shapes/klConvexShape.h"
#include "math/klHullBuilder.h"
#include "math/klSphereSampleDirections.h"

klShapeHull::klShapeHull(const klConvexShape* shape)
    : m_indexCount(0)
    , m_sourceShape(shape)
{
}

bool klShapeHull::buildFromSupport(float /*margin*/)
{
    // Cleared before the first possible return, so a failed build does not leave the previous mesh
    // behind.
    m_hullVertices.resize(0);
    m_hullIndices.resize(0);
    m_indexCount = 0;
    if (m_sourceShape == nullptr)
    {
        return false;
    }
    // The shape's preferred directions follow the fixed ones in a local list, so that building a hull
    // writes no shared state.
    klVector3 directions[KL_SPHERE_SAMPLE_DIRECTION_COUNT + KL_MAX_PREFERRED_PENETRATION_DIRECTIONS];
    int count = 0;
    for (; count < KL_SPHERE_SAMPLE_DIRECTION_COUNT; ++count)
    {
        const float* d = KL_SPHERE_SAMPLE_DIRECTIONS[count];
        directions[count].setValue(d[0], d[1], d[2]);
    }
    const int preferred = m_sourceShape->getPenetrationDirectionCount();
    // The second limit keeps the writes inside the local arrays, which hold 42 + 20 = 62 entries;
    // further preferred directions are dropped.
    for (int i = 0; i < preferred && i < KL_MAX_PREFERRED_PENETRATION_DIRECTIONS; ++i)
    {
        directions[count].setZero();
        m_sourceShape->getPenetrationDirection(i, directions[count]);
        ++count;
    }
    klVector3 samples[KL_SPHERE_SAMPLE_DIRECTION_COUNT + KL_MAX_PREFERRED_PENETRATION_DIRECTIONS];
    for (int i = 0; i < count; ++i)
    {
        samples[i] = m_sourceShape->localSupport(directions[i]);
    }

    klHullDescription description;
    description.m_flags = HULL_TRIANGLES;
    description.m_vertexCount = unsigned(count);
    description.m_vertices = samples;
    description.m_vertexStride = sizeof(klVector3);
    description.m_normalEpsilon = 0.001f;
    description.m_maxVertices = 4096;
    description.m_maxFaces = 4096;
    klHullBuilder builder;
    klHullResult result;
    if (builder.buildConvexHull(description, result) != HULL_OK)
    {
        return false;
    }
    // The output is taken over before releaseResult is given the result.
    m_hullVertices = result.m_outputVertices;
    m_hullIndices = result.m_outputIndices;
    m_indexCount = int(result.m_outputIndexCount);
    builder.releaseResult(result);
    return true;
}
