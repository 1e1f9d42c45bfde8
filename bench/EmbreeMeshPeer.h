#pragma once

// The Embree peer of the mesh ray benchmarks: the same triangles as an Embree triangle geometry, in a
// scene Embree builds its own hierarchy for, and one closest-hit ray at a time (rtcIntersect1). Only
// built where Embree 3 is installed (KELVRA_HAVE_EMBREE).

#include "math/klVector3.h"

#include <embree3/rtcore.h>
#include <vector>

class EmbreeMeshPeer
{
public:
    /// vertices: three floats each; indices: three per triangle.
    EmbreeMeshPeer(const std::vector<float>& vertices, const std::vector<int>& indices)
    {
        m_device = rtcNewDevice("threads=1");
        m_scene = rtcNewScene(m_device);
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
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(m_scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(m_scene);
    }

    ~EmbreeMeshPeer()
    {
        rtcReleaseScene(m_scene);
        rtcReleaseDevice(m_device);
    }

    EmbreeMeshPeer(const EmbreeMeshPeer&) = delete;
    EmbreeMeshPeer& operator=(const EmbreeMeshPeer&) = delete;

    /// Closest triangle the segment from-to crosses (its index), or -1; fraction 0 at from, 1 at to.
    int castRay(const klVector3& from, const klVector3& to, float& fraction) const
    {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rayHit;
        rayHit.ray.org_x = from.x();
        rayHit.ray.org_y = from.y();
        rayHit.ray.org_z = from.z();
        rayHit.ray.dir_x = to.x() - from.x();
        rayHit.ray.dir_y = to.y() - from.y();
        rayHit.ray.dir_z = to.z() - from.z();
        rayHit.ray.tnear = 0.0f;
        rayHit.ray.tfar = 1.0f;
        rayHit.ray.mask = 0xFFFFFFFFu;
        rayHit.ray.flags = 0;
        rayHit.ray.time = 0.0f;
        rayHit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rayHit.hit.primID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(m_scene, &context, &rayHit);
        if (rayHit.hit.geomID == RTC_INVALID_GEOMETRY_ID)
        {
            return -1;
        }
        fraction = rayHit.ray.tfar;
        return static_cast<int>(rayHit.hit.primID);
    }

private:
    RTCDevice m_device;
    RTCScene m_scene;
};
