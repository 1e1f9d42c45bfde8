#pragma once

#include "collision/broadphase/klBroadphaseAabbCallback.h"
#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/broadphase/klBroadphaseRayCallback.h"
#include "math/klVector3.h"

class klDispatcher;
class klOverlappingPairCache;

/// Abstract broadphase: one proxy per collision object, the set of overlapping proxy pairs in a pair cache,
/// and box and ray queries over all proxies. Boxes are in world space.
class klBroadphaseInterface
{
public:
    virtual ~klBroadphaseInterface() {}

    /// shapeType is the object's shape type number; the broadphase owns the returned proxy.
    virtual klBroadphaseProxy* addProxy(const klVector3& boundsMin, const klVector3& boundsMax, int shapeType,
                                        void* userObject, short filterGroup, short filterMask,
                                        klDispatcher* dispatcher) = 0;

    /// Destroys the proxy and all its pairs (their algorithms through dispatcher).
    virtual void removeProxy(klBroadphaseProxy* proxy, klDispatcher* dispatcher) = 0;

    virtual void setProxyBounds(klBroadphaseProxy* proxy, const klVector3& boundsMin,
                                const klVector3& boundsMax, klDispatcher* dispatcher) = 0;

    /// Copies the box last given to setProxyBounds or addProxy (out-parameters).
    virtual void getProxyBounds(klBroadphaseProxy* proxy, klVector3& outMin, klVector3& outMax) const = 0;

    /// Reports every proxy whose box, grown by the cast box, the callback's ray crosses; a plain ray passes
    /// two zero vectors as the cast box.
    virtual void castRay(const klVector3& rayFrom, const klVector3& rayTo,
                         klBroadphaseRayCallback& rayCallback, const klVector3& castBoxMin,
                         const klVector3& castBoxMax) = 0;

    /// Reports every proxy whose box overlaps [boxMin, boxMax] (touching counts).
    virtual void queryAabb(const klVector3& boxMin, const klVector3& boxMax,
                           klBroadphaseAabbCallback& callback) = 0;

    /// Refreshes the pair cache once per detection pass.
    virtual void calculateOverlappingPairs(klDispatcher* dispatcher) = 0;

    virtual klOverlappingPairCache* getPairCache() = 0;

    virtual const klOverlappingPairCache* getPairCache() const = 0;

    /// Box around every proxy (out-parameters); both corners zero when there are none.
    virtual void getWorldBounds(klVector3& outMin, klVector3& outMax) const = 0;

    /// Returns the broadphase to its initial state when it holds no proxies; the base does nothing.
    virtual void resetIfEmpty(klDispatcher* dispatcher) { (void)dispatcher; }

    virtual void printStatistics() = 0;
};
