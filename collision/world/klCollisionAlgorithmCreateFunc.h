#pragma once

#include "collision/world/klCollisionAlgorithmSetup.h"

class klCollisionAlgorithm;
class klCollisionObject;

/// Builds the algorithm of one pair kind in storage from the setup's dispatcher. Owned by the configuration.
class klCollisionAlgorithmCreateFunc
{
public:
    klCollisionAlgorithmCreateFunc()
        : m_swapInputs(false)
    {
    }

    virtual ~klCollisionAlgorithmCreateFunc() {}

    /// Returns the new algorithm, or null (the base builds nothing).
    virtual klCollisionAlgorithm* createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                                  klCollisionObject* objectA, klCollisionObject* objectB)
    {
        (void)setup;
        (void)objectA;
        (void)objectB;
        return nullptr;
    }

    bool m_swapInputs;
};
