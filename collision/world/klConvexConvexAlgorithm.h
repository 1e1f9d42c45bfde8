#pragma once

#include "collision/world/klActivatingCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"

class klContactManifold;
class klConvexPenetrationDepthSolver;
class klVoronoiSimplexSolver;

/// Contacts of any two convex shapes: one GJK closest-point query with the configured penetration solver,
/// optionally followed by queries under slightly rotated orientations that add further points while the
/// manifold is short of them. Owns the manifold it acquires (lazily, on the first pass).
class klConvexConvexAlgorithm : public klActivatingCollisionAlgorithm
{
public:
    /// sharedManifold (from the setup) may be null; the solvers belong to the configuration.
    klConvexConvexAlgorithm(const klCollisionAlgorithmSetup& setup, klCollisionObject* object0,
                            klCollisionObject* object1, klVoronoiSimplexSolver* simplexSolver,
                            klConvexPenetrationDepthSolver* penetrationSolver, int perturbationIterations,
                            int perturbationPointThreshold);

    /// Gives an owned manifold back to the dispatcher.
    ~klConvexConvexAlgorithm() override;

    void generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                          const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    /// Earliest fraction at which either shape, swept, touches the other's swept sphere; 1 without motion.
    float calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    void collectManifolds(klManifoldArray& manifolds) override;

    const klContactManifold* getManifold() const { return m_manifold; }

    struct CreateFunc : public klCollisionAlgorithmCreateFunc
    {
        CreateFunc(klVoronoiSimplexSolver* simplexSolver, klConvexPenetrationDepthSolver* penetrationSolver)
            : m_penetrationSolver(penetrationSolver)
            , m_simplexSolver(simplexSolver)
            , m_perturbationIterations(0)
            , m_perturbationPointThreshold(3)
        {
        }

        klCollisionAlgorithm* createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                              klCollisionObject* objectA,
                                              klCollisionObject* objectB) override;

        klConvexPenetrationDepthSolver* m_penetrationSolver;
        klVoronoiSimplexSolver* m_simplexSolver;
        int m_perturbationIterations;
        int m_perturbationPointThreshold;
    };

private:
    klVoronoiSimplexSolver* m_simplexSolver;
    klConvexPenetrationDepthSolver* m_penetrationSolver;
    bool m_ownsManifold;
    klContactManifold* m_manifold;
    int m_perturbationIterations;
    int m_perturbationPointThreshold;
};
