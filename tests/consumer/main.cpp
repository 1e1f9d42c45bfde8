// Kelvra used from outside, as an application would: build a world, add two objects, cast one ray and a
// row of rays. Exits 0 only when the hits are where the scene puts them.
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"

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
    klCollisionObject ball;
    klCollisionObject rod;
    klCollisionWorld world(&dispatcher, &broadphase, &configuration);

    ball.setShape(&sphere);
    world.addObject(&ball); // at the origin
    rod.setShape(&cylinder);
    rod.getWorldTransform().setOrigin(klVector3(0.0f, 10.0f, 0.0f));
    world.addObject(&rod);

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

    // Many rays: one callback each, here a vertical row from below the ball to above the rod.
    int ballHits = 0;
    int rodHits = 0;
    for (int row = 0; row < 16; ++row)
    {
        const float y = -1.5f + float(row);
        klCollisionWorld::ClosestRayResultCallback result(klVector3(0.0f, y, -10.0f),
                                                          klVector3(0.0f, y, 10.0f));
        world.castRay(result.m_rayFrom, result.m_rayTo, result);
        ballHits += result.m_hitObject == &ball ? 1 : 0;
        rodHits += result.m_hitObject == &rod ? 1 : 0;
    }
    std::printf("row of 16 rays: %d hit the ball, %d hit the rod\n", ballHits, rodHits);

    // The ball meets rows y = -0.5 and 0.5, the rod (y from 8 to 12) rows 8.5 to 11.5.
    const bool asExpected = closest.m_hitObject == &ball &&
                            std::fabs(closest.m_closestFraction - 0.4f) < 1e-3f && ballHits == 2 &&
                            rodHits == 4;
    return asExpected ? 0 : 1;
}
