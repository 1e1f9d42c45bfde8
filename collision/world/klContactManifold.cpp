/*
 * Keeps up to four contact points of an object pair from pass to pass, stored without gaps from
 * slot 0 upwards. A caller can look a new contact up with findCachedPoint, then overwrite the
 * match through replacePoint, which keeps the solver's impulses, or store it with addPoint.
 * refreshPoints moves the points along with their objects and removes those that no longer hold.
 * Dropped points hand their application data to the destroyed hook.
 */
#include "collision/world/klContactManifold.h"

#include "math/klScalar.h"

klContactDestroyedCallback g_contactDestroyedHook = nullptr;
klContactProcessedCallback g_contactProcessedHook = nullptr;

klContactManifold::klContactManifold(const klCollisionObject* object0, const klCollisionObject* object1,
                                     float breakingThreshold, float processingThreshold)
    : klTypedObject(OBJECT_TYPE_CONTACT_MANIFOLD)
    , m_object0(object0)
    , m_object1(object1)
    , m_pointCount(0)
    , m_breakingThreshold(breakingThreshold)
    , m_processingThreshold(processingThreshold)
    , m_dispatcherIndex(-1)
{
}

void klContactManifold::releasePointData(klContactPoint& point)
{
    // Clearing the pointer after the call keeps the hook from getting the same data twice.
    if (point.m_userData != nullptr && g_contactDestroyedHook != nullptr)
    {
        (*g_contactDestroyedHook)(point.m_userData);
        point.m_userData = nullptr;
    }
}

int klContactManifold::findCachedPoint(const klContactPoint& point) const
{
    // The limit shrinks with each hit, so a point exactly at the threshold does not match and the
    // lower slot wins a tie. A threshold of 0.02 gives 0.0004; a point 0.01 away gives 0.0001 and
    // matches.
    float best = m_breakingThreshold * m_breakingThreshold;
    int nearest = -1;
    for (int i = 0; i < m_pointCount; ++i)
    {
        const float d = (m_points[i].m_localOnA - point.m_localOnA).length2();
        if (d < best)
        {
            best = d;
            nearest = i;
        }
    }
    return nearest;
}

int klContactManifold::chooseReplacement(const klContactPoint& point) const
{
    // A stored point is protected only if it is deeper than the new one. With stored distances
    // -0.01, -0.05, -0.02 and 0, a new -0.03 protects slot 1, while a new -0.06 protects none.
    float depth = point.m_distance;
    int deepest = -1;
    for (int i = 0; i < MAX_POINTS; ++i)
    {
        if (m_points[i].m_distance < depth)
        {
            depth = m_points[i].m_distance;
            deepest = i;
        }
    }
    // Twice the squared area of the quadrilateral left when slot i gives way to the new point (the cross
    // product of its diagonals); the largest contact patch is kept.
    const klVector3& p = point.m_localOnA;
    const klVector3* q[4] = {&m_points[0].m_localOnA, &m_points[1].m_localOnA, &m_points[2].m_localOnA,
                             &m_points[3].m_localOnA};
    float area[4];
    area[0] = (p - *q[1]).cross(*q[3] - *q[2]).length2();
    area[1] = (p - *q[0]).cross(*q[3] - *q[2]).length2();
    area[2] = (p - *q[0]).cross(*q[3] - *q[1]).length2();
    area[3] = (p - *q[0]).cross(*q[2] - *q[1]).length2();
    // The scan starts below every area, so that the deepest point stays even when all areas vanish (four
    // points on one line).
    int chosen = -1;
    float largest = -1.0f;
    for (int i = 0; i < MAX_POINTS; ++i)
    {
        if (i != deepest && area[i] > largest)
        {
            largest = area[i];
            chosen = i;
        }
    }
    return chosen;
}

int klContactManifold::addPoint(const klContactPoint& point)
{
    int slot;
    if (m_pointCount == MAX_POINTS)
    {
        slot = chooseReplacement(point);
        if (slot < 0)
        {
            // Reached only when the areas are NaN, since a real one exceeds the starting -1.
            slot = 0;
        }
        releasePointData(m_points[slot]);
    }
    else
    {
        slot = m_pointCount++;
    }
    m_points[slot] = point;
    return slot;
}

void klContactManifold::replacePoint(const klContactPoint& point, int slot)
{
    klContactPoint& target = m_points[slot];
    // The slot's history is saved across the full copy. The impulses come from the solver rows and
    // are written to the separate impulse fields as well, so the two agree afterwards.
    const int age = target.m_age;
    void* userData = target.m_userData;
    const float impulse0 = target.m_solverRows[0].m_accumulatedImpulse;
    const float impulse1 = target.m_solverRows[1].m_accumulatedImpulse;
    const float impulse2 = target.m_solverRows[2].m_accumulatedImpulse;
    target = point;
    target.m_age = age;
    target.m_userData = userData;
    target.m_solverRows[0].m_accumulatedImpulse = impulse0;
    target.m_solverRows[1].m_accumulatedImpulse = impulse1;
    target.m_solverRows[2].m_accumulatedImpulse = impulse2;
    target.m_normalImpulse = impulse0;
    target.m_frictionImpulse1 = impulse1;
    target.m_frictionImpulse2 = impulse2;
}

void klContactManifold::removePoint(int slot)
{
    releasePointData(m_points[slot]);
    const int last = m_pointCount - 1;
    if (slot != last)
    {
        // Filling the hole from the end keeps the slots dense but changes the moved point's index.
        // The copy now carries the user data, so the vacated slot has to give up its pointer.
        m_points[slot] = m_points[last];
        klContactPoint& vacated = m_points[last];
        vacated.m_userData = nullptr;
        for (int r = 0; r < 3; ++r)
        {
            vacated.m_solverRows[r].m_accumulatedImpulse = 0.0f;
        }
        vacated.m_normalImpulse = 0.0f;
        vacated.m_frictionDirsReady = false;
        vacated.m_frictionImpulse1 = 0.0f;
        vacated.m_frictionImpulse2 = 0.0f;
        vacated.m_age = 0;
    }
    --m_pointCount;
}

void klContactManifold::refreshPoints(const klTransform& transformA, const klTransform& transformB)
{
    for (int i = m_pointCount - 1; i >= 0; --i)
    {
        klContactPoint& point = m_points[i];
        point.m_worldOnA = transformA(point.m_localOnA);
        point.m_worldOnB = transformB(point.m_localOnB);
        point.m_distance = (point.m_worldOnA - point.m_worldOnB).dot(point.m_normalOnB);
        ++point.m_age;
    }
    const float breakingSquared = m_breakingThreshold * m_breakingThreshold;
    // Counting down suits the removal: dropping slot 1 of four moves the already checked slot 3
    // into it, and the loop goes on to slot 0.
    for (int i = m_pointCount - 1; i >= 0; --i)
    {
        klContactPoint& point = m_points[i];
        // Written so that a NaN distance or drift (objects gone non-finite) drops the point too.
        if (!(point.m_distance <= m_breakingThreshold))
        {
            removePoint(i);
            continue;
        }
        // Taking out the normal part leaves the sideways slide. With normal (0, 1, 0), A at (0.03,
        // -0.01, 0) and B at the origin, the distance is -0.01 and the drift 0.0009; a threshold
        // of 0.02 allows 0.0004, so the point is dropped.
        const klVector3 projected = point.m_worldOnA - point.m_normalOnB * point.m_distance;
        const float drift = (point.m_worldOnB - projected).length2();
        if (!(drift <= breakingSquared))
        {
            removePoint(i);
            continue;
        }
        if (g_contactProcessedHook != nullptr)
        {
            (*g_contactProcessedHook)(point, const_cast<klCollisionObject*>(m_object0),
                                      const_cast<klCollisionObject*>(m_object1));
        }
    }
}

void klContactManifold::clearPoints()
{
    for (int i = 0; i < m_pointCount; ++i)
    {
        releasePointData(m_points[i]);
    }
    m_pointCount = 0;
}
