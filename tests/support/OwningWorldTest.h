#pragma once

#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klCollisionShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klTransform.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

/// Test fixture with a collision world of its own that also owns the shapes and objects a test adds to it.
class OwningWorldTest : public ::testing::Test
{
protected:
    template <typename Shape>
    Shape* keepShape(Shape* shape)
    {
        m_shapes.emplace_back(shape);
        return shape;
    }

    klCollisionObject* addObject(klCollisionShape* shape, const klTransform& pose, short group = 1,
                                 short mask = -1)
    {
        return addObjectOf(new klCollisionObject(), shape, pose, group, mask);
    }

    /// Takes ownership of object, gives it shape and pose and adds it to the world.
    klCollisionObject* addObjectOf(klCollisionObject* object, klCollisionShape* shape,
                                   const klTransform& pose, short group = 1, short mask = -1)
    {
        m_objects.emplace_back(object);
        object->setShape(shape);
        object->setWorldTransform(pose);
        m_world.addObject(object, group, mask);
        return object;
    }

    // Declared first so that they outlive the world, which takes their proxies out when it goes.
    std::vector<std::unique_ptr<klCollisionShape>> m_shapes;
    std::vector<std::unique_ptr<klCollisionObject>> m_objects;
    klDefaultCollisionConfiguration m_configuration;
    klCollisionDispatcher m_dispatcher{&m_configuration};
    klDbvtBroadphase m_broadphase;
    klCollisionWorld m_world{&m_dispatcher, &m_broadphase, &m_configuration};
};
