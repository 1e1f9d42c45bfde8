#pragma once

#include "math/klTransform.h"
#include "math/klVector3.h"

/// Application-supplied debug drawer: receives the world's warnings and its debug drawing, and carries the
/// debug mode bits. The application owns it; the world only keeps a pointer. A drawer that implements only
/// drawSegment gets every shape drawn: the other drawing operations default to segments, and drawSegment
/// and drawContact default to drawing nothing (a drawer that only wants warnings implements none of them).
class klIDebugDraw
{
public:
    enum DebugDrawModes
    {
        DRAW_WIREFRAME = 1,
        DRAW_AABB = 2,
        DRAW_CONTACT_POINTS = 8
    };

    virtual ~klIDebugDraw() {}

    /// World-space segment; colour components 0 to 1.
    virtual void drawSegment(const klVector3& from, const klVector3& to, const klVector3& color);

    /// Sphere of radius around the origin of transform: three great circles by default.
    virtual void drawSphereAt(float radius, const klTransform& transform, const klVector3& color);

    /// Contact point on B with its normal on B (from B towards A), distance (negative when penetrating) and
    /// age in refreshes.
    virtual void drawContact(const klVector3& pointOnB, const klVector3& normalOnB, float distance, int age,
                             const klVector3& color);

    /// Shows a warning text of the world; the text may lack a line end.
    virtual void reportWarning(const char* text) = 0;

    virtual void setMode(int modeBits) = 0;

    virtual int getMode() const = 0;

    /// World-space axis-aligned box: its twelve edges by default.
    virtual void drawBounds(const klVector3& boxMin, const klVector3& boxMax, const klVector3& color);

    /// The frame of transform: segments of axisLength along its x (red), y (green) and z (blue) axes.
    virtual void drawAxes(const klTransform& transform, float axisLength);

    /// Arc of the ellipse around centre in the plane of normal, radiusA along axis and radiusB along
    /// normal x axis, from minAngle to maxAngle (radians) in steps of about stepDegrees; with drawSector
    /// also the two segments from the centre to the arc's ends.
    virtual void drawEllipseArc(const klVector3& centre, const klVector3& normal, const klVector3& axis,
                                float radiusA, float radiusB, float minAngle, float maxAngle,
                                const klVector3& color, bool drawSector, float stepDegrees);

    /// The box from boxMin to boxMax in the frame of transform: its twelve edges by default.
    virtual void drawOrientedBox(const klVector3& boxMin, const klVector3& boxMax,
                                 const klTransform& transform, const klVector3& color);

protected:
    /// Number of segments of an arc from minAngle to maxAngle in steps of about stepDegrees: at least 1,
    /// at most 1024 (a tiny or NaN step must not loop for ever).
    static int arcSegmentCount(float minAngle, float maxAngle, float stepDegrees);

    /// The corners of the box from boxMin to boxMax placed by transform; corner i takes the maximum on axis k
    /// when bit k of i is set, so the twelve edges join corners whose indices differ in one bit.
    static void orientedBoxCorners(const klVector3& boxMin, const klVector3& boxMax,
                                   const klTransform& transform, klVector3 corners[8]);
};
