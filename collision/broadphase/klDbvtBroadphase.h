#pragma once

#include "collision/broadphase/klBroadphaseInterface.h"
#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/broadphase/klDynamicAabbTree.h"
#include "math/klVector3.h"

class klDispatcher;
class klOverlappingPairCache;

/// Proxy of the tree broadphase: its leaf in the moving or the resting tree and its place in a stage list.
class klTreeProxy : public klBroadphaseProxy
{
public:
    klTreeProxy()
        : m_leaf(nullptr)
        , m_stage(0)
    {
        m_stageLinks[0] = nullptr;
        m_stageLinks[1] = nullptr;
    }

    /// The leaf's payload points back to this proxy.
    klAabbTreeNode* m_leaf;
    /// Previous and next proxy in the stage list.
    klTreeProxy* m_stageLinks[2];
    /// 0 or 1: in that stage list and the moving tree; 2: in the resting list and the resting tree.
    int m_stage;
};

/// Broadphase over two dynamic AABB trees: proxies that moved recently live in the moving tree, the others
/// in the resting tree. Owns its proxies and, when it created it, its pair cache.
class klDbvtBroadphase : public klBroadphaseInterface
{
public:
    static constexpr int MOVING_TREE = 0;
    static constexpr int RESTING_TREE = 1;
    static constexpr int RESTING_STAGE = 2;
    /// Enlargement of a moved leaf box, so that small motions skip the tree update and the pair search.
    static constexpr float LEAF_MARGIN = 0.05f;
    /// The resting tree is rebuilt top down when at least 1 / RESTING_REBUILD_SHARE of its leaves came to
    /// rest in one step.
    static constexpr int RESTING_REBUILD_SHARE = 4;
    /// The moving tree is rebuilt top down whenever additions have doubled its leaves since it was last
    /// built, from this many leaves on.
    static constexpr int MOVING_REBUILD_LEAVES = 64;

    /// Uses pairCache when given (not owned); otherwise creates and owns a klHashedOverlappingPairCache.
    explicit klDbvtBroadphase(klOverlappingPairCache* pairCache = nullptr);
    ~klDbvtBroadphase() override;

    klDbvtBroadphase(const klDbvtBroadphase&) = delete;
    klDbvtBroadphase& operator=(const klDbvtBroadphase&) = delete;

    klBroadphaseProxy* addProxy(const klVector3& boundsMin, const klVector3& boundsMax, int shapeType,
                                void* userObject, short filterGroup, short filterMask,
                                klDispatcher* dispatcher) override;
    void removeProxy(klBroadphaseProxy* proxy, klDispatcher* dispatcher) override;
    void setProxyBounds(klBroadphaseProxy* proxy, const klVector3& boundsMin, const klVector3& boundsMax,
                        klDispatcher* dispatcher) override;
    void getProxyBounds(klBroadphaseProxy* proxy, klVector3& outMin, klVector3& outMax) const override;
    void castRay(const klVector3& rayFrom, const klVector3& rayTo, klBroadphaseRayCallback& rayCallback,
                 const klVector3& castBoxMin, const klVector3& castBoxMax) override;
    void queryAabb(const klVector3& boxMin, const klVector3& boxMax,
                   klBroadphaseAabbCallback& callback) override;
    void calculateOverlappingPairs(klDispatcher* dispatcher) override;

    klOverlappingPairCache* getPairCache() override { return m_pairCache; }

    const klOverlappingPairCache* getPairCache() const override { return m_pairCache; }

    void getWorldBounds(klVector3& outMin, klVector3& outMax) const override;
    void resetIfEmpty(klDispatcher* dispatcher) override;

    void printStatistics() override {}

    /// Rebalancing, stage changes and the cyclic re-check of a share of the pairs.
    void collideStep(klDispatcher* dispatcher);

    /// Sorted sweep removing duplicate and stale pairs; runs only for caches that defer removal.
    void removeStalePairs(klDispatcher* dispatcher);

    klDynamicAabbTree m_trees[2];
    klTreeProxy* m_stageLists[3];
    klOverlappingPairCache* m_pairCache;
    float m_predictionFactor;
    int m_currentStage;
    int m_restingRebalancePercent;
    int m_movingRebalancePercent;
    int m_cleanupPercent;
    int m_newPairCount;
    int m_restingLeft;
    /// Leaves of the moving tree when it was last rebuilt (at least MOVING_REBUILD_LEAVES / 2).
    int m_movingBuiltLeaves;
    unsigned int m_updateCalls;
    unsigned int m_updatesDone;
    float m_updateRatio;
    int m_collideSteps;
    int m_cleanupCursor;
    int m_lastProxyId;
    bool m_ownsPairCache;
    bool m_deferredCollide;
    bool m_needsCleanup;
};

/// Ray traversal: the moving tree, then the resting tree, handing each reached proxy to the callback. The
/// callback's m_rayLength is read again after every proxy, so a callback that lowers it skips the boxes
/// beyond.
inline void klDbvtBroadphase::castRay(const klVector3& rayFrom, const klVector3& rayTo,
                                      klBroadphaseRayCallback& rayCallback, const klVector3& castBoxMin,
                                      const klVector3& castBoxMax)
{
    (void)rayTo;
    const klRaySlabs ray(rayFrom, rayCallback.m_inverseDirection, castBoxMin, castBoxMax);
    const auto visitLeaf = [&rayCallback](const klAabbTreeNode*, void* proxy)
    { rayCallback.processProxy(static_cast<klTreeProxy*>(proxy)); };
    m_trees[MOVING_TREE].walkRay(ray, rayCallback.m_rayLength, visitLeaf);
    m_trees[RESTING_TREE].walkRay(ray, rayCallback.m_rayLength, visitLeaf);
}
