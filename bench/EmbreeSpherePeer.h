/*
 * Lets Embree trace shapes it has no triangles for, by answering its callbacks from arrays indexed
 * by primitive number. The constructor copies the shapes, registers the callbacks with a pointer
 * to this object, then commits, at which point Embree asks for bounds to build its hierarchy. A
 * ray cast through the base class comes back to the intersect callback, which picks the sphere or
 * the box test by whether any orientations were given. The same box test also serves direct
 * queries that bypass Embree.
 */
#pragma once

// The Embree peer of the many-objects ray benchmark: the same spheres, or the same oriented boxes, as user
// geometry (bounds and closed-form ray intersection callbacks), in a scene Embree builds its own hierarchy
// for, and one closest-hit ray at a time (rtcIntersect1). Only built where Embree 3 is installed
// (KELVRA_HAVE_EMBREE).

#include "bench/EmbreeScenePeer.h"
#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klVector3.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

class EmbreeSpherePeer : public EmbreeScenePeer
{
public:
    /// Spheres, or with orientations given, boxes of those half extents (sharp edges) about the centres.
    EmbreeSpherePeer(const std::vector<klVector3>& centres, const std::vector<float>& radii,
                     const std::vector<klVector3>& halfExtents = {},
                     const std::vector<klQuaternion>& orientations = {})
        : m_centres(centres)
        , m_radii(radii)
        , m_halfExtents(halfExtents)
    {
        // Matrices are built once here, so that no ray test converts a quaternion. Boxes need one
        // orientation and one half extent per centre.
        for (const klQuaternion& orientation : orientations)
        {
            klMatrix3x3 basis;
            basis.setRotation(orientation);
            m_bases.push_back(basis);
        }
        RTCGeometry geometry = rtcNewGeometry(m_device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(geometry, static_cast<unsigned int>(m_centres.size()));
        rtcSetGeometryUserData(geometry, this);
        // Both user pointers are this object, which therefore has to stay at its address while the
        // scene is in use.
        rtcSetGeometryBoundsFunction(geometry, &EmbreeSpherePeer::bounds, this);
        rtcSetGeometryIntersectFunction(geometry, &EmbreeSpherePeer::intersect);
        rtcSetGeometryOccludedFunction(geometry, &EmbreeSpherePeer::occluded);
        // Has to come last: committing the scene calls bounds(), which reads the arrays filled
        // above.
        attachAndCommit(geometry);
    }

    /// Whether the segment enters box index shrunk by shrink on every side (boxes only).
    bool segmentEntersShrunkBox(int index, const klVector3& from, const klVector3& to, float shrink) const
    {
        // Only the fields enteringBox reads are set, as this ray is never passed to Embree. The
        // direction is left unnormalised, so t from 0 to 1 spans the segment.
        RTCRay ray;
        ray.org_x = from.x();
        ray.org_y = from.y();
        ray.org_z = from.z();
        ray.dir_x = to.x() - from.x();
        ray.dir_y = to.y() - from.y();
        ray.dir_z = to.z() - from.z();
        ray.tnear = 0.0f;
        ray.tfar = 1.0f;
        float t = 0.0f;
        return enteringBox(this, static_cast<unsigned int>(index), ray, t, shrink);
    }

private:
    static void bounds(const RTCBoundsFunctionArguments* args)
    {
        const EmbreeSpherePeer* peer = static_cast<const EmbreeSpherePeer*>(args->geometryUserPtr);
        const klVector3& c = peer->m_centres[args->primID];
        // The radius is read before the shape is known, so radii needs an entry per centre even
        // for boxes.
        klVector3 extent(peer->m_radii[args->primID], peer->m_radii[args->primID],
                         peer->m_radii[args->primID]);
        if (!peer->m_bases.empty())
        {
            const klMatrix3x3& basis = peer->m_bases[args->primID];
            const klVector3& h = peer->m_halfExtents[args->primID];
            for (int k = 0; k < 3; ++k)
            {
                // World half extent on axis k is the sum of the box axes' reaches along it. Half
                // extents (2, 1, 1) turned 45 degrees about z give about 2.12 on x and y, and 1 on
                // z.
                extent[k] = std::fabs(basis[k][0]) * h[0] + std::fabs(basis[k][1]) * h[1] +
                            std::fabs(basis[k][2]) * h[2];
            }
        }
        args->bounds_o->lower_x = c.x() - extent.x();
        args->bounds_o->lower_y = c.y() - extent.y();
        args->bounds_o->lower_z = c.z() - extent.z();
        args->bounds_o->upper_x = c.x() + extent.x();
        args->bounds_o->upper_y = c.y() + extent.y();
        args->bounds_o->upper_z = c.z() + extent.z();
    }

    /// Entering parameter of the ray into the oriented box (its half extents less shrink) within (tnear,
    /// tfar); none from inside.
    static bool enteringBox(const EmbreeSpherePeer* peer, unsigned int primID, const RTCRay& ray, float& t,
                            float shrink = 0.0f)
    {
        const klMatrix3x3& basis = peer->m_bases[primID];
        const klVector3 h = peer->m_halfExtents[primID] - klVector3(shrink, shrink, shrink);
        const klVector3 offset(ray.org_x - peer->m_centres[primID].x(),
                               ray.org_y - peer->m_centres[primID].y(),
                               ray.org_z - peer->m_centres[primID].z());
        const klVector3 direction(ray.dir_x, ray.dir_y, ray.dir_z);
        // Slab test: the ray is inside the box where its intervals between the three face pairs
        // overlap. With half extent 1, origin -3 and direction 4 along one axis, that interval is
        // 0.5 to 1.
        float enter = -INFINITY;
        float leave = INFINITY;
        for (int k = 0; k < 3; ++k)
        {
            // Box axis k is column k of the basis.
            const float o = basis[0][k] * offset[0] + basis[1][k] * offset[1] + basis[2][k] * offset[2];
            const float d =
                basis[0][k] * direction[0] + basis[1][k] * direction[1] + basis[2][k] * direction[2];
            // A ray parallel to these faces either misses outright or is not limited by them;
            // dividing by d could give NaN.
            if (d == 0.0f)
            {
                if (std::fabs(o) > h[k])
                {
                    return false;
                }
                continue;
            }
            float t0 = (-h[k] - o) / d;
            float t1 = (h[k] - o) / d;
            // A negative d meets the far face first.
            if (t0 > t1)
            {
                std::swap(t0, t1);
            }
            enter = std::max(enter, t0);
            leave = std::min(leave, t1);
        }
        t = enter;
        // An origin inside gives a negative enter, hence no hit. A zero direction leaves enter at
        // minus infinity and misses too.
        return enter > 0.0f && enter <= leave && enter > ray.tnear && enter < ray.tfar;
    }

    static bool entering(const EmbreeSpherePeer* peer, unsigned int primID, const RTCRay& ray, float& t)
    {
        return peer->m_bases.empty() ? enteringRoot(peer, primID, ray, t) : enteringBox(peer, primID, ray, t);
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
        // cc is not positive when the origin is inside or on the sphere.
        if (cc <= 0.0f || discriminant < 0.0f)
        {
            return false;
        }
        // Smaller root of a t^2 + 2 b t + cc = 0. Origin -3, direction 4 and radius 1 give a = 16,
        // b = -12, cc = 8, so t = (12 - 4) / 16 = 0.5.
        t = (-b - std::sqrt(discriminant)) / a;
        return t > ray.tnear && t < ray.tfar;
    }

    static void intersect(const RTCIntersectFunctionNArguments* args)
    {
        if (!args->valid[0])
        {
            return;
        }
        // This cast and the single valid entry hold only for packets of one ray, as rtcIntersect1
        // sends.
        RTCRayHit* rayHit = reinterpret_cast<RTCRayHit*>(args->rayhit);
        const EmbreeSpherePeer* peer = static_cast<const EmbreeSpherePeer*>(args->geometryUserPtr);
        float t = 0.0f;
        if (!entering(peer, args->primID, rayHit->ray, t))
        {
            return;
        }
        // Shortening the ray makes later candidates beat this hit, which leaves the closest one;
        // castRay returns this value as the fraction.
        rayHit->ray.tfar = t;
        const klVector3& c = peer->m_centres[args->primID];
        rayHit->hit.Ng_x = rayHit->ray.org_x + t * rayHit->ray.dir_x - c.x();
        rayHit->hit.Ng_y = rayHit->ray.org_y + t * rayHit->ray.dir_y - c.y();
        rayHit->hit.Ng_z = rayHit->ray.org_z + t * rayHit->ray.dir_z - c.z();
        rayHit->hit.u = 0.0f;
        rayHit->hit.v = 0.0f;
        // castRay returns primID as the object's index and takes a valid geomID as the sign of a
        // hit.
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
        if (entering(static_cast<const EmbreeSpherePeer*>(args->geometryUserPtr), args->primID, *ray, t))
        {
            // Embree's mark for an occluded ray.
            ray->tfar = -INFINITY;
        }
    }

    std::vector<klVector3> m_centres;
    std::vector<float> m_radii;
    std::vector<klVector3> m_halfExtents;
    // One per box; empty means spheres.
    std::vector<klMatrix3x3> m_bases;
};
