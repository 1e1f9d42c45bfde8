/*
 * Stores overlapping proxy pairs in one dense array and finds them through bucket heads and next
 * links that hold array indices instead of pointers. Additions, removals and lookups first put the
 * two proxies in id order, hash the ids to a bucket and search that bucket's chain. Adding appends
 * a record and rebuilds the chains when the array has grown; removing unlinks the record and moves
 * the last one into its slot. The bulk operations go through a visitor whose return value decides
 * whether a pair is removed. Sorting empties the cache and adds the pairs again in order.
 */
#include "collision/broadphase/klHashedOverlappingPairCache.h"

#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klDispatcher.h"

#include <cassert>
#include <cstdint>

/// Orders the two proxies so that the first has the smaller id; equal ids keep their order.
static void orderProxies(klBroadphaseProxy*& proxy0, klBroadphaseProxy*& proxy1)
{
    if (proxy0->m_proxyId > proxy1->m_proxyId)
    {
        klSwap(proxy0, proxy1);
    }
}

// The mask replaces a modulo and works only while tableSize is a power of two: with a table of 8,
// a hash of 29 gives 29 & 7 = 5. The result depends on the table size, so a bucket number is stale
// once the table has grown.
static int bucketOf(const klBroadphaseProxy* proxy0, const klBroadphaseProxy* proxy1, int tableSize)
{
    return static_cast<int>(klPairHash(proxy0->m_proxyId, proxy1->m_proxyId) &
                            static_cast<unsigned int>(tableSize - 1));
}

klHashedOverlappingPairCache::klHashedOverlappingPairCache()
    : m_pairFilter(nullptr)
    , m_pairObserver(nullptr)
{
    // The two tables start as long as the reserved capacity, the equality that addPair asserts and
    // validate checks. The value -1 marks an empty bucket and the end of a chain.
    m_pairs.reserve(2);
    m_hashHeads.resize(2, -1);
    m_nextInBucket.resize(2, -1);
}

klHashedOverlappingPairCache::~klHashedOverlappingPairCache()
{
}

bool klHashedOverlappingPairCache::passesFilter(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB) const
{
    if (m_pairFilter)
    {
        return m_pairFilter->passes(proxyA, proxyB);
    }
    return klFilterPasses(proxyA->m_filterGroup, proxyA->m_filterMask, proxyB->m_filterGroup,
                          proxyB->m_filterMask);
}

// Expects the proxies already in id order and the bucket computed from them with the current table
// size; a swapped pair would not match. The match is on ids, not addresses, so proxies in one
// cache need distinct ids.
klProxyPair* klHashedOverlappingPairCache::findPair(klBroadphaseProxy* proxy0, klBroadphaseProxy* proxy1,
                                                    int bucket)
{
    assert(bucket >= 0 && bucket < m_hashHeads.size());
    const int id0 = proxy0->m_proxyId;
    const int id1 = proxy1->m_proxyId;
    // A chain holds distinct pair indices only, so it is never longer than the pair count.
    int guard = m_pairs.size();
    for (int index = m_hashHeads[bucket]; index >= 0 && guard >= 0; index = m_nextInBucket[index], --guard)
    {
        klProxyPair& pair = m_pairs[index];
        if (pair.m_proxy0->m_proxyId == id0 && pair.m_proxy1->m_proxyId == id1)
        {
            return &pair;
        }
    }
    return nullptr;
}

// Called by addPair after the array has grown, when the new record is appended but still empty. A
// larger mask can send any pair to another bucket, so the old chains are discarded and rebuilt
// from the array.
void klHashedOverlappingPairCache::growHashTable()
{
    const int capacity = m_pairs.capacity();
    const int oldSize = m_hashHeads.size();
    if (oldSize >= capacity)
    {
        return;
    }
    m_hashHeads.resize(capacity);
    m_nextInBucket.resize(capacity);
    for (int i = 0; i < capacity; ++i)
    {
        m_hashHeads[i] = -1;
        m_nextInBucket[i] = -1;
    }
    // Every pair present when the array became full, in increasing index order.
    for (int i = 0; i < oldSize && i < m_pairs.size(); ++i)
    {
        const klProxyPair& pair = m_pairs[i];
        const int bucket = bucketOf(pair.m_proxy0, pair.m_proxy1, capacity);
        m_nextInBucket[i] = m_hashHeads[bucket];
        m_hashHeads[bucket] = i;
    }
}

klProxyPair* klHashedOverlappingPairCache::addPair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB)
{
    assert(proxyA && proxyB && proxyA != proxyB && "a pair holds two distinct proxies");
    if (!passesFilter(proxyA, proxyB))
    {
        return nullptr;
    }
    // The filter has already seen the proxies in the caller's order; from here on they are in id
    // order.
    orderProxies(proxyA, proxyB);
    int bucket = bucketOf(proxyA, proxyB, m_hashHeads.size());
    klProxyPair* existing = findPair(proxyA, proxyB, bucket);
    // An existing pair comes back unchanged, with its algorithm and user info, and the observer is
    // not told again.
    if (existing)
    {
        return existing;
    }
    const int count = m_pairs.size();
    // Read before the append, since a change of capacity afterwards is the sign that the tables
    // must grow too.
    const int oldCapacity = m_pairs.capacity();
    m_pairs.push_back(klProxyPair());
    if (m_pairs.size() == count)
    {
        // Out of memory: the pair is dropped rather than linked to a slot that does not exist.
        return nullptr;
    }
    if (m_pairObserver)
    {
        m_pairObserver->addPair(proxyA, proxyB);
    }
    if (m_pairs.capacity() > oldCapacity)
    {
        growHashTable();
        if (m_hashHeads.size() < m_pairs.capacity())
        {
            m_pairs.pop_back();
            return nullptr;
        }
        // The wider mask may select another bucket: a hash of 13 falls in bucket 1 of 4 but in
        // bucket 5 of 8.
        bucket = bucketOf(proxyA, proxyB, m_hashHeads.size());
    }
    // The bucket tables always have as many entries as the pair array has capacity.
    assert(m_hashHeads.size() == m_pairs.capacity() && m_nextInBucket.size() == m_pairs.capacity());
    klProxyPair& pair = m_pairs[count];
    pair = klProxyPair(proxyA, proxyB);
    // The new pair goes to the front of its chain. Its link must take the old head before the head
    // is overwritten, or the rest of the chain would be lost.
    m_nextInBucket[count] = m_hashHeads[bucket];
    m_hashHeads[bucket] = count;
    return &pair;
}

// Takes the index off the bucket's chain without touching the pair record. The slot's own link
// keeps its old value until the slot is linked again. An index that is not on the chain leaves
// everything as it was.
void klHashedOverlappingPairCache::unlinkPair(int pairIndex, int bucket)
{
    int previous = -1;
    int index = m_hashHeads[bucket];
    int guard = m_pairs.size();
    while (index >= 0 && index != pairIndex && guard-- >= 0)
    {
        previous = index;
        index = m_nextInBucket[index];
    }
    if (index != pairIndex)
    {
        return;
    }
    if (previous >= 0)
    {
        m_nextInBucket[previous] = m_nextInBucket[pairIndex];
    }
    else
    {
        m_hashHeads[bucket] = m_nextInBucket[pairIndex];
    }
}

void* klHashedOverlappingPairCache::removePair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB,
                                               klDispatcher* dispatcher)
{
    assert(proxyA && proxyB);
    orderProxies(proxyA, proxyB);
    const int bucket = bucketOf(proxyA, proxyB, m_hashHeads.size());
    klProxyPair* pair = findPair(proxyA, proxyB, bucket);
    if (!pair)
    {
        return nullptr;
    }
    cleanPair(*pair, dispatcher);
    // Read now because the last pair may overwrite this record further down.
    void* userInfo = pair->m_userInfo;
    const int pairIndex = static_cast<int>(pair - m_pairs.data());
    unlinkPair(pairIndex, bucket);
    if (m_pairObserver)
    {
        m_pairObserver->removePair(proxyA, proxyB, dispatcher);
    }
    const int lastIndex = m_pairs.size() - 1;
    if (lastIndex == pairIndex)
    {
        m_pairs.pop_back();
        return userInfo;
    }
    // Fill the hole with the last pair so the array stays dense.
    const klProxyPair& last = m_pairs[lastIndex];
    // The moved pair has its own bucket, usually different from that of the removed pair. It must
    // leave its chain under the old index before it is linked under the new one. With five pairs
    // and index 1 removed, index 4 is unlinked, its record is copied to slot 1, and 1 becomes the
    // head of that bucket.
    const int lastBucket = bucketOf(last.m_proxy0, last.m_proxy1, m_hashHeads.size());
    unlinkPair(lastIndex, lastBucket);
    m_pairs[pairIndex] = last;
    m_nextInBucket[pairIndex] = m_hashHeads[lastBucket];
    m_hashHeads[lastBucket] = pairIndex;
    // The record was copied whole, algorithm pointer included. Dropping the old copy does not
    // destroy the algorithm, because klProxyPair has no destructor that would do so.
    m_pairs.pop_back();
    return userInfo;
}

void klHashedOverlappingPairCache::cleanPair(klProxyPair& pair, klDispatcher* dispatcher)
{
    if (!pair.m_collisionAlgorithm || !dispatcher)
    {
        return;
    }
    klCollisionAlgorithm* algorithm = pair.m_collisionAlgorithm;
    // The storage belongs to the dispatcher, so the destructor is called by hand and the memory is
    // handed back afterwards, in that order. Clearing the pointer then makes a second call do
    // nothing.
    algorithm->~klCollisionAlgorithm();
    dispatcher->releaseAlgorithmStorage(algorithm);
    pair.m_collisionAlgorithm = nullptr;
}

void klHashedOverlappingPairCache::visitAllPairs(klOverlapCallback& visitor, klDispatcher* dispatcher)
{
    int i = 0;
    while (i < m_pairs.size())
    {
        klProxyPair& pair = m_pairs[i];
        if (visitor.visitPair(pair))
        {
            // The last pair moves into slot i and is visited next.
            const int before = m_pairs.size();
            removePair(pair.m_proxy0, pair.m_proxy1, dispatcher);
            // Normally the count has dropped and the index stays, so that the moved pair gets its
            // visit. If nothing was removed, the index must advance or the loop would visit the
            // same pair forever.
            if (m_pairs.size() == before)
            {
                ++i;
            }
        }
        else
        {
            ++i;
        }
    }
}

namespace
{
// Selects the pairs that hold one given proxy, on either side; visitAllPairs does the actual
// removal.
class RemovePairCallback : public klOverlapCallback
{
public:
    explicit RemovePairCallback(klBroadphaseProxy* obsoleteProxy)
        : m_obsoleteProxy(obsoleteProxy)
    {
    }

    bool visitPair(klProxyPair& pair) override
    {
        return pair.m_proxy0 == m_obsoleteProxy || pair.m_proxy1 == m_obsoleteProxy;
    }

private:
    klBroadphaseProxy* m_obsoleteProxy;
};

class CleanPairCallback : public klOverlapCallback
{
public:
    CleanPairCallback(klBroadphaseProxy* cleanProxy, klOverlappingPairCache* pairCache,
                      klDispatcher* dispatcher)
        : m_cleanProxy(cleanProxy)
        , m_pairCache(pairCache)
        , m_dispatcher(dispatcher)
    {
    }

    bool visitPair(klProxyPair& pair) override
    {
        if (pair.m_proxy0 == m_cleanProxy || pair.m_proxy1 == m_cleanProxy)
        {
            m_pairCache->cleanPair(pair, m_dispatcher);
        }
        // Cleaning happens during the visit itself, and false keeps the pair in the cache.
        return false;
    }

private:
    klBroadphaseProxy* m_cleanProxy;
    klOverlappingPairCache* m_pairCache;
    klDispatcher* m_dispatcher;
};
} // namespace

void klHashedOverlappingPairCache::removeOverlappingPairsContainingProxy(klBroadphaseProxy* proxy,
                                                                         klDispatcher* dispatcher)
{
    // The hash needs both ids, so the pairs of a single proxy can be found only by scanning the
    // whole array.
    RemovePairCallback removeCallback(proxy);
    visitAllPairs(removeCallback, dispatcher);
}

void klHashedOverlappingPairCache::cleanProxyFromPairs(klBroadphaseProxy* proxy, klDispatcher* dispatcher)
{
    CleanPairCallback cleanCallback(proxy, this, dispatcher);
    visitAllPairs(cleanCallback, dispatcher);
}

klProxyPair* klHashedOverlappingPairCache::lookupPair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB)
{
    // Swaps only the local parameter copies, so the caller's pointers keep their order.
    orderProxies(proxyA, proxyB);
    const int bucket = bucketOf(proxyA, proxyB, m_hashHeads.size());
    if (bucket >= m_hashHeads.size())
    {
        return nullptr;
    }
    return findPair(proxyA, proxyB, bucket);
}

void klHashedOverlappingPairCache::sortPairs(klDispatcher* dispatcher)
{
    // Works from a copy, because each removal moves another pair within the member array.
    klArray<klProxyPair> sorted;
    sorted.reserve(m_pairs.size());
    for (int i = 0; i < m_pairs.size(); ++i)
    {
        sorted.push_back(m_pairs[i]);
    }
    for (int i = 0; i < sorted.size(); ++i)
    {
        removePair(sorted[i].m_proxy0, sorted[i].m_proxy1, dispatcher);
    }
    for (int i = 0; i < m_nextInBucket.size(); ++i)
    {
        m_nextInBucket[i] = -1;
    }
    sortPairArray(sorted);
    for (int i = 0; i < sorted.size(); ++i)
    {
        // Adding runs the filter again and creates fresh records, so user info and algorithm start
        // out null. An installed observer sees each pair removed and then added.
        addPair(sorted[i].m_proxy0, sorted[i].m_proxy1);
    }
}

bool klHashedOverlappingPairCache::validate() const
{
    const int capacity = m_pairs.capacity();
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4 and fails.
    if (capacity <= 0 || (capacity & (capacity - 1)) != 0 || m_hashHeads.size() != capacity ||
        m_nextInBucket.size() != capacity)
    {
        return false;
    }
    const int count = m_pairs.size();
    klArray<int> seen;
    seen.resize(count, 0);
    for (int bucket = 0; bucket < capacity; ++bucket)
    {
        int steps = 0;
        for (int index = m_hashHeads[bucket]; index >= 0; index = m_nextInBucket[index])
        {
            // The range test comes first because it protects the access to seen. An index met
            // twice means a chain that loops or two chains that share a pair.
            if (index >= count || ++steps > count || seen[index] != 0)
            {
                return false;
            }
            seen[index] = 1;
            const klProxyPair& pair = m_pairs[index];
            if (!pair.m_proxy0 || !pair.m_proxy1 || pair.m_proxy0->m_proxyId > pair.m_proxy1->m_proxyId ||
                bucketOf(pair.m_proxy0, pair.m_proxy1, capacity) != bucket)
            {
                return false;
            }
            // Pairs on one chain are the only candidates for duplicates.
            for (int other = m_nextInBucket[index], guard = 0; other >= 0 && guard <= count;
                 other = m_nextInBucket[other], ++guard)
            {
                if (other < count && m_pairs[other].m_proxy0 == pair.m_proxy0 &&
                    m_pairs[other].m_proxy1 == pair.m_proxy1)
                {
                    return false;
                }
            }
        }
    }
    // A pair left unmarked is on no chain, so findPair could never reach it.
    for (int i = 0; i < count; ++i)
    {
        if (seen[i] == 0)
        {
            return false;
        }
    }
    return true;
}

// The second id decides only when both pairs share the first proxy. Pairs with ids (5, 8), (7, 3)
// and (7, 9) therefore sort as (7, 9), (7, 3), (5, 8).
bool pairSortsBefore(const klProxyPair& x, const klProxyPair& y)
{
    const int idX0 = x.m_proxy0 ? x.m_proxy0->m_proxyId : -1;
    const int idY0 = y.m_proxy0 ? y.m_proxy0->m_proxyId : -1;
    const int idX1 = x.m_proxy1 ? x.m_proxy1->m_proxyId : -1;
    const int idY1 = y.m_proxy1 ? y.m_proxy1->m_proxyId : -1;
    // Descending, so that pairs whose proxies were cleared to null gather at the end.
    return idX0 > idY0 || (x.m_proxy0 == y.m_proxy0 && idX1 > idY1) ||
           (x.m_proxy0 == y.m_proxy0 && x.m_proxy1 == y.m_proxy1 &&
            reinterpret_cast<std::uintptr_t>(x.m_collisionAlgorithm) >
                reinterpret_cast<std::uintptr_t>(y.m_collisionAlgorithm));
}

void sortPairArray(klArray<klProxyPair>& pairs)
{
    pairs.quickSort(pairSortsBefore);
}
