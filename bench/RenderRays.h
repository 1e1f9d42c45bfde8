#pragma once

// The analytic floor of the renderer benchmark. It and the ODE peer walk the renderer's own ray grid and
// shade with its formula, so that their time per ray compares directly with the library's.

#include "collision/world/klCollisionWorld.h"
#include "demo/OrthoRenderer.h"
#include "math/klScalar.h"
#include "math/klVector3.h"

/// The demo cylinder's outer size: radius 4, half length 6 along x (margin included).
constexpr float RENDER_CYLINDER_RADIUS = 4.0f;
constexpr float RENDER_CYLINDER_HALF_LENGTH = 6.0f;

/// First hit in [0, maxT] of the ray from + t * axis (axis of unit length) on the capped cylinder along x
/// with sharp rims; false on a miss. normal is the outward unit normal there.
inline bool rayCappedCylinderX(const klVector3& from, const klVector3& axis, float maxT, float radius,
                               float halfLength, float& hitT, klVector3& normal)
{
    bool found = false;
    float best = maxT;
    // Side: (y + t dy)^2 + (z + t dz)^2 = r^2, the entering root only.
    const float a = axis.y() * axis.y() + axis.z() * axis.z();
    if (a > 0.0f)
    {
        const float b = from.y() * axis.y() + from.z() * axis.z();
        const float c = from.y() * from.y() + from.z() * from.z() - radius * radius;
        const float discriminant = b * b - a * c;
        if (discriminant >= 0.0f)
        {
            const float t = (-b - klSqrt(discriminant)) / a;
            const float x = from.x() + t * axis.x();
            if (t >= 0.0f && t <= best && klFabs(x) <= halfLength)
            {
                best = t;
                found = true;
                const klVector3 point = from + axis * t;
                normal.setValue(0.0f, point.y() / radius, point.z() / radius);
            }
        }
    }
    // Caps: only the face the ray approaches can be entered.
    if (axis.x() != 0.0f)
    {
        const float capX = axis.x() > 0.0f ? -halfLength : halfLength;
        const float t = (capX - from.x()) / axis.x();
        if (t >= 0.0f && t <= best)
        {
            const float y = from.y() + t * axis.y();
            const float z = from.z() + t * axis.z();
            if (y * y + z * z <= radius * radius)
            {
                best = t;
                found = true;
                normal.setValue(axis.x() > 0.0f ? -1.0f : 1.0f, 0.0f, 0.0f);
            }
        }
    }
    hitT = best;
    return found;
}

/// The analytic floor of the renderer: the same rays and shading, against the cylinder in closed form.
/// Returns the number of rays cast.
inline int renderAnalyticFloor(const OrthoRayGrid& grid, unsigned char* pixels)
{
    const auto castPixel = [&grid](const klVector3& rayFrom)
    {
        float hitT = 0.0f;
        klVector3 normal;
        const bool hit = rayCappedCylinderX(rayFrom, grid.m_axis, grid.m_length, RENDER_CYLINDER_RADIUS,
                                            RENDER_CYLINDER_HALF_LENGTH, hitT, normal);
        return hit ? orthoShade(normal, grid.m_direction) : ORTHO_BACKGROUND;
    };
    return forEachOrthoRay(grid, pixels, castPixel);
}

/// The renderer's image through the world's public castRay, one fresh closest-hit callback per pixel: what
/// a single query costs, against the renderer's reusable one. Returns the number of rays cast.
inline int renderWithCastRay(const OrthoRayGrid& grid, const klCollisionWorld& world, unsigned char* pixels)
{
    const klVector3 segment = grid.m_axis * grid.m_length;
    const auto castPixel = [&](const klVector3& rayFrom)
    {
        const klVector3 rayTo = rayFrom + segment;
        klCollisionWorld::ClosestRayResultCallback result(rayFrom, rayTo);
        world.castRay(rayFrom, rayTo, result);
        return result.foundHit() ? orthoShade(result.m_hitNormal, grid.m_direction) : ORTHO_BACKGROUND;
    };
    return forEachOrthoRay(grid, pixels, castPixel);
}
