#pragma once

#include "math/klAlignedAllocator.h"

#include <cstddef>

/// Test support: while an instance lives, counts the raw allocations the library makes through the hooks of
/// math/klAlignedAllocator.h (aligned blocks, klArray storage, classes with the aligned allocator) and the
/// global operator new calls of the whole test binary. The hooks forward to malloc and free, so blocks may
/// cross the install boundary in either direction. Not thread-safe; one instance at a time.
class klCountingAllocator
{
public:
    klCountingAllocator();

    ~klCountingAllocator();

    klCountingAllocator(const klCountingAllocator&) = delete;
    klCountingAllocator& operator=(const klCountingAllocator&) = delete;

    /// Raw allocations through the library's hooks since construction or the last reset.
    int rawAllocations() const { return s_rawAllocations; }

    /// Global operator new calls (any size, any form) since construction or the last reset.
    int globalNewCalls() const { return s_globalNewCalls; }

    int total() const { return s_rawAllocations + s_globalNewCalls; }

    void reset()
    {
        s_rawAllocations = 0;
        s_globalNewCalls = 0;
    }

    /// Called by the replaced global operator new; counts only while an instance is installed.
    static void noteGlobalNew()
    {
        if (s_installed)
        {
            ++s_globalNewCalls;
        }
    }

private:
    static void* countingAlloc(std::size_t size);
    static void countingFree(void* pointer);

    static bool s_installed;
    static int s_rawAllocations;
    static int s_globalNewCalls;
};
