#pragma once

#include "collision/broadphase/klOverlappingPairCache.h"
#include "collision/broadphase/klProxyPair.h"
#include "math/klArray.h"
#include "math/klHashMap.h"

#include <cstdint>

class klBroadphaseProxy;
class klDispatcher;

/// Pair cache with the pairs in one dense array, found through a chained hash table on the two proxy ids.
/// The bucket count always equals the pair array's capacity (a power of two), so the load factor stays at
/// or below one. Pair indices and addresses change on removal: the last pair moves into the hole.
class klHashedOverlappingPairCache : public klOverlappingPairCache
{
public:
    klHashedOverlappingPairCache();
    ~klHashedOverlappingPairCache() override;

    klHashedOverlappingPairCache(const klHashedOverlappingPairCache&) = delete;
    klHashedOverlappingPairCache& operator=(const klHashedOverlappingPairCache&) = delete;

    klProxyPair* addPair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB) override;
    void* removePair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB, klDispatcher* dispatcher) override;
    void removeOverlappingPairsContainingProxy(klBroadphaseProxy* proxy, klDispatcher* dispatcher) override;

    klProxyPair* getPairData() override { return m_pairs.data(); }

    const klProxyPair* getPairData() const override { return m_pairs.data(); }

    klArray<klProxyPair>& getPairArray() override { return m_pairs; }

    /// With a null dispatcher an algorithm cannot be handed back, so it is left in place.
    void cleanPair(klProxyPair& pair, klDispatcher* dispatcher) override;

    int getPairCount() const override { return m_pairs.size(); }

    void cleanProxyFromPairs(klBroadphaseProxy* proxy, klDispatcher* dispatcher) override;

    void setPairFilter(klPairFilter* filter) override { m_pairFilter = filter; }

    void visitAllPairs(klOverlapCallback& visitor, klDispatcher* dispatcher) override;
    klProxyPair* lookupPair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB) override;

    bool defersRemoval() const override { return false; }

    void setPairObserver(klOverlappingPairCallback* observer) override { m_pairObserver = observer; }

    void sortPairs(klDispatcher* dispatcher) override;

    /// The built-in filter test (or the installed klPairFilter's answer).
    bool passesFilter(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB) const;

    /// Checks the bucket tables against the pair array: table length equal to the capacity (a power of two),
    /// every pair on exactly one chain, the one of its hash, ordered proxies and no duplicates. For tests and
    /// debugging; it walks every chain.
    bool validate() const;

private:
    klProxyPair* findPair(klBroadphaseProxy* proxy0, klBroadphaseProxy* proxy1, int bucket);
    void growHashTable();
    void unlinkPair(int pairIndex, int bucket);

    klArray<klProxyPair> m_pairs;
    klPairFilter* m_pairFilter;
    klArray<int> m_hashHeads;
    klArray<int> m_nextInBucket;
    klOverlappingPairCallback* m_pairObserver;
};

/// Hash of two proxy ids (id0 the smaller); the bucket is the hash masked by the table length minus one.
inline unsigned int klPairHash(int id0, int id1)
{
    return klHashIntBits(static_cast<std::uint32_t>(id0) | (static_cast<std::uint32_t>(id1) << 16));
}

/// Descending order on (first proxy id, second proxy id, algorithm address), a null proxy counting as id -1,
/// so that pairs whose proxies were cleared gather at the end.
bool pairSortsBefore(const klProxyPair& x, const klProxyPair& y);

/// In-place quicksort of a pair array by pairSortsBefore; equal pairs keep no particular order.
void sortPairArray(klArray<klProxyPair>& pairs);
