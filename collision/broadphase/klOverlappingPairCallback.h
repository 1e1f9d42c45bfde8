#pragma once

class klBroadphaseProxy;
class klDispatcher;
class klProxyPair;

/// Receiver of pair additions and removals: the pair cache itself, or an observer attached to one.
class klOverlappingPairCallback
{
public:
    virtual ~klOverlappingPairCallback() {}

    /// The pair (existing or new), or null when the pair is filtered out.
    virtual klProxyPair* addPair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB) = 0;

    /// Removes the pair, destroying its algorithm through dispatcher; its user info, or null when absent.
    virtual void* removePair(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB,
                             klDispatcher* dispatcher) = 0;

    /// Removes every pair holding proxy, destroying their algorithms.
    virtual void removeOverlappingPairsContainingProxy(klBroadphaseProxy* proxy,
                                                       klDispatcher* dispatcher) = 0;
};
