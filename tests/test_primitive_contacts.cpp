#include "collision/narrowphase/SphereTriangleDetector.h"
#include "collision/narrowphase/klBoxBoxDetector.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleShape.h"
#include "collision/world/klBoxBoxCollisionAlgorithm.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klManifoldResult.h"
#include "collision/world/klSphereTriangleCollisionAlgorithm.h"
#include "math/klPoolAllocator.h"
#include "math/klQuaternion.h"
#include "support/OwningWorldTest.h"
#include "support/PenetrationReference.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct Contact
{
    klVector3 normalOnB;
    klVector3 pointOnB;
    float distance;
};

/// Keeps every report in order.
struct ContactList : public klDiscreteCollisionDetectorInterface::Result
{
    void identifyPartA(int, int) override {}

    void identifyPartB(int, int) override {}

    void reportContact(const klVector3& normalOnB, const klVector3& pointOnB, float distance) override
    {
        m_contacts.push_back(Contact{normalOnB, pointOnB, distance});
    }

    std::vector<Contact> m_contacts;
};

klQuaternion randomRotation(std::mt19937& random)
{
    return klQuaternion(randomUnitVectorOf<klVector3>(random), rangeFloat(random, 0.0f, 6.2831853f));
}

/// Sharp box of half extents h placed by pose, as the separating-axis reference sees it.
RefConvex refBox(const klVector3& h, const klTransform& pose)
{
    return RefConvex{RefShapeKind::Box, RefVec(h), 1, 0.0, RefPose(pose)};
}

/// Signed distance of world point p to the boundary of a sharp reference box, negative inside.
double boxSignedDistance(const RefConvex& box, const RefVec& p)
{
    const RefVec local = box.pose.toLocal(p);
    double outside = 0.0;
    double inside = -1e300;
    for (int i = 0; i < 3; ++i)
    {
        const double q = std::fabs(local[i]) - box.halfExtents[i];
        outside += q > 0.0 ? q * q : 0.0;
        inside = std::max(inside, q);
    }
    return outside > 0.0 ? std::sqrt(outside) : inside;
}

/// The least overlap over the three face normals of both boxes, and over the nine edge cross products: the
/// depth of the pair along a face axis and along an edge axis. Axes point from A towards B.
struct BoxAxes
{
    double faceOverlap = 1e300;
    RefVec faceAxis;
    double edgeOverlap = 1e300;
    RefVec edgeAxis;
};

BoxAxes refBoxAxes(const RefConvex& a, const RefConvex& b)
{
    BoxAxes out;
    auto consider = [&](const RefVec& axis, double& best, RefVec& bestAxis)
    {
        for (double sign : {1.0, -1.0})
        {
            const double overlap = refOverlap(a, b, axis * sign);
            if (overlap < best)
            {
                best = overlap;
                bestAxis = axis * sign;
            }
        }
    };
    for (int i = 0; i < 3; ++i)
    {
        consider(a.worldAxis(i), out.faceOverlap, out.faceAxis);
        consider(b.worldAxis(i), out.faceOverlap, out.faceAxis);
        for (int j = 0; j < 3; ++j)
        {
            const RefVec c = refCross(a.worldAxis(i), b.worldAxis(j));
            if (c.length() > 1e-6)
            {
                consider(c.normalized(), out.edgeOverlap, out.edgeAxis);
            }
        }
    }
    return out;
}

/// The reports of one detector run and the axis it chose.
struct BoxRun
{
    ContactList list;
    int code = 0;
    klVector3 normal; // from box 1 towards box 2
    float depth = 0.0f;
};

/// Runs the detector on two boxes (outer half extents ha, hb).
BoxRun collideBoxes(const klVector3& ha, const klTransform& ta, const klVector3& hb, const klTransform& tb)
{
    BoxRun run;
    run.code = klBoxBoxDetector::collideBoxes(ta, ha, tb, hb, run.list, run.normal, run.depth);
    return run;
}

/// Checks one overlapping box pair against the separating-axis reference: the chosen axis with its depth
/// (a face axis unless an edge axis is 1.05 times shallower, an edge axis only when 1.05 times shallower
/// than the one before it), one report for an edge axis and up to four for a face, no report deeper than the
/// axis, and every point on B's surface with its partner point on A's surface. The closest points of two
/// edge lines lie on the boxes only for the edge pair that really touches: the one of least overlap.
void expectBoxContactsMatchReference(const BoxRun& run, const RefConvex& a, const RefConvex& b,
                                     double tolerance, double pointTolerance)
{
    const BoxAxes axes = refBoxAxes(a, b);
    const double least = std::min(axes.faceOverlap, axes.edgeOverlap);
    ASSERT_GT(least, tolerance);
    ASSERT_GT(run.code, 0);
    const RefVec axis(run.normal);
    EXPECT_NEAR(refOverlap(a, b, axis), double(run.depth), tolerance);
    EXPECT_LE(double(run.depth), least * 1.05 + tolerance);
    EXPECT_GE(double(run.depth), least - tolerance);
    if (axes.edgeOverlap * 1.05 < axes.faceOverlap - 2.0 * tolerance)
    {
        EXPECT_GT(run.code, 6);
    }
    else if (axes.faceOverlap < axes.edgeOverlap * 1.05 - 2.0 * tolerance)
    {
        EXPECT_LE(run.code, 6);
    }
    const std::vector<Contact>& contacts = run.list.m_contacts;
    ASSERT_GE(contacts.size(), 1u);
    EXPECT_LE(contacts.size(), run.code > 6 ? 1u : 4u);
    const bool pointsOnSurfaces = run.code <= 6 || vecNear(axis, axes.edgeAxis, 1e-6);
    for (const Contact& c : contacts)
    {
        EXPECT_TRUE(vecNear(RefVec(c.normalOnB), axis * -1.0, 1e-6));
        EXPECT_LE(double(c.distance), tolerance);
        EXPECT_GE(double(c.distance), -double(run.depth) - tolerance);
        const RefVec onB(c.pointOnB);
        const RefVec onA = onB + RefVec(c.normalOnB) * double(c.distance);
        if (pointsOnSurfaces)
        {
            EXPECT_NEAR(boxSignedDistance(b, onB), 0.0, pointTolerance);
            EXPECT_NEAR(boxSignedDistance(a, onA), 0.0, pointTolerance);
        }
    }
}

} // namespace

TEST(BoxBoxDetector, ClosedFormFaceEdgeAndSpreadCases)
{
    const klVector3 unit(0.5f, 0.5f, 0.5f);
    const float scales[] = {0.01f, 1.0f, 1000.0f};
    for (float s : scales)
    {
        SCOPED_TRACE(::testing::Message() << "scale " << s);
        const float tolerance = 2e-6f * s;
        const klVector3 far = klVector3(30.0f, -70.0f, 50.0f) * s;
        const klTransform identity(klMatrix3x3::getIdentity(), far);

        // Unit cubes 0.9 apart along x: box 1's face x, depth 0.1, the corners of the overlap square on box
        // 2's face, each with the normal from box 2 towards box 1.
        const BoxRun faces =
            collideBoxes(unit * s, identity, unit * s,
                         klTransform(klMatrix3x3::getIdentity(), far + klVector3(0.9f * s, 0, 0)));
        EXPECT_EQ(faces.code, 1);
        EXPECT_TRUE(vec3Near(faces.normal, klVector3(1, 0, 0), 0.0f));
        EXPECT_NEAR(faces.depth, 0.1f * s, tolerance);
        ASSERT_EQ(faces.list.m_contacts.size(), 4u);
        for (const Contact& c : faces.list.m_contacts)
        {
            EXPECT_TRUE(vec3Near(c.normalOnB, klVector3(-1, 0, 0), 0.0f));
            EXPECT_NEAR(c.distance, -0.1f * s, tolerance);
            const klVector3 local = c.pointOnB - far;
            EXPECT_TRUE(vec3Near(local.absolute(), klVector3(0.4f, 0.5f, 0.5f) * s, tolerance));
        }

        // Crossed edges: box 1 turned 45 degrees about x, box 2 about z, box 2 0.1 lower than touching. One
        // contact on box 2's lowest edge, straight above box 1's top edge.
        const float root2 = std::sqrt(2.0f);
        const klTransform edge1(klQuaternion(klVector3(1, 0, 0), 0.78539816f), far);
        const klTransform edge2(klQuaternion(klVector3(0, 0, 1), 0.78539816f),
                                far + klVector3(0, (root2 - 0.1f) * s, 0));
        const BoxRun edges = collideBoxes(unit * s, edge1, unit * s, edge2);
        EXPECT_GT(edges.code, 6);
        ASSERT_EQ(edges.list.m_contacts.size(), 1u);
        expectBoxContactsMatchReference(edges, refBox(unit * s, edge1), refBox(unit * s, edge2),
                                        1e-5 * double(s), 1e-5 * double(s));
        EXPECT_NEAR(edges.list.m_contacts[0].distance, -0.1f * s, 4.0f * tolerance);
        EXPECT_TRUE(vec3Near(edges.list.m_contacts[0].pointOnB,
                             far + klVector3(0, 0.5f * root2 - 0.1f, 0) * s, 4.0f * tolerance));

        // Equal squares turned 45 degrees against each other clip to an octagon: four of its eight corners,
        // the first (deepest) one first, then one a quarter turn further each.
        const klTransform turned(klQuaternion(klVector3(0, 1, 0), 0.78539816f),
                                 far + klVector3(0, 0.99f * s, 0));
        const BoxRun octagon = collideBoxes(unit * s, identity, unit * s, turned);
        EXPECT_EQ(octagon.code, 2);
        const std::vector<Contact>& corners = octagon.list.m_contacts;
        ASSERT_EQ(corners.size(), 4u);
        const float firstAngle =
            std::atan2(corners[0].pointOnB.z() - far.z(), corners[0].pointOnB.x() - far.x());
        for (int i = 0; i < 4; ++i)
        {
            const klVector3 local = (corners[size_t(i)].pointOnB - far) / s;
            EXPECT_NEAR(local.y(), 0.49f, 1e-5f);
            // An octagon corner lies on box 1's face edge and on box 2's square.
            EXPECT_NEAR(std::max(std::fabs(local.x()), std::fabs(local.z())), 0.5f, 1e-5f);
            EXPECT_NEAR(std::fabs(local.x()) + std::fabs(local.z()), 0.5f * root2, 1e-5f);
            const float turn = std::remainder(
                std::atan2(local.z(), local.x()) - firstAngle - float(i) * 1.5707964f, 6.2831853f);
            EXPECT_LT(std::fabs(turn), 0.4f) << i;
        }
    }
}

TEST(BoxBoxDetector, BoxesSeparatedAlongAnyOfTheFifteenAxesReportNothing)
{
    std::mt19937 random(3);
    const klVector3 ha(0.7f, 0.3f, 0.5f);
    const klVector3 hb(0.2f, 0.6f, 0.4f);
    for (int trial = 0; trial < 20; ++trial)
    {
        const klTransform ta(randomRotation(random), klVector3(5.0f, -3.0f, 2.0f));
        const klTransform tb0(randomRotation(random), ta.getOrigin());
        const RefConvex a = refBox(ha, ta);
        const RefConvex b0 = refBox(hb, tb0);
        std::vector<RefVec> axes;
        for (int i = 0; i < 3; ++i)
        {
            axes.push_back(a.worldAxis(i));
            axes.push_back(b0.worldAxis(i));
            for (int j = 0; j < 3; ++j)
            {
                axes.push_back(refCross(a.worldAxis(i), b0.worldAxis(j)).normalized());
            }
        }
        for (size_t k = 0; k < axes.size(); ++k)
        {
            // Just beyond touching along this axis: the two projection radii plus a small gap.
            const RefVec& u = axes[k];
            const double reach =
                a.supportValue(u) - u.dot(a.pose.origin) + b0.supportValue(u) - u.dot(b0.pose.origin);
            const klTransform tb(tb0.getBasis(), (RefVec(ta.getOrigin()) + u * (reach + 1e-3)).toFloat());
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " axis " << k);
            const BoxRun run = collideBoxes(ha, ta, hb, tb);
            EXPECT_EQ(run.code, 0);
            EXPECT_EQ(run.list.m_contacts.size(), 0u);
        }
    }
}

namespace
{

/// A pose that puts a box of half extents small near the surface of the box large placed by largePose: at a
/// random point of a face, an edge or a corner, moved out along the surface's outward direction by a
/// fraction of its own size (negative: into the large box).
klTransform nearSurface(std::mt19937& random, const klVector3& large, const klTransform& largePose,
                        const klVector3& small)
{
    klVector3 local;
    klVector3 outward(0, 0, 0);
    const int face = int(random() % 3);
    const int snapped = int(random() % 3); // 0: face, 1: edge, 2: corner
    for (int i = 0; i < 3; ++i)
    {
        const bool onBoundary = i == face || (snapped >= 1 && i == (face + 1) % 3) || snapped == 2;
        const float sign = (random() & 1) != 0 ? 1.0f : -1.0f;
        local[i] = onBoundary ? sign * large[i] : rangeFloat(random, -large[i], large[i]);
        outward[i] = onBoundary ? sign : 0.0f;
    }
    const float offset = rangeFloat(random, -0.9f, 1.3f) * small.length();
    return klTransform(randomRotation(random),
                       largePose(local) + largePose.getBasis() * outward.normalized() * offset);
}

} // namespace

TEST(BoxBoxDetector, RandomPairsMatchTheSeparatingAxisReference)
{
    struct SizeCase
    {
        const char* name;
        klVector3 halfA;
        klVector3 halfB;
        float far;
    };

    const SizeCase cases[] = {
        {"small", klVector3(0.006f, 0.004f, 0.005f), klVector3(0.003f, 0.007f, 0.005f), 0.1f},
        {"unit", klVector3(0.6f, 0.4f, 0.5f), klVector3(0.3f, 0.7f, 0.5f), 100.0f},
        {"large, far", klVector3(600, 400, 500), klVector3(300, 700, 500), 1e5f},
        {"100 against 0.01", klVector3(100, 80, 90), klVector3(0.01f, 0.008f, 0.006f), 1000.0f},
        {"0.01 against 100", klVector3(0.01f, 0.012f, 0.006f), klVector3(100, 90, 80), 1000.0f},
    };
    std::mt19937 random(17);
    for (const SizeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool aIsLarger = c.halfA.length() >= c.halfB.length();
        const klVector3& large = aIsLarger ? c.halfA : c.halfB;
        const klVector3& small = aIsLarger ? c.halfB : c.halfA;
        // Float poses far from the origin carry rounding of their position's size.
        const double tolerance = 2e-5 * double(small.length()) + 4e-7 * double(c.far + large.length());
        // Clipped points are found in the reference face's frame: an incident edge nearly parallel to a
        // clipping line amplifies the rounding of coordinates of the large box's size.
        const double pointTolerance = tolerance + 5e-6 * double(large.length());
        int faceCases = 0;
        int edgeCases = 0;
        int apart = 0;
        for (int i = 0; i < 300; ++i)
        {
            SCOPED_TRACE(i);
            const klTransform largePose(randomRotation(random),
                                        randomUnitVectorOf<klVector3>(random) * c.far);
            const klTransform smallPose = nearSurface(random, large, largePose, small);
            const klTransform& ta = aIsLarger ? largePose : smallPose;
            const klTransform& tb = aIsLarger ? smallPose : largePose;
            const RefConvex a = refBox(c.halfA, ta);
            const RefConvex b = refBox(c.halfB, tb);
            const BoxRun run = collideBoxes(c.halfA, ta, c.halfB, tb);
            const BoxAxes axes = refBoxAxes(a, b);
            const double least = std::min(axes.faceOverlap, axes.edgeOverlap);
            if (least < -tolerance)
            {
                ++apart;
                EXPECT_EQ(run.list.m_contacts.size(), 0u);
            }
            else if (least > tolerance)
            {
                expectBoxContactsMatchReference(run, a, b, tolerance, pointTolerance);
                run.code > 6 ? ++edgeCases : ++faceCases;
            }
        }
        // The random poses really mix face contacts, edge contacts and misses.
        EXPECT_GT(faceCases, 20);
        EXPECT_GT(edgeCases, 5);
        EXPECT_GT(apart, 20);
    }
}

TEST(BoxBoxDetector, DegenerateInputReportsNothingOrFiniteContacts)
{
    const klTransform at(klMatrix3x3::getIdentity(), klVector3(1, 2, 3));
    const float nan = std::nanf("");

    struct DegenerateCase
    {
        const char* name;
        klVector3 halfA;
        klVector3 halfB;
        klTransform poseB;
    };

    const DegenerateCase cases[] = {
        {"coincident", klVector3(1, 1, 1), klVector3(1, 1, 1), at},
        {"zero size", klVector3(0, 0, 0), klVector3(0, 0, 0), at},
        {"flat", klVector3(1, 0, 1), klVector3(1, 1, 1), at},
        {"NaN pose", klVector3(1, 1, 1), klVector3(1, 1, 1),
         klTransform(klMatrix3x3::getIdentity(), klVector3(nan, 0, 0))},
    };
    for (const DegenerateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const BoxRun run = collideBoxes(c.halfA, at, c.halfB, c.poseB);
        EXPECT_LE(run.list.m_contacts.size(), 4u);
        for (const Contact& contact : run.list.m_contacts)
        {
            EXPECT_TRUE(std::isfinite(contact.distance));
            EXPECT_TRUE(std::isfinite(contact.pointOnB.length2()));
            EXPECT_NEAR(contact.normalOnB.length(), 1.0f, 1e-5f);
        }
    }
    // Coincident equal boxes overlap by their full size along the first face axis.
    const BoxRun coincident = collideBoxes(klVector3(1, 1, 1), at, klVector3(1, 1, 1), at);
    EXPECT_EQ(coincident.code, 1);
    ASSERT_EQ(coincident.list.m_contacts.size(), 4u);
    EXPECT_FLOAT_EQ(coincident.list.m_contacts[0].distance, -2.0f);
}

namespace
{

/// Closest point of a triangle to p (the usual Voronoi-region walk, in double).
RefVec refClosestOnTriangle(const RefVec& p, const RefVec& a, const RefVec& b, const RefVec& c)
{
    const RefVec ab = b - a;
    const RefVec ac = c - a;
    const RefVec ap = p - a;
    const double d1 = ab.dot(ap);
    const double d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0)
    {
        return a;
    }
    const RefVec bp = p - b;
    const double d3 = ab.dot(bp);
    const double d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3)
    {
        return b;
    }
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0)
    {
        return a + ab * (d1 / (d1 - d3));
    }
    const RefVec cp = p - c;
    const double d5 = ab.dot(cp);
    const double d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6)
    {
        return c;
    }
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0)
    {
        return a + ac * (d2 / (d2 - d6));
    }
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
    {
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    }
    const double denom = 1.0 / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

} // namespace

TEST(SphereTriangleDetector, FaceEdgesAndVerticesFromBothSidesMatchTheClosedForm)
{
    // Centres in the triangle's frame, as barycentric-style offsets: above the face, beyond each edge, beyond
    // each corner, exactly on an edge and on a corner, and out of reach.
    const klVector3 corners[3] = {klVector3(0, 0, 0), klVector3(2, 0, 0), klVector3(0, 2, 0)};

    struct SphereCase
    {
        const char* name;
        klVector3 centre;
        bool contact;
    };

    const SphereCase cases[] = {
        {"above the face", klVector3(0.5f, 0.5f, 0.5f), true},
        {"below the face", klVector3(0.5f, 0.5f, -0.5f), true},
        {"1.2 above", klVector3(0.5f, 0.5f, 1.2f), false},
        {"beyond edge 0", klVector3(1.0f, -0.6f, 0.3f), true},
        {"beyond edge 1", klVector3(1.4f, 1.4f, -0.3f), true},
        {"beyond edge 2", klVector3(-0.5f, 1.0f, 0.4f), true},
        {"beyond corner 0", klVector3(-0.4f, -0.5f, 0.2f), true},
        {"beyond corner 1, below", klVector3(2.5f, -0.3f, -0.2f), true},
        {"beyond corner 2", klVector3(-0.2f, 2.6f, 0.1f), true},
        {"near two edges at corner 1", klVector3(2.3f, 0.2f, 0.5f), true},
        {"exactly on edge 0", klVector3(1.0f, 0.0f, 0.0f), true},
        {"exactly on corner 2", klVector3(0.0f, 2.0f, 0.0f), true},
        {"in the plane beyond edge 1", klVector3(1.5f, 1.5f, 0.0f), true},
        {"beyond reach of an edge", klVector3(1.0f, -1.1f, 0.1f), false},
    };
    const float scales[] = {0.01f, 1.0f, 1000.0f};
    std::mt19937 random(5);
    for (float s : scales)
    {
        klTriangleShape triangle(corners[0] * s, corners[1] * s, corners[2] * s);
        klSphereShape sphere(1.0f * s);
        SphereTriangleDetector detector(&sphere, &triangle, 0.02f * s);
        for (const SphereCase& c : cases)
        {
            SCOPED_TRACE(::testing::Message() << c.name << " at scale " << s);
            const klTransform triangleTransform(randomRotation(random), klVector3(40, -20, 70) * s);
            klDiscreteCollisionDetectorInterface::QueryInput input;
            input.m_transformA = klTransform(randomRotation(random), triangleTransform(c.centre * s));
            input.m_transformB = triangleTransform;
            const RefPose pose(triangleTransform);
            const RefVec centre(input.m_transformA.getOrigin());
            const RefVec closest = refClosestOnTriangle(centre, pose.toWorld(RefVec(corners[0] * s)),
                                                        pose.toWorld(RefVec(corners[1] * s)),
                                                        pose.toWorld(RefVec(corners[2] * s)));
            const double gap = (centre - closest).length();
            const double tolerance = 1e-5 * double(s);
            for (bool swap : {false, true})
            {
                ContactList list;
                detector.findClosestPoints(input, list, nullptr, swap);
                ASSERT_EQ(list.m_contacts.size(), c.contact ? 1u : 0u) << swap;
                if (!c.contact)
                {
                    continue;
                }
                const Contact& contact = list.m_contacts[0];
                EXPECT_NEAR(double(contact.distance), gap - double(s), tolerance);
                const RefVec normal = swap ? RefVec(contact.normalOnB) * -1.0 : RefVec(contact.normalOnB);
                EXPECT_NEAR(normal.length(), 1.0, 1e-6);
                // A centre on the triangle (to rounding) has no direction to its closest point: any unit
                // normal will do there.
                const RefVec towardsCentre = gap > tolerance ? (centre - closest) * (1.0 / gap) : normal;
                EXPECT_TRUE(vecNear(normal, towardsCentre, 1e-4));
                // Without swap the point lies on the triangle, with swap on the sphere's surface.
                const RefVec expectedPoint = swap ? centre - towardsCentre * double(s) : closest;
                EXPECT_TRUE(vecNear(RefVec(contact.pointOnB), expectedPoint, 10.0 * tolerance)) << swap;
            }
        }
    }
}

TEST(SphereTriangleDetector, DegenerateTrianglesAndSpheresReportNothing)
{
    klSphereShape sphere(1.0f);
    klSphereShape point(0.0f);
    klTriangleShape valid(klVector3(0, 0, 0), klVector3(1, 0, 0), klVector3(0, 1, 0));
    klTriangleShape line(klVector3(0, 0, 0), klVector3(1, 0, 0), klVector3(2, 0, 0));
    klTriangleShape dot(klVector3(1, 1, 1), klVector3(1, 1, 1), klVector3(1, 1, 1));
    klTriangleShape nan(klVector3(0, 0, 0), klVector3(std::nanf(""), 0, 0), klVector3(0, 1, 0));

    struct DegenerateCase
    {
        const char* name;
        const klSphereShape* sphere;
        const klTriangleShape* triangle;
    };

    const DegenerateCase cases[] = {
        {"zero area, on a line", &sphere, &line},
        {"zero area, a point", &sphere, &dot},
        {"NaN corner", &sphere, &nan},
        {"zero radius on the face", &point, &valid},
    };
    for (const DegenerateCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        SphereTriangleDetector detector(c.sphere, c.triangle, 0.02f);
        klDiscreteCollisionDetectorInterface::QueryInput input;
        input.m_transformA.setOrigin(klVector3(0.2f, 0.2f, 0.0f));
        ContactList list;
        detector.findClosestPoints(input, list, nullptr, false);
        EXPECT_EQ(list.m_contacts.size(), 0u);
    }
}

namespace
{

/// A world fixture that reads back the one manifold of a pair.
class PrimitivePairTest : public OwningWorldTest
{
protected:
    void SetUp() override { g_defaultContactBreakingThreshold = 0.02f; }

    const klContactManifold* onlyManifold()
    {
        return m_dispatcher.getManifoldCount() == 1 ? m_dispatcher.getManifold(0) : nullptr;
    }
};

} // namespace

TEST_F(PrimitivePairTest, SpheresMeetInClosedFormAtEveryScale)
{
    struct SphereSphereCase
    {
        const char* name;
        klVector3 offset; // object0's centre minus object1's, for unit radii
        bool contact;
        klVector3 normal;
        float distance;
    };

    const SphereSphereCase cases[] = {
        {"1.5 apart", klVector3(1.5f, 0, 0), true, klVector3(1, 0, 0), -0.5f},
        {"slanted", klVector3(0, -0.9f, 1.2f), true, klVector3(0, -0.6f, 0.8f), -0.5f},
        {"coincident", klVector3(0, 0, 0), true, klVector3(1, 0, 0), -2.0f},
        {"touching", klVector3(0, 0, -2.0f), true, klVector3(0, 0, -1), 0.0f},
        {"apart", klVector3(0, 2.1f, 0), false, klVector3(), 0.0f},
    };
    // Powers of two keep the touching case exact, positions included.
    const float scales[] = {1.0f / 128.0f, 1.0f, 1024.0f};
    for (float s : scales)
    {
        klSphereShape* sphere = keepShape(new klSphereShape(1.0f * s));
        for (const SphereSphereCase& c : cases)
        {
            SCOPED_TRACE(::testing::Message() << c.name << " at scale " << s);
            const klVector3 base = klVector3(-300.0f, 200.0f, 100.0f) * s;
            klCollisionObject* one = addObject(sphere, klTransform(klMatrix3x3::getIdentity(), base));
            klCollisionObject* zero =
                addObject(sphere, klTransform(klMatrix3x3::getIdentity(), base + c.offset * s));
            m_world.performDiscreteCollisionDetection();
            // Spheres apart may have no pair at all: their boxes grow by an absolute 0.02 only.
            const klContactManifold* manifold = onlyManifold();
            ASSERT_TRUE(manifold != nullptr || !c.contact);
            ASSERT_EQ(manifold != nullptr ? manifold->getPointCount() : 0, c.contact ? 1 : 0);
            if (c.contact)
            {
                // The manifold holds the objects in the pair's order, lower proxy first.
                const klContactPoint& point = manifold->getPoint(0);
                // Coincident centres get (1, 0, 0) from object1 towards object0 whatever their order.
                const bool coincident = c.offset.isZero();
                const float sign = manifold->getObject0() == zero || coincident ? 1.0f : -1.0f;
                EXPECT_TRUE(vec3Near(point.m_normalOnB * sign, c.normal, 1e-5f));
                EXPECT_NEAR(point.m_distance, c.distance * s, 4e-6f * s + 1e-6f * base.length());
                const klCollisionObject* b = manifold->getObject1();
                EXPECT_NEAR((point.m_worldOnB - b->getWorldTransform().getOrigin()).length(), s,
                            4e-6f * s + 1e-6f * base.length());
            }
            m_world.removeObject(zero);
            m_world.removeObject(one);
        }
    }
}

TEST_F(PrimitivePairTest, SpheresMovingApartLoseTheirPointOnTheNextPass)
{
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    addObject(sphere, klTransform(klMatrix3x3::getIdentity(), klVector3(0, 0, 0)));
    klCollisionObject* moving =
        addObject(sphere, klTransform(klMatrix3x3::getIdentity(), klVector3(1.9f, 0, 0)));
    m_world.performDiscreteCollisionDetection();
    ASSERT_NE(onlyManifold(), nullptr);
    EXPECT_EQ(onlyManifold()->getPointCount(), 1);
    // 0.038 apart: the old point is beyond the breaking threshold (0.02 times sqrt(3)), the boxes (grown by
    // 0.02 each) still overlap, and no new point is reported.
    moving->getWorldTransform().setOrigin(klVector3(2.038f, 0, 0));
    m_world.performDiscreteCollisionDetection();
    ASSERT_NE(onlyManifold(), nullptr);
    EXPECT_EQ(onlyManifold()->getPointCount(), 0);
}

TEST_F(PrimitivePairTest, SphereAndTriangleMeetInEitherOrder)
{
    klTriangleShape* triangle =
        keepShape(new klTriangleShape(klVector3(-2, 0, -2), klVector3(2, 0, -2), klVector3(0, 0, 3)));
    klSphereShape* sphere = keepShape(new klSphereShape(1.0f));
    // Which object comes first follows from the proxies; both orders are made by adding them both ways.
    for (bool triangleFirst : {true, false})
    {
        SCOPED_TRACE(triangleFirst ? "triangle added first" : "sphere added first");
        const klTransform trianglePose(klMatrix3x3::getIdentity(), klVector3(10, 5, 0));
        const klTransform spherePose(klMatrix3x3::getIdentity(), klVector3(10, 5.6f, 0));
        klCollisionObject* t = triangleFirst ? addObject(triangle, trianglePose) : nullptr;
        klCollisionObject* b = addObject(sphere, spherePose);
        if (t == nullptr)
        {
            t = addObject(triangle, trianglePose);
        }
        m_world.performDiscreteCollisionDetection();
        const klContactManifold* manifold = onlyManifold();
        ASSERT_NE(manifold, nullptr);
        ASSERT_EQ(manifold->getPointCount(), 1);
        const klContactPoint& point = manifold->getPoint(0);
        EXPECT_NEAR(point.m_distance, -0.4f, 1e-5f);
        const bool triangleIsA = manifold->getObject0() == t;
        EXPECT_EQ(triangleIsA, triangleFirst);
        // Normal from object1 towards object0, point on object1: on the triangle or on the sphere.
        EXPECT_TRUE(vec3Near(point.m_normalOnB, klVector3(0, triangleIsA ? -1.0f : 1.0f, 0), 1e-6f));
        EXPECT_TRUE(vec3Near(point.m_worldOnB, klVector3(10, triangleIsA ? 4.6f : 5.0f, 0), 1e-5f));
        m_world.removeObject(t);
        m_world.removeObject(b);
    }
}

TEST_F(PrimitivePairTest, BoxPairThatCouldNotCollideWhenBuiltNeverGetsAManifold)
{
    klBoxShape box(klVector3(1, 1, 1));
    klCollisionObject a;
    klCollisionObject b;
    a.setShape(&box);
    b.setShape(&box);
    b.getWorldTransform().setOrigin(klVector3(1.5f, 0, 0));
    a.setActivationStateForced(ACTIVATION_SLEEPING);
    b.setActivationStateForced(ACTIVATION_DISABLED);
    klCollisionAlgorithm* algorithm = m_dispatcher.createAlgorithmFor(&a, &b);
    ASSERT_NE(algorithm, nullptr);
    EXPECT_LE(int(sizeof(klBoxBoxCollisionAlgorithm)), m_configuration.getAlgorithmPool()->getElementSize());
    EXPECT_LE(int(sizeof(klSphereTriangleCollisionAlgorithm)),
              m_configuration.getAlgorithmPool()->getElementSize());
    // Woken up later, the pair still has no manifold through this algorithm.
    a.setActivationStateForced(ACTIVATION_ACTIVE);
    klManifoldResult result(&a, &b);
    algorithm->generateContacts(&a, &b, m_world.getDispatchInfo(), &result);
    klManifoldArray manifolds;
    algorithm->collectManifolds(manifolds);
    EXPECT_EQ(manifolds.size(), 0);
    EXPECT_EQ(result.getManifold(), nullptr);
    EXPECT_EQ(m_dispatcher.getManifoldCount(), 0);
    algorithm->~klCollisionAlgorithm();
    m_dispatcher.releaseAlgorithmStorage(algorithm);
}

TEST_F(PrimitivePairTest, StackedBoxesKeepFourCornerPointsOverPasses)
{
    klBoxShape* box = keepShape(new klBoxShape(klVector3(1, 0.5f, 1)));
    const klVector3 base(500, -200, 300);
    addObject(box, klTransform(klMatrix3x3::getIdentity(), base));
    addObject(box, klTransform(klQuaternion(klVector3(0, 1, 0), 0.3f), base + klVector3(0.1f, 0.99f, -0.1f)));
    for (int pass = 0; pass < 4; ++pass)
    {
        m_world.performDiscreteCollisionDetection();
    }
    const klContactManifold* manifold = onlyManifold();
    ASSERT_NE(manifold, nullptr);
    ASSERT_EQ(manifold->getPointCount(), 4);
    for (int i = 0; i < 4; ++i)
    {
        const klContactPoint& point = manifold->getPoint(i);
        EXPECT_NEAR(point.m_distance, -0.01f, 1e-4f);
        EXPECT_NEAR(std::fabs(point.m_normalOnB.y()), 1.0f, 1e-6f);
        EXPECT_NEAR(point.m_worldOnB.y(),
                    base.y() + (manifold->getObject1()->getWorldTransform().getOrigin().y() > base.y() + 0.5f
                                    ? 0.49f
                                    : 0.5f),
                    1e-4f);
        // The same points are merged every pass, not added again.
        EXPECT_EQ(point.m_age, 4);
    }
}
