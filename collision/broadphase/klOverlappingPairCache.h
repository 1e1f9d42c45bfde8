#pragma once

#include "collision/broadphase/klOverlapCallback.h"
#include "collision/broadphase/klOverlappingPairCallback.h"
#include "collision/broadphase/klPairFilter.h"
#include "collision/broadphase/klProxyPair.h"
#include "math/klArray.h"

class klBroadphaseProxy;
class klDispatcher;

/// The set of overlapping proxy pairs, one record per unordered pair, kept densely in one array that the
/// dispatcher walks every pass.
class klOverlappingPairCache : public klOverlappingPairCallback
{
public:
    /// Address of the first pair; valid until the next addition or removal.
    virtual klProxyPair* getPairData() = 0;

    virtual const klProxyPair* getPairData() const = 0;

    virtual klArray<klProxyPair>& getPairArray() = 0;

    /// Destroys the pair's algorithm through dispatcher (if it has one); the pair stays.
    virtual void cleanPair(klProxyPair& pair, klDispatcher* dispatcher) = 0;

    virtual int getPairCount() const = 0;

    /// Destroys the algorithms of every pair holding proxy; the pairs stay.
    virtual void cleanProxyFromPairs(klBroadphaseProxy* proxy, klDispatcher* dispatcher) = 0;

    /// Replaces the group and mask test; null restores it. Not owned.
    virtual void setPairFilter(klPairFilter* filter) = 0;

    /// Visits every pair once, removing the ones the visitor returns true for.
    virtual void visitAllPairs(klOverlapCallback& visitor, klDispatcher* dispatcher) = 0;

    /// The pair of the two proxies (in either order), or null; never changes the cache.
    virtual klProxyPair* lookupPair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB) = 0;

    /// True when stale pairs are left for a later sorted sweep instead of being removed at once.
    virtual bool defersRemoval() const = 0;

    /// Told of every pair added or removed; null for none. Not owned.
    virtual void setPairObserver(klOverlappingPairCallback* observer) = 0;

    /// Rebuilds the pair array in pairSortsBefore order; every pair loses its algorithm.
    virtual void sortPairs(klDispatcher* dispatcher) = 0;
};
