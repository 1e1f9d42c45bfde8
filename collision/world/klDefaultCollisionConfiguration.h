#pragma once

#include "collision/world/klCollisionConfiguration.h"
#include "collision/world/klCollisionConfigurationInfo.h"

class klConvexPenetrationDepthSolver;

/// The configuration of this library: owns the pools and stack allocator it created, the shared simplex
/// solver, the penetration solver and one create function per algorithm kind.
class klDefaultCollisionConfiguration : public klCollisionConfiguration
{
public:
    explicit klDefaultCollisionConfiguration(
        const klCollisionConfigurationInfo& info = klCollisionConfigurationInfo());

    ~klDefaultCollisionConfiguration() override;

    klDefaultCollisionConfiguration(const klDefaultCollisionConfiguration&) = delete;
    klDefaultCollisionConfiguration& operator=(const klDefaultCollisionConfiguration&) = delete;

    klPoolAllocator* getManifoldPool() override { return m_manifoldPool; }

    klPoolAllocator* getAlgorithmPool() override { return m_algorithmPool; }

    klStackAlloc* getStackAllocator() override { return m_stackAllocator; }

    /// First matching rule of the shape-type table wins; pairs without an algorithm get the empty one.
    klCollisionAlgorithmCreateFunc* getCreateFunc(int typeA, int typeB) override;

    klVoronoiSimplexSolver* getSimplexSolver() override { return m_simplexSolver; }

    klConvexPenetrationDepthSolver* getPenetrationSolver() { return m_penetrationSolver; }

    /// Whether the GJK/EPA penetration solver was chosen (otherwise the sampling solver).
    bool usesGjkEpa() const { return m_useGjkEpa; }

private:
    klStackAlloc* m_stackAllocator;
    bool m_ownsStackAllocator;
    klPoolAllocator* m_manifoldPool;
    bool m_ownsManifoldPool;
    klPoolAllocator* m_algorithmPool;
    bool m_ownsAlgorithmPool;
    klVoronoiSimplexSolver* m_simplexSolver;
    klConvexPenetrationDepthSolver* m_penetrationSolver;
    klCollisionAlgorithmCreateFunc* m_createConvexConvex;
    klCollisionAlgorithmCreateFunc* m_createConvexConcave;
    klCollisionAlgorithmCreateFunc* m_createConcaveConvex;
    klCollisionAlgorithmCreateFunc* m_createCompoundOther;
    klCollisionAlgorithmCreateFunc* m_createOtherCompound;
    klCollisionAlgorithmCreateFunc* m_createEmpty;
    klCollisionAlgorithmCreateFunc* m_createSphereSphere;
    klCollisionAlgorithmCreateFunc* m_createBoxBox;
    klCollisionAlgorithmCreateFunc* m_createSphereTriangle;
    klCollisionAlgorithmCreateFunc* m_createTriangleSphere;
    klCollisionAlgorithmCreateFunc* m_createPlaneConvex;
    klCollisionAlgorithmCreateFunc* m_createConvexPlane;
    bool m_useGjkEpa;
};
