#pragma once

class klContactManifold;
class klDispatcher;

/// Construction record of every collision algorithm and create function: the dispatcher that provides the
/// storage, and an optional manifold the new algorithm must share instead of acquiring its own.
struct klCollisionAlgorithmSetup
{
    klCollisionAlgorithmSetup()
        : m_dispatcher(nullptr)
        , m_sharedManifold(nullptr)
    {
    }

    klCollisionAlgorithmSetup(klDispatcher* dispatcher, klContactManifold* sharedManifold)
        : m_dispatcher(dispatcher)
        , m_sharedManifold(sharedManifold)
    {
    }

    klDispatcher* m_dispatcher;
    klContactManifold* m_sharedManifold;
};
