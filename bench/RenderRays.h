#pragma once

// The demo renderer's rays and shading, written out for the benchmark peers: the analytic floor and the
// ODE ray test walk exactly the rays of renderOrthoImage and shade them with the same formula, so that
// their time per ray compares directly with the library's.

#include "demo/OrthoRenderer.h"
#include "math/klMatrix3x3.h"
#include "math/klScalar.h"
#include "math/klVector3.h"
#include "shell/OrbitCamera.h"

/// The demo cylinder's outer size: radius 4, half length 6 along x (margin included).
constexpr float RENDER_CYLINDER_RADIUS = 4.0f;
constexpr float RENDER_CYLINDER_HALF_LENGTH = 6.0f;

/// Ray grid of one orthographic image: pixel (x, y) starts at origin + vertical * ((size/2 - y) stepY) +
/// horizontal * ((size/2 - x) stepX) and runs length along axis; direction shades.
struct RenderRayGrid
{
    klVector3 origin;
    klVector3 horizontal;
    klVector3 vertical;
    klVector3 axis;
    klVector3 direction;
    float stepX;
    float stepY;
    float length;
    int size;
};

inline RenderRayGrid makeRenderRayGrid(const OrthoView& view, int size)
{
    RenderRayGrid grid;
    const klMatrix3x3 basis = orbitBasis(view.m_elevationDeg, view.m_azimuthDeg, view.m_upVector,
                                         view.m_viewAxis, view.m_viewDistance);
    grid.horizontal = basis.getColumn(0);
    grid.vertical = basis.getColumn(1);
    grid.axis = basis.getColumn(2);
    grid.origin = view.m_eyePosition;
    const klVector3 toLookAt = view.m_lookAtPoint - grid.origin;
    const float lookDistance = toLookAt.length();
    grid.length = 2.0f * lookDistance < 50.0f ? 50.0f : 2.0f * lookDistance;
    grid.direction = toLookAt / lookDistance;
    const float aspect = (float)view.m_windowWidth / (float)view.m_windowHeight;
    const float halfHeight = view.m_imageScale * klTan(view.m_fieldOfView / 2.0f);
    grid.stepX = halfHeight * aspect / (float)size;
    grid.stepY = halfHeight / (float)size;
    grid.size = size;
    return grid;
}

/// The renderer's gray byte for a unit normal seen along direction.
inline unsigned char renderShade(const klVector3& normal, const klVector3& direction)
{
    float shade = -normal.dot(direction);
    if (!(shade >= 0.0f))
    {
        shade = 0.0f;
    }
    shade += 0.25f;
    if (shade > 1.0f)
    {
        shade = 1.0f;
    }
    return (unsigned char)(shade * 255.0f);
}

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
inline int renderAnalyticFloor(const RenderRayGrid& grid, unsigned char* pixels)
{
    const int half = grid.size / 2;
    int rays = 0;
    for (int y = 0; y < grid.size; ++y)
    {
        const klVector3 rowBase = grid.origin + grid.vertical * ((float)(half - y) * grid.stepY);
        unsigned char* row = pixels + (size_t)y * (size_t)grid.size;
        for (int x = 0; x < grid.size; ++x)
        {
            const klVector3 rayFrom = rowBase + grid.horizontal * ((float)(half - x) * grid.stepX);
            float hitT = 0.0f;
            klVector3 normal;
            unsigned char gray = ORTHO_BACKGROUND;
            if (rayCappedCylinderX(rayFrom, grid.axis, grid.length, RENDER_CYLINDER_RADIUS,
                                   RENDER_CYLINDER_HALF_LENGTH, hitT, normal))
            {
                gray = renderShade(normal, grid.direction);
            }
            row[x] = gray;
            ++rays;
        }
    }
    return rays;
}
