/*
 * Runs the narrow phase over the overlapping pairs and manages the storage of algorithms and
 * manifolds. A pass goes from the pair cache through klCollisionPairCallback to the pair handler,
 * which filters the pair, builds its algorithm on first need and runs it; algorithms call back to
 * acquire and return manifolds. The manifold array and the index stored in each manifold must
 * agree, since removal relies on that index. Storage is taken from the configuration's pools when
 * it fits and from the heap otherwise, so the configuration must outlive the dispatcher.
 */
#include "collision/world/klCollisionDispatcher.h"

#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/broadphase/klOverlapCallback.h"
#include "collision/broadphase/klOverlappingPairCache.h"
#include "collision/broadphase/klProxyPair.h"
#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"
#include "collision/world/klCollisionConfiguration.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDispatcherInfo.h"
#include "collision/world/klManifoldResult.h"
#include "math/klAlignedAllocator.h"
#include "math/klPoolAllocator.h"
#include "math/klScalar.h"

#include <cassert>
#include <new>

// Read when a manifold is acquired: a change reaches new manifolds, while existing ones keep the
// threshold they were built with.
float g_defaultContactBreakingThreshold = 0.02f;

/// Pair visitor of one detection pass: runs the dispatcher's pair handler and never asks for removal.
class klCollisionPairCallback : public klOverlapCallback
{
public:
    klCollisionPairCallback(klDispatcherInfo& dispatchInfo, klCollisionDispatcher* dispatcher)
        : m_dispatchInfo(dispatchInfo)
        , m_dispatcher(dispatcher)
    {
    }

    // The handler is looked up again for each pair, and it is called without a null test, so
    // setPairHandler must be given a real function.
    bool visitPair(klProxyPair& pair) override
    {
        (*m_dispatcher->getPairHandler())(pair, *m_dispatcher, m_dispatchInfo);
        return false;
    }

private:
    // Held by reference so that an impact time lowered by the handler reaches the caller's
    // dispatch info.
    klDispatcherInfo& m_dispatchInfo;
    klCollisionDispatcher* m_dispatcher;
};

// Copies all 36 x 36 create-function pointers up front, so a configuration that changes its
// answers later has no effect on this dispatcher. The order of the types matters: (a, b) and (b,
// a) are separate entries.
klCollisionDispatcher::klCollisionDispatcher(klCollisionConfiguration* configuration)
    : m_flags(DISPATCHER_RELATIVE_THRESHOLD)
    , m_pairHandler(&klCollisionDispatcher::defaultPairHandler)
    , m_algorithmPool(configuration->getAlgorithmPool())
    , m_manifoldPool(configuration->getManifoldPool())
    , m_configuration(configuration)
{
    for (int a = 0; a < MAX_SHAPE_TYPES; ++a)
    {
        for (int b = 0; b < MAX_SHAPE_TYPES; ++b)
        {
            m_createFuncs[a][b] = configuration->getCreateFunc(a, b);
        }
    }
}

klCollisionDispatcher::~klCollisionDispatcher()
{
}

klCollisionAlgorithm* klCollisionDispatcher::createAlgorithmFor(klCollisionObject* objectA,
                                                                klCollisionObject* objectB,
                                                                klContactManifold* sharedManifold)
{
    // This is the query shape, which setTemporaryShape can replace, so an object standing in for a
    // compound child is dispatched on the child's type.
    const int typeA = objectA->getCollisionShape()->getShapeType();
    const int typeB = objectB->getCollisionShape()->getShapeType();
    // A type outside the matrix cannot index it; such a pair has no algorithm.
    if (typeA < 0 || typeA >= MAX_SHAPE_TYPES || typeB < 0 || typeB >= MAX_SHAPE_TYPES)
    {
        return nullptr;
    }
    klCollisionAlgorithmSetup setup(this, sharedManifold);
    return m_createFuncs[typeA][typeB]->createAlgorithm(setup, objectA, objectB);
}

klContactManifold* klCollisionDispatcher::acquireManifold(const klCollisionObject* objectA,
                                                          const klCollisionObject* objectB)
{
    const klCollisionShape* shapeA = objectA->getCollisionShape();
    const klCollisionShape* shapeB = objectB->getCollisionShape();
    // With the relative flag the more sensitive shape decides: breaking distances of 0.01 and 0.03
    // give the manifold 0.01.
    const float breakingThreshold =
        (m_flags & DISPATCHER_RELATIVE_THRESHOLD) != 0
            ? klMin(shapeA->getContactBreakingDistance(g_defaultContactBreakingThreshold),
                    shapeB->getContactBreakingDistance(g_defaultContactBreakingThreshold))
            : g_defaultContactBreakingThreshold;
    // Either object can tighten the limit for the pair; the default of KL_LARGE_FLOAT leaves the
    // decision to the other object.
    const float processingThreshold =
        klMin(objectA->getContactProcessingThreshold(), objectB->getContactProcessingThreshold());
    // The pool is used only if it has a free element large enough for a manifold; a configuration
    // may have been given a pool made by the caller, whose element size is not known here.
    void* storage = (m_manifoldPool != nullptr && m_manifoldPool->getFreeCount() > 0 &&
                     m_manifoldPool->getElementSize() >= int(sizeof(klContactManifold)))
                        ? m_manifoldPool->allocate()
                        : klAllocAligned(sizeof(klContactManifold), 16);
    if (storage == nullptr)
    {
        return nullptr;
    }
    klContactManifold* manifold =
        new (storage) klContactManifold(objectA, objectB, breakingThreshold, processingThreshold);
    // The size before the append is the slot the manifold is about to take: with three manifolds
    // listed, the new one gets index 3.
    manifold->setDispatcherIndex(m_manifolds.size());
    m_manifolds.push_back(manifold);
    return manifold;
}

void klCollisionDispatcher::returnManifold(klContactManifold* manifold)
{
    // Null maps to -1, which the range test below rejects. That test also holds in builds where
    // the assertion is compiled out.
    const int index = manifold != nullptr ? manifold->getDispatcherIndex() : -1;
    // A manifold this dispatcher did not hand out (or one returned twice) is left alone: freeing it here
    // would release storage of unknown origin.
    assert(index >= 0 && index < m_manifolds.size() && m_manifolds[index] == manifold);
    if (index < 0 || index >= m_manifolds.size() || m_manifolds[index] != manifold)
    {
        return;
    }
    resetManifold(manifold);
    const int last = m_manifolds.size() - 1;
    // Removal takes constant time but changes the order. Returning index 1 of 5 moves the manifold
    // from slot 4 to slot 1, stores 1 in it and drops the last slot. The index must be updated, or
    // the moved manifold's own return would be rejected.
    m_manifolds.swap(index, last);
    m_manifolds[index]->setDispatcherIndex(index);
    m_manifolds.pop_back();
    manifold->~klContactManifold();
    // The address decides where the storage goes, because acquireManifold may have used the pool
    // or the heap.
    if (m_manifoldPool != nullptr && m_manifoldPool->owns(manifold))
    {
        m_manifoldPool->release(manifold);
    }
    else
    {
        klFreeAligned(manifold);
    }
}

// Drops the points only; the manifold stays listed and can be filled again.
void klCollisionDispatcher::resetManifold(klContactManifold* manifold)
{
    manifold->clearPoints();
}

bool klCollisionDispatcher::shouldCollide(const klCollisionObject* objectA, const klCollisionObject* objectB)
{
    // One awake object is enough. An object that merely wants to sleep counts as awake, and so
    // does a static one left in its initial active state.
    if (!objectA->isAwake() && !objectB->isAwake())
    {
        return false;
    }
    return objectA->collidesWith(objectB);
}

// Two objects that cannot move get no response: a kinematic platform touching a static floor
// yields false even if both respond to contacts.
bool klCollisionDispatcher::shouldRespond(const klCollisionObject* objectA, const klCollisionObject* objectB)
{
    return objectA->respondsToContacts() && objectB->respondsToContacts() &&
           (!objectA->isStaticOrKinematic() || !objectB->isStaticOrKinematic());
}

void klCollisionDispatcher::dispatchAllCollisionPairs(klOverlappingPairCache* pairCache,
                                                      klDispatcherInfo& dispatchInfo,
                                                      klDispatcher* dispatcher)
{
    // The callback lives on the stack, so the pair cache must not keep it beyond this call.
    klCollisionPairCallback callback(dispatchInfo, this);
    pairCache->visitAllPairs(callback, dispatcher);
}

void klCollisionDispatcher::defaultPairHandler(klProxyPair& pair, klCollisionDispatcher& dispatcher,
                                               klDispatcherInfo& dispatchInfo)
{
    klCollisionObject* objectA = static_cast<klCollisionObject*>(pair.m_proxy0->m_userObject);
    klCollisionObject* objectB = static_cast<klCollisionObject*>(pair.m_proxy1->m_userObject);
    // Tested before the algorithm is built or run; a pair that fell asleep keeps its algorithm and
    // cached contacts for when it wakes.
    if (!dispatcher.shouldCollide(objectA, objectB))
    {
        return;
    }
    if (pair.m_collisionAlgorithm == nullptr)
    {
        // Stored in the pair, so later passes reuse the algorithm and its manifold. After a null
        // result the pair stays empty and creation is tried again next pass.
        pair.m_collisionAlgorithm = dispatcher.createAlgorithmFor(objectA, objectB, nullptr);
        if (pair.m_collisionAlgorithm == nullptr)
        {
            return;
        }
    }
    klManifoldResult result(objectA, objectB);
    if (dispatchInfo.m_dispatchMode == klDispatcherInfo::DISPATCH_DISCRETE)
    {
        pair.m_collisionAlgorithm->generateContacts(objectA, objectB, dispatchInfo, &result);
    }
    else
    {
        const float toi =
            pair.m_collisionAlgorithm->calculateTimeOfImpact(objectA, objectB, dispatchInfo, &result);
        // Keeps the earliest impact of the pass: 0.8 followed by 0.5 leaves 0.5, and a later 1
        // changes nothing.
        klSetMin(dispatchInfo.m_impactTime, toi);
    }
}

void* klCollisionDispatcher::allocateAlgorithmStorage(int size)
{
    // An algorithm larger than a pool element (a custom one the configuration was not told about) goes to
    // the heap rather than overrunning its neighbour in the pool.
    if (m_algorithmPool != nullptr && m_algorithmPool->getFreeCount() > 0 &&
        size <= m_algorithmPool->getElementSize())
    {
        return m_algorithmPool->allocate();
    }
    // A size of zero or less becomes one byte; a negative one would otherwise turn into a huge
    // size_t.
    return klAllocAligned(size_t(size > 0 ? size : 1), 16);
}

// Releases raw storage only, so the algorithm's destructor must have run before.
void klCollisionDispatcher::releaseAlgorithmStorage(void* pointer)
{
    if (m_algorithmPool != nullptr && m_algorithmPool->owns(pointer))
    {
        m_algorithmPool->release(pointer);
    }
    else
    {
        klFreeAligned(pointer);
    }
}
