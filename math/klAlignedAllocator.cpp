#include "math/klAlignedAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void* defaultRawAlloc(std::size_t size)
{
    return std::malloc(size);
}

static void defaultRawFree(void* pointer)
{
    std::free(pointer);
}

static klRawAllocFunc* g_rawAlloc = defaultRawAlloc;
static klRawFreeFunc* g_rawFree = defaultRawFree;

void klSetRawAllocator(klRawAllocFunc* allocFunc, klRawFreeFunc* freeFunc)
{
    g_rawAlloc = allocFunc ? allocFunc : defaultRawAlloc;
    g_rawFree = freeFunc ? freeFunc : defaultRawFree;
}

void* klAllocAligned(std::size_t size, int alignment)
{
    // A non-power-of-two alignment cannot be met by masking; refuse it rather than return a misaligned block.
    if (alignment <= 0 || (alignment & (alignment - 1)) != 0)
    {
        return nullptr;
    }
    const std::size_t align = static_cast<std::size_t>(alignment);
    const std::size_t overhead = align - 1 + sizeof(void*);
    // A size within the overhead of SIZE_MAX would wrap to a tiny raw block.
    if (size > SIZE_MAX - overhead)
    {
        return nullptr;
    }
    void* raw = g_rawAlloc(size + overhead);
    if (!raw)
    {
        return nullptr;
    }
    // First multiple of the alignment that leaves a pointer's room before it; the raw address goes there.
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    const std::uintptr_t aligned = start + ((align - start) & (align - 1));
    // memcpy: with alignments below a pointer's size the slot itself may be misaligned.
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof(void*));
    return reinterpret_cast<void*>(aligned);
}

void klFreeAligned(void* pointer)
{
    if (!pointer)
    {
        return;
    }
    void* raw = nullptr;
    std::memcpy(&raw, static_cast<char*>(pointer) - sizeof(void*), sizeof(void*));
    g_rawFree(raw);
}
