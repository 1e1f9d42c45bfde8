/*
 * Turns world-space contact reports into cached manifold points. A report within the breaking
 * threshold is converted to both local frames, replaces a matching cached point or is added, and
 * may then be shown to the global hook. The manifold can hold the objects in the opposite order to
 * this result, so reporting and refreshing both compare its first object before choosing
 * transforms.
 */
#include "collision/world/klManifoldResult.h"

#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "math/klScalar.h"

klContactAddedCallback g_contactAddedHook = nullptr;

// Mixed friction is clamped so that a pair of very rough materials cannot ask the solver for unbounded
// tangential impulses.
static const float MAX_MIXED_FRICTION = 10.0f;

// Part and index ids stay -1 until identifyPartA or identifyPartB sets them, and then apply to all
// later reports.
klManifoldResult::klManifoldResult(const klCollisionObject* object0, const klCollisionObject* object1)
    : m_manifold(nullptr)
    , m_transformA(object0->getWorldTransform())
    , m_transformB(object1->getWorldTransform())
    , m_object0(object0)
    , m_object1(object1)
    , m_partA(-1)
    , m_partB(-1)
    , m_indexA(-1)
    , m_indexB(-1)
{
}

void klManifoldResult::reportContact(const klVector3& normalOnB, const klVector3& pointOnB, float distance)
{
    // Written so that a NaN distance is ignored too.
    if (m_manifold == nullptr || !(distance <= m_manifold->getBreakingThreshold()))
    {
        return;
    }
    // When true, the frames, materials and ids are exchanged to follow the manifold's order, while
    // the reported normal and points are used as they come.
    const bool swapped = m_manifold->getObject0() != m_object0;
    // With normal (0, 1, 0), point on B at height 0 and distance -0.1, the point on A lies at
    // height -0.1.
    const klVector3 pointOnA = pointOnB + normalOnB * distance;
    const klTransform& frameA = swapped ? m_transformB : m_transformA;
    const klTransform& frameB = swapped ? m_transformA : m_transformB;
    klContactPoint point(frameA.invXform(pointOnA), frameB.invXform(pointOnB), normalOnB, distance);
    point.m_worldOnA = pointOnA;
    point.m_worldOnB = pointOnB;

    const int cached = m_manifold->findCachedPoint(point);

    const klCollisionObject* manifold0 = swapped ? m_object1 : m_object0;
    const klCollisionObject* manifold1 = swapped ? m_object0 : m_object1;
    // Frictions of 5 and 4 multiply to 20 and are stored as 10.
    point.m_mixedFriction = klClamped(manifold0->getFriction() * manifold1->getFriction(),
                                      -MAX_MIXED_FRICTION, MAX_MIXED_FRICTION);
    point.m_mixedRestitution = manifold0->getRestitution() * manifold1->getRestitution();
    point.m_partA = swapped ? m_partB : m_partA;
    point.m_indexA = swapped ? m_indexB : m_indexA;
    point.m_partB = swapped ? m_partA : m_partB;
    point.m_indexB = swapped ? m_indexA : m_indexB;

    int slot = cached;
    if (slot >= 0)
    {
        m_manifold->replacePoint(point, slot);
    }
    else
    {
        // The returned slot is needed below to find the stored point.
        slot = m_manifold->addPoint(point);
    }

    const bool customMaterial = ((m_object0->getCollisionFlags() | m_object1->getCollisionFlags()) &
                                 klCollisionObject::FLAG_CUSTOM_MATERIAL) != 0;
    if (g_contactAddedHook != nullptr && customMaterial)
    {
        // The hook gets the manifold's own copy, so changes it makes to friction or restitution
        // last; changing the local point would be lost.
        klContactPoint& stored = m_manifold->getPoint(slot);
        if (!swapped)
        {
            (*g_contactAddedHook)(stored, m_object0, stored.m_partA, stored.m_indexA, m_object1,
                                  stored.m_partB, stored.m_indexB);
        }
        else
        {
            (*g_contactAddedHook)(stored, m_object1, stored.m_partA, stored.m_indexA, m_object0,
                                  stored.m_partB, stored.m_indexB);
        }
    }
}

void klManifoldResult::refreshContacts()
{
    if (m_manifold == nullptr || m_manifold->getPointCount() == 0)
    {
        return;
    }
    if (m_manifold->getObject0() != m_object0)
    {
        m_manifold->refreshPoints(m_transformB, m_transformA);
    }
    else
    {
        m_manifold->refreshPoints(m_transformA, m_transformB);
    }
}
