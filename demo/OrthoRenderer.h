#pragma once

#include "math/klVector3.h"

#if defined(__SSE__)
#include <emmintrin.h>
#endif

class klCollisionWorld;

/// Camera state the orthographic renderer reads: the demo framework's orbit camera (whose angles, distance,
/// up vector and view axis rebuild the image frame), the eye and look-at point the rays start from and
/// aim along, the image extent (field of view, image scale) and the window size (a side of 0 means no
/// image).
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

/// The rays of one orthographic image, one through the centre of each texel: pixel (x, y) starts at
/// m_origin + m_vertical * (((size - 1)/2 - y) m_stepY) + m_horizontal * (((size - 1)/2 - x) m_stepX), on
/// the plane through the eye, and runs m_length along m_axis (the frame's ray axis). The grid is symmetric
/// about the eye, so every level of an image shows the same region centred alike. m_direction is the unit
/// view direction from the eye to the look-at point; it shades the hits and sets the broadphase's
/// direction data.
struct OrthoRayGrid
{
    klVector3 m_origin;
    klVector3 m_horizontal;
    klVector3 m_vertical;
    klVector3 m_axis;
    klVector3 m_direction;
    float m_stepX;
    float m_stepY;
    float m_length;
    int m_size;
};

/// The image set-up of the renderer for a size x size image: a square region m_imageScale tan(fov / 2)
/// world units on a side, whatever the window's shape (the display fits the square quad into the window).
OrthoRayGrid makeOrthoRayGrid(const OrthoView& view, int size);

/// Gray byte of a hit with world-space unit normal seen along direction: 255 * min(1, max(0, -n.d) + 0.25).
inline unsigned char orthoShade(const klVector3& normal, const klVector3& direction)
{
    float shade = -normal.dot(direction);
    // Written so that a NaN normal shades as edge-on instead of reaching the conversion.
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

/// a + b * s, lane by lane (the bits of klVector3's operators), with 0 in the spare lane.
inline klVector3 klAddScaled(const klVector3& a, const klVector3& b, float s)
{
#if defined(__SSE__)
    klVector3 sum;
    const __m128 lanes = _mm_add_ps(_mm_load_ps(&a[0]), _mm_mul_ps(_mm_load_ps(&b[0]), _mm_set1_ps(s)));
    _mm_store_ps(&sum[0], _mm_and_ps(lanes, _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1))));
    return sum;
#else
    return a + b * s;
#endif
}

/// Walks the grid's pixels in image order (rows from the top, columns from the left) and writes
/// castPixel(rayFrom) into each byte of pixels (at least size * size bytes). Only rows firstRow to
/// endRow - 1 when given (endRow -1: to the last row). Returns the number of rays. VectorStarts computes the
/// starts by vector lanes (the same bits), for a castPixel that uses them as whole vectors.
template <bool VectorStarts = false, class CastPixel>
inline int forEachOrthoRay(const OrthoRayGrid& grid, unsigned char* pixels, CastPixel&& castPixel,
                           int firstRow = 0, int endRow = -1)
{
    const int size = grid.m_size;
    // Offsets of texel centres in steps: (size - 1)/2 - i, from +(size - 1)/2 down to -(size - 1)/2.
    const float half = 0.5f * (float)(size - 1);
    const int rowStart = firstRow < 0 ? 0 : firstRow;
    const int rowLimit = endRow < 0 || endRow > size ? size : endRow;
    for (int y = rowStart; y < rowLimit; ++y)
    {
        const klVector3 rowBase = grid.m_origin + grid.m_vertical * ((half - (float)y) * grid.m_stepY);
        unsigned char* row = pixels + (size_t)y * (size_t)size;
        for (int x = 0; x < size; ++x)
        {
            const float offset = (half - (float)x) * grid.m_stepX;
            row[x] = castPixel(VectorStarts ? klAddScaled(rowBase, grid.m_horizontal, offset)
                                            : rowBase + grid.m_horizontal * offset);
        }
    }
    return rowLimit > rowStart ? (rowLimit - rowStart) * size : 0;
}

/// Casts one ray per pixel of a size x size image, parallel to the viewing direction from the plane
/// through the eye, and writes one gray byte per pixel into pixels (row-major, row 0 at the top, at least
/// size * size bytes). A hit shades 255 * min(1, max(0, -n.d) + 0.25), a miss gives ORTHO_BACKGROUND.
/// Returns the number of rays cast: 0, and pixels untouched, when size or a window side is not positive;
/// with a null world every pixel is background and no ray is cast. Allocates nothing per ray.
int renderOrthoImage(const OrthoView& view, const klCollisionWorld* world, int size, unsigned char* pixels);

/// renderOrthoImage for rows firstRow to endRow - 1 only (within the image), the other bytes of pixels
/// untouched; each pixel gets the same byte as in the whole image, so bands rendered on several threads
/// at once (each with its own rows, on a world nobody modifies) make the same image. Returns the rays cast.
int renderOrthoRows(const OrthoView& view, const klCollisionWorld* world, int size, int firstRow, int endRow,
                    unsigned char* pixels);
