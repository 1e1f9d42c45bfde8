#pragma once

#include "math/klAlignedAllocator.h"

#include <cstddef>

/// Pool of equal elements carved from one 16-byte aligned block, linked into a free list. Not thread-safe.
/// The creator owns the pool; the pool owns its block.
class klPoolAllocator
{
public:
    /// The element size is raised to a multiple of 16 (every element stays aligned and can hold the free-list
    /// link); a non-positive size or count, or a failed allocation, gives a pool without elements.
    klPoolAllocator(int elementSize, int maxElements)
        : m_elementSize(roundedElementSize(elementSize))
        , m_maxElements(0)
        , m_freeCount(0)
        , m_firstFree(nullptr)
        , m_block(nullptr)
    {
        if (elementSize <= 0 || maxElements <= 0 || size_t(maxElements) > size_t(-1) / size_t(m_elementSize))
        {
            return;
        }
        m_block =
            static_cast<unsigned char*>(klAllocAligned(size_t(m_elementSize) * size_t(maxElements), 16));
        if (m_block == nullptr)
        {
            return;
        }
        m_maxElements = maxElements;
        m_freeCount = maxElements;
        // Link the elements in address order; the first word of each free element names the next one.
        unsigned char* element = m_block;
        for (int i = 0; i < maxElements - 1; ++i)
        {
            *reinterpret_cast<void**>(element) = element + m_elementSize;
            element += m_elementSize;
        }
        *reinterpret_cast<void**>(element) = nullptr;
        m_firstFree = m_block;
    }

    ~klPoolAllocator() { klFreeAligned(m_block); }

    klPoolAllocator(const klPoolAllocator&) = delete;
    klPoolAllocator& operator=(const klPoolAllocator&) = delete;

    int getFreeCount() const { return m_freeCount; }

    int getUsedCount() const { return m_maxElements - m_freeCount; }

    int getMaxCount() const { return m_maxElements; }

    int getElementSize() const { return m_elementSize; }

    /// Pops the first free element; null when the pool is exhausted.
    void* allocate()
    {
        void* result = m_firstFree;
        if (result != nullptr)
        {
            m_firstFree = *reinterpret_cast<void**>(result);
            --m_freeCount;
        }
        return result;
    }

    /// True when pointer lies inside the pool's block.
    bool owns(const void* pointer) const
    {
        const unsigned char* p = static_cast<const unsigned char*>(pointer);
        return m_block != nullptr && p >= m_block &&
               p < m_block + size_t(m_elementSize) * size_t(m_maxElements);
    }

    /// Pushes an element of this pool back onto the free list; null is ignored.
    void release(void* pointer)
    {
        if (pointer == nullptr)
        {
            return;
        }
        *reinterpret_cast<void**>(pointer) = m_firstFree;
        m_firstFree = pointer;
        ++m_freeCount;
    }

    const unsigned char* getPoolAddress() const { return m_block; }

private:
    static int roundedElementSize(int elementSize)
    {
        if (elementSize <= 16)
        {
            return 16;
        }
        if (elementSize > 0x7ffffff0)
        {
            return 0x7ffffff0;
        }
        return (elementSize + 15) & ~15;
    }

    int m_elementSize;
    int m_maxElements;
    int m_freeCount;
    void* m_firstFree;
    unsigned char* m_block;
};
