#include "collision/broadphase/klDbvtBroadphase.h"

#include "collision/broadphase/klHashedOverlappingPairCache.h"
#include "collision/broadphase/klOverlappingPairCache.h"
#include "math/klAlignedAllocator.h"

#include <new>

namespace
{
/// Collider of every pair search: adds a pair for two overlapping leaves, or for every leaf that a single
/// proxy's box reaches (other than that proxy's own leaf).
class klPairAdder : public klAabbTreeCallback
{
public:
    klPairAdder(klDbvtBroadphase& broadphase, klTreeProxy* proxy)
        : m_broadphase(broadphase)
        , m_proxy(proxy)
    {
    }

    void processPair(const klAabbTreeNode* leafA, const klAabbTreeNode* leafB) override
    {
        klTreeProxy* proxyA = static_cast<klTreeProxy*>(leafA->m_data);
        klTreeProxy* proxyB = static_cast<klTreeProxy*>(leafB->m_data);
        m_broadphase.m_pairCache->addPair(proxyA, proxyB);
        ++m_broadphase.m_newPairCount;
    }

    void processLeaf(const klAabbTreeNode* leaf) override
    {
        if (leaf != m_proxy->m_leaf)
        {
            processPair(m_proxy->m_leaf, leaf);
        }
    }

private:
    klDbvtBroadphase& m_broadphase;
    klTreeProxy* m_proxy;
};

/// Tree visitor of the box query: hands the proxy of every leaf reached to the caller's callback.
class klLeafToProxy : public klAabbTreeCallback
{
public:
    explicit klLeafToProxy(klBroadphaseAabbCallback& callback)
        : m_callback(callback)
    {
    }

    void processLeaf(const klAabbTreeNode* leaf) override
    {
        m_callback.processProxy(static_cast<klTreeProxy*>(leaf->m_data));
    }

private:
    klBroadphaseAabbCallback& m_callback;
};
} // namespace

/// Puts proxy at the head of list.
static void appendToList(klTreeProxy*& list, klTreeProxy* proxy)
{
    proxy->m_stageLinks[0] = nullptr;
    proxy->m_stageLinks[1] = list;
    if (list)
    {
        list->m_stageLinks[0] = proxy;
    }
    list = proxy;
}

static void unlinkFromList(klTreeProxy*& list, klTreeProxy* proxy)
{
    if (proxy->m_stageLinks[0])
    {
        proxy->m_stageLinks[0]->m_stageLinks[1] = proxy->m_stageLinks[1];
    }
    else
    {
        list = proxy->m_stageLinks[1];
    }
    if (proxy->m_stageLinks[1])
    {
        proxy->m_stageLinks[1]->m_stageLinks[0] = proxy->m_stageLinks[0];
    }
    proxy->m_stageLinks[0] = nullptr;
    proxy->m_stageLinks[1] = nullptr;
}

klDbvtBroadphase::klDbvtBroadphase(klOverlappingPairCache* pairCache)
    : m_pairCache(pairCache)
    , m_predictionFactor(0.0f)
    , m_currentStage(0)
    , m_restingRebalancePercent(1)
    , m_movingRebalancePercent(0)
    , m_cleanupPercent(10)
    , m_newPairCount(1)
    , m_restingLeft(0)
    , m_movingBuiltLeaves(MOVING_REBUILD_LEAVES / 2)
    , m_updateCalls(0)
    , m_updatesDone(0)
    , m_updateRatio(0.0f)
    , m_collideSteps(0)
    , m_cleanupCursor(0)
    , m_lastProxyId(0)
    , m_ownsPairCache(pairCache == nullptr)
    , m_deferredCollide(false)
    , m_needsCleanup(true)
{
    m_stageLists[0] = nullptr;
    m_stageLists[1] = nullptr;
    m_stageLists[2] = nullptr;
    if (m_ownsPairCache)
    {
        void* storage = klAllocAligned(sizeof(klHashedOverlappingPairCache), 16);
        m_pairCache = new (storage) klHashedOverlappingPairCache();
    }
}

klDbvtBroadphase::~klDbvtBroadphase()
{
    if (m_ownsPairCache && m_pairCache)
    {
        m_pairCache->~klOverlappingPairCache();
        klFreeAligned(m_pairCache);
    }
    m_pairCache = nullptr;
    // Proxies the owner did not remove would otherwise be lost with the trees; their pairs went with the
    // cache.
    for (int stage = 0; stage < 3; ++stage)
    {
        klTreeProxy* proxy = m_stageLists[stage];
        while (proxy)
        {
            klTreeProxy* next = proxy->m_stageLinks[1];
            proxy->~klTreeProxy();
            klFreeAligned(proxy);
            proxy = next;
        }
        m_stageLists[stage] = nullptr;
    }
}

klBroadphaseProxy* klDbvtBroadphase::addProxy(const klVector3& boundsMin, const klVector3& boundsMax,
                                              int shapeType, void* userObject, short filterGroup,
                                              short filterMask, klDispatcher* dispatcher)
{
    (void)shapeType;
    (void)dispatcher;
    void* storage = klAllocAligned(sizeof(klTreeProxy), 16);
    if (!storage)
    {
        return nullptr;
    }
    klTreeProxy* proxy = new (storage) klTreeProxy();
    proxy->m_userObject = userObject;
    proxy->m_filterGroup = filterGroup;
    proxy->m_filterMask = filterMask;
    proxy->m_boundsMin = boundsMin;
    proxy->m_boundsMax = boundsMax;
    proxy->m_stage = m_currentStage;
    proxy->m_proxyId = ++m_lastProxyId;
    const klAabbVolume volume(boundsMin, boundsMax);
    proxy->m_leaf = m_trees[MOVING_TREE].insert(volume, proxy, proxy->m_userObject);
    if (!proxy->m_leaf)
    {
        // Out of memory for the tree's nodes: no proxy. (Moving a leaf between the trees reuses the nodes
        // its removal freed, so only an addition can run out.)
        proxy->~klTreeProxy();
        klFreeAligned(storage);
        return nullptr;
    }
    appendToList(m_stageLists[m_currentStage], proxy);
    // Leaves added one by one build a poor tree for rays; rebuilding at every doubling keeps most of them in
    // a top-down tree for a share of the additions' cost that does not grow with the count.
    if (m_trees[MOVING_TREE].m_leafCount >= 2 * m_movingBuiltLeaves)
    {
        m_trees[MOVING_TREE].rebuildTopDown();
        m_movingBuiltLeaves = m_trees[MOVING_TREE].m_leafCount;
    }
    if (!m_deferredCollide)
    {
        klPairAdder adder(*this, proxy);
        m_trees[MOVING_TREE].queryVolume(m_trees[MOVING_TREE].m_root, volume, adder);
        m_trees[RESTING_TREE].queryVolume(m_trees[RESTING_TREE].m_root, volume, adder);
    }
    return proxy;
}

void klDbvtBroadphase::removeProxy(klBroadphaseProxy* baseProxy, klDispatcher* dispatcher)
{
    if (!baseProxy)
    {
        return;
    }
    klTreeProxy* proxy = static_cast<klTreeProxy*>(baseProxy);
    if (proxy->m_stage == RESTING_STAGE)
    {
        m_trees[RESTING_TREE].remove(proxy->m_leaf);
    }
    else
    {
        m_trees[MOVING_TREE].remove(proxy->m_leaf);
    }
    unlinkFromList(m_stageLists[proxy->m_stage], proxy);
    m_pairCache->removeOverlappingPairsContainingProxy(proxy, dispatcher);
    proxy->~klTreeProxy();
    klFreeAligned(proxy);
    m_needsCleanup = true;
}

void klDbvtBroadphase::setProxyBounds(klBroadphaseProxy* baseProxy, const klVector3& boundsMin,
                                      const klVector3& boundsMax, klDispatcher* dispatcher)
{
    (void)dispatcher;
    if (!baseProxy)
    {
        return;
    }
    klTreeProxy* proxy = static_cast<klTreeProxy*>(baseProxy);
    klAabbVolume volume(boundsMin, boundsMax);
    bool searchPairs = false;
    if (proxy->m_stage == RESTING_STAGE)
    {
        m_trees[RESTING_TREE].remove(proxy->m_leaf);
        proxy->m_leaf = m_trees[MOVING_TREE].insert(volume, proxy, proxy->m_userObject);
        searchPairs = true;
    }
    else
    {
        ++m_updateCalls;
        if (klAabbOverlaps(proxy->m_leaf->m_volume, volume))
        {
            // Moved: grow the leaf along the motion so the next small steps stay inside it.
            const klVector3 delta = boundsMin - proxy->m_boundsMin;
            klVector3 velocity = (proxy->m_boundsMax - proxy->m_boundsMin) * 0.5f * m_predictionFactor;
            for (int axis = 0; axis < 3; ++axis)
            {
                if (delta[axis] < 0.0f)
                {
                    velocity[axis] = -velocity[axis];
                }
            }
            if (m_trees[MOVING_TREE].updateLeaf(proxy->m_leaf, volume, velocity, LEAF_MARGIN))
            {
                ++m_updatesDone;
                searchPairs = true;
            }
        }
        else
        {
            // Jumped: a fresh leaf with the exact box, no enlargement.
            m_trees[MOVING_TREE].updateLeaf(proxy->m_leaf, volume);
            ++m_updatesDone;
            searchPairs = true;
        }
    }
    unlinkFromList(m_stageLists[proxy->m_stage], proxy);
    proxy->m_boundsMin = boundsMin;
    proxy->m_boundsMax = boundsMax;
    proxy->m_stage = m_currentStage;
    appendToList(m_stageLists[m_currentStage], proxy);
    if (searchPairs)
    {
        m_needsCleanup = true;
        if (!m_deferredCollide)
        {
            klPairAdder adder(*this, proxy);
            m_trees[RESTING_TREE].findPairsWithLeaf(m_trees[RESTING_TREE].m_root, proxy->m_leaf, adder);
            // Meets the proxy's own leaf only paired with itself, which reports nothing.
            m_trees[MOVING_TREE].findPairsWithLeaf(m_trees[MOVING_TREE].m_root, proxy->m_leaf, adder);
        }
    }
}

void klDbvtBroadphase::getProxyBounds(klBroadphaseProxy* proxy, klVector3& outMin, klVector3& outMax) const
{
    // A null proxy (an object whose proxy could not be created) has no box; it reads as empty at the origin.
    if (!proxy)
    {
        outMin.setZero();
        outMax.setZero();
        return;
    }
    outMin = proxy->m_boundsMin;
    outMax = proxy->m_boundsMax;
}

void klDbvtBroadphase::queryAabb(const klVector3& boxMin, const klVector3& boxMax,
                                 klBroadphaseAabbCallback& callback)
{
    const klAabbVolume volume(boxMin, boxMax);
    klLeafToProxy leafToProxy(callback);
    m_trees[MOVING_TREE].queryVolume(m_trees[MOVING_TREE].m_root, volume, leafToProxy);
    m_trees[RESTING_TREE].queryVolume(m_trees[RESTING_TREE].m_root, volume, leafToProxy);
}

void klDbvtBroadphase::calculateOverlappingPairs(klDispatcher* dispatcher)
{
    collideStep(dispatcher);
    removeStalePairs(dispatcher);
}

void klDbvtBroadphase::collideStep(klDispatcher* dispatcher)
{
    klDynamicAabbTree& moving = m_trees[MOVING_TREE];
    klDynamicAabbTree& resting = m_trees[RESTING_TREE];
    moving.rebalance(1 + (moving.m_leafCount * m_movingRebalancePercent) / 100);
    if (m_restingLeft != 0)
    {
        const int count = 1 + (resting.m_leafCount * m_restingRebalancePercent) / 100;
        resting.rebalance(count);
        m_restingLeft = klMax(m_restingLeft - count, 0);
    }

    // Proxies not updated since before the previous step go to rest, with their exact box.
    m_currentStage = (m_currentStage + 1) % 2;
    klTreeProxy* current = m_stageLists[m_currentStage];
    if (current)
    {
        int rested = 0;
        do
        {
            klTreeProxy* next = current->m_stageLinks[1];
            unlinkFromList(m_stageLists[current->m_stage], current);
            appendToList(m_stageLists[RESTING_STAGE], current);
            moving.remove(current->m_leaf);
            current->m_leaf = resting.insert(klAabbVolume(current->m_boundsMin, current->m_boundsMax),
                                             current, current->m_userObject);
            current->m_stage = RESTING_STAGE;
            current = next;
            ++rested;
        } while (current);
        m_restingLeft = resting.m_leafCount;
        m_needsCleanup = true;
        // Later additions count from what is left.
        m_movingBuiltLeaves =
            klMax(MOVING_REBUILD_LEAVES / 2, klMin(m_movingBuiltLeaves, moving.m_leafCount));
        // Proxies inserted one by one build a deep tree, and a large share of newcomers (statics settling
        // after they were added) is the common case. The tree is then rebuilt top down instead: the same
        // leaves and boxes, so every pair and ray hit stays the same, and no rebalancing is needed after.
        if (rested * RESTING_REBUILD_SHARE >= resting.m_leafCount)
        {
            resting.rebuildTopDown();
            m_restingLeft = 0;
        }
    }

    if (m_deferredCollide)
    {
        klPairAdder adder(*this, nullptr);
        moving.findOverlappingLeafPairs(moving.m_root, resting.m_root, adder);
        moving.findOverlappingLeafPairs(moving.m_root, moving.m_root, adder);
    }

    // Re-check a share of the pairs, cycling through the array, and drop those whose leaves separated.
    klArray<klProxyPair>& pairs = m_pairCache->getPairArray();
    if (m_needsCleanup && pairs.size() > 0)
    {
        const int n = pairs.size();
        const int share = (n * m_cleanupPercent) / 100;
        int count = klMin(klMax(m_newPairCount, share), n);
        for (int i = 0; i < count && pairs.size() > 0; ++i)
        {
            klProxyPair& pair = pairs[(m_cleanupCursor + i) % pairs.size()];
            klTreeProxy* proxy0 = static_cast<klTreeProxy*>(pair.m_proxy0);
            klTreeProxy* proxy1 = static_cast<klTreeProxy*>(pair.m_proxy1);
            if (!klAabbOverlaps(proxy0->m_leaf->m_volume, proxy1->m_leaf->m_volume))
            {
                m_pairCache->removePair(proxy0, proxy1, dispatcher);
                --count;
                --i;
            }
        }
        m_cleanupCursor = pairs.size() > 0 ? (m_cleanupCursor + count) % pairs.size() : 0;
    }

    ++m_collideSteps;
    m_newPairCount = 1;
    m_needsCleanup = false;
    m_updateRatio =
        m_updateCalls > 0 ? static_cast<float>(m_updatesDone) / static_cast<float>(m_updateCalls) : 0.0f;
    m_updatesDone >>= 1;
    m_updateCalls >>= 1;
}

void klDbvtBroadphase::removeStalePairs(klDispatcher* dispatcher)
{
    if (!m_pairCache->defersRemoval())
    {
        return;
    }
    klArray<klProxyPair>& pairs = m_pairCache->getPairArray();
    sortPairArray(pairs);
    int invalidPairs = 0;
    klProxyPair previous;
    for (int i = 0; i < pairs.size(); ++i)
    {
        klProxyPair& pair = pairs[i];
        const bool duplicate = pair.m_proxy0 == previous.m_proxy0 && pair.m_proxy1 == previous.m_proxy1;
        previous = pair;
        bool invalid = duplicate;
        if (!invalid)
        {
            klTreeProxy* proxy0 = static_cast<klTreeProxy*>(pair.m_proxy0);
            klTreeProxy* proxy1 = static_cast<klTreeProxy*>(pair.m_proxy1);
            invalid =
                !proxy0 || !proxy1 || !klAabbOverlaps(proxy0->m_leaf->m_volume, proxy1->m_leaf->m_volume);
        }
        if (invalid)
        {
            m_pairCache->cleanPair(pair, dispatcher);
            pair.m_proxy0 = nullptr;
            pair.m_proxy1 = nullptr;
            ++invalidPairs;
        }
    }
    sortPairArray(pairs);
    pairs.resize(pairs.size() - invalidPairs);
}

void klDbvtBroadphase::getWorldBounds(klVector3& outMin, klVector3& outMax) const
{
    const klAabbTreeNode* movingRoot = m_trees[MOVING_TREE].m_root;
    const klAabbTreeNode* restingRoot = m_trees[RESTING_TREE].m_root;
    if (movingRoot && restingRoot)
    {
        const klAabbVolume bounds = klAabbMerge(movingRoot->m_volume, restingRoot->m_volume);
        outMin = bounds.m_min;
        outMax = bounds.m_max;
    }
    else if (movingRoot)
    {
        outMin = movingRoot->m_volume.m_min;
        outMax = movingRoot->m_volume.m_max;
    }
    else if (restingRoot)
    {
        outMin = restingRoot->m_volume.m_min;
        outMax = restingRoot->m_volume.m_max;
    }
    else
    {
        outMin.setZero();
        outMax.setZero();
    }
}

void klDbvtBroadphase::resetIfEmpty(klDispatcher* dispatcher)
{
    (void)dispatcher;
    if (m_trees[MOVING_TREE].m_leafCount != 0 || m_trees[RESTING_TREE].m_leafCount != 0)
    {
        return;
    }
    m_trees[MOVING_TREE].clear();
    m_trees[RESTING_TREE].clear();
    m_deferredCollide = false;
    m_needsCleanup = true;
    m_currentStage = 0;
    m_restingLeft = 0;
    m_movingBuiltLeaves = MOVING_REBUILD_LEAVES / 2;
    m_restingRebalancePercent = 1;
    m_movingRebalancePercent = 0;
    m_cleanupPercent = 10;
    m_newPairCount = 1;
    m_updateCalls = 0;
    m_updatesDone = 0;
    m_updateRatio = 0.0f;
    m_lastProxyId = 0;
    m_collideSteps = 0;
    m_cleanupCursor = 0;
    m_stageLists[0] = nullptr;
    m_stageLists[1] = nullptr;
    m_stageLists[2] = nullptr;
}
