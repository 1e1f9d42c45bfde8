#pragma once

class klBroadphaseProxy;
class klCollisionAlgorithm;

/// One unordered pair of overlapping proxies, stored by value in the pair cache; the pair owns its
/// collision algorithm, whose storage comes from the dispatcher.
class klProxyPair
{
public:
    klProxyPair()
        : m_proxy0(nullptr)
        , m_proxy1(nullptr)
        , m_collisionAlgorithm(nullptr)
        , m_userInfo(nullptr)
    {
    }

    /// The caller orders the proxies: proxy0 has the smaller m_proxyId.
    klProxyPair(klBroadphaseProxy* proxy0, klBroadphaseProxy* proxy1)
        : m_proxy0(proxy0)
        , m_proxy1(proxy1)
        , m_collisionAlgorithm(nullptr)
        , m_userInfo(nullptr)
    {
    }

    /// The proxy with the smaller m_proxyId.
    klBroadphaseProxy* m_proxy0;
    /// The proxy with the larger m_proxyId.
    klBroadphaseProxy* m_proxy1;
    /// Created lazily by the dispatcher; destroyed by the cache's cleanPair.
    klCollisionAlgorithm* m_collisionAlgorithm;
    /// Null on creation; returned by removePair.
    void* m_userInfo;
};
