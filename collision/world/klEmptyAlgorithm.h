/*
 * Declares the do-nothing collision algorithm together with its create function, so such pairs are
 * built and queried through the ordinary algorithm interface.
 */
#pragma once

#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"

/// Algorithm of pairs that cannot collide: reports nothing, never touches, owns no manifold.
class klEmptyAlgorithm : public klCollisionAlgorithm
{
public:
    explicit klEmptyAlgorithm(const klCollisionAlgorithmSetup& setup)
        : klCollisionAlgorithm(setup)
    {
    }

    void generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                          const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    float calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    // Appends nothing, so the array keeps whatever the caller had already gathered in it.
    void collectManifolds(klManifoldArray& manifolds) override;

    // Adds no state of its own and ignores the objects it is given, so their order makes no
    // difference to the result.
    struct CreateFunc : public klCollisionAlgorithmCreateFunc
    {
        klCollisionAlgorithm* createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                              klCollisionObject* objectA,
                                              klCollisionObject* objectB) override;
    };
};
