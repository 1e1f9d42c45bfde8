#pragma once

#include "collision/world/klActivatingCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"

class klContactManifold;

/// Contact of a sphere and a triangle through the closed-form sphere-triangle detector. Writes into the
/// shared manifold when one is given (a mesh triangle of a convex-concave pair), else into its own.
class klSphereTriangleCollisionAlgorithm : public klActivatingCollisionAlgorithm
{
public:
    /// isSwapped: object0 is the triangle. Without a shared manifold one is acquired for (object0, object1)
    /// in that order, whatever the swap.
    klSphereTriangleCollisionAlgorithm(klContactManifold* sharedManifold,
                                       const klCollisionAlgorithmSetup& setup, klCollisionObject* object0,
                                       klCollisionObject* object1, bool isSwapped);

    ~klSphereTriangleCollisionAlgorithm() override;

    /// Refreshes the manifold only when it owns it; a shared manifold's owner refreshes it.
    void generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                          const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    /// Always 1.
    float calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    void collectManifolds(klManifoldArray& manifolds) override;

    const klContactManifold* getManifold() const { return m_manifold; }

    /// m_swapInputs set: the triangle comes first.
    struct CreateFunc : public klCollisionAlgorithmCreateFunc
    {
        klCollisionAlgorithm* createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                              klCollisionObject* objectA,
                                              klCollisionObject* objectB) override;
    };

private:
    bool m_ownsManifold;
    klContactManifold* m_manifold;
    bool m_isSwapped;
};
