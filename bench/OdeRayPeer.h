#pragma once

// The ODE peer of the renderer benchmark: the demo cylinder as an ODE cylinder (radius 4, length 12,
// turned from ODE's z axis onto x) and one ODE ray, cast over the renderer's rays and shaded alike.
// Only built where the ODE development package is installed (KELVRA_HAVE_ODE).

#include "bench/RenderRays.h"

#include <ode/ode.h>

class OdeRayPeer
{
public:
    explicit OdeRayPeer(float rayLength)
    {
        dInitODE2(0);
        m_cylinder = dCreateCylinder(nullptr, (dReal)RENDER_CYLINDER_RADIUS,
                                     (dReal)(2.0f * RENDER_CYLINDER_HALF_LENGTH));
        dMatrix3 rotation;
        // A quarter turn about y carries the cylinder's z axis onto x.
        dRFromAxisAndAngle(rotation, 0.0, 1.0, 0.0, 1.5707963267948966);
        dGeomSetRotation(m_cylinder, rotation);
        dGeomSetPosition(m_cylinder, 0.0, 0.0, 0.0);
        m_ray = dCreateRay(nullptr, (dReal)rayLength);
        dGeomRaySetClosestHit(m_ray, 1);
    }

    ~OdeRayPeer()
    {
        dGeomDestroy(m_ray);
        dGeomDestroy(m_cylinder);
        dCloseODE();
    }

    OdeRayPeer(const OdeRayPeer&) = delete;
    OdeRayPeer& operator=(const OdeRayPeer&) = delete;

    /// One ray from rayFrom along the unit axis; true with the unit normal on a hit.
    bool castRay(const klVector3& rayFrom, const klVector3& axis, klVector3& normal)
    {
        dGeomRaySet(m_ray, (dReal)rayFrom.x(), (dReal)rayFrom.y(), (dReal)rayFrom.z(), (dReal)axis.x(),
                    (dReal)axis.y(), (dReal)axis.z());
        dContactGeom contact;
        if (dCollide(m_ray, m_cylinder, 1, &contact, (int)sizeof(dContactGeom)) <= 0)
        {
            return false;
        }
        normal.setValue((float)contact.normal[0], (float)contact.normal[1], (float)contact.normal[2]);
        return true;
    }

    /// The renderer's image through ODE; returns the number of rays cast.
    int render(const OrthoRayGrid& grid, unsigned char* pixels)
    {
        const auto castPixel = [this, &grid](const klVector3& rayFrom)
        {
            klVector3 normal;
            return castRay(rayFrom, grid.m_axis, normal) ? orthoShade(normal, grid.m_direction)
                                                         : ORTHO_BACKGROUND;
        };
        return forEachOrthoRay(grid, pixels, castPixel);
    }

private:
    dGeomID m_cylinder;
    dGeomID m_ray;
};
