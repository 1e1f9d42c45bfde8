#pragma once

#include "collision/narrowphase/klConvexCast.h"
#include "collision/shapes/klConvexShape.h"
#include "math/klMatrix3x3.h"
#include "math/klVector3.h"

#if defined(__SSE__)
#include <emmintrin.h>
#endif

class klTransform;

/// Exact first contact of a moving sphere (a point when its radius is 0) with a sphere, box or cylinder,
/// all rounded by their margins: the ray query's case of the subsimplex cast, solved in closed form. The
/// caller keeps both shapes; the functions hold no state.
class klExactSphereCast
{
public:
    /// Whether the pair has the closed form: A a sphere, B a sphere, a box or a cylinder.
    static bool hasClosedForm(const klConvexShape* shapeA, const klConvexShape* shapeB)
    {
        return shapeA->getShapeType() == SHAPE_SPHERE && hasClosedFormForPoint(shapeB);
    }

    /// Whether a ray (a point) has the closed form against shape: a cylinder, a sphere or a box.
    static bool hasClosedFormForPoint(const klCollisionShape* shape)
    {
        const int type = shape->getShapeType();
        return type == SHAPE_CYLINDER || type == SHAPE_SPHERE || type == SHAPE_BOX;
    }

    /// The ray query's cast: a point (a sphere of radius 0) from rayFrom to rayTo against shape standing
    /// still at transform. The same hit, fraction and world normal as computeTimeOfImpact gives for that
    /// pair, without a result record or contact point.
    static bool castPoint(const klConvexShape* shape, const klTransform& transform, const klVector3& rayFrom,
                          const klVector3& rayTo, float& fraction, klVector3& normal);

    /// v * basis (transpose(basis) * v: a world direction into the basis's frame), lane by lane as
    /// row0 * v[0] + row1 * v[1] + row2 * v[2]: the products and sums of the column dot products, in their
    /// order, hence the same bits.
    static klVector3 intoFrame(const klVector3& v, const klMatrix3x3& basis)
    {
#if defined(__SSE__)
        const __m128 lanes = _mm_load_ps(&v[0]);
        const __m128 sum =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(&basis[0][0]), _mm_shuffle_ps(lanes, lanes, 0x00)),
                                  _mm_mul_ps(_mm_load_ps(&basis[1][0]), _mm_shuffle_ps(lanes, lanes, 0x55))),
                       _mm_mul_ps(_mm_load_ps(&basis[2][0]), _mm_shuffle_ps(lanes, lanes, 0xAA)));
        klVector3 local;
        _mm_store_ps(&local[0], _mm_and_ps(sum, _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1))));
        return local;
#else
        return v * basis;
#endif
    }

    /// basis * v (a direction of the basis's frame into the world): the row dot products, each summed as
    /// x + y + z in that order like klVector3::dot, hence the same bits.
    static klVector3 outOfFrame(const klMatrix3x3& basis, const klVector3& v)
    {
#if defined(__SSE__)
        const __m128 lanes = _mm_load_ps(&v[0]);
        const __m128 p0 = _mm_mul_ps(_mm_load_ps(&basis[0][0]), lanes);
        const __m128 p1 = _mm_mul_ps(_mm_load_ps(&basis[1][0]), lanes);
        const __m128 p2 = _mm_mul_ps(_mm_load_ps(&basis[2][0]), lanes);
        // Transposed: lane k of xs, ys and zs holds the x, y and z product of row k (lane 3 zero).
        const __m128 low01 = _mm_unpacklo_ps(p0, p1);
        const __m128 high01 = _mm_unpackhi_ps(p0, p1);
        const __m128 low2 = _mm_unpacklo_ps(p2, _mm_setzero_ps());
        const __m128 high2 = _mm_unpackhi_ps(p2, _mm_setzero_ps());
        const __m128 xs = _mm_movelh_ps(low01, low2);
        const __m128 ys = _mm_movehl_ps(low2, low01);
        const __m128 zs = _mm_movelh_ps(high01, high2);
        klVector3 world;
        _mm_store_ps(&world[0], _mm_add_ps(_mm_add_ps(xs, ys), zs));
        return world;
#else
        return basis * v;
#endif
    }

    /// Casts A from fromA to toA against B moving from fromB to toB (B keeps fromB's rotation). On a hit
    /// fills result like the iteration does (fraction, world normal from B towards A, point on B) and
    /// returns true; a start inside or touching, a motion that does not approach, or a first contact beyond
    /// the motion's end is no hit. Rays that start far from B keep their accuracy: the segment is first
    /// moved up to B's bounding sphere.
    static bool computeTimeOfImpact(const klConvexShape* shapeA, const klConvexShape* shapeB,
                                    const klTransform& fromA, const klTransform& toA,
                                    const klTransform& fromB, const klTransform& toB,
                                    klConvexCast::CastResult& result);
};
