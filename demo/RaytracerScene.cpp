/*
 * Builds and tears down a collision world holding one cylinder, without needing a window. Building
 * runs from the world parts to the shape to the object that places it, and teardown runs the other
 * way. No state is kept here: the pointers go back to the caller, who must hand them in again or
 * delete them.
 */
#include "demo/RaytracerScene.h"

#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klQuaternion.h"
#include "math/klTransform.h"

void createRaytracerWorld(RaytracerWorldParts& parts)
{
    klCollisionConfigurationInfo info;
    info.m_stackAllocator = nullptr;
    info.m_manifoldPool = nullptr;
    info.m_algorithmPool = nullptr;
    info.m_manifoldPoolSize = 4096;
    info.m_algorithmPoolSize = 4096;
    info.m_customAlgorithmSize = 0;
    info.m_stackAllocatorSize = 0;
    info.m_useGjkEpa = 1;
    // Each part takes pointers to those made before it, so this order cannot change.
    parts.m_config = new klDefaultCollisionConfiguration(info);
    parts.m_dispatcher = new klCollisionDispatcher(parts.m_config);
    parts.m_broadphase = new klDbvtBroadphase(nullptr);
    parts.m_world = new klCollisionWorld(parts.m_dispatcher, parts.m_broadphase, parts.m_config);
}

void destroyRaytracerWorld(RaytracerWorldParts& parts)
{
    // The world goes first because it was built on the other three; deleting a null field does
    // nothing.
    delete parts.m_world;
    delete parts.m_broadphase;
    delete parts.m_dispatcher;
    delete parts.m_config;
    parts.m_world = nullptr;
    parts.m_broadphase = nullptr;
    parts.m_dispatcher = nullptr;
    parts.m_config = nullptr;
}

klCollisionShape* createRaytracerCylinder()
{
    // Half extents of 6, 4 and 4 give a cylinder 12 long and 8 across.
    return new klCylinderShapeX(RAYTRACER_CYLINDER_HALF_EXTENTS);
}

klCollisionObject* addRaytracerObject(klCollisionWorld* world, klCollisionShape* shape,
                                      const klVector3& origin)
{
    // The world needs a shape to box an object, so a shape that could not be created gets no object.
    if (shape == nullptr)
    {
        return nullptr;
    }
    klTransform placement;
    placement.setRotation(klQuaternion(0.0f, 0.0f, 0.0f, 1.0f));
    placement.setOrigin(origin);
    klCollisionObject* object = new klCollisionObject();
    // Shape and placement are set before the object is added, so the world first sees it where it
    // belongs.
    object->setShape(shape);
    object->setWorldTransform(placement);
    // With a null world the object is still created and returned, just not registered.
    if (world != nullptr)
    {
        world->addObject(object, 1, -1);
    }
    return object;
}

void buildRaytracerScene(RaytracerScene& scene)
{
    createRaytracerWorld(scene.m_parts);
    scene.m_cylinder = createRaytracerCylinder();
    scene.m_object = addRaytracerObject(scene.m_parts.m_world, scene.m_cylinder, klVector3(0.0f, 0.0f, 0.0f));
}

void destroyRaytracerScene(RaytracerScene& scene)
{
    // The object leaves the world before it is deleted, and the shape it points to outlives it.
    if (scene.m_object != nullptr)
    {
        scene.m_parts.m_world->removeObject(scene.m_object);
        delete scene.m_object;
        scene.m_object = nullptr;
    }
    delete scene.m_cylinder;
    scene.m_cylinder = nullptr;
    destroyRaytracerWorld(scene.m_parts);
}
