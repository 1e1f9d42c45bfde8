#pragma once

class klCollisionAlgorithmCreateFunc;
class klPoolAllocator;
class klStackAlloc;
class klVoronoiSimplexSolver;

/// Memory pools, shared solvers and the create function of every shape-type pair. Created before the
/// dispatcher and destroyed after it, by the application.
class klCollisionConfiguration
{
public:
    virtual ~klCollisionConfiguration() {}

    virtual klPoolAllocator* getManifoldPool() = 0;

    virtual klPoolAllocator* getAlgorithmPool() = 0;

    virtual klStackAlloc* getStackAllocator() = 0;

    /// Create function for shape types (typeA, typeB); never null.
    virtual klCollisionAlgorithmCreateFunc* getCreateFunc(int typeA, int typeB) = 0;

    virtual klVoronoiSimplexSolver* getSimplexSolver() = 0;
};
