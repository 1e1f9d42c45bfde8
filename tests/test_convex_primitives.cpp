// Capsule, cone, multi-sphere and uniform-scaling shapes: support mappings against closed-form support
// functions, the non-virtual dispatch against the virtual operations, ray hits and the capsule's record.

#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCapsuleShape.h"
#include "collision/shapes/klConeShape.h"
#include "collision/shapes/klConvexShapeDispatch.h"
#include "collision/shapes/klMultiSphereShape.h"
#include "collision/shapes/klUniformScalingShape.h"
#include "collision/world/klCollisionWorld.h"
#include "math/klSerializer.h"
#include "support/OwningWorldTest.h"
#include "support/SeededRandom.h"
#include "support/VectorAssertions.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Absolute tolerance. It suits the sizes used here: the largest support value is about 5.6 (the
// scaled box along its diagonal), where float rounding is far smaller than this.
const float PRIMITIVE_TOLERANCE = 1.0e-4f;

/// Closed-form support function h(d) = max over the shape of p . d for a unit direction d.
using SupportFunction = std::function<float(const klVector3&)>;

// A capsule is a segment along upAxis grown by a sphere. The better segment end gives halfHeight *
// |d[upAxis]| and the sphere adds radius, which holds only for unit d. With radius 0.5, half
// height 1.5 and d = +y the result is 2.0.
float capsuleSupport(float radius, float halfHeight, int upAxis, const klVector3& d)
{
    return halfHeight * std::fabs(d[upAxis]) + radius;
}

// The cone is centred at half its height, so its apex lies at +height/2 and its base rim at
// -height/2. One of the two is always extreme, hence the maximum. With radius 1, height 2 and
// margin 0.04, d = +y gives apex 1 against rim -1, so 1.04; d = +x gives apex 0 against rim 1,
// again 1.04.
float coneSupport(float radius, float height, float margin, int upAxis, const klVector3& d)
{
    // The two axes across the cone; the modulo wraps them, so up axis 1 gives 2 and 0.
    const int r = (upAxis + 1) % 3;
    const int t = (upAxis + 2) % 3;
    const float apex = 0.5f * height * d[upAxis];
    const float rim = -0.5f * height * d[upAxis] + radius * std::sqrt(d[r] * d[r] + d[t] * d[t]);
    return std::fmax(apex, rim) + margin;
}

// Pairs a shape with a formula that never asks the shape for its dimensions, so the two are
// independent. The numbers given to the constructor and to the formula must be changed together.
struct PrimitiveCase
{
    const char* name;
    std::shared_ptr<klConvexShape> shape;
    SupportFunction support;
};

std::vector<PrimitiveCase> primitiveCases()
{
    std::vector<PrimitiveCase> cases;
    cases.push_back({"capsule y", std::make_shared<klCapsuleShape>(0.5f, 1.5f),
                     [](const klVector3& d) { return capsuleSupport(0.5f, 1.5f, 1, d); }});
    cases.push_back({"capsule x", std::make_shared<klCapsuleShapeX>(0.25f, 2.0f),
                     [](const klVector3& d) { return capsuleSupport(0.25f, 2.0f, 0, d); }});
    cases.push_back({"capsule z", std::make_shared<klCapsuleShapeZ>(1.0f, 0.5f),
                     [](const klVector3& d) { return capsuleSupport(1.0f, 0.5f, 2, d); }});
    // No margin is passed to the cone, so the 0.04 in the formula has to equal the margin a cone
    // starts out with.
    cases.push_back({"cone y", std::make_shared<klConeShape>(1.0f, 2.0f),
                     [](const klVector3& d) { return coneSupport(1.0f, 2.0f, 0.04f, 1, d); }});
    cases.push_back({"cone x", std::make_shared<klConeShapeX>(0.5f, 3.0f),
                     [](const klVector3& d) { return coneSupport(0.5f, 3.0f, 0.04f, 0, d); }});
    cases.push_back({"cone z", std::make_shared<klConeShapeZ>(2.0f, 0.5f),
                     [](const klVector3& d) { return coneSupport(2.0f, 0.5f, 0.04f, 2, d); }});
    const klVector3 centres[3] = {klVector3(-1.0f, 0.0f, 0.0f), klVector3(1.0f, 0.5f, 0.0f),
                                  klVector3(0.0f, 0.0f, 2.0f)};
    const float radii[3] = {0.5f, 0.25f, 0.75f};
    // The formula captures by value because it outlives this function: the centre and radius
    // arrays are locals, and references to them would dangle once the cases are returned.
    cases.push_back({"multi-sphere", std::make_shared<klMultiSphereShape>(centres, radii, 3),
                     [=](const klVector3& d)
                     {
                         // Starts below any reachable value so that the first sphere replaces it.
                         // The support of a union or hull of spheres is the largest of their
                         // single supports.
                         float best = -1e30f;
                         for (int i = 0; i < 3; ++i)
                         {
                             best = std::fmax(best, centres[i].dot(d) + radii[i]);
                         }
                         return best;
                     }});
    // Static because the scaling shape is given a bare pointer and is used after this function has
    // returned.
    static klBoxShape box(klVector3(1.0f, 2.0f, 3.0f));
    cases.push_back(
        {"uniformly scaled box", std::make_shared<klUniformScalingShape>(&box, 1.5f), [](const klVector3& d) {
             // No separate margin term: the support has to reach the full half extents times the
             // scale, for example 1.5 * 3 = 4.5 along z.
             return 1.5f * (std::fabs(d.x()) * 1.0f + std::fabs(d.y()) * 2.0f + std::fabs(d.z()) * 3.0f);
         }});
    return cases;
}

} // namespace

TEST(ConvexPrimitives, SupportsMatchClosedFormsAndTheDispatch)
{
    // One fixed-seed generator runs through all cases, so runs repeat exactly, but inserting a
    // case shifts the directions drawn for those after it.
    std::mt19937 generator(31u);
    for (const PrimitiveCase& c : primitiveCases())
    {
        SCOPED_TRACE(c.name);
        const klConvexShape& shape = *c.shape;
        EXPECT_FLOAT_EQ(shape.getMarginByType(), shape.getMargin());
        for (int i = 0; i < 200; ++i)
        {
            const klVector3 d = randomUnitVectorOf<klVector3>(generator);
            // The direction is deliberately not of unit length. A support that added its margin
            // along the raw vector would reach three times too far, which the comparison with the
            // unit-direction formula shows.
            const klVector3 withMargin = shape.localSupport(d * 3.0f);
            // Compares the projection on d and not the point itself: where a face or edge is
            // perpendicular to d several points are extreme, but their projection is the same.
            EXPECT_NEAR(withMargin.dot(d), c.support(d), PRIMITIVE_TOLERANCE);
            // Here the points themselves are compared, and tightly: the dispatch must pick the
            // same extreme point as the virtual call, even among ties.
            EXPECT_TRUE(
                vec3Near(shape.localSupportNoMarginByType(d), shape.localSupportNoMargin(d), 1.0e-6f));
            EXPECT_TRUE(vec3Near(shape.localSupportByType(d),
                                 shape.localSupportNoMargin(d) + d * shape.getMargin(), PRIMITIVE_TOLERANCE));
            // A batch of one must give the same point as the single query.
            klVector3 batched;
            shape.batchLocalSupportNoMargin(&d, &batched, 1);
            EXPECT_TRUE(vec3Near(batched, shape.localSupportNoMargin(d), 1.0e-6f));
        }
        // The box holds every support point, margin included.
        klVector3 boxMin;
        klVector3 boxMax;
        shape.computeAabb(klTransform::getIdentity(), boxMin, boxMax);
        for (int axis = 0; axis < 3; ++axis)
        {
            // The minimum along an axis is minus the support in the opposite direction. The checks
            // are one-sided: a box that is too large passes, one that cuts into the shape by more
            // than the tolerance fails. For the y cone the box must reach from -1.04 to 1.04 along
            // y.
            klVector3 e(0.0f, 0.0f, 0.0f);
            e[axis] = 1.0f;
            EXPECT_GE(boxMax[axis] + PRIMITIVE_TOLERANCE, c.support(e));
            EXPECT_LE(boxMin[axis] - PRIMITIVE_TOLERANCE, -c.support(-e));
        }
    }
}

// The scales across the up axis are equal, so the scaled radius is unambiguous. The capsule's
// radius becomes 0.5 * 2 = 1 and its half height 1 * 3 = 3, and its margin must follow the radius.
TEST(ConvexPrimitives, ScalingRescalesCapsuleConeAndSpheres)
{
    klCapsuleShape capsule(0.5f, 1.0f);
    capsule.setLocalScaling(klVector3(2.0f, 3.0f, 2.0f));
    EXPECT_FLOAT_EQ(capsule.getRadius(), 1.0f);
    EXPECT_FLOAT_EQ(capsule.getHalfHeight(), 3.0f);
    EXPECT_FLOAT_EQ(capsule.getMarginByType(), 1.0f);
    // Scaled half height 3 plus scaled radius 1.
    EXPECT_NEAR(capsule.localSupport(klVector3(0.0f, 1.0f, 0.0f)).y(), 4.0f, PRIMITIVE_TOLERANCE);

    klConeShape cone(1.0f, 2.0f);
    cone.setLocalScaling(klVector3(0.5f, 2.0f, 0.5f));
    EXPECT_FLOAT_EQ(cone.getRadius(), 0.5f);
    EXPECT_FLOAT_EQ(cone.getHeight(), 4.0f);

    const klVector3 centre(1.0f, 0.0f, 0.0f);
    const float radius = 0.5f;
    klMultiSphereShape spheres(&centre, &radius, 1);
    spheres.setLocalScaling(klVector3(2.0f, 2.0f, 2.0f));
    // Both the centre and the radius scale: 1 * 2 + 0.5 * 2 = 3.
    EXPECT_NEAR(spheres.localSupport(klVector3(1.0f, 0.0f, 0.0f)).x(), 3.0f, PRIMITIVE_TOLERANCE);
}

TEST(ConvexPrimitives, DegenerateInputStaysFinite)
{
    const float nan = std::nanf("");
    // The sphere with the NaN centre must be dropped and the negative radius raised to 0. One
    // sphere is then left, and its radius of 0 shows that it is the second one, since the first
    // was given radius 1.
    const klVector3 centres[2] = {klVector3(nan, 0.0f, 0.0f), klVector3(0.0f, 0.0f, 0.0f)};
    const float radii[2] = {1.0f, -1.0f};
    klMultiSphereShape spheres(centres, radii, 2);
    EXPECT_EQ(spheres.getSphereCount(), 1);
    EXPECT_FLOAT_EQ(spheres.getSphereRadius(0), 0.0f);
    // The count claims three spheres but there are no arrays to read them from.
    klMultiSphereShape empty(nullptr, nullptr, 3);
    klCapsuleShape flatCapsule(-1.0f, nan);
    klConeShape pointCone(0.0f, 0.0f);
    const klConvexShape* shapes[] = {&spheres, &empty, &flatCapsule, &pointCone};
    for (const klConvexShape* shape : shapes)
    {
        // A zero direction cannot be normalised; dividing by its length would give NaN. The
        // squared length of the result covers all three components, since one NaN or infinite
        // component makes the sum non-finite.
        const klVector3 s = shape->localSupport(klVector3(0.0f, 0.0f, 0.0f));
        EXPECT_TRUE(std::isfinite(s.length2())) << shape->getName();
    }
}

class ConvexPrimitiveRays : public OwningWorldTest
{
};

TEST_F(ConvexPrimitiveRays, RaysFromAboveHitTheTop)
{
    struct
    {
        const char* name;
        klConvexShape* shape;
        // Expected height of the hit, worked out by hand: 1 + 0.5 for the capsule, half the height
        // plus the margin for the cone, and (1 + 0.5) * 2 = 3 for the scaled capsule.
        float top;
    } const CASES[] = {
        {"capsule", keepShape(new klCapsuleShape(0.5f, 1.0f)), 1.5f},
        {"cone", keepShape(new klConeShape(1.0f, 2.0f)), 1.0f + KL_CONVEX_DISTANCE_MARGIN},
        {"scaled capsule",
         keepShape(new klUniformScalingShape(keepShape(new klCapsuleShape(0.5f, 1.0f)), 2.0f)), 3.0f},
    };

    // Earlier objects stay in the world while later ones are tested. Steps of 10 along x keep them
    // apart, as none is wider than about 1 to a side, so a ray meets just its own object.
    float x = 0.0f;
    for (const auto& c : CASES)
    {
        SCOPED_TRACE(c.name);
        klTransform pose;
        pose.setIdentity();
        pose.setOrigin(klVector3(x, 0.0f, 0.0f));
        addObject(c.shape, pose);
        const klVector3 from(x, 10.0f, 0.0f);
        const klVector3 to(x, -10.0f, 0.0f);
        klCollisionWorld::ClosestRayResultCallback result(from, to);
        m_world.castRay(from, to, result);
        // Stops here on a miss, because the hit point and normal below mean something only after a
        // hit.
        ASSERT_TRUE(result.foundHit());
        // The ray is 20 long, so this allows an error of 5e-5 in the hit fraction. The capsule's
        // top at 1.5 lies at fraction 8.5 / 20 = 0.425.
        EXPECT_NEAR(result.m_hitPoint.y(), c.top, 1.0e-3f);
        EXPECT_TRUE(vec3Near(result.m_hitNormal, klVector3(0.0f, 1.0f, 0.0f), 1.0e-3f));
        x += 10.0f;
    }
    // Takes the objects out of the world while m_objects still owns them, so the world is never
    // left with pointers to destroyed objects.
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
    {
        m_world.removeObject(it->get());
    }
}

TEST(ConvexPrimitives, CapsuleWritesItsRecordWithTheAxis)
{
    klCapsuleShapeZ capsule(0.5f, 2.0f);
    klDefaultSerializer serializer(1 << 16);
    // The shape states its own record size, and the buffer must be at least that large before
    // serialize writes into it.
    std::vector<unsigned char> record(size_t(capsule.getSerializedSize()), 0);
    // The returned name tells which struct the bytes hold, which is what the cast below relies on.
    EXPECT_STREQ(capsule.serialize(record.data(), &serializer), "klCapsuleShapeData");
    const klCapsuleShapeData* data = reinterpret_cast<const klCapsuleShapeData*>(record.data());
    EXPECT_EQ(data->m_upAxis, 2);
    EXPECT_EQ(data->m_convexInternalShapeData.m_collisionShapeData.m_shapeType, SHAPE_CAPSULE);
    // The dimensions are stored per axis: the half height sits in the slot of the up axis (2 for
    // z) and the radius in the slots across it.
    EXPECT_FLOAT_EQ(data->m_convexInternalShapeData.m_implicitShapeDimensions.m_floats[2], 2.0f);
    EXPECT_FLOAT_EQ(data->m_convexInternalShapeData.m_implicitShapeDimensions.m_floats[1], 0.5f);
}

TEST(ConvexPrimitives, MultiSphereWritesItsSpheresAsAnArrayChunk)
{
    const klVector3 centres[2] = {klVector3(1.0f, 2.0f, 3.0f), klVector3(-1.0f, 0.0f, 0.5f)};
    const float radii[2] = {0.5f, 0.25f};
    klMultiSphereShape spheres(centres, radii, 2);
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    // The chunk has to be written between beginSnapshot and endSnapshot, and the buffer is copied
    // after the end, when the snapshot is complete.
    serializer.beginSnapshot();
    spheres.serializeShapeChunk(&serializer);
    serializer.endSnapshot();
    std::vector<unsigned char> bytes(serializer.bufferData(),
                                     serializer.bufferData() + serializer.bufferSize());
    klSnapshot snapshot;
    std::string error;
    ASSERT_TRUE(klParseSnapshot(std::move(bytes), snapshot, error)) << error;
    // Guards the two chunk lookups below. At least two are needed: the shape's record and the
    // array of spheres it refers to.
    ASSERT_GE(snapshot.m_chunks.size(), 2u);
    // The shape's chunk was allocated first, so it comes first.
    EXPECT_EQ(snapshot.chunkTypeName(0), "klMultiSphereShapeData");
    EXPECT_EQ(snapshot.chunkTypeName(1), "klPositionAndRadius");
    const std::string text = klFormatSnapshotText(snapshot);
    EXPECT_NE(text.find("int m_localPositionArraySize = 2"), std::string::npos) << text;
    // 0.25 is the radius of the second sphere, so finding it shows that the array was written
    // beyond its first element. The value is exact in binary and prints without rounding digits.
    EXPECT_NE(text.find("float m_radius = 0.25"), std::string::npos) << text;
}
