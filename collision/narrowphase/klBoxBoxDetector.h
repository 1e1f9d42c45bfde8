#pragma once

#include "collision/narrowphase/klDiscreteCollisionDetectorInterface.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klBoxShape;
class klIDebugDraw;

/// Contacts of two oriented boxes in one pass: the separating-axis test over the 15 candidate axes picks
/// the axis of least penetration; an edge axis gives one point, a face axis clips the incident face against
/// the reference face and keeps up to four points spread over the clipped polygon. Boxes count with their
/// outer half extents (margin included) as sharp boxes. The caller owns the detector and the shapes.
class klBoxBoxDetector : public klDiscreteCollisionDetectorInterface
{
public:
    /// box1 is shape A, box2 shape B.
    klBoxBoxDetector(const klBoxShape* box1, const klBoxShape* box2);

    ~klBoxBoxDetector() override {}

    /// Uses only the two transforms of input; reports nothing for separated boxes, otherwise up to four
    /// contacts with normal from B towards A, point on B and distance minus the penetration depth. The drawer
    /// and swapResults are ignored.
    void findClosestPoints(const QueryInput& input, Result& output, klIDebugDraw* debugDraw,
                           bool swapResults = false) override;

    /// The whole test for boxes placed by transform1 and transform2 with half extents halfExtents1 and
    /// halfExtents2. Returns the code of the chosen axis (1 to 3: a face of box 1, 4 to 6: a face of box 2,
    /// 7 to 15: an edge pair) or 0 for separated boxes, and sets normal (unit, from box 1 towards box 2) and
    /// depth (the penetration along it) when an axis was chosen.
    static int collideBoxes(const klTransform& transform1, const klVector3& halfExtents1,
                            const klTransform& transform2, const klVector3& halfExtents2, Result& output,
                            klVector3& normal, float& depth);

private:
    const klBoxShape* m_box1;
    const klBoxShape* m_box2;
};
