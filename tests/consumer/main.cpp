// Kelvra used from outside, as an application would: build a world, add objects, cast one ray and a
// row of parallel rays, then run a detection pass and read the contacts. Exits 0 only when the hits and
// the contact are where the scene puts them.
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klBoxShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klStaticPlaneShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "collision/world/klRayQuery.h"

#include <cmath>
#include <cstdio>

int main()
{
    // The world owns none of these: its collaborators, shapes and objects outlive it (here by scope order).
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    klDbvtBroadphase broadphase;
    klSphereShape sphere(1.0f);
    klCylinderShapeX cylinder(klVector3(6.0f, 2.0f, 2.0f)); // along x: half length 6, radius 2
    klBoxShape cube(klVector3(0.5f, 0.5f, 0.5f));
    klStaticPlaneShape ground(klVector3(0.0f, 1.0f, 0.0f), -20.0f); // the solid half-space y <= -20
    klCollisionObject ball;
    klCollisionObject rod;
    klCollisionObject crate;
    klCollisionObject floor;
    klCollisionWorld world(&dispatcher, &broadphase, &configuration);

    ball.setShape(&sphere);
    world.addObject(&ball); // at the origin
    rod.setShape(&cylinder);
    rod.getWorldTransform().setOrigin(klVector3(0.0f, 10.0f, 0.0f));
    world.addObject(&rod);
    floor.setShape(&ground); // objects are static unless their flags say otherwise
    world.addObject(&floor);
    crate.setShape(&cube);
    crate.setCollisionFlags(0); // a moving object, sunk 0.01 into the floor
    crate.getWorldTransform().setOrigin(klVector3(5.0f, -19.51f, 0.0f));
    world.addObject(&crate);

    // One ray: the nearest hit, with its fraction along the segment, point and unit normal.
    const klVector3 from(0.0f, 0.0f, -5.0f);
    const klVector3 to(0.0f, 0.0f, 5.0f);
    klCollisionWorld::ClosestRayResultCallback closest(from, to);
    world.castRay(from, to, closest);
    if (closest.foundHit())
    {
        std::printf("hit %s at fraction %.2f, point (%.2f, %.2f, %.2f), normal (%.2f, %.2f, %.2f)\n",
                    closest.m_hitObject == &ball ? "the ball" : "the rod", (double)closest.m_closestFraction,
                    (double)closest.m_hitPoint.x(), (double)closest.m_hitPoint.y(),
                    (double)closest.m_hitPoint.z(), (double)closest.m_hitNormal.x(),
                    (double)closest.m_hitNormal.y(), (double)closest.m_hitNormal.z());
    }

    // Many rays: one query sets up what they share; here a vertical row of parallel rays along +z from
    // below the ball to above the rod. The result callback is reset before each ray.
    const klVector3 segment(0.0f, 0.0f, 20.0f);
    klCollisionWorld::ClosestRayResultCallback result(klVector3(), segment);
    klRayQuery query(world, result);
    query.setParallelSegment(segment);
    int ballHits = 0;
    int rodHits = 0;
    for (int row = 0; row < 16; ++row)
    {
        const klVector3 start(0.0f, -1.5f + float(row), -10.0f);
        result.reset(start, start + segment);
        query.castParallelRay(start);
        ballHits += result.m_hitObject == &ball ? 1 : 0;
        rodHits += result.m_hitObject == &rod ? 1 : 0;
    }
    std::printf("row of 16 rays: %d hit the ball, %d hit the rod\n", ballHits, rodHits);

    // A detection pass: each touching pair's contacts land in a manifold. The normal points from the
    // manifold's second object towards its first; a negative distance is a penetration depth.
    world.performDiscreteCollisionDetection();
    float deepest = 0.0f;
    for (int i = 0; i < dispatcher.getManifoldCount(); ++i)
    {
        const klContactManifold* manifold = dispatcher.getManifold(i);
        for (int j = 0; j < manifold->getPointCount(); ++j)
        {
            const klContactPoint& point = manifold->getPoint(j);
            std::printf("contact at (%.2f, %.2f, %.2f), distance %.3f\n", (double)point.m_worldOnB.x(),
                        (double)point.m_worldOnB.y(), (double)point.m_worldOnB.z(), (double)point.m_distance);
            deepest = std::fmin(deepest, point.m_distance);
        }
    }

    // The ball meets rows y = -0.5 and 0.5, the rod (y from 8 to 12) rows 8.5 to 11.5; the crate is the
    // only object that touches another.
    const bool asExpected = closest.m_hitObject == &ball &&
                            std::fabs(closest.m_closestFraction - 0.4f) < 1e-3f && ballHits == 2 &&
                            rodHits == 4 && dispatcher.getManifoldCount() == 1 &&
                            std::fabs(deepest + 0.01f) < 2e-3f;
    return asExpected ? 0 : 1;
}
