#pragma once

class klProxyPair;

/// Visitor of klOverlappingPairCache::visitAllPairs.
class klOverlapCallback
{
public:
    virtual ~klOverlapCallback() {}

    /// True when the visited pair is to be removed; the visitor must not add or remove pairs itself.
    virtual bool visitPair(klProxyPair& pair) = 0;
};
