/*
 * Lets a pair that can produce no contacts pass through the same calls as other pairs. Contact
 * generation and manifold collection leave their arguments untouched, and the time of impact is a
 * constant.
 */
#include "collision/world/klEmptyAlgorithm.h"

#include "collision/world/klDispatcher.h"

#include <new>

void klEmptyAlgorithm::generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                                        const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut)
{
    (void)object0;
    (void)object1;
    (void)dispatchInfo;
    (void)resultOut;
}

float klEmptyAlgorithm::calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                              const klDispatcherInfo& dispatchInfo,
                                              klManifoldResult* resultOut)
{
    (void)object0;
    (void)object1;
    (void)dispatchInfo;
    (void)resultOut;
    // Equals the value m_impactTime starts with in klDispatcherInfo, so this pair cannot lower a
    // smallest-time search.
    return 1.0f;
}

void klEmptyAlgorithm::collectManifolds(klManifoldArray& manifolds)
{
    (void)manifolds;
}

klCollisionAlgorithm* klEmptyAlgorithm::CreateFunc::createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                                                    klCollisionObject* objectA,
                                                                    klCollisionObject* objectB)
{
    (void)objectA;
    (void)objectB;
    // The second setup is the argument of klEmptyAlgorithm's constructor; the objects go unused
    // because nothing is stored per pair.
    return klNewAlgorithm<klEmptyAlgorithm>(setup, setup);
}
