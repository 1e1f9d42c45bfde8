#pragma once

#include "collision/narrowphase/klDiscreteCollisionDetectorInterface.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klCollisionObject;
class klContactManifold;
struct klContactPoint;

/// Called when a point was added to or replaced in a manifold and one of the objects has
/// FLAG_CUSTOM_MATERIAL; may change the point's friction and restitution. The return value is ignored.
typedef bool (*klContactAddedCallback)(klContactPoint& point, const klCollisionObject* object0, int partId0,
                                       int index0, const klCollisionObject* object1, int partId1, int index1);

extern klContactAddedCallback g_contactAddedHook;

/// The detector result through which contact generators report into a manifold: converts each world-space
/// report into a point in both objects' frames, merges it with a cached point or adds it, and mixes the
/// surface properties. Lives for one pair handler call; copies the objects' transforms at construction.
class klManifoldResult : public klDiscreteCollisionDetectorInterface::Result
{
public:
    /// object0 and object1 in the dispatcher's pair order; no manifold yet.
    klManifoldResult(const klCollisionObject* object0, const klCollisionObject* object1);

    ~klManifoldResult() override {}

    void identifyPartA(int partId, int index) override
    {
        m_partA = partId;
        m_indexA = index;
    }

    void identifyPartB(int partId, int index) override
    {
        m_partB = partId;
        m_indexB = index;
    }

    /// Normal from B towards A and point on B in world space; ignored beyond the manifold's breaking
    /// threshold or without a manifold.
    void reportContact(const klVector3& normalOnB, const klVector3& pointOnB, float distance) override;

    void setManifold(klContactManifold* manifold) { m_manifold = manifold; }

    klContactManifold* getManifold() { return m_manifold; }

    const klContactManifold* getManifold() const { return m_manifold; }

    /// Re-validates the manifold's points with the stored transforms, in the manifold's object order.
    void refreshContacts();

    const klCollisionObject* getObject0() const { return m_object0; }

    const klCollisionObject* getObject1() const { return m_object1; }

protected:
    klContactManifold* m_manifold;
    klTransform m_transformA;
    klTransform m_transformB;
    const klCollisionObject* m_object0;
    const klCollisionObject* m_object1;
    int m_partA;
    int m_partB;
    int m_indexA;
    int m_indexB;
};
