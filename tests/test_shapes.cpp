/*
 * Checks sphere, cylinder, compound and convex base shapes against answers worked out separately
 * from plain geometry. The helpers rebuild a support point as a core point plus margin along a
 * unit direction, and bounds as the extremes of eight transformed corners; each test then compares
 * these with what the shape returns. Supports are asked for both through the virtual methods and
 * through the ByType methods that pick by shape type, and the two must agree. Margin is the thread
 * between the tests: the box core carries it outside its size, the cylinder inside its size, and
 * the sphere uses it as its radius. Compound tests add child bookkeeping, the ban on cycles and
 * scaling passed down to children.
 */
#include "collision/shapes/klCollisionShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klConvexInternalShape.h"
#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klConvexShapeDispatch.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "math/klVector3.h"
#include "support/VectorAssertions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace
{

// Absolute tolerance for results that go through square roots, rotations or subtraction. Values
// that should be stored or picked unchanged are compared with EXPECT_EQ instead.
const float SHAPE_TOLERANCE = 1e-5f;

// Gives the direction in which margin is added. A zero vector has no direction, so it maps to the
// diagonal (-0.577, -0.577, -0.577), which still has length 1; (3, -4, 0) maps to (0.6, -0.8, 0).
klVector3 unitOrMinusOnes(const klVector3& d)
{
    // Reference for the guarded normalisation, written out independently of klVector3::safeNormalized.
    const float lengthSquared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    // The limit applies to the squared length, so it stands for a length of about 1.2e-7. The
    // vector (1e-8, 0, 0) has squared length 1e-16 and takes the diagonal, although it is not
    // zero.
    if (lengthSquared < 1.4210855e-14f)
    {
        const float k = 1.0f / std::sqrt(3.0f);
        return klVector3(-k, -k, -k);
    }
    const float k = 1.0f / std::sqrt(lengthSquared);
    return klVector3(d[0] * k, d[1] * k, d[2] * k);
}

/// Box of the eight corners (+-h) mapped by transform: an independent reference for box-rule bounds.
void cornerBounds(const klTransform& transform, const klVector3& h, klVector3& lo, klVector3& hi)
{
    // Bits 0, 1 and 2 of the counter choose the sign on x, y and z: corner 5 is binary 101 and
    // gives (-h[0], h[1], -h[2]).
    for (int corner = 0; corner < 8; ++corner)
    {
        const klVector3 local((corner & 1) ? -h[0] : h[0], (corner & 2) ? -h[1] : h[1],
                              (corner & 4) ? -h[2] : h[2]);
        const klVector3 p = transform(local);
        for (int i = 0; i < 3; ++i)
        {
            // Corner 0 is stored without a comparison, so callers may pass lo and hi without
            // setting them first.
            if (corner == 0 || p[i] < lo[i])
            {
                lo[i] = p[i];
            }
            if (corner == 0 || p[i] > hi[i])
            {
                hi[i] = p[i];
            }
        }
    }
}

// Rotation acts first and the origin is added afterwards. Callers pass axes that are not of unit
// length, such as (1, 2, 3), and leave their scaling to setRotation.
klTransform rotatedTransform(const klVector3& axis, float angle, const klVector3& origin)
{
    klQuaternion q;
    q.setRotation(axis, angle);
    klTransform t;
    t.setRotation(q);
    t.setOrigin(origin);
    return t;
}

/// Test-only convex shape whose core is a box of half extents m_implicitShapeDimensions; everything else
/// comes from klConvexInternalShape.
class BoxCoreShape : public klConvexInternalShape
{
public:
    // Stores the half extents as the core without taking off the margin, so the outer surface lies
    // beyond them. The cylinders differ: they count the margin as part of the size they are given.
    explicit BoxCoreShape(const klVector3& halfExtents) { m_implicitShapeDimensions = halfExtents; }

    // The tests here never ask this shape for inertia; zero just gives the override a defined
    // result.
    void computeLocalInertia(float, klVector3& inertia) const override { inertia.setZero(); }

    const char* getName() const override { return "BoxCore"; }

    // A component of 0 counts as positive, so each direction has one definite corner. With half
    // extents (1, 2, 3), the direction (-0.3, 0.5, 0) gives (-1, 2, 3).
    klVector3 localSupportNoMargin(const klVector3& d) const override
    {
        const klVector3& h = m_implicitShapeDimensions;
        return klVector3(d[0] >= 0.0f ? h[0] : -h[0], d[1] >= 0.0f ? h[1] : -h[1],
                         d[2] >= 0.0f ? h[2] : -h[2]);
    }

    void batchLocalSupportNoMargin(const klVector3* d, klVector3* s, int count) const override
    {
        for (int i = 0; i < count; ++i)
        {
            s[i] = localSupportNoMargin(d[i]);
        }
    }

    // Changes the type tag while the object stays a BoxCoreShape, which lets the dispatch test
    // send one object down the path for different types.
    void setShapeType(int type) { m_shapeType = type; }
};

} // namespace

TEST(ShapeTypes, NumbersAndClasses)
{
    // The numbers themselves are pinned, not just the order, because the table below passes raw
    // integers to the class checks.
    EXPECT_EQ(SHAPE_BOX, 0);
    EXPECT_EQ(SHAPE_SPHERE, 8);
    EXPECT_EQ(SHAPE_CYLINDER, 13);
    EXPECT_EQ(SHAPE_STATIC_PLANE, 28);
    EXPECT_EQ(SHAPE_COMPOUND, 31);
    EXPECT_EQ(SHAPE_INVALID, 35);

    struct TypeCase
    {
        int type;
        bool polyhedral, convex, concave, compound;
    };

    // Rows sit on both sides of the points where an answer changes: 6 and 7 for polyhedral, 19 and
    // 20 for convex, 20 and 21 then 29 and 30 for concave, 30 and 31 for compound. Types 20, 30
    // and 35 belong to none of the four classes.
    const TypeCase cases[] = {{0, true, true, false, false},    {6, true, true, false, false},
                              {7, false, true, false, false},   {19, false, true, false, false},
                              {20, false, false, false, false}, {21, false, false, true, false},
                              {29, false, false, true, false},  {30, false, false, false, false},
                              {31, false, false, false, true},  {35, false, false, false, false}};
    for (const TypeCase& c : cases)
    {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(klIsPolyhedralShapeType(c.type), c.polyhedral);
        EXPECT_EQ(klIsConvexShapeType(c.type), c.convex);
        EXPECT_EQ(klIsConcaveShapeType(c.type), c.concave);
        EXPECT_EQ(klIsCompoundShapeType(c.type), c.compound);
    }
}

TEST(ConvexInternalShape, DefaultsAndAbsoluteScaling)
{
    // BoxCoreShape sets neither type, margin nor scaling, so the values read here are the base
    // class defaults. The 0.04 used in later tests rests on this default margin.
    BoxCoreShape shape(klVector3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(shape.getShapeType(), SHAPE_INVALID);
    EXPECT_EQ(shape.getMargin(), 0.04f);
    EXPECT_EQ(shape.getLocalScaling(), klVector3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(shape.getUserPointer(), nullptr);
    shape.setLocalScaling(klVector3(-2.0f, 3.0f, -4.0f));
    EXPECT_EQ(shape.getLocalScaling(), klVector3(2.0f, 3.0f, 4.0f));
}

TEST(ConvexInternalShape, SupportAddsMarginAlongGuardedDirection)
{
    BoxCoreShape shape(klVector3(1.0f, 2.0f, 3.0f));
    // The first two directions take the diagonal fallback, which pulls the point inwards: for zero
    // the core corner (1, 2, 3) becomes about (0.977, 1.977, 2.977). The third has length 5, so
    // corner (1, -2, 3) moves by (0.024, -0.032, 0) to (1.024, -2.032, 3).
    const klVector3 directions[] = {klVector3(0.0f, 0.0f, 0.0f), klVector3(1e-8f, 0.0f, 0.0f),
                                    klVector3(3.0f, -4.0f, 0.0f), klVector3(-1.0f, 1.0f, 1.0f)};
    for (const klVector3& d : directions)
    {
        const klVector3 core(d[0] >= 0.0f ? 1.0f : -1.0f, d[1] >= 0.0f ? 2.0f : -2.0f,
                             d[2] >= 0.0f ? 3.0f : -3.0f);
        EXPECT_TRUE(vec3Near(shape.localSupport(d), core + unitOrMinusOnes(d) * 0.04f, SHAPE_TOLERANCE));
    }
    // With margin 0 nothing is added, not even for the zero direction.
    shape.setMargin(0.0f);
    EXPECT_EQ(shape.localSupport(klVector3(0.0f, 0.0f, 0.0f)), klVector3(1.0f, 2.0f, 3.0f));
}

TEST(ConvexInternalShape, AabbBySupportCountsMarginTwiceUnderRotation)
{
    // For a box core the support box is exact up to the margin: each face moves out by margin (inside
    // localSupport) plus margin again.
    const klVector3 h(1.0f, 2.0f, 0.5f);
    BoxCoreShape shape(h);
    shape.setMargin(0.1f);
    const klTransform t = rotatedTransform(klVector3(1.0f, 2.0f, 3.0f), 0.7f, klVector3(5.0f, -1.0f, 2.0f));
    klVector3 lo, hi, refLo, refHi;
    shape.computeAabb(t, lo, hi);
    cornerBounds(t, h, refLo, refHi);
    // The direction asked for on each face has unit length, so the 0.1 margin inside the support
    // counts in full along that axis. The box then adds 0.1 of its own, giving 0.2.
    EXPECT_TRUE(vec3Near(lo, refLo - klVector3(0.2f, 0.2f, 0.2f), SHAPE_TOLERANCE));
    EXPECT_TRUE(vec3Near(hi, refHi + klVector3(0.2f, 0.2f, 0.2f), SHAPE_TOLERANCE));
}

TEST(ConvexShapeDispatch, UnknownTypesFallBackToVirtualOperations)
{
    // A box core tagged with types that have no inline entry: the margin is read directly, the support goes
    // through the virtual operation; both must match the virtual answers.
    BoxCoreShape shape(klVector3(1.0f, 2.0f, 3.0f));
    shape.setMargin(0.25f);
    for (int type : {SHAPE_CONVEX_HULL, SHAPE_CUSTOM_CONVEX})
    {
        SCOPED_TRACE(type);
        shape.setShapeType(type);
        // Through a volatile pointer, so the optimiser cannot follow the object into the cylinder branch.
        klConvexShape* volatile opaque = &shape;
        const klConvexShape& convex = *opaque;
        EXPECT_EQ(convex.getMarginByType(), 0.25f);
        // The zero z component checks the tie rule on the dispatched path too: it must pick +3, as
        // the virtual method does.
        const klVector3 d(-0.3f, 0.5f, 0.0f);
        EXPECT_EQ(convex.localSupportNoMarginByType(d), klVector3(-1.0f, 2.0f, 3.0f));
        EXPECT_TRUE(vec3Near(convex.localSupportByType(d), shape.localSupport(d), SHAPE_TOLERANCE));
    }
}

// A sphere is a single core point at the origin with the radius as its margin, which is why the
// support without margin is zero for each direction tried. With margin, (-2, 3, 6) has length 7
// and radius 2 gives (-4/7, 6/7, 12/7); the zero direction gives about -1.155 on each axis.
TEST(SphereShape, SupportIsRadiusAlongGuardedDirection)
{
    klSphereShape sphere(2.0f);
    EXPECT_EQ(sphere.getShapeType(), SHAPE_SPHERE);
    EXPECT_STREQ(sphere.getName(), "SPHERE");
    const klVector3 directions[] = {klVector3(0.0f, 0.0f, 0.0f), klVector3(0.0f, 0.0f, -5.0f),
                                    klVector3(1.0f, 1.0f, 0.0f), klVector3(-2.0f, 3.0f, 6.0f)};
    for (const klVector3& d : directions)
    {
        const klVector3 expected = unitOrMinusOnes(d) * 2.0f;
        EXPECT_TRUE(vec3Near(sphere.localSupport(d), expected, SHAPE_TOLERANCE));
        EXPECT_TRUE(vec3Near(sphere.localSupportByType(d), expected, SHAPE_TOLERANCE));
        EXPECT_EQ(sphere.localSupportNoMargin(d), klVector3(0.0f, 0.0f, 0.0f));
        EXPECT_EQ(sphere.localSupportNoMarginByType(d), klVector3(0.0f, 0.0f, 0.0f));
    }
    // The point shape of the ray query: radius 0 gives the origin for every direction, the zero one too.
    klSphereShape point(0.0f);
    EXPECT_EQ(point.localSupport(klVector3(0.0f, 0.0f, 0.0f)), klVector3(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(point.localSupportByType(klVector3(0.0f, 0.0f, 0.0f)), klVector3(0.0f, 0.0f, 0.0f));
}

TEST(SphereShape, MarginFollowsScaledRadiusNotSetMargin)
{
    klSphereShape sphere(2.0f);
    sphere.setLocalScaling(klVector3(3.0f, 1.0f, 1.0f));
    // Must leave the margin alone, since for a sphere a changed margin would change its size. The
    // expected 6 is radius 2 times the scale 3, and the 0.5 passed here does not show up.
    sphere.setMargin(0.5f);
    EXPECT_EQ(sphere.getMargin(), 6.0f);
    EXPECT_EQ(sphere.getMarginByType(), 6.0f);
    const klTransform t = rotatedTransform(klVector3(0.0f, 1.0f, 1.0f), 1.1f, klVector3(1.0f, 2.0f, 3.0f));
    klVector3 lo, hi;
    sphere.computeAabb(t, lo, hi);
    // The origin (1, 2, 3) minus and plus 6. The rotation has no effect on a sphere's bounds, and
    // the margin is counted once here, unlike in the box built from supports.
    EXPECT_TRUE(vec3Near(lo, klVector3(-5.0f, -4.0f, -3.0f), SHAPE_TOLERANCE));
    EXPECT_TRUE(vec3Near(hi, klVector3(7.0f, 8.0f, 9.0f), SHAPE_TOLERANCE));
}

TEST(SphereShape, InertiaBoundsAndSupportBox)
{
    klSphereShape unit(1.0f);
    klVector3 inertia;
    unit.computeLocalInertia(10.0f, inertia);
    // A solid sphere has inertia 2/5 * mass * radius squared, so 0.4 * 10 * 1 = 4 on each axis.
    EXPECT_TRUE(vec3Near(inertia, klVector3(4.0f, 4.0f, 4.0f), SHAPE_TOLERANCE));

    klSphereShape sphere(1.5f);
    klVector3 lo, hi;
    sphere.computeAabbBySupport(klTransform::getIdentity(), lo, hi);
    // The margin is counted twice on this path: the support already reaches 1.5, and the box adds
    // another 1.5.
    EXPECT_TRUE(vec3Near(lo, klVector3(-3.0f, -3.0f, -3.0f), SHAPE_TOLERANCE));
    EXPECT_TRUE(vec3Near(hi, klVector3(3.0f, 3.0f, 3.0f), SHAPE_TOLERANCE));

    // The bounding sphere wraps the exact box (+-1.5): half its diagonal.
    klVector3 center;
    float radius = 0.0f;
    sphere.computeBoundingSphere(center, radius);
    EXPECT_TRUE(vec3Near(center, klVector3(0.0f, 0.0f, 0.0f), SHAPE_TOLERANCE));
    EXPECT_NEAR(radius, 1.5f * std::sqrt(3.0f), SHAPE_TOLERANCE);
    EXPECT_NEAR(sphere.getAngularMotionRadius(), 1.5f * std::sqrt(3.0f), SHAPE_TOLERANCE);
    // The breaking distance is the given factor times the motion radius: 0.5 * 1.5 * sqrt(3),
    // about 1.299.
    EXPECT_NEAR(sphere.getContactBreakingDistance(0.5f), 0.75f * std::sqrt(3.0f), SHAPE_TOLERANCE);
}

namespace
{

// Expected values for one orientation of a cylinder with half extents (1, 2, 3). The radius is the
// half extent on radialAxis alone, so the x cylinder has radius 2 and its z half extent 3 plays no
// part in it. The unequal extents make a read from the wrong axis visible.
struct CylinderAxisCase
{
    const char* name;
    int upAxis;
    int radialAxis; // axis that holds the radius and takes the rim point when the radial part is zero
    const char* shapeName;
    float radius;     // outer, from half extents (1, 2, 3)
    float halfHeight; // outer
};

const CylinderAxisCase CYLINDER_AXES[] = {
    {"x axis", 0, 1, "CylinderX", 2.0f, 1.0f},
    {"y axis", 1, 0, "CylinderY", 1.0f, 2.0f},
    {"z axis", 2, 0, "CylinderZ", 1.0f, 3.0f},
};

// The caller owns the result and must delete it. An upAxis other than 0 or 2 yields the y
// cylinder, which is the base class itself, so the X and Z shapes are deleted through a base
// pointer.
klCylinderShape* makeCylinder(int upAxis, const klVector3& halfExtents)
{
    if (upAxis == 0)
    {
        return new klCylinderShapeX(halfExtents);
    }
    if (upAxis == 2)
    {
        return new klCylinderShapeZ(halfExtents);
    }
    return new klCylinderShape(halfExtents);
}

/// Reference margin-free support written from the geometry: the axial part picks the cap by its sign (the
/// top for 0), the radial part is scaled to the radius; no radial part picks the rim on radialAxis.
klVector3 referenceCylinderSupport(int upAxis, int radialAxis, float radius, float halfHeight,
                                   const klVector3& d)
{
    // Only one component is written, so this relies on a default-constructed klVector3 being zero.
    // The same holds for rim when there is no radial part.
    klVector3 axis;
    axis[upAxis] = 1.0f;
    const float axial = d[upAxis];
    klVector3 radial = d - axis * axial;
    const float radialLength = radial.length();
    klVector3 rim;
    // Compares with exactly zero, not with the small limit used for unit directions. For a y
    // cylinder, (1e-9, 0, 0) therefore still scales to a full radius on x, while its margin goes
    // along the diagonal fallback.
    if (radialLength > 0.0f)
    {
        rim = radial * (radius / radialLength);
    }
    else
    {
        rim[radialAxis] = radius;
    }
    return rim + axis * (axial < 0.0f ? -halfHeight : halfHeight);
}

} // namespace

// The rule checked is core plus margin equals outer size. With the default margin, half extent 1
// is stored as 0.96; after setMargin(0.1) the old margin must be put back before the new one is
// taken off, 0.96 + 0.04 - 0.1 = 0.9. Radius and bounds describe the outer surface, so they stay
// put.
TEST(CylinderShape, DimensionsKeepOuterSizeAcrossAxes)
{
    for (const CylinderAxisCase& c : CYLINDER_AXES)
    {
        SCOPED_TRACE(c.name);
        klCylinderShape* cylinder = makeCylinder(c.upAxis, klVector3(1.0f, 2.0f, 3.0f));
        EXPECT_EQ(cylinder->getShapeType(), SHAPE_CYLINDER);
        EXPECT_EQ(cylinder->getUpAxis(), c.upAxis);
        EXPECT_STREQ(cylinder->getName(), c.shapeName);
        EXPECT_TRUE(vec3Near(cylinder->getImplicitShapeDimensions(), klVector3(0.96f, 1.96f, 2.96f),
                             SHAPE_TOLERANCE));
        EXPECT_NEAR(cylinder->getRadius(), c.radius, SHAPE_TOLERANCE);
        EXPECT_NEAR(cylinder->outerHalfExtents()[c.upAxis], c.halfHeight, SHAPE_TOLERANCE);

        klVector3 lo, hi;
        cylinder->computeAabb(klTransform::getIdentity(), lo, hi);
        EXPECT_TRUE(vec3Near(lo, klVector3(-1.0f, -2.0f, -3.0f), SHAPE_TOLERANCE));
        EXPECT_TRUE(vec3Near(hi, klVector3(1.0f, 2.0f, 3.0f), SHAPE_TOLERANCE));

        // A new margin moves the core, not the outer surface.
        cylinder->setMargin(0.1f);
        EXPECT_TRUE(
            vec3Near(cylinder->getImplicitShapeDimensions(), klVector3(0.9f, 1.9f, 2.9f), SHAPE_TOLERANCE));
        EXPECT_EQ(cylinder->getMarginByType(), 0.1f);
        cylinder->computeAabb(klTransform::getIdentity(), lo, hi);
        EXPECT_TRUE(vec3Near(hi, klVector3(1.0f, 2.0f, 3.0f), SHAPE_TOLERANCE));
        EXPECT_NEAR(cylinder->getRadius(), c.radius, SHAPE_TOLERANCE);
        // The checks in this loop are EXPECT macros, which do not return from the test on failure,
        // so the shape is still released here.
        delete cylinder;
    }
}

TEST(CylinderShape, ScalingRescalesOuterSize)
{
    klCylinderShape cylinder(klVector3(1.0f, 1.0f, 1.0f));
    // Scaling applies to the outer size and not to the core: 1 * 2 - 0.04 = 1.96, where scaling
    // the core would give 0.96 * 2 = 1.92.
    cylinder.setLocalScaling(klVector3(2.0f, 1.0f, 1.0f));
    EXPECT_TRUE(
        vec3Near(cylinder.getImplicitShapeDimensions(), klVector3(1.96f, 0.96f, 0.96f), SHAPE_TOLERANCE));
    // A new scaling replaces the previous one instead of multiplying it. Outer x goes from 2 back
    // to 1 and then to 0.5, leaving a core of 0.46; on y, 3 - 0.04 = 2.96.
    cylinder.setLocalScaling(klVector3(-0.5f, 3.0f, 1.0f));
    EXPECT_EQ(cylinder.getLocalScaling(), klVector3(0.5f, 3.0f, 1.0f));
    EXPECT_TRUE(
        vec3Near(cylinder.getImplicitShapeDimensions(), klVector3(0.46f, 2.96f, 0.96f), SHAPE_TOLERANCE));
}

TEST(CylinderShape, ZeroScalingFlattensWithoutNaN)
{
    // Dividing the outer size by an old zero scaling would give 0/0; the flattened axis stays flat instead.
    // The margin gives way to the flat axis rather than turning it inside out (a negative dimension).
    klCylinderShape cylinder(klVector3(1.0f, 2.0f, 1.0f));
    // Outer x becomes 0, and taking off a 0.04 margin would leave -0.04, so the margin drops to 0
    // for the whole shape.
    cylinder.setLocalScaling(klVector3(0.0f, 1.0f, 1.0f));
    // Neither the x size nor the margin comes back with a nonzero scaling. On y the outer size 2
    // doubles to 4, and with no margin left the stored dimensions equal the outer size: (0, 4, 1).
    cylinder.setLocalScaling(klVector3(1.0f, 2.0f, 1.0f));
    EXPECT_EQ(cylinder.getMargin(), 0.0f);
    EXPECT_TRUE(
        vec3Near(cylinder.getImplicitShapeDimensions(), klVector3(0.0f, 4.0f, 1.0f), SHAPE_TOLERANCE));
    klVector3 lo, hi;
    cylinder.computeAabb(klTransform::getIdentity(), lo, hi);
    EXPECT_TRUE(vec3Near(hi, klVector3(0.0f, 4.0f, 1.0f), SHAPE_TOLERANCE));
}

TEST(CylinderShape, SupportMatchesGeometryOnAllAxes)
{
    // Both signs of each axis are present, so each cylinder meets directions with no radial part
    // and directions with no axial part. The zero vector and (1e-9, 0, 0) reach the fallbacks.
    const klVector3 directions[] = {
        klVector3(0.0f, 0.0f, 0.0f),    klVector3(1.0f, 0.0f, 0.0f),  klVector3(-1.0f, 0.0f, 0.0f),
        klVector3(0.0f, 1.0f, 0.0f),    klVector3(0.0f, -1.0f, 0.0f), klVector3(0.0f, 0.0f, 1.0f),
        klVector3(0.0f, 0.0f, -1.0f),   klVector3(-1.0f, 2.0f, 0.0f), klVector3(0.3f, -0.4f, 1.2f),
        klVector3(-2.0f, -3.0f, -4.0f), klVector3(1e-9f, 0.0f, 0.0f), klVector3(5.0f, 5.0f, -5.0f),
    };
    for (const CylinderAxisCase& c : CYLINDER_AXES)
    {
        klCylinderShape* cylinder = makeCylinder(c.upAxis, klVector3(1.0f, 2.0f, 3.0f));
        const float coreRadius = c.radius - 0.04f;
        const float coreHalfHeight = c.halfHeight - 0.04f;
        for (const klVector3& d : directions)
        {
            std::ostringstream trace;
            trace << c.name << " direction (" << d[0] << ", " << d[1] << ", " << d[2] << ")";
            SCOPED_TRACE(trace.str());
            const klVector3 core =
                referenceCylinderSupport(c.upAxis, c.radialAxis, coreRadius, coreHalfHeight, d);
            // The margin follows the whole direction, not just its radial part. For the x cylinder
            // and the zero direction, the core (0.96, 1.96, 0) becomes about (0.937, 1.937,
            // -0.023).
            const klVector3 withMargin = core + unitOrMinusOnes(d) * 0.04f;
            EXPECT_TRUE(vec3Near(cylinder->localSupportNoMargin(d), core, SHAPE_TOLERANCE));
            EXPECT_TRUE(vec3Near(cylinder->localSupport(d), withMargin, SHAPE_TOLERANCE));
            // The non-virtual dispatch must give the virtual answers exactly.
            EXPECT_EQ(cylinder->localSupportNoMarginByType(d), cylinder->localSupportNoMargin(d));
            EXPECT_TRUE(vec3Near(cylinder->localSupportByType(d), withMargin, SHAPE_TOLERANCE));
            klVector3 batch;
            // A single direction and a single result are passed as arrays of length one; the batch
            // path must give exactly the same point as the single call.
            cylinder->batchLocalSupportNoMargin(&d, &batch, 1);
            EXPECT_EQ(batch, cylinder->localSupportNoMargin(d));
        }
        delete cylinder;
    }
}

TEST(CylinderShape, SupportValueEqualsSupportFunction)
{
    // Over many directions the support point's projection must equal the cylinder's support function
    // h(d) = |d_axis| * halfHeight + |d_radial| * radius, and the point must lie on the core surface.
    std::mt19937 rng(12345u);
    // Yields values from -1 to 1 in steps of 0.001. The fixed seed repeats the same sequence on
    // each run, so a failure can be reproduced.
    auto coordinate = [&rng]() { return (static_cast<float>(rng() % 2001u) - 1000.0f) / 1000.0f; };
    klCylinderShapeX cylinder(klVector3(1.5f, 0.8f, 0.8f));
    // Core sizes, since the support is asked for without margin: 0.8 - 0.04 for the radius and 1.5
    // - 0.04 for the half height.
    const float radius = 0.76f;
    const float halfHeight = 1.46f;
    for (int i = 0; i < 500; ++i)
    {
        const klVector3 d(coordinate(), coordinate(), coordinate());
        const klVector3 s = cylinder.localSupportNoMarginByType(d);
        const float radial = std::sqrt(d[1] * d[1] + d[2] * d[2]);
        EXPECT_NEAR(s.dot(d), std::fabs(d[0]) * halfHeight + radial * radius, 1e-4f);
        // The projection alone is not enough: for a direction along the axis, each point of the
        // cap has the same projection. These two checks require the point to lie on the rim, at
        // full height and full radius.
        EXPECT_NEAR(std::fabs(s[0]), halfHeight, 1e-6f);
        EXPECT_NEAR(std::sqrt(s[1] * s[1] + s[2] * s[2]), radius, 1e-5f);
    }
}

TEST(CylinderShape, DispatchCasesOfXCylinder)
{
    klCylinderShapeX cylinder(klVector3(1.0f, 2.0f, 3.0f));
    // These are core dimensions, and for the x cylinder the radius is h[1]. The direction (0, 0,
    // -1) must thus give -h[1] on z, about -1.96, not -h[2]; its zero axial part picks the +x cap.
    const klVector3& h = cylinder.getImplicitShapeDimensions();
    EXPECT_EQ(cylinder.localSupportNoMarginByType(klVector3(0.0f, 0.0f, -1.0f)),
              klVector3(h[0], 0.0f, -h[1]));
    EXPECT_EQ(cylinder.localSupportNoMarginByType(klVector3(1.0f, 0.0f, 0.0f)), klVector3(h[0], h[1], 0.0f));
    EXPECT_EQ(cylinder.localSupportNoMarginByType(klVector3(-1.0f, 2.0f, 0.0f)),
              klVector3(-h[0], h[1], 0.0f));
    EXPECT_EQ(cylinder.localSupportNoMarginByType(klVector3(0.0f, 0.0f, 0.0f)), klVector3(h[0], h[1], 0.0f));
}

// The bounds wrap the rotated outer box and not the round surface, so they can be looser than the
// cylinder needs. All three half extents count, even the z value 3 of the x cylinder, whose radius
// is 2.
TEST(CylinderShape, AabbUnderRotationIsRotatedOuterBox)
{
    for (const CylinderAxisCase& c : CYLINDER_AXES)
    {
        SCOPED_TRACE(c.name);
        klCylinderShape* cylinder = makeCylinder(c.upAxis, klVector3(1.0f, 2.0f, 3.0f));
        const klTransform t =
            rotatedTransform(klVector3(-1.0f, 0.5f, 2.0f), 2.3f, klVector3(0.5f, -7.0f, 3.0f));
        klVector3 lo, hi, refLo, refHi;
        cylinder->computeAabb(t, lo, hi);
        cornerBounds(t, klVector3(1.0f, 2.0f, 3.0f), refLo, refHi);
        EXPECT_TRUE(vec3Near(lo, refLo, SHAPE_TOLERANCE));
        EXPECT_TRUE(vec3Near(hi, refHi, SHAPE_TOLERANCE));
        delete cylinder;
    }
}

TEST(CylinderShape, BoxInertiaAndMotionRadius)
{
    klCylinderShape cylinder(klVector3(1.0f, 2.0f, 1.0f));
    klVector3 inertia;
    cylinder.computeLocalInertia(12.0f, inertia);
    // Inertia is that of the outer box with full sides (2, 4, 2): mass / 12 times the sum of the
    // squares of the other two sides. With mass 12 this gives 16 + 4 = 20 on x and z, and 4 + 4 =
    // 8 on y.
    EXPECT_TRUE(vec3Near(inertia, klVector3(20.0f, 8.0f, 20.0f), SHAPE_TOLERANCE));
    // Outer box (+-1, +-2, +-1): half diagonal sqrt(6).
    EXPECT_NEAR(cylinder.getAngularMotionRadius(), std::sqrt(6.0f), SHAPE_TOLERANCE);
}

TEST(CylinderShape, AlignedAllocation)
{
    // One block could land on a multiple of 16 by chance, so several allocations are tried.
    for (int i = 0; i < 8; ++i)
    {
        klCylinderShape* cylinder = new klCylinderShapeX(klVector3(1.0f, 1.0f, 1.0f));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(cylinder) % 16u, 0u);
        delete cylinder;
    }
}

TEST(CompoundShape, AabbIsUnionOfRotatedChildren)
{
    // The compound keeps pointers to its children. Declaring them before it means they are
    // destroyed after it.
    klSphereShape sphere(0.5f);
    klCylinderShapeX cylinder(klVector3(2.0f, 1.0f, 1.0f));
    klCompoundShape compound;
    EXPECT_EQ(compound.getShapeType(), SHAPE_COMPOUND);
    const klTransform sphereLocal(klMatrix3x3::getIdentity(), klVector3(0.0f, 3.0f, 0.0f));
    const klTransform cylinderLocal =
        rotatedTransform(klVector3(0.0f, 0.0f, 1.0f), 0.5f, klVector3(-1.0f, 0.0f, 0.5f));
    compound.addChildShape(sphereLocal, &sphere);
    compound.addChildShape(cylinderLocal, &cylinder);
    ASSERT_EQ(compound.getNumChildShapes(), 2);
    EXPECT_EQ(compound.getChildShape(1), &cylinder);

    const klTransform world =
        rotatedTransform(klVector3(1.0f, 1.0f, 0.0f), 0.9f, klVector3(10.0f, 0.0f, -2.0f));
    klVector3 lo, hi;
    compound.computeAabb(world, lo, hi);

    // Reference: the sphere's centre +-0.5, and the corners of the cylinder's outer box, mapped to world.
    const klVector3 sphereCenter = world(klVector3(0.0f, 3.0f, 0.0f));
    klVector3 refLo = sphereCenter - klVector3(0.5f, 0.5f, 0.5f);
    klVector3 refHi = sphereCenter + klVector3(0.5f, 0.5f, 0.5f);
    klVector3 cylLo, cylHi;
    // The child's own transform is applied first and the world transform second; swapping the
    // factors would turn the offset of the child wrongly.
    cornerBounds(world * cylinderLocal, klVector3(2.0f, 1.0f, 1.0f), cylLo, cylHi);
    refLo.setMin(cylLo);
    refHi.setMax(cylHi);
    EXPECT_TRUE(vec3Near(lo, refLo, SHAPE_TOLERANCE));
    EXPECT_TRUE(vec3Near(hi, refHi, SHAPE_TOLERANCE));

    compound.setMargin(0.25f);
    compound.computeAabb(world, lo, hi);
    // The compound's own margin is added once outside the union of the children, so each upper
    // face moves out by 0.25.
    EXPECT_TRUE(vec3Near(hi, refHi + klVector3(0.25f, 0.25f, 0.25f), SHAPE_TOLERANCE));
}

// With no children there is nothing to unite, so the box shrinks to the origin of the transform
// instead of staying inverted or unset.
TEST(CompoundShape, EmptyCompoundGivesPointBox)
{
    klCompoundShape compound;
    const klTransform t(klMatrix3x3::getIdentity(), klVector3(1.0f, 2.0f, 3.0f));
    klVector3 lo, hi;
    compound.computeAabb(t, lo, hi);
    EXPECT_EQ(lo, klVector3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(hi, klVector3(1.0f, 2.0f, 3.0f));
}

TEST(CompoundShape, AddRemoveKeepsEntriesAndRevision)
{
    klSphereShape a(1.0f), b(2.0f), c(3.0f);
    klCompoundShape compound;
    // Only a change of the revision is checked, not its step, so callers should compare it for
    // inequality.
    const int revision0 = compound.getUpdateRevision();
    compound.addChildShape(klTransform(klMatrix3x3::getIdentity(), klVector3(1.0f, 0.0f, 0.0f)), &a);
    compound.addChildShape(klTransform(klMatrix3x3::getIdentity(), klVector3(2.0f, 0.0f, 0.0f)), &b);
    compound.addChildShape(klTransform(klMatrix3x3::getIdentity(), klVector3(3.0f, 0.0f, 0.0f)), &c);
    // A null child and the compound itself are ignored without an error, which leaves the count at
    // 3.
    compound.addChildShape(klTransform::getIdentity(), nullptr);
    compound.addChildShape(klTransform::getIdentity(), &compound);
    ASSERT_EQ(compound.getNumChildShapes(), 3);
    EXPECT_NE(compound.getUpdateRevision(), revision0);

    // Removing the first child moves the last one into its slot, transform included.
    const int revision1 = compound.getUpdateRevision();
    // Removal does not keep the order: a, b, c becomes c, b. An index held from before may then
    // refer to another child. The x offsets 1, 2 and 3 show that the transform moved along with
    // its shape.
    compound.removeChildShape(&a);
    ASSERT_EQ(compound.getNumChildShapes(), 2);
    EXPECT_EQ(compound.getChildShape(0), &c);
    EXPECT_EQ(compound.getChildTransform(0).getOrigin(), klVector3(3.0f, 0.0f, 0.0f));
    EXPECT_EQ(compound.getChildShape(1), &b);
    EXPECT_NE(compound.getUpdateRevision(), revision1);

    // Every entry of a shape added twice goes.
    compound.addChildShape(klTransform::getIdentity(), &b);
    // The list is c, b, b at this point, and one call must take out both entries of b.
    compound.removeChildShape(&b);
    ASSERT_EQ(compound.getNumChildShapes(), 1);
    EXPECT_EQ(compound.getChildShape(0), &c);
    // An index beyond the end is ignored and leaves the list as it was.
    compound.removeChildShapeByIndex(5);
    EXPECT_EQ(compound.getNumChildShapes(), 1);
}

TEST(CompoundShape, RefusesChildThatWouldCloseACycle)
{
    // outer -> middle -> inner; adding outer (or middle) below inner would make every walk over the children
    // (boxes, scaling, collision) recurse without end.
    klSphereShape sphere(1.0f);
    klCompoundShape outer, middle, inner;
    inner.addChildShape(klTransform::getIdentity(), &sphere);
    middle.addChildShape(klTransform::getIdentity(), &inner);
    outer.addChildShape(klTransform(klMatrix3x3::getIdentity(), klVector3(5.0f, 0.0f, 0.0f)), &middle);
    // The loop here would be inner, outer, middle, inner. Neither outer nor middle is the compound
    // being added to, so a test for self alone would miss it; the search has to go down through
    // the children of the candidate.
    inner.addChildShape(klTransform::getIdentity(), &outer);
    inner.addChildShape(klTransform::getIdentity(), &middle);
    ASSERT_EQ(inner.getNumChildShapes(), 1);

    // A shape reached along two paths is no cycle and stays allowed.
    outer.addChildShape(klTransform(klMatrix3x3::getIdentity(), klVector3(-5.0f, 0.0f, 0.0f)), &inner);
    ASSERT_EQ(outer.getNumChildShapes(), 2);
    klVector3 lo, hi;
    outer.computeAabb(klTransform::getIdentity(), lo, hi);
    // The sphere of radius 1 is reached at x = 5 through middle and at x = -5 directly, so x spans
    // -6 to 6 while y and z stay at -1 to 1.
    EXPECT_EQ(lo, klVector3(-6.0f, -1.0f, -1.0f));
    EXPECT_EQ(hi, klVector3(6.0f, 1.0f, 1.0f));
}

TEST(CompoundShape, ScalingMovesChildrenAndScalesThem)
{
    klCylinderShape cylinder(klVector3(1.0f, 1.0f, 1.0f));
    klCompoundShape compound;
    compound.addChildShape(klTransform(klMatrix3x3::getIdentity(), klVector3(1.0f, 2.0f, 3.0f)), &cylinder);
    // Signs are dropped before use, so the child's y offset stays 2 and is not mirrored. The
    // origin becomes (1 * 2, 2 * 1, 3 * 0.5) = (2, 2, 1.5). The scaling also changes the cylinder
    // object itself, and so would show wherever else that shape is used.
    compound.setLocalScaling(klVector3(2.0f, -1.0f, 0.5f));
    EXPECT_EQ(compound.getLocalScaling(), klVector3(2.0f, 1.0f, 0.5f));
    EXPECT_TRUE(
        vec3Near(compound.getChildTransform(0).getOrigin(), klVector3(2.0f, 2.0f, 1.5f), SHAPE_TOLERANCE));
    EXPECT_TRUE(vec3Near(cylinder.getLocalScaling(), klVector3(2.0f, 1.0f, 0.5f), SHAPE_TOLERANCE));
    klVector3 lo, hi;
    compound.computeAabb(klTransform::getIdentity(), lo, hi);
    // The scaled offset minus and plus the scaled outer half extents (2, 1, 0.5): x from 0 to 4, y
    // from 1 to 3, z from 1 to 2.
    EXPECT_TRUE(vec3Near(lo, klVector3(0.0f, 1.0f, 1.0f), SHAPE_TOLERANCE));
    EXPECT_TRUE(vec3Near(hi, klVector3(4.0f, 3.0f, 2.0f), SHAPE_TOLERANCE));
}
