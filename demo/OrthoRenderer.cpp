#include "demo/OrthoRenderer.h"

#include "collision/broadphase/klBroadphaseInterface.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klSingleRayCallback.h"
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

int renderOrthoImage(const OrthoView& view, const klCollisionWorld* world, int size, unsigned char* pixels)
{
    if (view.m_windowWidth <= 0 || view.m_windowHeight <= 0 || size <= 0 || pixels == nullptr)
    {
        return 0;
    }
    if (world == nullptr)
    {
        std::memset(pixels, ORTHO_BACKGROUND, (size_t)size * (size_t)size);
        return 0;
    }

    const float aspect = (float)view.m_windowWidth / (float)view.m_windowHeight;
    // The same frame the camera uses: columns are image horizontal, image up and the ray direction.
    const klMatrix3x3 basis = orbitBasis(view.m_elevationDeg, view.m_azimuthDeg, view.m_upVector,
                                         view.m_viewAxis, view.m_viewDistance);
    const klVector3 horizontal = basis.getColumn(0);
    const klVector3 vertical = basis.getColumn(1);
    const klVector3 rayAxis = basis.getColumn(2);

    const klVector3 origin = view.m_eyePosition;
    const klVector3 toLookAt = view.m_lookAtPoint - origin;
    const float lookDistance = toLookAt.length();
    float rayLength = 2.0f * lookDistance;
    if (rayLength < 50.0f)
    {
        rayLength = 50.0f;
    }
    // An eye on the look-at point has no view direction; the frame's ray axis stands in for it.
    const klVector3 direction = lookDistance > 0.0f ? toLookAt / lookDistance : rayAxis;

    const float halfHeight = view.m_imageScale * klTan(view.m_fieldOfView / 2.0f);
    const float stepX = halfHeight * aspect / (float)size;
    const float stepY = halfHeight / (float)size;

    klVector3 inverseDirection;
    unsigned int directionSigns[3];
    for (int axis = 0; axis < 3; ++axis)
    {
        inverseDirection[axis] = direction[axis] == 0.0f ? KL_ZERO_RECIPROCAL : 1.0f / direction[axis];
        directionSigns[axis] = inverseDirection[axis] < 0.0f ? 1u : 0u;
    }

    // One callback pair for the whole image; only the per-ray fields are rewritten below.
    klCollisionWorld::ClosestRayResultCallback result(origin, origin + rayAxis * rayLength);
    klSingleRayCallback rayCallback(origin, origin + rayAxis * rayLength, world, result);
    // The traversal does not change the broadphase; its interface is not const only because the
    // callbacks it drives may be stateful.
    klBroadphaseInterface* broadphase = const_cast<klBroadphaseInterface*>(world->getBroadphase());
    const klVector3 zero(0.0f, 0.0f, 0.0f);

    // Every ray of the image shares the identity bases, the inverse direction and its signs, and nothing in
    // the query writes them, so they are set once here; only the per-ray ends change in the loop.
    rayCallback.m_rayFromTransform.setIdentity();
    rayCallback.m_rayToTransform.setIdentity();
    rayCallback.m_inverseDirection = inverseDirection;
    rayCallback.m_directionSigns[0] = directionSigns[0];
    rayCallback.m_directionSigns[1] = directionSigns[1];
    rayCallback.m_directionSigns[2] = directionSigns[2];

    int rayCount = 0;
    const int half = size / 2;
    for (int y = 0; y < size; ++y)
    {
        const int rowOffset = half - y;
        const klVector3 rowBase = origin + vertical * ((float)rowOffset * stepY);
        unsigned char* row = pixels + (size_t)y * (size_t)size;
        for (int x = 0; x < size; ++x)
        {
            const int columnOffset = half - x;
            const klVector3 rayFrom = rowBase + horizontal * ((float)columnOffset * stepX);
            const klVector3 rayTo = rayFrom + rayAxis * rayLength;

            result.m_closestFraction = 1.0f;
            result.m_hitObject = nullptr;
            result.m_rayFrom = rayFrom;
            result.m_rayTo = rayTo;

            rayCallback.m_rayFrom = rayFrom;
            rayCallback.m_rayTo = rayTo;
            rayCallback.m_rayFromTransform.setOrigin(rayFrom);
            rayCallback.m_rayToTransform.setOrigin(rayTo);
            rayCallback.m_rayLength = direction.dot(rayTo - rayFrom);

            broadphase->castRay(rayFrom, rayTo, rayCallback, zero, zero);
            ++rayCount;

            unsigned char gray = ORTHO_BACKGROUND;
            if (result.m_hitObject != nullptr)
            {
                float shade = -result.m_hitNormal.dot(direction);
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
                gray = (unsigned char)(shade * 255.0f);
            }
            row[x] = gray;
        }
    }
    return rayCount;
}
