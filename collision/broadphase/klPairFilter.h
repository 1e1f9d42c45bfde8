#pragma once

class klBroadphaseProxy;

/// Application filter that replaces the pair cache's group and mask test when installed.
class klPairFilter
{
public:
    virtual ~klPairFilter() {}

    virtual bool passes(klBroadphaseProxy* proxyA, klBroadphaseProxy* proxyB) const = 0;
};
