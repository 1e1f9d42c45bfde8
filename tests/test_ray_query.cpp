/*
 * Checks that ray casts through the collision world, and through a reusable klRayQuery, give
 * exactly the answer found by testing every object in turn. The fixture fills a world with mixed
 * shapes and a set of rays; a slow reference loop supplies the expected hit, and each closest-hit
 * callback is reduced to a small comparable record. A klRayQuery stays bound to one callback, so a
 * test resets that callback before a ray whose answer it compares, casts, and then reads the
 * result from it. Further tests cover parallel rays, derived callbacks and broadphases, and
 * several threads at once. The last test stands apart and compares a vector shortcut with the
 * matrix product it replaces.
 */
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "collision/world/klRayQuery.h"
#include "collision/world/klSingleRayCallback.h"
#include "math/klMatrix3x3.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"
#include "support/OwningWorldTest.h"
#include "support/SphereField.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

/// What a closest-hit query answered for one ray; equal answers compare equal field by field.
struct RayAnswer
{
    // Null stands for a miss; the tests use this pointer as their hit flag.
    const klCollisionObject* m_object;
    float m_fraction;
    klVector3 m_normal;

    // The fraction is compared without a tolerance, so the casts must reproduce the reference
    // result exactly, not just come close. A NaN fraction would equal nothing, itself included,
    // and so fail the test.
    bool operator==(const RayAnswer& other) const
    {
        return m_object == other.m_object && m_fraction == other.m_fraction && m_normal == other.m_normal;
    }
};

RayAnswer answerOf(const klCollisionWorld::ClosestRayResultCallback& result)
{
    // A miss gets a fixed zero normal, so whatever the callback holds in m_hitNormal at that point
    // cannot make two misses differ.
    return RayAnswer{result.m_hitObject, result.m_closestFraction,
                     result.foundHit() ? result.m_hitNormal : klVector3(0.0f, 0.0f, 0.0f)};
}

/// Keeps its fraction at 1 and records every object hit: the hits a query must not cut away.
struct AllHitsCallback : public klCollisionWorld::RayResultCallback
{
    float addHit(const klCollisionWorld::RayHit& hit, bool normalInWorldSpace) override
    {
        (void)normalInWorldSpace;
        // A set keeps one entry per object however often it is reported, and makes the comparison
        // independent of the order in which objects were visited.
        m_objects.insert(hit.m_hitObject);
        // Handing back the unchanged fraction tells the caller that this hit does not shorten the
        // ray, so objects behind it still have to be tested.
        return m_closestFraction;
    }

    std::set<const klCollisionObject*> m_objects;
};

klTransform placedAt(const klVector3& position)
{
    klTransform pose;
    pose.setIdentity();
    pose.setOrigin(position);
    return pose;
}

/// The many-spheres scene plus cylinders, boxes and compounds among them, so every exact test kind is
/// reached.
class RayQueryTest : public OwningWorldTest
{
protected:
    // The last digit of the index picks the shape: 3 is a cylinder, 5 a box, 7 a compound, and the
    // rest are spheres. A count of 3000 therefore gives 300 of each special kind and 2100 spheres.
    // Call this before using m_rays or m_region, which it fills.
    void buildField(int count)
    {
        const SphereField field(count);
        m_region = field.m_region;
        m_rays = field.rays(400);
        for (int i = 0; i < count; ++i)
        {
            if (i % 10 == 3)
            {
                const float r = field.m_radii[static_cast<size_t>(i)];
                klCylinderShape* cylinder = keepShape(new klCylinderShape(klVector3(r, 0.7f * r, r)));
                klQuaternion tilt;
                // The tilt angle runs through 0 to 0.6 in steps of 0.1: index 3 gets 0.3, index 13
                // gets 0.6 and index 63 gets 0, so upright cylinders occur as well as tilted ones.
                tilt.setRotation(klVector3(1.0f, 0.0f, 1.0f), 0.1f * static_cast<float>(i % 7));
                addObject(cylinder, klTransform(tilt, field.m_centres[static_cast<size_t>(i)]));
            }
            else if (i % 10 == 5)
            {
                const size_t k = static_cast<size_t>(i);
                klBoxShape* box = keepShape(new klBoxShape(field.m_halfExtents[k]));
                addObject(box, klTransform(field.m_orientations[k], field.m_centres[k]));
            }
            else if (i % 10 == 7)
            {
                klCompoundShape* compound = keepShape(new klCompoundShape());
                // One sphere serves as both children. With radius 0.5 and centres at x = -0.6 and
                // 0.6, the pair covers -1.1 to -0.1 and 0.1 to 1.1. A ray along z through the
                // compound's origin passes through the gap, so a hit on the enclosing box alone is
                // not a hit on the object.
                klSphereShape* child = keepShape(new klSphereShape(0.5f));
                compound->addChildShape(placedAt(klVector3(-0.6f, 0.0f, 0.0f)), child);
                compound->addChildShape(placedAt(klVector3(0.6f, 0.0f, 0.0f)), child);
                addObject(compound, placedAt(field.m_centres[static_cast<size_t>(i)]));
            }
            else
            {
                klSphereShape* sphere = keepShape(new klSphereShape(field.m_radii[static_cast<size_t>(i)]));
                addObject(sphere, placedAt(field.m_centres[static_cast<size_t>(i)]));
            }
        }
    }

    /// Every object's exact test in turn, without the broadphase: the closest hit by brute force.
    RayAnswer bruteForce(const FieldRay& ray)
    {
        // One callback is carried through the whole loop, so its closest fraction persists from
        // object to object and the nearest hit is what remains at the end.
        klCollisionWorld::ClosestRayResultCallback result(ray.m_from, ray.m_to);
        klTransform fromPose = placedAt(ray.m_from);
        klTransform toPose = placedAt(ray.m_to);
        for (int i = 0; i < m_world.getObjectCount(); ++i)
        {
            klCollisionObject* object = m_world.getObjectArray()[i];
            klCollisionWorld::rayTestSingle(fromPose, toPose, object, object->getCollisionShape(),
                                            object->getWorldTransform(), result);
        }
        return answerOf(result);
    }

    // Uses the same loop as bruteForce, but with a callback that never shortens the ray, so
    // objects hidden behind nearer ones are included.
    std::set<const klCollisionObject*> allHitsByBruteForce(const FieldRay& ray)
    {
        AllHitsCallback all;
        for (int i = 0; i < m_world.getObjectCount(); ++i)
        {
            klCollisionObject* object = m_world.getObjectArray()[i];
            klCollisionWorld::rayTestSingle(placedAt(ray.m_from), placedAt(ray.m_to), object,
                                            object->getCollisionShape(), object->getWorldTransform(), all);
        }
        return all.m_objects;
    }

    // Extent of the sphere field, used to space the grid of parallel rays and to make them long
    // enough to cross it.
    float m_region = 0.0f;
    std::vector<FieldRay> m_rays;
};

TEST_F(RayQueryTest, QueriesMatchBruteForceBeforeAndAfterStaticsComeToRest)
{
    buildField(3000);
    // The end points given here are placeholders; reset supplies the real ones before each cast.
    klCollisionWorld::ClosestRayResultCallback queryResult{klVector3(), klVector3()};
    // The query is built once, outside the loop, and used in both passes. It must therefore keep
    // answering correctly after the proxies have moved from one tree to the other.
    klRayQuery query(m_world, queryResult);
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass == 0 ? "moving tree, filled by insertion" : "resting tree after detection passes");
        int hits = 0;
        int misses = 0;
        for (const FieldRay& ray : m_rays)
        {
            const RayAnswer expected = bruteForce(ray);
            klCollisionWorld::ClosestRayResultCallback single(ray.m_from, ray.m_to);
            m_world.castRay(ray.m_from, ray.m_to, single);
            ASSERT_EQ(answerOf(single), expected);

            // Clears the previous ray's hit. Without this the old closest fraction would carry
            // over and could hide hits on the new ray.
            queryResult.reset(ray.m_from, ray.m_to);
            query.castRay(ray.m_from, ray.m_to);
            ASSERT_EQ(answerOf(queryResult), expected);
            if (expected.m_object)
            {
                // RayAnswer leaves out the hit point, so it is compared here, and only on a hit,
                // when it has a meaning.
                EXPECT_TRUE(queryResult.m_hitPoint == single.m_hitPoint);
            }

            // A callback that keeps every hit sees all of them: the cut behind the closest hit spares it.
            AllHitsCallback all;
            m_world.castRay(ray.m_from, ray.m_to, all);
            ASSERT_EQ(all.m_objects, allHitsByBruteForce(ray));
            (expected.m_object ? hits : misses) += 1;
        }
        // Guards against a scene that proves nothing: if nearly all rays hit or nearly all missed,
        // the comparisons above would exercise only one outcome.
        EXPECT_GT(hits, 100);
        EXPECT_GT(misses, 20);
        // Two pair passes without box updates move every proxy into the resting tree.
        m_broadphase.calculateOverlappingPairs(&m_dispatcher);
        m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    }
    // An empty moving tree shows that the proxies really came to rest, which is what the second
    // pass is meant to cover.
    EXPECT_EQ(m_broadphase.m_trees[klDbvtBroadphase::MOVING_TREE].m_leafCount, 0);
}

TEST_F(RayQueryTest, ParallelRaysMatchSingleRaysAndRefuseBadSegments)
{
    buildField(500);
    klCollisionWorld::ClosestRayResultCallback result{klVector3(), klVector3()};
    klRayQuery query(m_world, result);

    // Before any segment is set, and with unusable ones, parallel rays hit nothing.
    const klVector3 start(0.5f * m_region, 0.5f * m_region, -5.0f);
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    // A zero-length segment, one with a NaN component and one with an infinite component.
    const klVector3 badSegments[] = {klVector3(0.0f, 0.0f, 0.0f), klVector3(NaN, 0.0f, 1.0f),
                                     klVector3(0.0f, std::numeric_limits<float>::infinity(), 0.0f)};
    // This cast comes before the first setParallelSegment call, so it covers a query that has no
    // segment yet.
    result.reset(start, start);
    query.castParallelRay(start);
    EXPECT_FALSE(result.foundHit());
    for (const klVector3& segment : badSegments)
    {
        query.setParallelSegment(segment);
        query.castParallelRay(start);
        EXPECT_FALSE(result.foundHit());
        // The callback is not reset between the bad segments, so a fraction still at 1 shows that
        // none of the refused casts touched it.
        EXPECT_EQ(result.m_closestFraction, 1.0f);
    }

    // A grid of parallel rays, interleaved with single rays that overwrite the query's direction data.
    const klVector3 segment(0.3f, -0.2f, m_region + 10.0f);
    // Set once for the whole grid. Rays start at z = -5 and end at m_region + 5, and the slight
    // slant in x and y keeps the direction off the z axis.
    query.setParallelSegment(segment);
    int hits = 0;
    for (int y = 0; y < 24; ++y)
    {
        for (int x = 0; x < 24; ++x)
        {
            // Columns are m_region / 24 apart, from 0 up to 23/24 of the region; with the rows
            // that makes 576 rays.
            const klVector3 from(m_region * static_cast<float>(x) / 24.0f,
                                 m_region * static_cast<float>(y) / 24.0f, -5.0f);
            const klVector3 to = from + segment;
            result.reset(from, to);
            query.castParallelRay(from);
            const RayAnswer parallel = answerOf(result);
            klCollisionWorld::ClosestRayResultCallback single(from, to);
            m_world.castRay(from, to, single);
            ASSERT_EQ(parallel, answerOf(single)) << "pixel " << x << "," << y;
            hits += parallel.m_object ? 1 : 0;

            result.reset(to, from);
            // The reversed ray's own answer is not checked. It is cast because its direction has
            // every sign flipped, so the next parallel ray would go wrong if it used the direction
            // data left by this one.
            query.castRay(to, from);
        }
    }
    EXPECT_GT(hits, 100);
    // At least one ray of the grid must miss, so both outcomes are compared.
    EXPECT_LT(hits, 24 * 24);
}

/// A closest-hit callback whose subclass filters by object and counts the hits it takes: the queries must
/// call both overrides (not the base class's filter and hit), and give brute force's answer over the
/// objects it accepts.
TEST_F(RayQueryTest, DerivedClosestCallbacksKeepTheirOwnFilterAndHits)
{
    struct EveryOtherObject : public klCollisionWorld::ClosestRayResultCallback
    {
        EveryOtherObject()
            : ClosestRayResultCallback(klVector3(), klVector3())
        {
        }

        bool acceptsProxy(const klBroadphaseProxy* proxy) const override
        {
            // The cast is unchecked and relies on each proxy's user object being a
            // klCollisionObject.
            return accepts(static_cast<const klCollisionObject*>(proxy->m_userObject));
        }

        bool accepts(const klCollisionObject* object) const { return m_accepted.count(object) != 0; }

        float addHit(const klCollisionWorld::RayHit& hit, bool normalInWorldSpace) override
        {
            // Counts first, then lets the base class record the hit, so the closest-hit result is
            // kept as usual.
            ++m_hitsTaken;
            return ClosestRayResultCallback::addHit(hit, normalInWorldSpace);
        }

        std::set<const klCollisionObject*> m_accepted;
        int m_hitsTaken = 0;
    };

    buildField(500);
    EveryOtherObject filtered;
    // Accepts the objects at even positions, 250 of the 500. The special shapes in buildField have
    // odd indices, so as long as the array keeps insertion order the accepted objects are all
    // spheres.
    for (int i = 0; i < m_world.getObjectCount(); i += 2)
    {
        filtered.m_accepted.insert(m_world.getObjectArray()[i]);
    }
    klRayQuery query(m_world, filtered);
    int differing = 0;
    for (const FieldRay& ray : m_rays)
    {
        // The reference uses a plain callback and applies the filter in the loop itself, so it
        // does not depend on the overrides under test.
        klCollisionWorld::ClosestRayResultCallback expected(ray.m_from, ray.m_to);
        for (int i = 0; i < m_world.getObjectCount(); ++i)
        {
            klCollisionObject* object = m_world.getObjectArray()[i];
            if (filtered.accepts(object))
            {
                klCollisionWorld::rayTestSingle(placedAt(ray.m_from), placedAt(ray.m_to), object,
                                                object->getCollisionShape(), object->getWorldTransform(),
                                                expected);
            }
        }
        filtered.reset(ray.m_from, ray.m_to);
        filtered.m_hitsTaken = 0;
        m_world.castRay(ray.m_from, ray.m_to, filtered);
        ASSERT_EQ(answerOf(filtered), answerOf(expected));
        // A hit in the result with a count of zero would mean the base class's addHit had been
        // called in place of the override.
        EXPECT_EQ(filtered.m_hitsTaken > 0, expected.foundHit());

        filtered.reset(ray.m_from, ray.m_to);
        filtered.m_hitsTaken = 0;
        query.castRay(ray.m_from, ray.m_to);
        ASSERT_EQ(answerOf(filtered), answerOf(expected));
        EXPECT_EQ(filtered.m_hitsTaken > 0, expected.foundHit());
        // Counts rays whose nearest hit changes when the rejected objects are let back in.
        differing += answerOf(expected) == bruteForce(ray) ? 0 : 1;
    }
    // The filter matters: many rays answer differently without it.
    EXPECT_GT(differing, 20);
}

/// A broadphase derived from the tree broadphase keeps its own ray traversal: the query must not call the
/// base class's directly, and answers as the world's castRay does.
TEST(RayQuery, DerivedBroadphaseKeepsItsOwnTraversal)
{
    struct CountingBroadphase : public klDbvtBroadphase
    {
        void castRay(const klVector3& rayFrom, const klVector3& rayTo, klBroadphaseRayCallback& rayCallback,
                     const klVector3& castBoxMin, const klVector3& castBoxMax) override
        {
            ++m_casts;
            // Forwards unchanged, so the answers stay those of the tree broadphase and the counter
            // is the only difference.
            klDbvtBroadphase::castRay(rayFrom, rayTo, rayCallback, castBoxMin, castBoxMax);
        }

        int m_casts = 0;
    };

    // The shape and the objects outlive the world, which takes their proxies out when it goes.
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    CountingBroadphase broadphase;
    klSphereShape sphere(1.0f);
    std::vector<std::unique_ptr<klCollisionObject>> objects;
    klCollisionWorld world(&dispatcher, &broadphase, &configuration);
    // Unit spheres at x = 0, 3, 6, 9 and 12, with gaps one unit wide between them.
    for (int i = 0; i < 5; ++i)
    {
        objects.emplace_back(new klCollisionObject());
        objects.back()->setShape(&sphere);
        objects.back()->setWorldTransform(placedAt(klVector3(3.0f * static_cast<float>(i), 0.0f, 0.0f)));
        world.addObject(objects.back().get());
    }

    klCollisionWorld::ClosestRayResultCallback result{klVector3(), klVector3()};
    klRayQuery query(world, result);
    const klVector3 segment(0.0f, 0.0f, 10.0f);
    query.setParallelSegment(segment);
    int hits = 0;
    for (int i = 0; i < 20; ++i)
    {
        // Rays run along z at x = -1 to 12.3 in steps of 0.7. At y = 0.3 a sphere is about 0.954
        // wide to either side, so x = 3.9 hits the sphere at 3 while x = 1.1 misses the one at 0.
        // In all, 13 of the 20 rays hit.
        const klVector3 from(0.7f * static_cast<float>(i) - 1.0f, 0.3f, -5.0f);
        klCollisionWorld::ClosestRayResultCallback single(from, from + segment);
        world.castRay(from, from + segment, single);
        // Read after the world's own cast, so that only the query's casts are counted below.
        const int castsBefore = broadphase.m_casts;
        result.reset(from, from + segment);
        query.castParallelRay(from);
        EXPECT_EQ(broadphase.m_casts, castsBefore + 1);
        ASSERT_EQ(answerOf(result), answerOf(single));
        result.reset(from, from + segment);
        query.castRay(from, from + segment);
        EXPECT_EQ(broadphase.m_casts, castsBefore + 2);
        ASSERT_EQ(answerOf(result), answerOf(single));
        hits += single.foundHit() ? 1 : 0;
    }
    EXPECT_GT(hits, 10);
}

/// Queries on several threads at once, on a world nobody modifies, answer as one thread does; compound
/// objects are among the hits, whose child tests swap the object's shape for a moment.
TEST_F(RayQueryTest, ConcurrentQueriesOnAnUnmodifiedWorldAnswerAsOneThreadDoes)
{
    buildField(800);
    // Done before any thread starts, because the world must not change while the queries run.
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    std::vector<RayAnswer> expected;
    for (const FieldRay& ray : m_rays)
    {
        expected.push_back(bruteForce(ray));
    }
    int compoundHits = 0;
    for (const RayAnswer& answer : expected)
    {
        // The null test comes first, so a miss adds 0 without touching the object. The root shape
        // is asked for, as it identifies the compound even where a child shape can stand in for a
        // time.
        compoundHits +=
            answer.m_object && answer.m_object->getRootCollisionShape()->getShapeType() == SHAPE_COMPOUND;
    }
    ASSERT_GT(compoundHits, 3);

    const int THREADS = 4;
    // Sized before the threads start and never resized while they run. Each thread appends only to
    // its own inner vector, so no lock is needed.
    std::vector<std::vector<RayAnswer>> answers(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back(
            [this, t, &answers]()
            {
                // Each thread needs its own callback and query, since both are written to during a
                // cast.
                klCollisionWorld::ClosestRayResultCallback result{klVector3(), klVector3()};
                klRayQuery query(m_world, result);
                for (int round = 0; round < 3; ++round)
                {
                    for (size_t i = 0; i < m_rays.size(); ++i)
                    {
                        // Each thread starts at a different ray so that they meet on different objects.
                        const FieldRay& ray = m_rays[(i + static_cast<size_t>(t) * 97u) % m_rays.size()];
                        // The parity flips with each round, so every thread sends each ray through
                        // the reused query and through the world's castRay: even i uses the query
                        // in rounds 0 and 2, odd i in round 1.
                        if ((i + static_cast<size_t>(round)) % 2 == 0)
                        {
                            result.reset(ray.m_from, ray.m_to);
                            query.castRay(ray.m_from, ray.m_to);
                            answers[static_cast<size_t>(t)].push_back(answerOf(result));
                        }
                        else
                        {
                            klCollisionWorld::ClosestRayResultCallback single(ray.m_from, ray.m_to);
                            m_world.castRay(ray.m_from, ray.m_to, single);
                            answers[static_cast<size_t>(t)].push_back(answerOf(single));
                        }
                    }
                }
            });
    }
    for (std::thread& thread : threads)
    {
        // All threads must finish before their answers are read and before the locals they refer
        // to go away.
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t)
    {
        const std::vector<RayAnswer>& got = answers[static_cast<size_t>(t)];
        ASSERT_EQ(got.size(), 3 * m_rays.size());
        for (size_t k = 0; k < got.size(); ++k)
        {
            // Undoes the thread's starting offset. With 400 rays, answer 405 of thread 2 is i = 5
            // in round 1, and belongs to ray (5 + 194) % 400 = 199.
            const size_t i = k % m_rays.size();
            ASSERT_EQ(got[k], expected[(i + static_cast<size_t>(t) * 97u) % m_rays.size()])
                << "thread " << t << " answer " << k;
        }
    }
    for (int i = 0; i < m_world.getObjectCount(); ++i)
    {
        const klCollisionObject* object = m_world.getObjectArray()[i];
        // After the compound child tests each object must have its own shape back; a child shape
        // left in place would show up here.
        ASSERT_EQ(object->getCollisionShape(), object->getRootCollisionShape());
    }
}

} // namespace

TEST(SingleRayCallback, IdentityBasisShortcutKeepsTheBitsOfTheProduct)
{
    // The callback's hit normals skip the product with its identity ray basis; the shortcut must keep the
    // product's bits: the sign it gives a zero component, and NaN where a component is infinite.
    const float inf = std::numeric_limits<float>::infinity();
    // Six values in three positions give 216 vectors. 3e-39 is a subnormal float, which must not
    // be flushed to zero.
    const float values[] = {0.0f, -0.0f, 1.0f, -0.5f, inf, 3e-39f};
    for (const float x : values)
    {
        for (const float y : values)
        {
            for (const float z : values)
            {
                const klVector3 v(x, y, z);
                // The full product adds zero terms to each component. For (-0, 1, 1) the x sum is
                // -0 + 0 + 0 = +0, so the sign is lost; for (1, inf, 0) it contains 0 * inf and
                // becomes NaN. Simply copying the vector would differ in both cases.
                const klVector3 expected = klMatrix3x3::getIdentity() * v;
                const klVector3 shortcut = klIdentityTimes(v);
                for (int k = 0; k < 3; ++k)
                {
                    SCOPED_TRACE(::testing::Message()
                                 << "(" << x << ", " << y << ", " << z << "), component " << k);
                    if (std::isnan(expected[k]))
                    {
                        // Being NaN is enough here; the sign and payload bits of a NaN are not
                        // compared.
                        EXPECT_TRUE(std::isnan(shortcut[k]));
                        continue;
                    }
                    // Compares bytes because == treats 0 and -0 as equal and would miss a wrong
                    // sign.
                    EXPECT_EQ(0, std::memcmp(&shortcut[k], &expected[k], sizeof(float)));
                }
                // The loop covers only x, y and z, so the fourth component is checked separately.
                EXPECT_EQ(shortcut.w(), 0.0f);
            }
        }
    }
}
