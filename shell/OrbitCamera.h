#pragma once

#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klVector3.h"

/// GL-free arithmetic of the demo framework's orbiting camera, shared by DemoApplication::updateView and the
/// ray-cast renderer so that both see exactly the same eye and frame.

/// Degrees to radians as the camera converts its angles (pi/180 rounded to single precision).
constexpr float ORBIT_RADIANS_PER_DEGREE = 0.01745329238474369f;

/// The eye offset before rotation: the zero vector with component viewAxis (0..2) set to -viewDistance.
inline klVector3 orbitUnrotatedEye(int viewAxis, float viewDistance)
{
    klVector3 eye(0.0f, 0.0f, 0.0f);
    eye[viewAxis] = -viewDistance;
    return eye;
}

/// Rotation matrix(qAz) * matrix(qEl) that carries the unrotated eye offset to the orbiting one: qAz turns
/// by the azimuth about upVector, qEl by minus the elevation about upVector x eye (x axis when the eye
/// offset vanishes). Its columns are the image horizontal, the image vertical and the viewing direction.
inline klMatrix3x3 orbitBasis(float elevationDeg, float azimuthDeg, const klVector3& upVector, int viewAxis,
                              float viewDistance)
{
    const float elevation = elevationDeg * ORBIT_RADIANS_PER_DEGREE;
    const float azimuth = azimuthDeg * ORBIT_RADIANS_PER_DEGREE;
    const klQuaternion rotAzimuth(upVector, azimuth);
    klVector3 eye = orbitUnrotatedEye(viewAxis, viewDistance);
    // A zero distance leaves no direction to take the elevation axis from.
    if (eye.lengthSquared() < KL_EPSILON)
    {
        eye.setValue(1.0f, 0.0f, 0.0f);
    }
    const klVector3 right = upVector.cross(eye);
    const klQuaternion rotElevation(right, -elevation);
    return klMatrix3x3(rotAzimuth) * klMatrix3x3(rotElevation);
}

/// World eye position of the orbiting camera around lookAt.
inline klVector3 orbitEyePosition(float elevationDeg, float azimuthDeg, const klVector3& upVector,
                                  int viewAxis, float viewDistance, const klVector3& lookAt)
{
    const klMatrix3x3 basis = orbitBasis(elevationDeg, azimuthDeg, upVector, viewAxis, viewDistance);
    return basis * orbitUnrotatedEye(viewAxis, viewDistance) + lookAt;
}

/// Projection volume of the camera for a window, in glFrustum / glOrtho argument order.
struct OrbitProjection
{
    /// False when the window has no area: nothing is loaded beyond the identity.
    bool m_valid;
    bool m_orthographic;
    float m_left;
    float m_right;
    float m_bottom;
    float m_top;
    float m_near;
    float m_far;
};

/// The projection that updateView loads for a width x height window. The wider window side gets the
/// aspect ratio as its extent, the shorter one 1, in both projections: the perspective frustum spans
/// -1..1 times near on the shorter side, so a tall window's picture keeps its proportions.
inline OrbitProjection orbitProjection(int width, int height, bool orthographic, float viewDistance,
                                       const klVector3& lookAt, float nearClip, float farClip)
{
    OrbitProjection projection = {false, orthographic, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // A window with no area (minimised, or not yet sized) has no aspect ratio; dividing by the zero side
    // would load an infinite frustum.
    if (width <= 0 || height <= 0)
    {
        return projection;
    }
    float aspect;
    klVector3 extents;
    if (width > height)
    {
        aspect = (float)width / (float)height;
        extents.setValue(aspect, 1.0f, 0.0f);
    }
    else
    {
        aspect = (float)height / (float)width;
        extents.setValue(1.0f, aspect, 0.0f);
    }
    projection.m_valid = true;
    if (orthographic)
    {
        extents *= viewDistance;
        projection.m_left = lookAt.x() - extents.x();
        projection.m_right = lookAt.x() + extents.x();
        projection.m_bottom = lookAt.y() - extents.y();
        projection.m_top = lookAt.y() + extents.y();
        projection.m_near = -1000.0f;
        projection.m_far = 1000.0f;
    }
    else
    {
        // The aspect goes on the longer side. Putting it on the horizontal extent for a tall window too
        // would squeeze the picture sideways by the square of the aspect ratio.
        projection.m_left = -extents.x() * nearClip;
        projection.m_right = extents.x() * nearClip;
        projection.m_bottom = -extents.y() * nearClip;
        projection.m_top = extents.y() * nearClip;
        projection.m_near = nearClip;
        projection.m_far = farClip;
    }
    return projection;
}
