#pragma once

// The Embree peer of the many-spheres ray benchmark: the same spheres as user geometry (bounds and
// closed-form ray-sphere intersection callbacks), in a scene Embree builds its own hierarchy for, and one
// closest-hit ray at a time (rtcIntersect1). Only built where Embree 3 is installed (KELVRA_HAVE_EMBREE).

#include "math/klVector3.h"

#include <cmath>
#include <embree3/rtcore.h>
#include <vector>

class EmbreeSpherePeer
{
public:
    EmbreeSpherePeer(const std::vector<klVector3>& centres, const std::vector<float>& radii)
        : m_centres(centres)
        , m_radii(radii)
    {
        m_device = rtcNewDevice("threads=1");
        m_scene = rtcNewScene(m_device);
        RTCGeometry geometry = rtcNewGeometry(m_device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(geometry, static_cast<unsigned int>(m_centres.size()));
        rtcSetGeometryUserData(geometry, this);
        rtcSetGeometryBoundsFunction(geometry, &EmbreeSpherePeer::bounds, this);
        rtcSetGeometryIntersectFunction(geometry, &EmbreeSpherePeer::intersect);
        rtcSetGeometryOccludedFunction(geometry, &EmbreeSpherePeer::occluded);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(m_scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(m_scene);
    }

    ~EmbreeSpherePeer()
    {
        rtcReleaseScene(m_scene);
        rtcReleaseDevice(m_device);
    }

    EmbreeSpherePeer(const EmbreeSpherePeer&) = delete;
    EmbreeSpherePeer& operator=(const EmbreeSpherePeer&) = delete;

    /// Closest sphere the segment from-to enters (its index), or -1; fraction 0 at from, 1 at to.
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
    static void bounds(const RTCBoundsFunctionArguments* args)
    {
        const EmbreeSpherePeer* peer = static_cast<const EmbreeSpherePeer*>(args->geometryUserPtr);
        const klVector3& c = peer->m_centres[args->primID];
        const float r = peer->m_radii[args->primID];
        args->bounds_o->lower_x = c.x() - r;
        args->bounds_o->lower_y = c.y() - r;
        args->bounds_o->lower_z = c.z() - r;
        args->bounds_o->upper_x = c.x() + r;
        args->bounds_o->upper_y = c.y() + r;
        args->bounds_o->upper_z = c.z() + r;
    }

    /// Entering root of |o + t d - c| = r within (tnear, tfar), as the library's exact sphere cast takes it.
    static bool enteringRoot(const EmbreeSpherePeer* peer, unsigned int primID, const RTCRay& ray, float& t)
    {
        const klVector3& c = peer->m_centres[primID];
        const float r = peer->m_radii[primID];
        const float ox = ray.org_x - c.x();
        const float oy = ray.org_y - c.y();
        const float oz = ray.org_z - c.z();
        const float a = ray.dir_x * ray.dir_x + ray.dir_y * ray.dir_y + ray.dir_z * ray.dir_z;
        const float b = ox * ray.dir_x + oy * ray.dir_y + oz * ray.dir_z;
        const float cc = ox * ox + oy * oy + oz * oz - r * r;
        const float discriminant = b * b - a * cc;
        if (cc <= 0.0f || discriminant < 0.0f)
        {
            return false;
        }
        t = (-b - std::sqrt(discriminant)) / a;
        return t > ray.tnear && t < ray.tfar;
    }

    static void intersect(const RTCIntersectFunctionNArguments* args)
    {
        if (!args->valid[0])
        {
            return;
        }
        RTCRayHit* rayHit = reinterpret_cast<RTCRayHit*>(args->rayhit);
        const EmbreeSpherePeer* peer = static_cast<const EmbreeSpherePeer*>(args->geometryUserPtr);
        float t = 0.0f;
        if (!enteringRoot(peer, args->primID, rayHit->ray, t))
        {
            return;
        }
        rayHit->ray.tfar = t;
        const klVector3& c = peer->m_centres[args->primID];
        rayHit->hit.Ng_x = rayHit->ray.org_x + t * rayHit->ray.dir_x - c.x();
        rayHit->hit.Ng_y = rayHit->ray.org_y + t * rayHit->ray.dir_y - c.y();
        rayHit->hit.Ng_z = rayHit->ray.org_z + t * rayHit->ray.dir_z - c.z();
        rayHit->hit.u = 0.0f;
        rayHit->hit.v = 0.0f;
        rayHit->hit.primID = args->primID;
        rayHit->hit.geomID = args->geomID;
        rayHit->hit.instID[0] = args->context->instID[0];
    }

    static void occluded(const RTCOccludedFunctionNArguments* args)
    {
        if (!args->valid[0])
        {
            return;
        }
        RTCRay* ray = reinterpret_cast<RTCRay*>(args->ray);
        float t = 0.0f;
        if (enteringRoot(static_cast<const EmbreeSpherePeer*>(args->geometryUserPtr), args->primID, *ray, t))
        {
            ray->tfar = -INFINITY;
        }
    }

    std::vector<klVector3> m_centres;
    std::vector<float> m_radii;
    RTCDevice m_device;
    RTCScene m_scene;
};
