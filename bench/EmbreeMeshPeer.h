#pragma once

// The Embree peer of the mesh ray benchmarks: the same triangles as an Embree triangle geometry, in a
// scene Embree builds its own hierarchy for, and one closest-hit ray at a time (rtcIntersect1). Only
// built where Embree 3 is installed (KELVRA_HAVE_EMBREE).

#include "bench/EmbreeScenePeer.h"
#include "math/klVector3.h"

#include <vector>

class EmbreeMeshPeer : public EmbreeScenePeer
{
public:
    /// vertices: three floats each; indices: three per triangle.
    EmbreeMeshPeer(const std::vector<float>& vertices, const std::vector<int>& indices)
    {
        RTCGeometry geometry = rtcNewGeometry(m_device, RTC_GEOMETRY_TYPE_TRIANGLE);
        const size_t vertexCount = vertices.size() / 3;
        float* vertexBuffer = static_cast<float*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), vertexCount));
        for (size_t i = 0; i < vertices.size(); ++i)
        {
            vertexBuffer[i] = vertices[i];
        }
        const size_t triangleCount = indices.size() / 3;
        unsigned int* indexBuffer = static_cast<unsigned int*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned int), triangleCount));
        for (size_t i = 0; i < indices.size(); ++i)
        {
            indexBuffer[i] = static_cast<unsigned int>(indices[i]);
        }
        attachAndCommit(geometry);
    }
};
