/*
 * Reduces each default shape to calls of the virtual drawSegment. Spheres go through
 * drawEllipseArc and world-space boxes through drawOrientedBox, so overriding either of those also
 * changes the shapes built on it. Static helpers choose the number of arc steps and place the box
 * corners, and nothing is kept between calls.
 */
#include "collision/world/klIDebugDraw.h"

#include "math/klScalar.h"

// Arcs of more steps than this are drawn with this many: a tiny step (or a NaN one) must not loop for ever.
static const int MAX_ARC_STEPS = 1024;

int klIDebugDraw::arcSegmentCount(float minAngle, float maxAngle, float stepDegrees)
{
    const float step = stepDegrees * (KL_PI / 180.0f);
    const float span = maxAngle - minAngle;
    // The negated test also catches NaN, so a zero, negative or NaN step, a reversed arc and a
    // span within one step all become a single segment.
    if (!(step > 0.0f && span > step))
    {
        return 1;
    }
    // Rounded: a whole circle in steps of 10 degrees is 36 steps, whatever the rounding of pi.
    const float count = span / step + 0.5f;
    // The comparison comes before the cast because converting a float beyond the range of int is
    // undefined. A full circle in steps of 0.1 degrees would need 3600 segments and gets 1024.
    return count < float(MAX_ARC_STEPS) ? int(count) : MAX_ARC_STEPS;
}

void klIDebugDraw::orientedBoxCorners(const klVector3& boxMin, const klVector3& boxMax,
                                      const klTransform& transform, klVector3 corners[8])
{
    for (int i = 0; i < 8; ++i)
    {
        // Corner 5, binary 101, takes the maximum x, minimum y and maximum z.
        corners[i] = transform(klVector3((i & 1) != 0 ? boxMax.x() : boxMin.x(),
                                         (i & 2) != 0 ? boxMax.y() : boxMin.y(),
                                         (i & 4) != 0 ? boxMax.z() : boxMin.z()));
    }
}

void klIDebugDraw::drawSegment(const klVector3& /*from*/, const klVector3& /*to*/, const klVector3& /*color*/)
{
}

void klIDebugDraw::drawSphereAt(float radius, const klTransform& transform, const klVector3& color)
{
    const klVector3& centre = transform.getOrigin();
    const klMatrix3x3& basis = transform.getBasis();
    for (int axis = 0; axis < 3; ++axis)
    {
        // The modulo wraps the last pass to column 0 as its start axis. Each circle takes 36
        // segments.
        drawEllipseArc(centre, basis.getColumn(axis), basis.getColumn((axis + 1) % 3), radius, radius, 0.0f,
                       KL_2_PI, color, false, 10.0f);
    }
}

void klIDebugDraw::drawContact(const klVector3& /*pointOnB*/, const klVector3& /*normalOnB*/,
                               float /*distance*/, int /*age*/, const klVector3& /*color*/)
{
}

void klIDebugDraw::drawBounds(const klVector3& boxMin, const klVector3& boxMax, const klVector3& color)
{
    drawOrientedBox(boxMin, boxMax, klTransform::getIdentity(), color);
}

void klIDebugDraw::drawAxes(const klTransform& transform, float axisLength)
{
    const klVector3& origin = transform.getOrigin();
    const klMatrix3x3& basis = transform.getBasis();
    drawSegment(origin, origin + basis.getColumn(0) * axisLength, klVector3(1.0f, 0.0f, 0.0f));
    drawSegment(origin, origin + basis.getColumn(1) * axisLength, klVector3(0.0f, 1.0f, 0.0f));
    drawSegment(origin, origin + basis.getColumn(2) * axisLength, klVector3(0.0f, 0.0f, 1.0f));
}

void klIDebugDraw::drawEllipseArc(const klVector3& centre, const klVector3& normal, const klVector3& axis,
                                  float radiusA, float radiusB, float minAngle, float maxAngle,
                                  const klVector3& color, bool drawSector, float stepDegrees)
{
    const klVector3& vx = axis;
    // Has unit length only if normal and axis are perpendicular unit vectors; otherwise radiusB is
    // scaled.
    const klVector3 vy = normal.cross(axis);
    const float span = maxAngle - minAngle;
    const int steps = arcSegmentCount(minAngle, maxAngle, stepDegrees);
    klVector3 previous = centre + vx * (radiusA * klCos(minAngle)) + vy * (radiusB * klSin(minAngle));
    if (drawSector)
    {
        drawSegment(centre, previous, color);
    }
    for (int i = 1; i <= steps; ++i)
    {
        // Computed from i instead of adding up a step, so rounding errors do not accumulate
        // towards maxAngle.
        const float angle = minAngle + span * float(i) / float(steps);
        const klVector3 next = centre + vx * (radiusA * klCos(angle)) + vy * (radiusB * klSin(angle));
        drawSegment(previous, next, color);
        previous = next;
    }
    if (drawSector)
    {
        // After the loop previous holds the end of the arc.
        drawSegment(centre, previous, color);
    }
}

void klIDebugDraw::drawOrientedBox(const klVector3& boxMin, const klVector3& boxMax,
                                   const klTransform& transform, const klVector3& color)
{
    klVector3 corners[8];
    orientedBoxCorners(boxMin, boxMax, transform, corners);
    // The twelve edges join corners whose indices differ in one bit.
    for (int i = 0; i < 8; ++i)
    {
        for (int bit = 1; bit < 8; bit <<= 1)
        {
            // Drawing only from the end whose bit is clear gives each edge once: corner 0 draws
            // three, corner 7 none.
            if ((i & bit) == 0)
            {
                drawSegment(corners[i], corners[i | bit], color);
            }
        }
    }
}
