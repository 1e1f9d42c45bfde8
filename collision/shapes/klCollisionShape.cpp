/*
 * Derives a default bounding sphere and motion radius from computeAabb under the identity
 * transform.
 */
#include "collision/shapes/klCollisionShape.h"

void klCollisionShape::computeBoundingSphere(klVector3& center, float& radius) const
{
    klVector3 aabbMin;
    klVector3 aabbMax;
    computeAabb(klTransform::getIdentity(), aabbMin, aabbMax);
    radius = (aabbMax - aabbMin).length() * 0.5f;
    center = (aabbMin + aabbMax) * 0.5f;
}

float klCollisionShape::getAngularMotionRadius() const
{
    klVector3 center;
    float radius;
    computeBoundingSphere(center, radius);
    // A centre 3 from the origin and radius 2 give 5.
    return center.length() + radius;
}
