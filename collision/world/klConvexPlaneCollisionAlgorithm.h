#pragma once

#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"

class klContactManifold;
class klQuaternion;

/// Contacts of a convex shape resting on a static plane: for a box, every corner within the breaking
/// threshold in one pass; for other shapes, the deepest point below the plane by one support query, plus
/// the points found under slightly tilted orientations while the manifold is short of points. The manifold
/// holds the convex object first; the algorithm owns it.
class klConvexPlaneCollisionAlgorithm : public klCollisionAlgorithm
{
public:
    /// The manifold is acquired at construction when the objects may collide and none is shared.
    klConvexPlaneCollisionAlgorithm(klContactManifold* sharedManifold, const klCollisionAlgorithmSetup& setup,
                                    klCollisionObject* object0, klCollisionObject* object1, bool planeIsFirst,
                                    int perturbationIterations, int perturbationPointThreshold);

    ~klConvexPlaneCollisionAlgorithm() override;

    void generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                          const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    /// Always 1: the plane does not move.
    float calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    void collectManifolds(klManifoldArray& manifolds) override;

    const klContactManifold* getManifold() const { return m_manifold; }

    /// m_swapInputs set: the plane comes first.
    struct CreateFunc : public klCollisionAlgorithmCreateFunc
    {
        CreateFunc()
            : m_perturbationIterations(1)
            , m_perturbationPointThreshold(1)
        {
        }

        klCollisionAlgorithm* createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                              klCollisionObject* objectA,
                                              klCollisionObject* objectB) override;

        int m_perturbationIterations;
        int m_perturbationPointThreshold;
    };

private:
    /// Reports the box's corners within the breaking threshold of the plane, deepest first.
    void collideBoxCorners(const klCollisionObject* boxObject, const klCollisionObject* planeObject,
                           klManifoldResult* resultOut);

    /// Reports the deepest point of the convex shape, chosen under its orientation turned by rotation.
    void collideOnce(const klCollisionObject* convexObject, const klCollisionObject* planeObject,
                     const klQuaternion& rotation, klManifoldResult* resultOut);

    bool m_ownsManifold;
    klContactManifold* m_manifold;
    bool m_planeIsFirst;
    int m_perturbationIterations;
    int m_perturbationPointThreshold;
};
