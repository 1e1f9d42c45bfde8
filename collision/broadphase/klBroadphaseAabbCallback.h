#pragma once

class klBroadphaseProxy;

/// Visitor of the broadphase's box and ray queries; the broadphase ignores the result of processProxy.
class klBroadphaseAabbCallback
{
public:
    virtual ~klBroadphaseAabbCallback() {}

    virtual bool processProxy(klBroadphaseProxy* proxy) = 0;
};
