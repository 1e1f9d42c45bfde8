#pragma once

#include "collision/world/klActivatingCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"

class klContactManifold;

/// Contacts of two boxes through the one-pass box-box detector: up to four points per pass, merged into
/// the manifold with the points of earlier passes.
class klBoxBoxCollisionAlgorithm : public klActivatingCollisionAlgorithm
{
public:
    /// Without a shared manifold one is acquired only when the objects may collide now; an algorithm built
    /// without one never reports contacts.
    klBoxBoxCollisionAlgorithm(klContactManifold* sharedManifold, const klCollisionAlgorithmSetup& setup,
                               klCollisionObject* object0, klCollisionObject* object1);

    ~klBoxBoxCollisionAlgorithm() override;

    void generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                          const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    /// Always 1.
    float calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    void collectManifolds(klManifoldArray& manifolds) override;

    const klContactManifold* getManifold() const { return m_manifold; }

    struct CreateFunc : public klCollisionAlgorithmCreateFunc
    {
        klCollisionAlgorithm* createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                              klCollisionObject* objectA,
                                              klCollisionObject* objectB) override;
    };

private:
    bool m_ownsManifold;
    klContactManifold* m_manifold;
};
