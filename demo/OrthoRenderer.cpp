#include "demo/OrthoRenderer.h"

#include "collision/world/klCollisionWorld.h"
#include "collision/world/klRayQuery.h"
#include "math/klMatrix3x3.h"
#include "math/klScalar.h"
#include "math/klTransform.h"
#include "shell/OrbitCamera.h"

#include <cstring>

OrthoView defaultOrthoView()
{
    OrthoView view;
    view.m_lookAtPoint.setValue(0.0f, 0.0f, 0.0f);
    view.m_upVector.setValue(0.0f, 1.0f, 0.0f);
    view.m_viewAxis = 2;
    view.m_viewDistance = 30.0f;
    view.m_elevationDeg = 20.0f;
    view.m_azimuthDeg = 0.0f;
    view.m_fieldOfView = 1.5707964f;
    view.m_imageScale = 20.0f;
    view.m_windowWidth = 640;
    view.m_windowHeight = 640;
    updateOrthoViewEye(view);
    return view;
}

void updateOrthoViewEye(OrthoView& view)
{
    view.m_eyePosition = orbitEyePosition(view.m_elevationDeg, view.m_azimuthDeg, view.m_upVector,
                                          view.m_viewAxis, view.m_viewDistance, view.m_lookAtPoint);
}

OrthoRayGrid makeOrthoRayGrid(const OrthoView& view, int size)
{
    OrthoRayGrid grid;
    // The same frame the camera uses: columns are image horizontal, image up and the ray direction.
    const klMatrix3x3 basis = orbitBasis(view.m_elevationDeg, view.m_azimuthDeg, view.m_upVector,
                                         view.m_viewAxis, view.m_viewDistance);
    grid.m_horizontal = basis.getColumn(0);
    grid.m_vertical = basis.getColumn(1);
    grid.m_axis = basis.getColumn(2);

    grid.m_origin = view.m_eyePosition;
    const klVector3 toLookAt = view.m_lookAtPoint - grid.m_origin;
    const float lookDistance = toLookAt.length();
    grid.m_length = 2.0f * lookDistance;
    if (grid.m_length < 50.0f)
    {
        grid.m_length = 50.0f;
    }
    // An eye on the look-at point has no view direction; the frame's ray axis stands in for it.
    grid.m_direction = lookDistance > 0.0f ? toLookAt / lookDistance : grid.m_axis;

    // Square texels: the display draws the image as a square quad fitted into the window, so stretching
    // the rays by the window's aspect ratio as well would distort the picture (circles become ellipses).
    const float imageSide = view.m_imageScale * klTan(view.m_fieldOfView / 2.0f);
    grid.m_stepX = imageSide / (float)size;
    grid.m_stepY = imageSide / (float)size;
    grid.m_size = size;
    return grid;
}

int renderOrthoImage(const OrthoView& view, const klCollisionWorld* world, int size, unsigned char* pixels)
{
    return renderOrthoRows(view, world, size, 0, size, pixels);
}

int renderOrthoRows(const OrthoView& view, const klCollisionWorld* world, int size, int firstRow, int endRow,
                    unsigned char* pixels)
{
    if (view.m_windowWidth <= 0 || view.m_windowHeight <= 0 || size <= 0 || pixels == nullptr)
    {
        return 0;
    }
    firstRow = firstRow < 0 ? 0 : firstRow;
    endRow = endRow > size ? size : endRow;
    if (firstRow >= endRow)
    {
        return 0;
    }
    if (world == nullptr)
    {
        std::memset(pixels + (size_t)firstRow * (size_t)size, ORTHO_BACKGROUND,
                    (size_t)(endRow - firstRow) * (size_t)size);
        return 0;
    }

    // The per-ray values are copied into locals: the grid's address has escaped, so its fields would be
    // read again from memory after every (opaque) ray cast.
    const OrthoRayGrid grid = makeOrthoRayGrid(view, size);
    const klVector3 origin = grid.m_origin;
    const klVector3 rayAxis = grid.m_axis;
    const klVector3 direction = grid.m_direction;
    const float rayLength = grid.m_length;

    // One query for the whole image: the callbacks and the rays' shared direction data are set up once.
    const klVector3 segment = rayAxis * rayLength;
    klCollisionWorld::ClosestRayResultCallback result(origin, origin + segment);
    klRayQuery query(*world, result);
    query.setParallelSegment(segment);

    const auto castPixel = [&](const klVector3& rayFrom)
    {
        result.reset(rayFrom, klAddScaled(rayFrom, segment, 1.0f));
        query.castParallelRay(rayFrom);
        return result.m_hitObject != nullptr ? orthoShade(result.m_hitNormal, direction) : ORTHO_BACKGROUND;
    };
    return forEachOrthoRay<true>(grid, pixels, castPixel, firstRow, endRow);
}
