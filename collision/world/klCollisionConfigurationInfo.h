#pragma once

class klPoolAllocator;
class klStackAlloc;

/// Construction settings of klDefaultCollisionConfiguration. Given pools and allocators stay owned by the
/// caller; the configuration creates (and owns) the ones left null.
struct klCollisionConfigurationInfo
{
    klCollisionConfigurationInfo()
        : m_stackAllocator(nullptr)
        , m_manifoldPool(nullptr)
        , m_algorithmPool(nullptr)
        , m_manifoldPoolSize(4096)
        , m_algorithmPoolSize(4096)
        , m_customAlgorithmSize(0)
        , m_stackAllocatorSize(0)
        , m_useGjkEpa(1)
    {
    }

    klStackAlloc* m_stackAllocator;
    klPoolAllocator* m_manifoldPool;
    klPoolAllocator* m_algorithmPool;
    /// Element count of a created manifold pool.
    int m_manifoldPoolSize;
    /// Element count of a created algorithm pool.
    int m_algorithmPoolSize;
    /// Lower bound, in bytes, of the algorithm pool's element size.
    int m_customAlgorithmSize;
    /// Byte size of a created stack allocator's block.
    int m_stackAllocatorSize;
    /// Non-zero: GJK/EPA penetration solver; zero: the sampling solver.
    int m_useGjkEpa;
};
