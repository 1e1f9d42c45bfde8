#pragma once

class klCollisionAlgorithm;
class klCollisionObject;
class klContactManifold;
class klOverlappingPairCache;
struct klDispatcherInfo;

/// Narrow-phase dispatch interface: creates and runs the algorithm of every overlapping pair and hands out
/// manifold and algorithm storage. The creator of a dispatcher destroys it after the world.
class klDispatcher
{
public:
    virtual ~klDispatcher() {}

    /// Algorithm for the ordered pair (objectA, objectB), built in this dispatcher's storage; null if none.
    virtual klCollisionAlgorithm* createAlgorithmFor(klCollisionObject* objectA, klCollisionObject* objectB,
                                                     klContactManifold* sharedManifold = nullptr) = 0;

    virtual klContactManifold* acquireManifold(const klCollisionObject* objectA,
                                               const klCollisionObject* objectB) = 0;

    virtual void returnManifold(klContactManifold* manifold) = 0;

    virtual void resetManifold(klContactManifold* manifold) = 0;

    /// Whether the pair gets contacts generated at all: at least one object awake, and no veto.
    virtual bool shouldCollide(const klCollisionObject* objectA, const klCollisionObject* objectB) = 0;

    /// Whether contacts of the pair should produce a response; offered to response code only.
    virtual bool shouldRespond(const klCollisionObject* objectA, const klCollisionObject* objectB) = 0;

    /// Runs the pair handler on every pair of the cache; dispatcher is the one algorithms call back.
    virtual void dispatchAllCollisionPairs(klOverlappingPairCache* pairCache, klDispatcherInfo& dispatchInfo,
                                           klDispatcher* dispatcher) = 0;

    virtual int getManifoldCount() const = 0;

    virtual klContactManifold* getManifold(int index) = 0;

    virtual klContactManifold** getManifoldData() = 0;

    /// Storage of size bytes for one algorithm; returned with releaseAlgorithmStorage.
    virtual void* allocateAlgorithmStorage(int size) = 0;

    virtual void releaseAlgorithmStorage(void* pointer) = 0;
};
