#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

/// Index of the lowest set bit of a non-zero mask of four bits.
inline int klLowestBit4(int mask)
{
#if defined(__GNUC__)
    return __builtin_ctz(unsigned(mask));
#else
    int bit = 0;
    while ((mask & (1 << bit)) == 0)
    {
        ++bit;
    }
    return bit;
#endif
}

#if defined(__SSE__)
/// Four slab tests at once from the parameters where the rays of the lanes meet each axis's two planes
/// (in either order): the entry parameter (the latest of the axes' nearer ones, at least enterFloor) in
/// enter and the leaving one (the earliest of the farther ones, at most leaveCeiling) in leave. Reduced
/// pairwise, so that the chain from the parameters to the answer stays short.
inline void klSlabLanes(__m128 t0X, __m128 t1X, __m128 t0Y, __m128 t1Y, __m128 t0Z, __m128 t1Z,
                        __m128 enterFloor, __m128 leaveCeiling, __m128& enter, __m128& leave)
{
    enter = _mm_max_ps(_mm_max_ps(_mm_min_ps(t0X, t1X), _mm_min_ps(t0Y, t1Y)),
                       _mm_max_ps(_mm_min_ps(t0Z, t1Z), enterFloor));
    leave = _mm_min_ps(_mm_min_ps(_mm_max_ps(t0X, t1X), _mm_max_ps(t0Y, t1Y)),
                       _mm_min_ps(_mm_max_ps(t0Z, t1Z), leaveCeiling));
}
#endif

/// The children of a four-wide node whose lanes are set in hits (at least two of them), ordered by the
/// parameter where the ray enters them, farthest first: their entries in sortedEnter and their references
/// in sortedChild. Returns how many there are. The walks keep all but the last on their stacks and walk
/// the last, the nearest, next.
template <typename Reference>
inline int klSortEnteredLanes(int hits, const float* enters, const Reference* references, float* sortedEnter,
                              Reference* sortedChild)
{
    const int first = klLowestBit4(hits);
    hits &= hits - 1;
    sortedEnter[0] = enters[first];
    sortedChild[0] = references[first];
    int count = 1;
    do
    {
        const int j = klLowestBit4(hits);
        hits &= hits - 1;
        int at = count++;
        while (at > 0 && sortedEnter[at - 1] < enters[j])
        {
            sortedEnter[at] = sortedEnter[at - 1];
            sortedChild[at] = sortedChild[at - 1];
            --at;
        }
        sortedEnter[at] = enters[j];
        sortedChild[at] = references[j];
    } while (hits != 0);
    return count;
}
