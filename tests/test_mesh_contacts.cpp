// Contacts of convex objects with meshes (a flat quad, a height field, the scanned bunny) and of compounds,
// checked against brute-force distances to every triangle.

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleIndexVertexArray.h"
#include "collision/world/klCompoundCollisionAlgorithm.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klContactPoint.h"
#include "collision/world/klManifoldResult.h"
#include "demo/MeshScene.h"
#include "math/klTransform.h"
#include "support/OwningWorldTest.h"
#include "support/VectorAssertions.h"
#include "support/klCountingAllocator.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

/// Closest point of triangle abc to p (Ericson, Real-Time Collision Detection, 5.1.5).
klVector3 closestOnTriangle(const klVector3& p, const klVector3& a, const klVector3& b, const klVector3& c)
{
    // The dot products d1 to d6 measure p from each corner in turn along the edges ab and ac. They
    // sort p into a corner, an edge or the face; the face formula holds only once the others are
    // ruled out, so the order of the tests matters.
    const klVector3 ab = b - a;
    const klVector3 ac = c - a;
    const klVector3 ap = p - a;
    const float d1 = ab.dot(ap);
    const float d2 = ac.dot(ap);
    if (d1 <= 0.0f && d2 <= 0.0f)
    {
        return a;
    }
    const klVector3 bp = p - b;
    const float d3 = ab.dot(bp);
    const float d4 = ac.dot(bp);
    if (d3 >= 0.0f && d4 <= d3)
    {
        return b;
    }
    // vc is the unscaled weight of corner c; zero or less puts p on the far side of ab from c.
    // With a = (0,0,0), b = (1,0,0), c = (0,1,0) and p = (0.5,-1,0), d1 = 0.5, d2 = -1, d3 = -0.5
    // and d4 = -1, so vc = -1.
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
    {
        // d1 - d3 equals the squared length of ab, so the quotient is the fraction of the way from
        // a to b: 0.5 / 1 in the example above.
        return a + ab * (d1 / (d1 - d3));
    }
    const klVector3 cp = p - c;
    const float d5 = ab.dot(cp);
    const float d6 = ac.dot(cp);
    if (d6 >= 0.0f && d5 <= d6)
    {
        return c;
    }
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
    {
        return a + ac * (d2 / (d2 - d6));
    }
    // The same test for edge bc, where d4 - d3 and d5 - d6 are p's projections onto bc taken from
    // b and from c; their sum is the squared length of bc.
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f)
    {
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
    }
    // The three weights are scaled to add up to one, so a needs no term of its own: it gets what b
    // and c leave over.
    const float denom = 1.0f / (va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

/// A mesh with its storage; corners in world space for the brute-force distances.
struct ContactMesh
{
    // The arguments are moved into the members first, and the counts and pointers are then read
    // from the members, since the moved-from arguments no longer hold the data. The strides are in
    // bytes. The array and the shape are given addresses inside this object, so it has to stay
    // where it was built.
    ContactMesh(std::vector<float> vertices, std::vector<int> indices)
        : m_vertices(std::move(vertices))
        , m_indices(std::move(indices))
        , m_array(int(m_indices.size() / 3), m_indices.data(), 3 * int(sizeof(int)),
                  int(m_vertices.size() / 3), m_vertices.data(), 3 * int(sizeof(float)))
        , m_shape(&m_array)
    {
    }

    klVector3 vertex(int index) const
    {
        return klVector3(m_vertices[3 * index], m_vertices[3 * index + 1], m_vertices[3 * index + 2]);
    }

    /// Distance from p to the nearest triangle (the mesh stands at the origin, unrotated).
    float distance(const klVector3& p) const
    {
        // The result is unsigned, so a point under the surface also gets a positive distance and
        // callers must supply the sign. A mesh without triangles yields 1e30.
        float best = 1e30f;
        for (size_t t = 0; t < m_indices.size(); t += 3)
        {
            const klVector3 q = closestOnTriangle(p, vertex(m_indices[t]), vertex(m_indices[t + 1]),
                                                  vertex(m_indices[t + 2]));
            best = std::fmin(best, (q - p).length());
        }
        return best;
    }

    // Members are initialised in the order of declaration: the two vectors must stand before
    // m_array, which takes their data pointers, and m_array before m_shape, which takes its
    // address.
    std::vector<float> m_vertices;
    std::vector<int> m_indices;
    klTriangleIndexVertexArray m_array;
    klBvhTriangleMeshShape m_shape;
};

ContactMesh flatQuad()
{
    // A square of side 20 in the plane y = 0, split along the diagonal from corner 0 to corner 2.
    // Both triangles are wound so that their normals point up, along +y.
    return ContactMesh({-10, 0, -10, 10, 0, -10, 10, 0, 10, -10, 0, 10}, {0, 2, 1, 0, 3, 2});
}

/// A gentle height field y = 0.3 sin(x / 2) cos(z / 3) on a 41 x 41 grid over [-10, 10]^2.
float heightAt(float x, float z)
{
    return 0.3f * std::sin(x * 0.5f) * std::cos(z / 3.0f);
}

ContactMesh heightField()
{
    std::vector<float> vertices;
    std::vector<int> indices;
    const int n = 41;
    for (int i = 0; i < n; ++i)
    {
        for (int j = 0; j < n; ++j)
        {
            // Columns run along x and rows along z, 0.5 apart: j = 0 gives -10, j = 1 gives -9.5
            // and j = 40 gives 10. Vertex (i, j) lands at index i * n + j.
            const float x = -10.0f + 20.0f * float(j) / float(n - 1);
            const float z = -10.0f + 20.0f * float(i) / float(n - 1);
            vertices.insert(vertices.end(), {x, heightAt(x, z), z});
        }
    }
    for (int i = 0; i + 1 < n; ++i)
    {
        for (int j = 0; j + 1 < n; ++j)
        {
            const int a = i * n + j;
            // Each cell becomes two triangles with upward normals. The first cell, a = 0, gives
            // (0, 41, 1) and (1, 41, 42); the loops stop one short of n because a + n + 1 reaches
            // into the next row and column.
            indices.insert(indices.end(), {a, a + n, a + 1, a + 1, a + n, a + n + 1});
        }
    }
    return ContactMesh(vertices, indices);
}

klTransform placedAt(const klVector3& origin)
{
    klTransform pose;
    pose.setIdentity();
    pose.setOrigin(origin);
    return pose;
}

class MeshContacts : public OwningWorldTest
{
protected:
    // The threshold is a global, so it is set before each test rather than relying on whatever
    // value an earlier test left behind.
    void SetUp() override { g_defaultContactBreakingThreshold = 0.02f; }

    void TearDown() override
    {
        // Tests that loop over cases also call this by hand and then clear m_objects. The objects
        // must leave the world before they are destroyed, and the emptied list keeps the later
        // call by the test framework from removing them twice.
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
        {
            m_world.removeObject(it->get());
        }
    }

    /// The manifold of the pair, checked to hold the convex object first; null when there is none.
    const klContactManifold* manifoldWith(const klCollisionObject* convex)
    {
        for (int i = 0; i < m_dispatcher.getManifoldCount(); ++i)
        {
            const klContactManifold* manifold = m_dispatcher.getManifold(i);
            // A manifold can be present with no points, so empty ones are passed over. One that
            // holds the convex object second is passed over too, which makes the callers' null
            // check also a check of the order.
            if (manifold->getPointCount() > 0 && manifold->getObject0() == convex)
            {
                return manifold;
            }
        }
        return nullptr;
    }

    /// Runs detection and checks every point against the mesh and the sphere; returns the deepest distance.
    float checkSphereOnMesh(const ContactMesh& mesh, const klVector3& centre, float radius)
    {
        klSphereShape* sphere = keepShape(new klSphereShape(radius));
        klCollisionObject* ball = addObject(sphere, placedAt(centre));
        addObject(const_cast<klBvhTriangleMeshShape*>(&mesh.m_shape), placedAt(klVector3(0, 0, 0)))
            ->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
        m_world.performDiscreteCollisionDetection();
        const klContactManifold* manifold = manifoldWith(ball);
        // A fatal assertion cannot be used in a function that returns a value, so the loop below
        // guards against null itself. The 1e30 then returned fails the caller's comparison.
        EXPECT_NE(manifold, nullptr);
        float deepest = 1e30f;
        for (int p = 0; manifold != nullptr && p < manifold->getPointCount(); ++p)
        {
            const klContactPoint& point = manifold->getPoint(p);
            // The sphere is object 0 and the mesh object 1, so side B of each point must lie on a
            // triangle and side A at one radius from the centre.
            EXPECT_NEAR(mesh.distance(point.m_worldOnB), 0.0f, 2.0e-3f);
            EXPECT_NEAR((point.m_worldOnA - centre).length(), radius, 2.0e-3f);
            EXPECT_GE(point.m_partB, 0);
            // Overlap counts as negative distance, so the smallest value is the deepest contact.
            deepest = std::fmin(deepest, point.m_distance);
        }
        return deepest;
    }
};

} // namespace

TEST_F(MeshContacts, SphereRestsOnQuadHeightFieldAndBunny)
{
    MeshData bunnyData;
    std::string error;
    ASSERT_TRUE(loadObjMesh(std::string(KELVRA_TEST_DATA_DIR) + "/bunny.obj", bunnyData, error)) << error;
    ContactMesh bunny(bunnyData.m_vertices, bunnyData.m_indices);
    ContactMesh quad = flatQuad();
    ContactMesh field = heightField();
    // The bunny's top: the highest vertex, approached from above.
    klVector3 top = bunny.vertex(0);
    for (size_t v = 0; v < bunnyData.m_vertices.size() / 3; ++v)
    {
        if (bunny.vertex(int(v)).y() > top.y())
        {
            top = bunny.vertex(int(v));
        }
    }

    // Each centre is a little closer to the surface than the radius. The crest case uses x = 3.1
    // because sin(x / 2) peaks near x = 3.14; on the slope the nearest triangle need not be the
    // one straight below.
    struct
    {
        const char* name;
        const ContactMesh* mesh;
        klVector3 centre;
        float radius;
    } const CASES[] = {
        {"flat quad", &quad, klVector3(1.0f, 0.49f, 2.0f), 0.5f},
        {"height field crest", &field, klVector3(3.1f, heightAt(3.1f, 0.0f) + 0.95f, 0.0f), 1.0f},
        {"height field slope", &field, klVector3(-1.3f, heightAt(-1.3f, 2.0f) + 0.45f, 2.0f), 0.5f},
        {"bunny top", &bunny, top + klVector3(0.0f, 0.48f, 0.0f), 0.5f},
    };

    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        // Penetration is the centre's distance to the mesh less the radius: 0.49 - 0.5 = -0.01 for
        // the flat quad. The assertion after it makes sure that the case really overlaps, as a
        // contact is demanded next.
        const float expected = c.mesh->distance(c.centre) - c.radius;
        ASSERT_LT(expected, 0.0f);
        const float deepest = checkSphereOnMesh(*c.mesh, c.centre, c.radius);
        EXPECT_NEAR(deepest, expected, 2.0e-3f);
        // The world is emptied between cases, so that the next sphere meets only its own mesh.
        TearDown();
        m_objects.clear();
    }
}

TEST_F(MeshContacts, BoxRestsOnQuadAndHeightFieldWithItsCorners)
{
    ContactMesh quad = flatQuad();
    ContactMesh field = heightField();
    const klVector3 halfExtents(0.5f, 0.25f, 0.5f);

    struct
    {
        const char* name;
        const ContactMesh* mesh;
        klVector3 centre;
    } const CASES[] = {
        {"flat quad", &quad, klVector3(2.0f, 0.24f, -1.0f)},
        {"height field", &field, klVector3(4.0f, heightAt(4.0f, 1.0f) + 0.2f, 1.0f)},
    };

    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        klBoxShape* box = keepShape(new klBoxShape(halfExtents));
        klCollisionObject* block = addObject(box, placedAt(c.centre));
        addObject(&const_cast<ContactMesh*>(c.mesh)->m_shape, placedAt(klVector3(0, 0, 0)))
            ->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
        m_world.performDiscreteCollisionDetection();
        m_world.performDiscreteCollisionDetection();
        const klContactManifold* manifold = manifoldWith(block);
        ASSERT_NE(manifold, nullptr);
        EXPECT_GE(manifold->getPointCount(), 1);
        // Brute force: the deepest bottom corner below the surface, measured to the nearest triangle.
        float expected = 1e30f;
        for (float sx : {-1.0f, 1.0f})
        {
            for (float sz : {-1.0f, 1.0f})
            {
                const klVector3 corner =
                    c.centre + klVector3(sx * halfExtents.x(), -halfExtents.y(), sz * halfExtents.z());
                // The sign that distance() lacks: negative below the surface. heightAt() does not
                // describe the quad, so the quad is handled by name; its corners are known to be
                // below, at 0.24 - 0.25 = -0.01.
                const float below =
                    corner.y() < heightAt(corner.x(), corner.z()) || c.mesh == &quad ? -1.0f : 1.0f;
                expected = std::fmin(expected, below * c.mesh->distance(corner));
            }
        }
        float deepest = 1e30f;
        for (int p = 0; p < manifold->getPointCount(); ++p)
        {
            const klContactPoint& point = manifold->getPoint(p);
            EXPECT_NEAR(c.mesh->distance(point.m_worldOnB), 0.0f, 2.0e-3f);
            // On the box's surface, which the narrow phase rounds by the margin: the margin's distance
            // from the box shrunk by it.
            const klVector3 inner =
                halfExtents - klVector3(box->getMargin(), box->getMargin(), box->getMargin());
            // Subtracting the centre is enough to reach the box's own frame because the box is not
            // rotated.
            const klVector3 local = point.m_worldOnA - c.centre;
            klVector3 outside;
            for (int k = 0; k < 3; ++k)
            {
                // Per axis, how far the point sticks out of the shrunken box. A point on a flat
                // face exceeds it on one axis only, by the margin; at a rounded corner all three
                // axes add to the length.
                outside[k] = std::fmax(std::fabs(local[k]) - inner[k], 0.0f);
            }
            EXPECT_NEAR(outside.length(), box->getMargin(), 2.0e-3f);
            deepest = std::fmin(deepest, point.m_distance);
        }
        EXPECT_NEAR(deepest, expected, 3.0e-3f);
        TearDown();
        m_objects.clear();
        // Shapes go last, after the objects that refer to them.
        m_shapes.clear();
    }
}

TEST_F(MeshContacts, EachCompoundChildIsTestedAndDroppedWhenItLeaves)
{
    for (bool withTree : {true, false})
    {
        SCOPED_TRACE(withTree ? "child tree" : "no child tree");
        klCompoundShape* compound = keepShape(new klCompoundShape(withTree));
        klSphereShape* ball = keepShape(new klSphereShape(0.5f));
        klBoxShape* box = keepShape(new klBoxShape(klVector3(0.5f, 0.5f, 0.5f)));
        // Children are numbered in the order they are added, and the checks below rely on it. With
        // the body at y = 0.49, children 0 and 1 reach down to -0.01, while child 2 ends at 4.99.
        compound->addChildShape(placedAt(klVector3(-2.0f, 0.0f, 0.0f)), ball);
        compound->addChildShape(placedAt(klVector3(2.0f, 0.0f, 0.0f)), box);
        compound->addChildShape(placedAt(klVector3(0.0f, 5.0f, 0.0f)), ball);
        ContactMesh quad = flatQuad();
        klCollisionObject* body = addObject(compound, placedAt(klVector3(0.0f, 0.49f, 0.0f)));
        addObject(&quad.m_shape, placedAt(klVector3(0, 0, 0)))
            ->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
        m_world.performDiscreteCollisionDetection();
        // Both low children touch the quad, each into a manifold of its own; the high one gets nothing.
        int touching = 0;
        for (int i = 0; i < m_dispatcher.getManifoldCount(); ++i)
        {
            const klContactManifold* manifold = m_dispatcher.getManifold(i);
            for (int p = 0; p < manifold->getPointCount(); ++p)
            {
                const klContactPoint& point = manifold->getPoint(p);
                // Either object may come first in the manifold here, so the child index is read
                // from whichever side the compound is on.
                const bool compoundFirst = manifold->getObject0() == body;
                const int childIndex = compoundFirst ? point.m_indexA : point.m_indexB;
                EXPECT_TRUE(childIndex == 0 || childIndex == 1) << childIndex;
                EXPECT_NEAR(point.m_distance, -0.01f, 2.0e-3f);
                // One bit per child: children 0 and 1 give 1 | 2 = 3, however many points each
                // contributes.
                touching |= 1 << childIndex;
            }
        }
        EXPECT_EQ(touching, 3);
        // Lifted clear, the children lose their algorithms and the manifolds their points.
        body->setWorldTransform(placedAt(klVector3(0.0f, 3.0f, 0.0f)));
        m_world.performDiscreteCollisionDetection();
        // Points are counted, not manifolds, because an emptied manifold may still be listed. At y
        // = 3 the low children end at 2.5, far beyond the breaking threshold.
        int points = 0;
        for (int i = 0; i < m_dispatcher.getManifoldCount(); ++i)
        {
            points += m_dispatcher.getManifold(i)->getPointCount();
        }
        EXPECT_EQ(points, 0);
        TearDown();
        m_objects.clear();
    }
}

TEST_F(MeshContacts, RaysAndContactPassesOnMeshesAllocateNothingAfterWarmUp)
{
    ContactMesh field = heightField();
    klCompoundShape* compound = keepShape(new klCompoundShape());
    klSphereShape* ball = keepShape(new klSphereShape(0.5f));
    compound->addChildShape(placedAt(klVector3(-1.0f, 0.0f, 0.0f)), ball);
    compound->addChildShape(placedAt(klVector3(1.0f, 0.0f, 0.0f)), ball);
    addObject(&field.m_shape, placedAt(klVector3(0, 0, 0)))
        ->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
    // The surface is at about 0.14 under the ball at x = 1, which overlaps it, and at about -0.14
    // under the one at x = -1, which stays clear. The box sinks in as well and supplies further
    // points.
    addObject(compound, placedAt(klVector3(0.0f, 0.45f, 0.0f)));
    addObject(keepShape(new klBoxShape(klVector3(0.5f, 0.5f, 0.5f))), placedAt(klVector3(4.0f, 0.4f, 2.0f)));
    const auto castRays = [&]()
    {
        int hits = 0;
        for (int i = 0; i < 64; ++i)
        {
            // The rays start at x = -8 to 7.75 and run from y = 5 down to -5. The field lies
            // within 0.3 of zero and spans -10 to 10, so all 64 must hit.
            const klVector3 from(-8.0f + 0.25f * float(i), 5.0f, 1.0f);
            klCollisionWorld::ClosestRayResultCallback result(from, from - klVector3(0.0f, 10.0f, 0.0f));
            m_world.castRay(result.m_rayFrom, result.m_rayTo, result);
            hits += result.foundHit() ? 1 : 0;
        }
        return hits;
    };
    // Warm-up: the detection passes and one round of rays run before the counter exists, so
    // whatever they allocate is not counted.
    m_world.performDiscreteCollisionDetection();
    m_world.performDiscreteCollisionDetection();
    EXPECT_EQ(castRays(), 64);
    int points = 0;
    for (int i = 0; i < m_dispatcher.getManifoldCount(); ++i)
    {
        points += m_dispatcher.getManifold(i)->getPointCount();
    }
    // Shows that the passes have real contacts to work on; without any, a count of zero
    // allocations would prove little.
    EXPECT_GE(points, 3);
    klCountingAllocator counter;
    for (int pass = 0; pass < 3; ++pass)
    {
        m_world.performDiscreteCollisionDetection();
        castRays();
    }
    EXPECT_EQ(counter.total(), 0);
}

TEST_F(MeshContacts, ChildrenAddedOrRemovedLaterAreTestedFromTheNextPass)
{
    klCompoundShape* compound = keepShape(new klCompoundShape());
    klSphereShape* ball = keepShape(new klSphereShape(0.5f));
    compound->addChildShape(placedAt(klVector3(-2.0f, 0.0f, 0.0f)), ball);
    ContactMesh quad = flatQuad();
    // The compound must be added first, because the lambda below recognises it as m_objects[0].
    addObject(compound, placedAt(klVector3(0.0f, 0.49f, 0.0f)));
    addObject(&quad.m_shape, placedAt(klVector3(0, 0, 0)))
        ->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT);
    // Each call runs a detection pass of its own and returns the touching children as bits, so a
    // change to the compound shows up in the next call.
    const auto touchingChildren = [&]()
    {
        m_world.performDiscreteCollisionDetection();
        int children = 0;
        for (int i = 0; i < m_dispatcher.getManifoldCount(); ++i)
        {
            const klContactManifold* manifold = m_dispatcher.getManifold(i);
            for (int p = 0; p < manifold->getPointCount(); ++p)
            {
                const klContactPoint& point = manifold->getPoint(p);
                children |=
                    1 << (manifold->getObject0() == m_objects[0].get() ? point.m_indexA : point.m_indexB);
            }
        }
        return children;
    };
    EXPECT_EQ(touchingChildren(), 1);
    compound->addChildShape(placedAt(klVector3(2.0f, 0.0f, 0.0f)), ball);
    EXPECT_EQ(touchingChildren(), 3);
    // Removal moves the ball at x = 2 from index 1 to index 0, so the expected mask is 1 again. A
    // leftover point carrying the old index 1 would set bit 2 and fail the check.
    compound->removeChildShapeByIndex(0);
    // The former child 1 now has index 0; the removed child's points went with its algorithm.
    EXPECT_EQ(touchingChildren(), 1);
}
