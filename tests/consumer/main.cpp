// A program outside the library that uses it as an application would: it builds a small world, casts one
// ray and a row of rays, and exits 0 only when the hits are where the scene puts them.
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
    // The world owns none of these: create them first, destroy them after the world (here: scope order).
    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    klDbvtBroadphase broadphase;
    klSphereShape sphere(1.0f);
    klCylinderShapeX cylinder(klVector3(6.0f, 2.0f, 2.0f)); // half length 6 along x, radius 2
    klCollisionObject ball;
    klCollisionObject log;
    klCollisionWorld world(&dispatcher, &broadphase, &configuration);

    ball.setShape(&sphere);
    ball.setWorldTransform(klTransform(klQuaternion::getIdentity(), klVector3(0.0f, 0.0f, 0.0f)));
    world.addObject(&ball);
    log.setShape(&cylinder);
    log.setWorldTransform(klTransform(klQuaternion::getIdentity(), klVector3(0.0f, 10.0f, 0.0f)));
    world.addObject(&log);

    // One ray: the nearest hit, its fraction along the segment, point and unit normal.
    const klVector3 from(0.0f, 0.0f, -5.0f);
    const klVector3 to(0.0f, 0.0f, 5.0f);
    klCollisionWorld::ClosestRayResultCallback closest(from, to);
    world.castRay(from, to, closest);
    if (!closest.foundHit() || closest.m_hitObject != &ball)
    {
        std::printf("the ray missed the ball\n");
        return 1;
    }
    std::printf("hit at fraction %.3f, point (%.2f, %.2f, %.2f), normal (%.2f, %.2f, %.2f)\n",
                (double)closest.m_closestFraction, (double)closest.m_hitPoint.x(),
                (double)closest.m_hitPoint.y(), (double)closest.m_hitPoint.z(),
                (double)closest.m_hitNormal.x(), (double)closest.m_hitNormal.y(),
                (double)closest.m_hitNormal.z());

    // Many rays: one callback per ray, here a vertical row from below the ball to above the log.
    int ballHits = 0;
    int logHits = 0;
    for (int row = 0; row < 16; ++row)
    {
        const float y = -1.5f + float(row); // -1.5 .. 13.5
        klCollisionWorld::ClosestRayResultCallback result(klVector3(0.0f, y, -10.0f),
                                                          klVector3(0.0f, y, 10.0f));
        world.castRay(result.m_rayFrom, result.m_rayTo, result);
        ballHits += result.m_hitObject == &ball ? 1 : 0;
        logHits += result.m_hitObject == &log ? 1 : 0;
    }
    std::printf("row of 16 rays: %d hit the ball, %d hit the log\n", ballHits, logHits);

    // The ball (radius 1) meets rows y = -0.5 and 0.5, the log (y from 8 to 12) rows 8.5 to 11.5.
    const bool hitWhereExpected =
        std::fabs(closest.m_closestFraction - 0.4f) < 1e-3f && ballHits == 2 && logHits == 4;
    return hitWhereExpected ? 0 : 1;
}
