#pragma once

#include "math/klVector3.h"

class klCollisionDispatcher;
class klCollisionObject;
class klCollisionShape;
class klCollisionWorld;
class klDbvtBroadphase;
class klDefaultCollisionConfiguration;

/// Half extents of the demo's X-axis cylinder (half height 6 along x, radius 4).
const klVector3 RAYTRACER_CYLINDER_HALF_EXTENTS(6.0f, 4.0f, 4.0f);

/// The four parts of the demo's collision world, created together and destroyed in reverse order by their
/// creator (the world owns none of the others).
struct RaytracerWorldParts
{
    klDefaultCollisionConfiguration* m_config;
    klCollisionDispatcher* m_dispatcher;
    klDbvtBroadphase* m_broadphase;
    klCollisionWorld* m_world;
};

/// Creates configuration (4096-element pools, GJK/EPA), dispatcher, tree broadphase with its own pair cache
/// and the world, in that order, into parts.
void createRaytracerWorld(RaytracerWorldParts& parts);

/// Destroys world, broadphase, dispatcher and configuration (those that are set) and clears the fields.
/// The world's objects must have been removed and destroyed before.
void destroyRaytracerWorld(RaytracerWorldParts& parts);

/// The demo's cylinder shape, owned by the caller; null when it cannot be created.
klCollisionShape* createRaytracerCylinder();

/// Creates a collision object with shape at origin (identity rotation) and adds it to world with filter
/// group 1 and mask -1. The caller owns the object and removes it before destroying it. Without a shape
/// there is nothing to box: no object is created and the result is null.
klCollisionObject* addRaytracerObject(klCollisionWorld* world, klCollisionShape* shape,
                                      const klVector3& origin);

/// The whole demo scene as the renderer sees it: world parts, cylinder shape and its object.
struct RaytracerScene
{
    RaytracerWorldParts m_parts;
    klCollisionShape* m_cylinder;
    klCollisionObject* m_object;
};

/// Builds the demo's scene (world, cylinder at the origin) without any window.
void buildRaytracerScene(RaytracerScene& scene);

/// Removes and destroys the object, then the shape, then the world parts.
void destroyRaytracerScene(RaytracerScene& scene);
