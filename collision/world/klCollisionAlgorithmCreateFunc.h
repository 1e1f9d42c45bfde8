#pragma once

#include "collision/world/klCollisionAlgorithmSetup.h"
#include "collision/world/klDispatcher.h"

#include <new>
#include <utility>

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

/// Builds an algorithm of type Algorithm from the arguments in storage from the setup's dispatcher (its pool,
/// or the heap when the pool is full); null when no storage can be had. Create functions end with it.
template <class Algorithm, class... Arguments>
klCollisionAlgorithm* klNewAlgorithm(const klCollisionAlgorithmSetup& setup, Arguments&&... arguments)
{
    void* storage = setup.m_dispatcher->allocateAlgorithmStorage(int(sizeof(Algorithm)));
    if (storage == nullptr)
    {
        return nullptr;
    }
    return new (storage) Algorithm(std::forward<Arguments>(arguments)...);
}
