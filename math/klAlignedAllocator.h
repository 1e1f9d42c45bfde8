#pragma once

#include <cstddef>

/// Raw allocation hook: returns at least size bytes, or null on failure.
typedef void* klRawAllocFunc(std::size_t size);
/// Raw free hook: releases a block returned by the matching klRawAllocFunc.
typedef void klRawFreeFunc(void* pointer);

/// Replaces the process-wide raw allocation pair used by klAllocAligned and klFreeAligned; a null argument
/// restores the C library's malloc or free. Blocks must be freed with the pair that allocated them.
void klSetRawAllocator(klRawAllocFunc* allocFunc, klRawFreeFunc* freeFunc);

/// At least size usable bytes at an address that is a multiple of alignment (a power of two; the library
/// always passes 16), or null when the raw allocation fails or the request cannot be represented.
void* klAllocAligned(std::size_t size, int alignment);

/// Frees a block from klAllocAligned; null is ignored.
void klFreeAligned(void* pointer);

/// Gives the enclosing class operator new/delete (plain, placement and array forms) through the 16-byte
/// aligned allocator. Place it in the public section. A failed allocation yields a null new-expression.
#define KL_DECLARE_ALIGNED_ALLOCATOR()                                                                       \
    static void* operator new(std::size_t sizeInBytes) noexcept                                              \
    {                                                                                                        \
        return klAllocAligned(sizeInBytes, 16);                                                              \
    }                                                                                                        \
    static void operator delete(void* pointer) noexcept                                                      \
    {                                                                                                        \
        klFreeAligned(pointer);                                                                              \
    }                                                                                                        \
    static void* operator new(std::size_t, void* place) noexcept                                             \
    {                                                                                                        \
        return place;                                                                                        \
    }                                                                                                        \
    static void operator delete(void*, void*) noexcept                                                       \
    {                                                                                                        \
    }                                                                                                        \
    static void* operator new[](std::size_t sizeInBytes) noexcept                                            \
    {                                                                                                        \
        return klAllocAligned(sizeInBytes, 16);                                                              \
    }                                                                                                        \
    static void operator delete[](void* pointer) noexcept                                                    \
    {                                                                                                        \
        klFreeAligned(pointer);                                                                              \
    }                                                                                                        \
    static void* operator new[](std::size_t, void* place) noexcept                                           \
    {                                                                                                        \
        return place;                                                                                        \
    }                                                                                                        \
    static void operator delete[](void*, void*) noexcept                                                     \
    {                                                                                                        \
    }
