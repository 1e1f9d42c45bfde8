#pragma once

#include "collision/shapes/klCollisionShape.h"
#include "collision/world/klDispatcher.h"
#include "math/klArray.h"

class klCollisionAlgorithmCreateFunc;
class klCollisionConfiguration;
class klCollisionDispatcher;
class klPoolAllocator;
class klProxyPair;

/// Base contact breaking threshold; every box the world updates is enlarged by it on all sides.
extern float g_defaultContactBreakingThreshold;

/// Handler run for every overlapping pair of a detection pass.
typedef void (*klNearCallback)(klProxyPair& pair, klCollisionDispatcher& dispatcher,
                               klDispatcherInfo& dispatchInfo);

/// Double dispatch on the two shape types through a 36 x 36 create-function matrix filled from the
/// configuration; algorithm and manifold storage come from the configuration's pools with heap fallback.
class klCollisionDispatcher : public klDispatcher
{
public:
    enum DispatcherFlags
    {
        /// Manifolds take the smaller of the two shapes' breaking distances instead of the global threshold.
        DISPATCHER_RELATIVE_THRESHOLD = 2
    };

    /// Shape types 0 .. MAX_SHAPE_TYPES - 1 index the create-function matrix.
    static const int MAX_SHAPE_TYPES = SHAPE_INVALID + 1;

    explicit klCollisionDispatcher(klCollisionConfiguration* configuration);

    ~klCollisionDispatcher() override;

    klCollisionDispatcher(const klCollisionDispatcher&) = delete;
    klCollisionDispatcher& operator=(const klCollisionDispatcher&) = delete;

    klCollisionAlgorithm* createAlgorithmFor(klCollisionObject* objectA, klCollisionObject* objectB,
                                             klContactManifold* sharedManifold = nullptr) override;

    /// A manifold from the pool (the heap when the pool is exhausted) with the pair's breaking and
    /// processing thresholds, appended to the manifold array.
    klContactManifold* acquireManifold(const klCollisionObject* objectA,
                                       const klCollisionObject* objectB) override;

    /// Clears the manifold, takes it out of the array (the last one moves into its place) and frees it
    /// where it came from.
    void returnManifold(klContactManifold* manifold) override;

    void resetManifold(klContactManifold* manifold) override;

    bool shouldCollide(const klCollisionObject* objectA, const klCollisionObject* objectB) override;

    bool shouldRespond(const klCollisionObject* objectA, const klCollisionObject* objectB) override;

    void dispatchAllCollisionPairs(klOverlappingPairCache* pairCache, klDispatcherInfo& dispatchInfo,
                                   klDispatcher* dispatcher) override;

    int getManifoldCount() const override { return m_manifolds.size(); }

    klContactManifold* getManifold(int index) override { return m_manifolds[index]; }

    klContactManifold** getManifoldData() override
    {
        return m_manifolds.size() > 0 ? &m_manifolds[0] : nullptr;
    }

    void* allocateAlgorithmStorage(int size) override;

    void releaseAlgorithmStorage(void* pointer) override;

    /// Creates, for the pair's objects (lower proxy id first), the algorithm on first need and runs it.
    static void defaultPairHandler(klProxyPair& pair, klCollisionDispatcher& dispatcher,
                                   klDispatcherInfo& dispatchInfo);

    void setPairHandler(klNearCallback handler) { m_pairHandler = handler; }

    klNearCallback getPairHandler() const { return m_pairHandler; }

    int getFlags() const { return m_flags; }

    void setFlags(int flags) { m_flags = flags; }

    klCollisionConfiguration* getConfiguration() { return m_configuration; }

private:
    int m_flags;
    klArray<klContactManifold*> m_manifolds;
    klNearCallback m_pairHandler;
    klPoolAllocator* m_algorithmPool;
    klPoolAllocator* m_manifoldPool;
    klCollisionAlgorithmCreateFunc* m_createFuncs[MAX_SHAPE_TYPES][MAX_SHAPE_TYPES];
    klCollisionConfiguration* m_configuration;
};
