#pragma once

#include "collision/world/klActivatingCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"

class klContactManifold;

/// Contact of two spheres in closed form, along the line of their centres. Owns the manifold it acquires.
class klSphereSphereCollisionAlgorithm : public klActivatingCollisionAlgorithm
{
public:
    /// Acquires a manifold for (object0, object1) unless sharedManifold is given.
    klSphereSphereCollisionAlgorithm(klContactManifold* sharedManifold,
                                     const klCollisionAlgorithmSetup& setup, klCollisionObject* object0,
                                     klCollisionObject* object1);

    ~klSphereSphereCollisionAlgorithm() override;

    /// One contact while the spheres touch or overlap; coincident centres get the normal (1, 0, 0).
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
