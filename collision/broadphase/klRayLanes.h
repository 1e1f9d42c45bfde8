#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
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

#if defined(__SSE2__)
/// The places of the lanes set in hits in the order of klSortEnteredLanes, without branches: per lane the
/// number of entered lanes that come before it (the farther ones; on a tie the lower lane counts as
/// farther), 4 in a lane not entered. The nearest entered lane gets the count of entered lanes less one.
inline __m128i klRankEnteredLanes(__m128 enter, __m128 hit)
{
    // Each rotation compares every lane with another one; the lower lane wins a tie.
    const __m128i hitLanes = _mm_castps_si128(hit);
    __m128i rank = _mm_setzero_si128();
    const auto farther = [&](__m128 otherEnter, __m128i otherHit, __m128i otherIsLower)
    {
        const __m128i ahead =
            _mm_or_si128(_mm_castps_si128(_mm_cmpgt_ps(otherEnter, enter)),
                         _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(otherEnter, enter)), otherIsLower));
        rank = _mm_sub_epi32(rank, _mm_and_si128(ahead, otherHit));
    };
    farther(_mm_shuffle_ps(enter, enter, _MM_SHUFFLE(0, 3, 2, 1)),
            _mm_shuffle_epi32(hitLanes, _MM_SHUFFLE(0, 3, 2, 1)), _mm_set_epi32(-1, 0, 0, 0));
    farther(_mm_shuffle_ps(enter, enter, _MM_SHUFFLE(1, 0, 3, 2)),
            _mm_shuffle_epi32(hitLanes, _MM_SHUFFLE(1, 0, 3, 2)), _mm_set_epi32(-1, -1, 0, 0));
    farther(_mm_shuffle_ps(enter, enter, _MM_SHUFFLE(2, 1, 0, 3)),
            _mm_shuffle_epi32(hitLanes, _MM_SHUFFLE(2, 1, 0, 3)), _mm_set_epi32(-1, -1, -1, 0));
    return _mm_or_si128(_mm_and_si128(hitLanes, rank), _mm_andnot_si128(hitLanes, _mm_set1_epi32(4)));
}
#endif
