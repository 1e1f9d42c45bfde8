#pragma once

#include "math/klVector3.h"

class klCollisionWorld;

/// Camera state the orthographic renderer reads: the demo framework's orbit camera (whose angles, distance,
/// up vector and view axis rebuild the image frame), the eye and look-at point the rays start from and
/// aim along, and the image extent (field of view, image scale, window aspect ratio).
struct OrthoView
{
    klVector3 m_eyePosition;
    klVector3 m_lookAtPoint;
    klVector3 m_upVector;
    /// Axis (0..2) on which the eye sits before the rotation.
    int m_viewAxis;
    float m_viewDistance;
    float m_elevationDeg;
    float m_azimuthDeg;
    /// Full view angle in radians; with m_imageScale it sets the image height.
    float m_fieldOfView;
    float m_imageScale;
    int m_windowWidth;
    int m_windowHeight;
};

/// The view of the demo's first image: a 640x640 window, elevation 20, azimuth 0, distance 30 around the
/// origin, up (0, 1, 0), view axis 2, field of view pi/2, image scale 20, with the eye computed from those.
OrthoView defaultOrthoView();

/// Recomputes view.m_eyePosition from its angles, distance, up vector, view axis and look-at point, as the
/// demo framework's camera does.
void updateOrthoViewEye(OrthoView& view);

/// Background byte of a pixel whose ray hits nothing (also a surface seen edge-on).
constexpr unsigned char ORTHO_BACKGROUND = 63;

/// Casts one ray per pixel of a size x size image, parallel to the viewing direction from the plane
/// through the eye, and writes one gray byte per pixel into pixels (row-major, row 0 at the top, at least
/// size * size bytes). A hit shades 255 * min(1, max(0, -n.d) + 0.25), a miss gives ORTHO_BACKGROUND.
/// Returns the number of rays cast: 0, and pixels untouched, when size or a window side is not positive;
/// with a null world every pixel is background and no ray is cast. Allocates nothing per ray.
int renderOrthoImage(const OrthoView& view, const klCollisionWorld* world, int size, unsigned char* pixels);
