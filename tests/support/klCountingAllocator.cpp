/*
 * Counts allocations for tests in static counters, which building an instance sets back to zero.
 * The constructor points the library's raw allocator hooks at a counting pair over malloc and
 * free, and the destructor passes null for both hooks. The operators below pair malloc with free
 * in each form, so a block from one form may be released through another.
 */
#include "support/klCountingAllocator.h"

#include <cstdlib>
#include <new>

bool klCountingAllocator::s_installed = false;
int klCountingAllocator::s_rawAllocations = 0;
int klCountingAllocator::s_globalNewCalls = 0;

klCountingAllocator::klCountingAllocator()
{
    s_rawAllocations = 0;
    s_globalNewCalls = 0;
    // Opens the gate that noteGlobalNew checks, so operator new calls made before this point stay
    // out of the count.
    s_installed = true;
    klSetRawAllocator(&countingAlloc, &countingFree);
}

klCountingAllocator::~klCountingAllocator()
{
    klSetRawAllocator(nullptr, nullptr);
    s_installed = false;
}

void* klCountingAllocator::countingAlloc(std::size_t size)
{
    ++s_rawAllocations;
    return std::malloc(size);
}

void klCountingAllocator::countingFree(void* pointer)
{
    std::free(pointer);
}

// Replacements of the global allocation functions for the whole test binary: they count while a
// klCountingAllocator is installed and otherwise behave like the standard ones.
void* operator new(std::size_t size)
{
    klCountingAllocator::noteGlobalNew();
    // malloc(0) may return null, which the next check would take for exhausted memory; asking for
    // one byte avoids that.
    void* pointer = std::malloc(size > 0 ? size : 1);
    if (pointer == nullptr)
    {
        throw std::bad_alloc();
    }
    return pointer;
}

void* operator new[](std::size_t size)
{
    // Forwarding to the scalar form counts an array allocation once; a noteGlobalNew call here as
    // well would count it twice.
    return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    klCountingAllocator::noteGlobalNew();
    return std::malloc(size > 0 ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return ::operator new(size, tag);
}

void operator delete(void* pointer) noexcept
{
    std::free(pointer);
}

void operator delete[](void* pointer) noexcept
{
    std::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept
{
    std::free(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept
{
    std::free(pointer);
}
