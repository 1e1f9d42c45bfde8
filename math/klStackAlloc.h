#pragma once

#include "math/klAlignedAllocator.h"

#include <cstddef>

/// Marker of one nested allocation scope of a klStackAlloc.
struct klStackAllocBlock
{
    klStackAllocBlock* m_previous;
    unsigned char* m_address;
};

/// Scratch memory for collision algorithms: one 16-byte aligned block handed out from the bottom up and
/// released scope by scope. The configuration creates it and hands it to algorithms through the dispatch
/// info. Not thread-safe.
class klStackAlloc
{
public:
    explicit klStackAlloc(int size)
        : m_storage(nullptr)
        , m_totalSize(0)
        , m_usedSize(0)
        , m_current(nullptr)
        , m_isChild(false)
    {
        create(size);
    }

    ~klStackAlloc() { destroy(); }

    klStackAlloc(const klStackAlloc&) = delete;
    klStackAlloc& operator=(const klStackAlloc&) = delete;

    /// Replaces the block by a new one of size bytes (none for a non-positive size).
    void create(int size)
    {
        destroy();
        if (size > 0)
        {
            m_storage = static_cast<unsigned char*>(klAllocAligned(size_t(size), 16));
            m_totalSize = m_storage != nullptr ? size : 0;
        }
    }

    void destroy()
    {
        if (!m_isChild)
        {
            klFreeAligned(m_storage);
        }
        m_storage = nullptr;
        m_totalSize = 0;
        m_usedSize = 0;
        m_current = nullptr;
    }

    int getTotalSize() const { return m_totalSize; }

    int getUsedSize() const { return m_usedSize; }

    int getAvailableMemory() const { return m_totalSize - m_usedSize; }

    /// size bytes, 16-byte aligned, valid until the enclosing block ends; null when they do not fit.
    unsigned char* allocate(int size)
    {
        // A size that does not fit unrounded is refused before rounding, which would overflow near INT_MAX.
        if (size < 0 || size > m_totalSize - m_usedSize)
        {
            return nullptr;
        }
        const long long rounded = (static_cast<long long>(size) + 15) & ~15LL;
        if (rounded > m_totalSize - m_usedSize)
        {
            return nullptr;
        }
        unsigned char* result = m_storage + m_usedSize;
        m_usedSize += static_cast<int>(rounded);
        return result;
    }

    /// Opens a scope; everything allocated after it is released by the matching endBlock. Null when full.
    klStackAllocBlock* beginBlock()
    {
        klStackAllocBlock* block =
            reinterpret_cast<klStackAllocBlock*>(allocate(int(sizeof(klStackAllocBlock))));
        if (block == nullptr)
        {
            return nullptr;
        }
        block->m_previous = m_current;
        block->m_address = m_storage + m_usedSize;
        m_current = block;
        return block;
    }

    /// Closes the innermost scope (block must be the one the last open beginBlock returned).
    void endBlock(klStackAllocBlock* block)
    {
        if (block == nullptr || block != m_current)
        {
            return;
        }
        m_usedSize = int(reinterpret_cast<unsigned char*>(block) - m_storage);
        m_current = block->m_previous;
    }

private:
    unsigned char* m_storage;
    int m_totalSize;
    int m_usedSize;
    klStackAllocBlock* m_current;
    bool m_isChild;
};
