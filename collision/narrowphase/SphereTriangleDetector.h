#pragma once

#include "collision/narrowphase/klDiscreteCollisionDetectorInterface.h"
#include "math/klVector3.h"

class klIDebugDraw;
class klSphereShape;
class klTriangleShape;

/// The single contact of a sphere (shape A) and one triangle (shape B) in closed form: the sphere's centre
/// against the triangle's face, or failing that its nearest edge point. The triangle counts without its
/// margin. The caller owns the detector and the shapes.
class SphereTriangleDetector : public klDiscreteCollisionDetectorInterface
{
public:
    /// contactThreshold: the manifold's contact breaking threshold.
    SphereTriangleDetector(const klSphereShape* sphere, const klTriangleShape* triangle,
                           float contactThreshold);

    ~SphereTriangleDetector() override {}

    /// Reports at most one contact, only when the sphere overlaps or touches the triangle: normal from the
    /// triangle towards the sphere's centre and point on the triangle; with swapResults the normal is negated
    /// and the point lies on the sphere's surface. A degenerate triangle reports nothing.
    void findClosestPoints(const QueryInput& input, Result& output, klIDebugDraw* debugDraw,
                           bool swapResults = false) override;

    /// The contact for a sphere centre in the triangle's frame: point on the triangle, unit normal towards
    /// the centre and distance (negative when penetrating), all in that frame. False for no contact.
    bool collideInTriangleFrame(const klVector3& centre, klVector3& point, klVector3& normal,
                                float& distance) const;

private:
    const klSphereShape* m_sphere;
    const klTriangleShape* m_triangle;
    float m_contactThreshold;
};
