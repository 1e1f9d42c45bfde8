/*
 * Checks the box, triangle and static plane shapes against values worked out by hand: support
 * points, margins, scaling, bounds, face planes and containment. A box keeps its outer size fixed
 * and takes the margin out of an inner core, so many checks come in pairs, one with the margin and
 * one without. The dispatch test then sends random directions through both the type-based and the
 * virtual support functions and expects them to agree.
 */
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klConvexShapeDispatch.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "math/klVector3.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace
{

// For results that pass through margin arithmetic at sizes of about 1. Values that must match
// exactly are compared with 0.0f instead.
const float POLY_TOLERANCE = 1e-5f;

// Starts from the identity so that no part is left unset, then replaces the origin and the
// rotation.
klTransform poseAt(const klVector3& origin, const klQuaternion& rotation)
{
    klTransform t;
    t.setIdentity();
    t.setOrigin(origin);
    t.setRotation(rotation);
    return t;
}

} // namespace

TEST(BoxShape, DimensionsSupportAndVertices)
{
    klBoxShape box(klVector3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(box.getShapeType(), SHAPE_BOX);
    EXPECT_STREQ(box.getName(), "Box");
    // The default margin of 0.04 comes off each half extent: 1 - 0.04 = 0.96.
    EXPECT_TRUE(vec3Near(box.innerHalfExtents(), klVector3(0.96f, 0.96f, 0.96f), POLY_TOLERANCE));
    // The zero z component counts as positive, so the corner has z = +1.
    EXPECT_TRUE(vec3Near(box.localSupport(klVector3(1, -1, 0)), klVector3(1, -1, 1), POLY_TOLERANCE));
    EXPECT_TRUE(vec3Near(box.localSupportNoMargin(klVector3(1, -1, 0)), klVector3(0.96f, -0.96f, 0.96f),
                         POLY_TOLERANCE));
    klVector3 vertex;
    // The bits of the index choose the negative axes: 5 is binary 101, so x and z are negative and
    // y is positive.
    box.getVertex(5, vertex);
    EXPECT_TRUE(vec3Near(vertex, klVector3(-0.96f, 0.96f, -0.96f), POLY_TOLERANCE));
    klVector3 inertia;
    // For mass 12 and sides of 2 each axis gets 12 / 12 * (4 + 4) = 8. The sides are the outer
    // ones; the inner core would give about 7.37.
    box.computeLocalInertia(12.0f, inertia);
    EXPECT_TRUE(vec3Near(inertia, klVector3(8, 8, 8), 1e-4f));

    float plane[4] = {};
    // Face 3 belongs to axis 3 / 2 = 1, and the odd index makes it the negative side. The offset
    // describes the inner face: normal times (0, -0.96, 0) is 0.96, and adding -0.96 gives zero.
    box.getFacePlane(plane, 3);
    EXPECT_TRUE(vec3Near(klVector3(plane[0], plane[1], plane[2]), klVector3(0, -1, 0), 0.0f));
    EXPECT_FLOAT_EQ(plane[3], -0.96f);
    // The plane's point lies on the face it describes (margin included).
    klVector3 normal;
    klVector3 point;
    box.getPlane(normal, point, 3);
    EXPECT_TRUE(vec3Near(normal, klVector3(0, -1, 0), 0.0f));
    EXPECT_FLOAT_EQ(point.y(), -1.0f);

    // Containment is measured from the inner half extents plus the tolerance: 0.97 is beyond 0.96
    // but within 0.96 + 0.02. A NaN coordinate must be rejected even with a large tolerance.
    EXPECT_FALSE(box.containsPoint(klVector3(0.97f, 0, 0), 0.0f));
    EXPECT_TRUE(box.containsPoint(klVector3(0.97f, 0, 0), 0.02f));
    EXPECT_FALSE(box.containsPoint(klVector3(NAN, 0, 0), 1.0f));
}

TEST(BoxShape, BoxSmallerThanTheMarginKeepsItsSize)
{
    // Half extents of 0.01 under the default margin of 0.04: the margin shrinks to fit, so the support stays
    // the box's own corner instead of the opposite one.
    klBoxShape box(klVector3(0.01f, 0.02f, 0.03f));
    // The margin is held to the smallest half extent, which leaves the core flat along x with an
    // inner extent of 0.
    EXPECT_FLOAT_EQ(box.getMargin(), 0.01f);
    EXPECT_TRUE(vec3Near(box.innerHalfExtents(), klVector3(0.0f, 0.01f, 0.02f), 1e-7f));
    EXPECT_TRUE(vec3Near(box.localSupportByType(klVector3(1, 1, 1)),
                         klVector3(0.01f, 0.02f, 0.03f) - klVector3(0.01f, 0.01f, 0.01f) +
                             klVector3(1, 1, 1).normalized() * 0.01f,
                         1e-7f));
    // The same limit applies when the margin is set later, and the outer size does not grow.
    box.setMargin(1.0f);
    EXPECT_TRUE(vec3Near(box.outerHalfExtents(), klVector3(0.01f, 0.02f, 0.03f), 1e-7f));
    EXPECT_FLOAT_EQ(box.getMargin(), 0.01f);
}

TEST(BoxShape, EdgesJoinVerticesOneAxisApart)
{
    klBoxShape box(klVector3(1.0f, 2.0f, 3.0f));
    for (int i = 0; i < box.getEdgeCount(); ++i)
    {
        klVector3 a;
        klVector3 b;
        box.getEdge(i, a, b);
        const klVector3 d = (b - a).absolute();
        // The ends of an edge share the coordinates they have in common exactly, so a plain test
        // against zero is enough to count the axes that differ.
        const int differing = (d.x() > 0.0f) + (d.y() > 0.0f) + (d.z() > 0.0f);
        EXPECT_EQ(differing, 1) << "edge " << i;
    }
    for (int i = 0; i < 6; ++i)
    {
        // The starting value has a length far from 1, so a call that leaves the output unwritten
        // fails the check below.
        klVector3 d(9, 9, 9);
        box.getPenetrationDirection(i, d);
        EXPECT_FLOAT_EQ(d.length(), 1.0f);
        // Even indices point along the positive axis and odd ones along the negative: index 3
        // gives y = -1.
        EXPECT_FLOAT_EQ(d[i / 2], i % 2 == 0 ? 1.0f : -1.0f);
    }
}

TEST(BoxShape, MarginAndScalingKeepOuterSize)
{
    klBoxShape box(klVector3(1.0f, 2.0f, 3.0f));
    box.setMargin(0.5f);
    EXPECT_TRUE(vec3Near(box.outerHalfExtents(), klVector3(1, 2, 3), POLY_TOLERANCE));
    EXPECT_TRUE(vec3Near(box.innerHalfExtents(), klVector3(0.5f, 1.5f, 2.5f), POLY_TOLERANCE));
    // A negative factor changes the size by its absolute value: 2 * |-1| = 2. The margin does not
    // alter the scaled outer size.
    box.setLocalScaling(klVector3(2.0f, -1.0f, 0.5f));
    EXPECT_TRUE(vec3Near(box.outerHalfExtents(), klVector3(2, 2, 1.5f), POLY_TOLERANCE));
    // Scaling to zero and back must not divide by the old factor of zero, which would leave an
    // infinite or NaN extent on x.
    box.setLocalScaling(klVector3(0.0f, 1.0f, 1.0f));
    box.setLocalScaling(klVector3(1.0f, 1.0f, 1.0f));
    EXPECT_TRUE(std::isfinite(box.outerHalfExtents().x()));

    // The box rule equals the corners' bounds under rotation.
    const klTransform t = poseAt(klVector3(5, -3, 2), klQuaternion(klVector3(1, 2, 3).normalized(), 0.7f));
    klVector3 lo;
    klVector3 hi;
    box.computeAabb(t, lo, hi);
    // The bounds start inverted, so the first corner replaces both of them.
    klVector3 cornerLo(1e30f, 1e30f, 1e30f);
    klVector3 cornerHi(-1e30f, -1e30f, -1e30f);
    const klVector3 h = box.outerHalfExtents();
    // Each bit of c flips the sign of one axis, so the loop visits all eight corners.
    for (int c = 0; c < 8; ++c)
    {
        const klVector3 p =
            t(klVector3((c & 1) ? -h[0] : h[0], (c & 2) ? -h[1] : h[1], (c & 4) ? -h[2] : h[2]));
        cornerLo.setMin(p);
        cornerHi.setMax(p);
    }
    EXPECT_TRUE(vec3Near(lo, cornerLo, 1e-4f));
    EXPECT_TRUE(vec3Near(hi, cornerHi, 1e-4f));
}

TEST(TriangleShape, SupportNormalAndContainment)
{
    klTriangleShape triangle(klVector3(0, 0, 0), klVector3(1, 0, 0), klVector3(0, 1, 0));
    EXPECT_EQ(triangle.getShapeType(), SHAPE_TRIANGLE);
    // Corners in counter-clockwise order seen from +z give a normal along +z: the edges (1, 0, 0)
    // and (0, 1, 0) have the cross product (0, 0, 1).
    EXPECT_TRUE(vec3Near(triangle.calcNormal(), klVector3(0, 0, 1), 0.0f));
    // The tie between corners 1 and 2 keeps the lower index.
    EXPECT_TRUE(vec3Near(triangle.localSupportNoMargin(klVector3(1, 1, 0)), klVector3(1, 0, 0), 0.0f));
    klVector3 d;
    // Index 1 is the direction against the normal.
    triangle.getPenetrationDirection(1, d);
    EXPECT_TRUE(vec3Near(d, klVector3(0, 0, -1), 0.0f));
    // The first point is inside because 0.2 + 0.2 is below 1. The second lies in the plane but
    // past the slanted edge, as 0.8 + 0.8 = 1.6. The third is 0.1 above the plane, far more than
    // the tolerance of 0.001.
    EXPECT_TRUE(triangle.containsPoint(klVector3(0.2f, 0.2f, 0.0f), 1e-3f));
    EXPECT_FALSE(triangle.containsPoint(klVector3(0.8f, 0.8f, 0.0f), 1e-3f));
    EXPECT_FALSE(triangle.containsPoint(klVector3(0.2f, 0.2f, 0.1f), 1e-3f));
    // Three corners on one line span no area and give no usable normal, so even a point on that
    // line is not contained.
    klTriangleShape degenerate(klVector3(0, 0, 0), klVector3(1, 0, 0), klVector3(2, 0, 0));
    EXPECT_FALSE(degenerate.containsPoint(klVector3(0.5f, 0, 0), 1e-3f));
}

TEST(PolyhedralShape, TypeDispatchEqualsVirtualSupport)
{
    klBoxShape box(klVector3(0.5f, 2.0f, 1.5f));
    klTriangleShape triangle(klVector3(-1, 0, 2), klVector3(3, 1, -1), klVector3(0, -2, 0.5f));
    const klConvexShape* shapes[] = {&box, &triangle};
    std::mt19937 random(12);
    for (const klConvexShape* shape : shapes)
    {
        EXPECT_EQ(shape->getMarginByType(), shape->getMargin());
        for (int i = 0; i < 200; ++i)
        {
            // Lengths from 0.001 to 1000 show that the answers agree for directions that are not
            // normalized. The fixed seed repeats the same directions on each run.
            const klVector3 d = randomUnitVectorOf<klVector3>(random) * rangeFloat(random, 1e-3f, 1e3f);
            EXPECT_TRUE(vec3Near(shape->localSupportNoMarginByType(d), shape->localSupportNoMargin(d), 0.0f));
            // The box's own support with margin is the sharp outer corner, the dispatch's the rounded one.
            if (shape == &triangle)
            {
                EXPECT_TRUE(vec3Near(shape->localSupportByType(d), shape->localSupport(d), 1e-5f));
            }
        }
    }
    // The generic vertex scan (the base's support) agrees with the box's own and tolerates a zero direction.
    const klVector3 tiny(1e-4f, -1e-4f, 1e-4f);
    // Naming the base class bypasses the virtual call, so the box's override does not answer for
    // it.
    EXPECT_TRUE(vec3Near(box.klPolyhedralConvexShape::localSupportNoMargin(tiny),
                         box.localSupportNoMargin(tiny), 0.0f));
    klVector3 vertex0;
    box.getVertex(0, vertex0);
    // With a zero direction all vertices tie at a dot product of 0, and the scan keeps the first.
    EXPECT_TRUE(
        vec3Near(box.klPolyhedralConvexShape::localSupportNoMargin(klVector3(0, 0, 0)), vertex0, 0.0f));
}

TEST(StaticPlaneShape, NormalizedNormalAndWorldSpanningBox)
{
    // The normal is scaled to length 1 but the constant stays 1.5 and is not halved with it, as
    // the height of 2.5 below shows.
    klStaticPlaneShape plane(klVector3(0, 2, 0), 1.5f);
    EXPECT_EQ(plane.getShapeType(), SHAPE_STATIC_PLANE);
    EXPECT_TRUE(vec3Near(plane.getPlaneNormal(), klVector3(0, 1, 0), 0.0f));
    klTransform t;
    t.setIdentity();
    t.setOrigin(klVector3(3, 1, 0));
    klVector3 lo;
    klVector3 hi;
    plane.computeAabb(t, lo, hi);
    // Thin along y at the plane's height (origin 1 + constant 1.5), unbounded along x and z.
    EXPECT_FLOAT_EQ(lo.y(), 2.5f);
    EXPECT_FLOAT_EQ(hi.y(), 2.5f);
    EXPECT_LE(lo.x(), -1e17f);
    EXPECT_GE(hi.z(), 1e17f);

    // Once the plane is tilted its normal lies along no axis, so the box can no longer be thin
    // along y.
    const klTransform tilted = poseAt(klVector3(0, 0, 0), klQuaternion(klVector3(0, 0, 1), 0.3f));
    plane.computeAabb(tilted, lo, hi);
    EXPECT_LE(lo.y(), -1e17f);

    // A zero normal falls back to +y and a NaN constant to 0, so the shape still describes a
    // plane.
    const klStaticPlaneShape zero(klVector3(0, 0, 0), NAN);
    EXPECT_TRUE(vec3Near(zero.getPlaneNormal(), klVector3(0, 1, 0), 0.0f));
    EXPECT_EQ(zero.getPlaneConstant(), 0.0f);
}
