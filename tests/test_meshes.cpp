// Triangle meshes: the ray-triangle callback, the hierarchy the mesh shape builds, and the world's ray
// query on meshes and scaled meshes, against a brute-force loop over every triangle.

#include "collision/narrowphase/klTriangleRaycastCallback.h"
#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klScaledBvhTriangleMeshShape.h"
#include "collision/shapes/klTriangleIndexVertexArray.h"
#include "collision/world/klCollisionWorld.h"
#include "demo/MeshScene.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "support/MeshReference.h"
#include "support/OwningWorldTest.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Casts rays and box queries at triangle meshes and compares the answers with independently
// computed ones. Most of the ray tests follow one path: build vertex and index arrays, wrap them
// in a mesh shape, put it in the world under a tilted pose, and turn the same arrays into
// world-space corners for a brute-force loop. One shared checker then fires seeded random rays at
// both and compares hit, fraction, normal, part and triangle index. Smaller tests use hand-made
// triangles with known answers for edges, degenerate input, empty storage and compounds, and a
// last one checks scene-file error texts. Meshes are locals in many tests, so their objects leave
// the world before the storage goes away.
const float MESH_NORMAL_TOLERANCE = 1.0e-3f;

/// Records every reported hit and keeps the closest, like the world's closest-hit callback.
class RecordingRaycast : public klTriangleRaycastCallback
{
public:
    // Flags go straight to the base class, which decides whether a crossing is reported at all.
    RecordingRaycast(const klVector3& from, const klVector3& to, unsigned int flags)
        : klTriangleRaycastCallback(from, to, flags)
    {
    }

    // Each report overwrites the one before, so the fields describe the last hit. That is also the
    // closest one only because farther triangles are not expected to be reported after a nearer
    // hit.
    float reportHit(const klVector3& normal, float fraction, int partId, int triangleIndex) override
    {
        ++m_reports;
        m_normal = normal;
        m_fraction = fraction;
        m_partId = partId;
        m_triangleIndex = triangleIndex;
        // Returning the hit's own fraction makes it the new limit; a larger value would let
        // triangles behind this one through.
        return fraction;
    }

    int m_reports = 0;
    klVector3 m_normal;
    float m_fraction = 1.0f;
    int m_partId = -1;
    int m_triangleIndex = -1;
};

/// The closest hit with the part and triangle it names, and the number of hits reported.
struct PartRecordingCallback : public klCollisionWorld::ClosestRayResultCallback
{
    // The segment ends are handed to the base, and tests read them back as m_rayFrom and m_rayTo
    // to cast the very same ray.
    PartRecordingCallback(const klVector3& from, const klVector3& to)
        : ClosestRayResultCallback(from, to)
    {
    }

    // Counts and records before passing the hit on, so m_hits includes each hit the world reports,
    // while the closest fraction and normal remain the base class's work. Part and triangle belong
    // to the last reported hit.
    float addHit(const klCollisionWorld::RayHit& hit, bool normalInWorldSpace) override
    {
        ++m_hits;
        // Shape info can be null, and -2 then marks the missing part and triangle. The same value
        // stands before any hit, so it cannot be mistaken for index 0.
        m_part = hit.m_shapeInfo != nullptr ? hit.m_shapeInfo->m_shapePart : -2;
        m_triangle = hit.m_shapeInfo != nullptr ? hit.m_shapeInfo->m_triangleIndex : -2;
        return ClosestRayResultCallback::addHit(hit, normalInWorldSpace);
    }

    int m_hits = 0;
    int m_part = -2;
    int m_triangle = -2;
};

/// Mesh storage and shape over vertex and index arrays the caller keeps alive.
struct MeshFixture
{
    // Counts are derived from the flat arrays, three indices per triangle and three floats per
    // vertex: 12 floats and 6 indices give 4 vertices and 2 triangles. Strides are in bytes. The
    // arrays are passed by pointer, so temporaries must not be used as arguments.
    MeshFixture(const std::vector<float>& vertices, const std::vector<int>& indices, bool quantized)
        : m_array(int(indices.size() / 3), indices.data(), 3 * int(sizeof(int)), int(vertices.size() / 3),
                  vertices.data(), 3 * int(sizeof(float)))
        , m_shape(&m_array, quantized)
    {
    }

    // Must stay declared before m_shape: members are constructed in declaration order, and the
    // shape's constructor is given the address of this array.
    klTriangleIndexVertexArray m_array;
    klBvhTriangleMeshShape m_shape;
};

/// World-space corners of every triangle of a list, three per triangle.
std::vector<klVector3> worldCorners(const std::vector<float>& vertices, const std::vector<int>& indices,
                                    const klTransform& pose, const klVector3& scaling)
{
    std::vector<klVector3> corners;
    for (int index : indices)
    {
        const klVector3 v(vertices[3 * index], vertices[3 * index + 1], vertices[3 * index + 2]);
        // Scaling is applied in mesh space, before the pose. Under a rotated pose, the other order
        // would stretch along the world axes and give different triangles for a non-uniform scale.
        corners.push_back(pose(v * scaling));
    }
    return corners;
}

// A turn of 0.7 radians about a skew axis plus an offset. No mesh axis stays aligned with a world
// axis, so a normal or box left in the wrong space shows up as a mismatch.
klTransform testPose()
{
    klTransform pose;
    pose.setIdentity();
    pose.setRotation(klQuaternion(klVector3(1.0f, 2.0f, 0.5f).normalized(), 0.7f));
    pose.setOrigin(klVector3(3.0f, -1.0f, 2.0f));
    return pose;
}

std::string testDataPath(const char* name)
{
    return std::string(KELVRA_TEST_DATA_DIR) + "/" + name;
}

} // namespace

// One row of the crossing table. When reports is 0 the fraction and normal are placeholders that
// the test does not compare.
struct TriangleRayCase
{
    const char* name;
    klVector3 from;
    klVector3 to;
    unsigned int flags;
    int reports;
    float fraction;
    klVector3 normal;
};

// Pins down sides, flags and borders on one triangle. The filter flag drops the ray that starts at
// z = 1 and keeps the one from z = -1. A ray that ends exactly in the plane is no hit. The
// hypotenuse counts as inside: (0.5, 0.5) has x + y = 1 and hits, (0.6, 0.6) has 1.2 and misses.
TEST(TriangleRaycastCallback, CrossingsFlagsAndEdges)
{
    const TriangleRayCase CASES[] = {
        {"front crossing", klVector3(0.2f, 0.2f, 1.0f), klVector3(0.2f, 0.2f, -1.0f), 0, 1, 0.5f,
         klVector3(0.0f, 0.0f, 1.0f)},
        {"front culled", klVector3(0.2f, 0.2f, 1.0f), klVector3(0.2f, 0.2f, -1.0f),
         klTriangleRaycastCallback::RAY_FILTER_BACKFACES, 0, 1.0f, klVector3()},
        {"back crossing", klVector3(0.2f, 0.2f, -1.0f), klVector3(0.2f, 0.2f, 1.0f), 0, 1, 0.5f,
         klVector3(0.0f, 0.0f, -1.0f)},
        {"back kept by the back-face filter", klVector3(0.2f, 0.2f, -1.0f), klVector3(0.2f, 0.2f, 1.0f),
         klTriangleRaycastCallback::RAY_FILTER_BACKFACES, 1, 0.5f, klVector3(0.0f, 0.0f, -1.0f)},
        {"unflipped normal", klVector3(0.2f, 0.2f, 1.0f), klVector3(0.2f, 0.2f, -1.0f),
         klTriangleRaycastCallback::RAY_KEEP_UNFLIPPED_NORMAL, 1, 0.5f, klVector3(0.0f, 0.0f, -1.0f)},
        {"end in the plane", klVector3(0.2f, 0.2f, 1.0f), klVector3(0.2f, 0.2f, 0.0f), 0, 0, 1.0f,
         klVector3()},
        {"through the hypotenuse", klVector3(0.5f, 0.5f, 1.0f), klVector3(0.5f, 0.5f, -1.0f), 0, 1, 0.5f,
         klVector3(0.0f, 0.0f, 1.0f)},
        {"beyond the hypotenuse", klVector3(0.6f, 0.6f, 1.0f), klVector3(0.6f, 0.6f, -1.0f), 0, 0, 1.0f,
         klVector3()},
    };
    // The corners run counter-clockwise seen from +z, so the cross product of the edges points
    // along +z. The rays run from z = 1 to -1 or back, which puts the plane at fraction 0.5.
    klVector3 triangle[3] = {klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 0.0f, 0.0f),
                             klVector3(0.0f, 1.0f, 0.0f)};
    for (const TriangleRayCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        RecordingRaycast callback(c.from, c.to, c.flags);
        // Part 3 and triangle 7 are arbitrary but different, so swapped or dropped identifiers
        // would be caught.
        callback.handleTriangle(triangle, 3, 7);
        // A wrong count ends the test here, since the recorded fields would not belong to the
        // expected hit.
        ASSERT_EQ(callback.m_reports, c.reports);
        if (c.reports > 0)
        {
            EXPECT_FLOAT_EQ(callback.m_fraction, c.fraction);
            EXPECT_TRUE(vec3Near(callback.m_normal, c.normal, 1.0e-6f));
            EXPECT_EQ(callback.m_partId, 3);
            EXPECT_EQ(callback.m_triangleIndex, 7);
        }
    }
}

// The segment runs from z = 1 to z = -1, a length of 2. The plane z = 0.5 is crossed at 0.5 / 2 =
// 0.25 and z = 0 at 1 / 2 = 0.5. The nearer triangle must go first, because the test relies on its
// fraction shutting out the second.
TEST(TriangleRaycastCallback, FartherTriangleAfterAHitIsSkipped)
{
    RecordingRaycast callback(klVector3(0.2f, 0.2f, 1.0f), klVector3(0.2f, 0.2f, -1.0f), 0);
    klVector3 nearTriangle[3] = {klVector3(0.0f, 0.0f, 0.5f), klVector3(1.0f, 0.0f, 0.5f),
                                 klVector3(0.0f, 1.0f, 0.5f)};
    klVector3 farTriangle[3] = {klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 0.0f, 0.0f),
                                klVector3(0.0f, 1.0f, 0.0f)};
    callback.handleTriangle(nearTriangle, 0, 0);
    callback.handleTriangle(farTriangle, 0, 1);
    EXPECT_EQ(callback.m_reports, 1);
    EXPECT_EQ(callback.m_triangleIndex, 0);
    EXPECT_FLOAT_EQ(callback.m_hitFraction, 0.25f);
}

/// World ray queries on one mesh object against the brute-force loop; returns the number of hits.
static int checkRaysAgainstBruteForce(klCollisionWorld& world, const std::vector<klVector3>& corners,
                                      const std::vector<int>& partOfTriangle,
                                      const std::vector<int>& indexInPart, std::mt19937& generator,
                                      int rayCount, float reach, const klVector3& centre,
                                      float targetShare = 0.6f)
{
    int hits = 0;
    int ambiguous = 0;
    for (int r = 0; r < rayCount; ++r)
    {
        const klVector3 from = centre + randomUnitVectorOf<klVector3>(generator) * reach;
        const klVector3 to = centre + randomUnitVectorOf<klVector3>(generator) * (targetShare * reach);
        const BruteForceHit expected = bruteForceRay(corners, from, to);
        // Rays the reference marks as ambiguous have no single right answer to compare, so they
        // are dropped before the world is asked.
        if (expected.m_ambiguous)
        {
            ++ambiguous;
            continue;
        }
        PartRecordingCallback result(from, to);
        world.castRay(from, to, result);
        SCOPED_TRACE(r);
        // The checks are EXPECT because the ASSERT macros return without a value and cannot be
        // used in a function that returns int.
        EXPECT_EQ(result.foundHit(), expected.m_triangle >= 0);
        // After a miss or a disagreement there is no pair of hits to compare, and a negative
        // triangle number must not be used as an index below.
        if (expected.m_triangle < 0 || !result.foundHit())
        {
            continue;
        }
        ++hits;
        EXPECT_NEAR(result.m_closestFraction, expected.m_fraction, 1.0e-4);
        EXPECT_TRUE(vec3Near(result.m_hitNormal, expected.m_normal, MESH_NORMAL_TOLERANCE));
        EXPECT_EQ(result.m_part, partOfTriangle[size_t(expected.m_triangle)]);
        EXPECT_EQ(result.m_triangle, indexInPart[size_t(expected.m_triangle)]);
    }
    // Keeps the skipping honest: fewer than 5 percent may be ambiguous, which is fewer than 75 of
    // 1500 rays. Otherwise a reference that rejected most rays would let the test pass while
    // checking little.
    EXPECT_LT(ambiguous, rayCount / 20);
    return hits;
}

// The base fixture supplies the world, the list of objects, and the helpers that add objects and
// keep shapes.
class MeshRayQuery : public OwningWorldTest
{
};

// Runs two meshes of different size in one storage array, so a hit must name the right part as
// well as the right triangle. Both hierarchy formats are covered, each with its own seed.
TEST_F(MeshRayQuery, RandomSoupInTwoPartsMatchesBruteForce)
{
    for (bool quantized : {true, false})
    {
        SCOPED_TRACE(quantized ? "quantized" : "unquantized");
        std::mt19937 generator(quantized ? 1234u : 4321u);
        std::vector<float> vertices[2];
        std::vector<int> indices[2];
        randomTriangleSoup(generator, 400, 5.0f, 1.0f, vertices[0], indices[0]);
        randomTriangleSoup(generator, 250, 5.0f, 0.7f, vertices[1], indices[1]);
        klTriangleIndexVertexArray* array = new klTriangleIndexVertexArray();
        std::unique_ptr<klTriangleIndexVertexArray> arrayOwner(array);
        std::vector<klVector3> corners;
        std::vector<int> partOf;
        std::vector<int> indexIn;
        const klTransform pose = testPose();
        for (int part = 0; part < 2; ++part)
        {
            klIndexedMesh mesh;
            mesh.m_triangleCount = int(indices[part].size() / 3);
            // The mesh record holds raw pointers into the vectors, which therefore must not grow
            // or go away while the shape is in use.
            mesh.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(indices[part].data());
            mesh.m_triangleIndexStride = 3 * int(sizeof(int));
            mesh.m_vertexCount = int(vertices[part].size() / 3);
            mesh.m_vertexBase = reinterpret_cast<const unsigned char*>(vertices[part].data());
            mesh.m_vertexStride = 3 * int(sizeof(float));
            array->addIndexedMesh(mesh);
            const std::vector<klVector3> partCorners =
                worldCorners(vertices[part], indices[part], pose, klVector3(1.0f, 1.0f, 1.0f));
            corners.insert(corners.end(), partCorners.begin(), partCorners.end());
            for (int t = 0; t < mesh.m_triangleCount; ++t)
            {
                // Corners of the second part follow those of the first, but its triangle numbers
                // restart at 0. If part 0 has 400 triangles, overall number 405 maps to part 1,
                // index 5.
                partOf.push_back(part);
                indexIn.push_back(t);
            }
        }
        klBvhTriangleMeshShape* shape = keepShape(new klBvhTriangleMeshShape(array, quantized));
        // Confirms that the requested format was really built; otherwise both passes could test
        // the same one.
        ASSERT_EQ(shape->getHierarchy().isQuantized(), quantized);
        EXPECT_TRUE(shape->getHierarchy().validate());
        klCollisionObject* object = addObject(shape, pose);
        const int hits = checkRaysAgainstBruteForce(m_world, corners, partOf, indexIn, generator, 1500, 14.0f,
                                                    pose.getOrigin());
        // Bounds on both sides show that the rays are a real mix of hits and misses.
        EXPECT_GT(hits, 300);
        EXPECT_LT(hits, 1400);
        // Without this the next pass would query two meshes at the same pose.
        m_world.removeObject(object);
    }
}

TEST_F(MeshRayQuery, SoupAtEveryScaleAndFarFromTheOriginMatchesBruteForce)
{
    // The same soup scaled by 0.01 to 1000 and placed 100 times its size from the origin: the hierarchy's
    // grid and the triangle test hold to the same relative accuracy.
    for (const float scale : {0.01f, 1.0f, 1000.0f})
    {
        SCOPED_TRACE(scale);
        // Seeded again for each scale, so the passes draw the same random sequence and differ only
        // in size. Fractions do not depend on scale, which lets one tolerance serve all three.
        std::mt19937 generator(2024u);
        std::vector<float> vertices;
        std::vector<int> indices;
        randomTriangleSoup(generator, 300, 5.0f * scale, 1.0f * scale, vertices, indices);
        MeshFixture mesh(vertices, indices, true);
        klTransform pose = testPose();
        pose.setOrigin(klVector3(100.0f, -70.0f, 40.0f) * scale);
        klCollisionObject* object = addObject(&mesh.m_shape, pose);
        const std::vector<klVector3> corners = worldCorners(vertices, indices, pose, klVector3(1, 1, 1));
        std::vector<int> partOf(corners.size() / 3, 0);
        std::vector<int> indexIn;
        for (size_t t = 0; t < corners.size() / 3; ++t)
        {
            indexIn.push_back(int(t));
        }
        const int hits = checkRaysAgainstBruteForce(m_world, corners, partOf, indexIn, generator, 800,
                                                    14.0f * scale, pose.getOrigin());
        EXPECT_GT(hits, 150);
        m_world.removeObject(object);
    }
}

// Uses a real, connected surface, where neighbouring triangles share edges, instead of loose
// random ones.
TEST_F(MeshRayQuery, ScannedBunnyMatchesBruteForce)
{
    MeshData bunny;
    std::string error;
    ASSERT_TRUE(loadObjMesh(testDataPath("bunny.obj"), bunny, error)) << error;
    ASSERT_GT(bunny.m_indices.size() / 3, 3000u);
    MeshFixture mesh(bunny.m_vertices, bunny.m_indices, true);
    EXPECT_TRUE(mesh.m_shape.getHierarchy().validate());
    const klTransform pose = testPose();
    addObject(&mesh.m_shape, pose);
    const std::vector<klVector3> corners =
        worldCorners(bunny.m_vertices, bunny.m_indices, pose, klVector3(1, 1, 1));
    std::vector<int> partOf(corners.size() / 3, 0);
    std::vector<int> indexIn;
    for (size_t t = 0; t < corners.size() / 3; ++t)
    {
        indexIn.push_back(int(t));
    }
    klVector3 boxMin;
    klVector3 boxMax;
    mesh.m_shape.computeAabb(pose, boxMin, boxMax);
    std::mt19937 generator(77u);
    // Reach is the full diagonal of the world box. No point of the box is farther than half a
    // diagonal from its centre, so rays start outside the mesh. The share of 0.15 keeps targets
    // near the middle, for enough hits on a shape that does not fill its box.
    const float reach = (boxMax - boxMin).length();
    const int hits = checkRaysAgainstBruteForce(m_world, corners, partOf, indexIn, generator, 600, reach,
                                                (boxMin + boxMax) * 0.5f, 0.15f);
    EXPECT_GT(hits, 100);
    EXPECT_LT(hits, 550);
    m_world.removeObject(m_objects.back().get());
}

TEST_F(MeshRayQuery, ScaledAndMirroredMeshMatchesBruteForce)
{
    std::mt19937 generator(99u);
    std::vector<float> vertices;
    std::vector<int> indices;
    randomTriangleSoup(generator, 300, 4.0f, 1.0f, vertices, indices);
    MeshFixture mesh(vertices, indices, true);
    // Three different factors, one negative. Their product is -1.5, so the mesh is mirrored and
    // the winding of each triangle turns over, which tests the normal's direction as well as its
    // inverse scaling.
    const klVector3 scaling(2.0f, 0.5f, -1.5f);
    klScaledBvhTriangleMeshShape* scaled =
        keepShape(new klScaledBvhTriangleMeshShape(&mesh.m_shape, scaling));
    const klTransform pose = testPose();
    addObject(scaled, pose);
    const std::vector<klVector3> corners = worldCorners(vertices, indices, pose, scaling);
    std::vector<int> partOf(corners.size() / 3, 0);
    std::vector<int> indexIn;
    for (size_t t = 0; t < corners.size() / 3; ++t)
    {
        indexIn.push_back(int(t));
    }
    const int hits = checkRaysAgainstBruteForce(m_world, corners, partOf, indexIn, generator, 1000, 14.0f,
                                                pose.getOrigin());
    EXPECT_GT(hits, 200);
    m_world.removeObject(m_objects.back().get());
}

// A point on a shared border belongs to two triangles, or to six at the fan centre, yet one hit is
// expected. The hit count shows this; the closest fraction alone would look the same with
// duplicates.
TEST_F(MeshRayQuery, RayThroughSharedEdgeOrVertexIsReportedOnce)
{
    // A unit quad split along its diagonal, and a fan of six triangles around the origin.
    const std::vector<float> quadVertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const std::vector<int> quadIndices = {0, 1, 2, 0, 2, 3};
    std::vector<float> fanVertices = {0, 0, 0};
    std::vector<int> fanIndices;
    for (int i = 0; i < 6; ++i)
    {
        // The step is 60 degrees in radians, giving six rim vertices numbered 1 to 6. The modulo
        // closes the ring: for i = 5 the triangle is 0, 6, 1.
        fanVertices.push_back(std::cos(float(i) * 1.0471976f));
        fanVertices.push_back(std::sin(float(i) * 1.0471976f));
        fanVertices.push_back(0.0f);
        fanIndices.insert(fanIndices.end(), {0, 1 + i, 1 + (i + 1) % 6});
    }
    MeshFixture quad(quadVertices, quadIndices, true);
    MeshFixture fan(fanVertices, fanIndices, false);
    klTransform quadPose;
    quadPose.setIdentity();
    klTransform fanPose;
    fanPose.setIdentity();
    fanPose.setOrigin(klVector3(10.0f, 0.0f, 0.0f));
    addObject(&quad.m_shape, quadPose);
    addObject(&fan.m_shape, fanPose);

    struct
    {
        const char* name;
        klVector3 point;
    } const CASES[] = {
        {"quad diagonal", klVector3(0.5f, 0.5f, 0.0f)},
        {"quad diagonal near a corner", klVector3(0.125f, 0.125f, 0.0f)},
        {"fan centre", klVector3(10.0f, 0.0f, 0.0f)},
        {"fan spoke", klVector3(10.5f, 0.0f, 0.0f)},
    };

    for (const auto& c : CASES)
    {
        for (float side : {1.0f, -1.0f})
        {
            SCOPED_TRACE(std::string(c.name) + (side > 0.0f ? " from above" : " from below"));
            // The ends lie symmetrically about the point, so the crossing is at fraction 0.5. The
            // tilt keeps the ray from being parallel to an axis, and side swaps the ends so the
            // expected normal follows the ray's start.
            const klVector3 from = c.point + klVector3(0.1f, 0.2f, 1.0f) * side;
            const klVector3 to = c.point - klVector3(0.1f, 0.2f, 1.0f) * side;
            PartRecordingCallback result(from, to);
            m_world.castRay(from, to, result);
            EXPECT_EQ(result.m_hits, 1);
            EXPECT_NEAR(result.m_closestFraction, 0.5f, 1.0e-5f);
            EXPECT_TRUE(vec3Near(result.m_hitNormal, klVector3(0.0f, 0.0f, side), 1.0e-5f));
        }
    }
    m_world.removeObject(m_objects[1].get());
    m_world.removeObject(m_objects[0].get());
}

// Unusable triangles must neither be hit nor spoil the mesh's box, and in the last case they must
// not hide a valid neighbour.
TEST_F(MeshRayQuery, DegenerateMeshesAnswerNoHit)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    struct
    {
        const char* name;
        std::vector<float> vertices;
        std::vector<int> indices;
        bool hasGoodTriangle;
    } const CASES[] = {
        {"no triangles", {}, {}, false},
        {"coincident corners", {0, 0, 0, 0, 0, 0, 1, 1, 0}, {0, 1, 2}, false},
        {"collinear corners", {-1, -1, 0, 0, 0, 0, 1, 1, 0}, {0, 1, 2}, false},
        {"NaN vertex", {nan, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, false},
        {"infinite vertex", {0, 0, 0, inf, 0, 0, 0, 1, 0}, {0, 1, 2}, false},
        {"index beyond the vertices", {-1, -1, 0, 1, -1, 0, 0, 1, 0}, {0, 1, 7}, false},
        {"NaN triangle beside a good one",
         {nan, nan, nan, -1, -1, 0, 1, -1, 0, 0, 1, 0},
         {0, 1, 2, 1, 2, 3},
         true},
    };

    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        MeshFixture mesh(c.vertices, c.indices, true);
        klVector3 boxMin;
        klVector3 boxMax;
        mesh.m_shape.computeAabb(klTransform::getIdentity(), boxMin, boxMax);
        // One NaN or infinite component makes the squared length non-finite. So does a component
        // beyond about 1.8e19, whose square overflows a float, so an inverted box with huge limits
        // would fail too.
        EXPECT_TRUE(std::isfinite(boxMin.length2()) && std::isfinite(boxMax.length2()));
        klCollisionObject* object = addObject(&mesh.m_shape, klTransform::getIdentity());
        // Crosses the plane z = 0 at (0, 0), inside the good triangle and on the degenerate ones.
        const klVector3 from(0.0f, -0.2f, 1.0f);
        const klVector3 to(0.0f, 0.2f, -1.0f);
        PartRecordingCallback result(from, to);
        m_world.castRay(from, to, result);
        EXPECT_EQ(result.foundHit(), c.hasGoodTriangle);
        m_world.removeObject(object);
    }
}

// A null storage pointer has to behave as a mesh of no triangles: unit scaling, a harmless scaling
// call, and a place in the world that no ray hits.
TEST_F(MeshRayQuery, MeshWithoutStorageIsEmpty)
{
    klBvhTriangleMeshShape* shape = keepShape(new klBvhTriangleMeshShape(nullptr));
    EXPECT_EQ(shape->getTriangleCount(), 0);
    EXPECT_TRUE(vec3Near(shape->getLocalScaling(), klVector3(1.0f, 1.0f, 1.0f), 0.0f));
    shape->setLocalScaling(klVector3(2.0f, 2.0f, 2.0f));
    klCollisionObject* object = addObject(shape, klTransform::getIdentity());
    PartRecordingCallback result(klVector3(0.0f, 0.0f, 1.0f), klVector3(0.0f, 0.0f, -1.0f));
    m_world.castRay(result.m_rayFrom, result.m_rayTo, result);
    EXPECT_FALSE(result.foundHit());
    m_world.removeObject(object);
}

namespace
{

/// Collects the triangles a box visit hands out.
struct CollectingTriangles : public klTriangleCallback
{
    void handleTriangle(klVector3* /*triangle*/, int partId, int triangleIndex) override
    {
        ++m_visits;
        // Packs part and index into one key, unique while a part has fewer than 1000000 triangles.
        // A repeated triangle raises m_visits but not the size of the set, which is how the test
        // detects it.
        m_seen.insert(partId * 1000000 + triangleIndex);
    }

    int m_visits = 0;
    std::set<int> m_seen;
};

} // namespace

// Compares each box visit with a plain loop over the triangles' own boxes. The check is one-sided:
// an overlapping triangle must be visited, while extra ones are allowed as long as none comes
// twice.
TEST(BvhTriangleMeshShape, BoxVisitReachesEveryOverlappingTriangleOnce)
{
    std::mt19937 generator(2024u);
    std::vector<float> vertices;
    std::vector<int> indices;
    randomTriangleSoup(generator, 600, 6.0f, 1.0f, vertices, indices);
    for (bool quantized : {true, false})
    {
        SCOPED_TRACE(quantized ? "quantized" : "unquantized");
        MeshFixture mesh(vertices, indices, quantized);
        int overlapping = 0;
        for (int q = 0; q < 200; ++q)
        {
            const klVector3 centre(rangeFloat(generator, -7.0f, 7.0f), rangeFloat(generator, -7.0f, 7.0f),
                                   rangeFloat(generator, -7.0f, 7.0f));
            const klVector3 half(rangeFloat(generator, 0.0f, 2.0f), rangeFloat(generator, 0.0f, 2.0f),
                                 rangeFloat(generator, 0.0f, 2.0f));
            CollectingTriangles visit;
            mesh.m_shape.visitTrianglesInBox(&visit, centre - half, centre + half);
            EXPECT_EQ(visit.m_visits, int(visit.m_seen.size()));
            for (size_t t = 0; t < indices.size() / 3; ++t)
            {
                klVector3 v[3];
                mesh.m_shape.getTriangle(0, int(t), v);
                klVector3 lo = v[0];
                klVector3 hi = v[0];
                for (int j = 1; j < 3; ++j)
                {
                    lo.setMin(v[j]);
                    hi.setMax(v[j]);
                }
                const klVector3 qMin = centre - half;
                const klVector3 qMax = centre + half;
                // Closed comparisons on all three axes, so boxes that merely touch count as
                // overlapping.
                if (lo.x() <= qMax.x() && hi.x() >= qMin.x() && lo.y() <= qMax.y() && hi.y() >= qMin.y() &&
                    lo.z() <= qMax.z() && hi.z() >= qMin.z())
                {
                    ++overlapping;
                    EXPECT_EQ(visit.m_seen.count(int(t)), 1u) << "triangle " << t;
                }
            }
        }
        // Over 200 boxes this needs more than one overlap per box on average, so the inner check
        // cannot pass by never running.
        EXPECT_GT(overlapping, 200);
    }
}

// The child sits at z = -2 and the ray runs from z = 1 to -5, so it hits after 3 of 6 units, at
// 0.5. Part and triangle must be 0 and not -2, which shows that the mesh's shape info survives the
// compound.
TEST_F(MeshRayQuery, MeshChildOfCompoundKeepsItsPartInfo)
{
    const std::vector<float> vertices = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
    const std::vector<int> indices = {0, 1, 2};
    MeshFixture mesh(vertices, indices, true);
    klCompoundShape* compound = keepShape(new klCompoundShape());
    klTransform childPose;
    childPose.setIdentity();
    childPose.setOrigin(klVector3(0.0f, 0.0f, -2.0f));
    compound->addChildShape(childPose, &mesh.m_shape);
    klCollisionObject* object = addObject(compound, klTransform::getIdentity());
    PartRecordingCallback result(klVector3(0.0f, 0.0f, 1.0f), klVector3(0.0f, 0.0f, -5.0f));
    m_world.castRay(result.m_rayFrom, result.m_rayTo, result);
    ASSERT_TRUE(result.foundHit());
    EXPECT_NEAR(result.m_closestFraction, 0.5f, 1.0e-6f);
    EXPECT_EQ(result.m_part, 0);
    EXPECT_EQ(result.m_triangle, 0);
    // The object must still carry the compound after the query, not the child that was hit.
    EXPECT_EQ(object->getCollisionShape(), compound);
    m_world.removeObject(object);
}

// Each text has one fault, and the error must start with the file path and contain the field's
// location, such as objects[1] for a fault in the second object.
TEST_F(MeshRayQuery, SceneFileErrorsNameTheField)
{
    struct
    {
        const char* name;
        const char* text;
        const char* message;
    } const CASES[] = {
        {"not an object", "[1, 2]", "(top level): expected an object"},
        {"no objects", "{\"things\": []}", "unknown field 'things'"},
        {"unknown shape", "{\"objects\": [{\"shape\": \"torus\"}]}",
         "objects[0].shape: unknown shape 'torus'"},
        {"misspelt field", "{\"objects\": [{\"shape\": \"sphere\", \"radus\": 1}]}",
         "objects[0]: unknown field 'radus'"},
        {"short vector", "{\"objects\": [{\"shape\": \"box\", \"halfExtents\": [1, 2]}]}",
         "objects[0].halfExtents: expected an array of three numbers"},
        {"bad axis",
         "{\"objects\": [{\"shape\": \"capsule\", \"radius\": 1, \"halfHeight\": 1, \"axis\": \"w\"}]}",
         "objects[0].axis"},
        {"zero rotation axis",
         "{\"objects\": [{\"shape\": \"sphere\", \"radius\": 1, \"rotation\": {\"axis\": [0, 0, 0], "
         "\"degrees\": 5}}]}",
         "objects[0].rotation.axis: expected a non-zero vector"},
        {"missing mesh file", "{\"objects\": [{\"shape\": \"mesh\", \"file\": \"nowhere.obj\"}]}",
         "objects[0].file: "},
        {"zero mesh scale",
         "{\"objects\": [{\"shape\": \"mesh\", \"file\": \"@BUNNY@\", \"scale\": [1, 0, 1]}]}",
         "objects[0].scale: expected non-zero components"},
        {"second object bad", "{\"objects\": [{\"shape\": \"sphere\", \"radius\": 1}, {\"shape\": \"box\"}]}",
         "objects[1]: missing field 'halfExtents'"},
    };

    // Written where the test runs; the mesh it names is found by its absolute path.
    const std::string path = "scene-error-test.json";
    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        {
            // Mode "w" empties the file, so each case replaces the last. It is closed before the
            // scene reads it, which gets buffered text onto the disk.
            std::FILE* file = std::fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::string text = c.text;
            const size_t bunny = text.find("@BUNNY@");
            if (bunny != std::string::npos)
            {
                // The 7 is the length of the placeholder. A mesh that exists is needed here so
                // that the zero scale, not a missing file, causes the error.
                text.replace(bunny, 7, testDataPath("bunny.obj"));
            }
            std::fputs(text.c_str(), file);
            std::fclose(file);
        }
        MeshScene scene(&m_world);
        std::string error;
        EXPECT_FALSE(scene.addSceneFile(path, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find(path), 0u) << error;
    }
    std::remove(path.c_str());
}
