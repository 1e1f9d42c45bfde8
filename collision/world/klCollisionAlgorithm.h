#pragma once

#include "collision/world/klCollisionAlgorithmSetup.h"
#include "math/klArray.h"

class klCollisionObject;
class klContactManifold;
class klDispatcher;
class klManifoldResult;
struct klDispatcherInfo;

typedef klArray<klContactManifold*> klManifoldArray;

/// Narrow-phase algorithm of one ordered object pair. The pair (or a container algorithm) owns it; its
/// storage comes from, and goes back to, the dispatcher named in the setup.
class klCollisionAlgorithm
{
public:
    explicit klCollisionAlgorithm(const klCollisionAlgorithmSetup& setup)
        : m_dispatcher(setup.m_dispatcher)
    {
    }

    virtual ~klCollisionAlgorithm() {}

    /// Reports the contacts of the two objects at their current world transforms into resultOut.
    virtual void generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                                  const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) = 0;

    /// Earliest fraction of the step's motion at which the objects touch; 1 when they do not.
    virtual float calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                        const klDispatcherInfo& dispatchInfo,
                                        klManifoldResult* resultOut) = 0;

    /// Appends every manifold this algorithm (or its sub-algorithms) owns.
    virtual void collectManifolds(klManifoldArray& manifolds) = 0;

protected:
    klDispatcher* m_dispatcher;
};
