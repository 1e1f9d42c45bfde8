#pragma once

// What the Embree peers of the ray benchmarks share: a one-thread device, one scene and one closest-hit
// ray at a time (rtcIntersect1). Each peer attaches its geometry and commits the scene in its constructor.
// Only built where Embree 3 is installed (KELVRA_HAVE_EMBREE).

#include "math/klVector3.h"

#include <embree3/rtcore.h>

class EmbreeScenePeer
{
public:
    ~EmbreeScenePeer()
    {
        rtcReleaseScene(m_scene);
        rtcReleaseDevice(m_device);
    }

    EmbreeScenePeer(const EmbreeScenePeer&) = delete;
    EmbreeScenePeer& operator=(const EmbreeScenePeer&) = delete;

    /// Closest primitive the segment from-to enters (its index), or -1; fraction 0 at from, 1 at to.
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

protected:
    EmbreeScenePeer()
        : m_device(rtcNewDevice("threads=1"))
        , m_scene(rtcNewScene(m_device))
    {
    }

    /// Commits the geometry, hands it to the scene and builds the scene's hierarchy.
    void attachAndCommit(RTCGeometry geometry)
    {
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(m_scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(m_scene);
    }

    RTCDevice m_device;
    RTCScene m_scene;
};
