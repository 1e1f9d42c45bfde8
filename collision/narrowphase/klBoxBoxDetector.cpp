#include "collision/narrowphase/klBoxBoxDetector.h"

#include "collision/shapes/klBoxShape.h"
#include "math/klMatrix3x3.h"
#include "math/klScalar.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

// An edge axis must beat the best face axis by this factor: nearly equivalent edge axes lose to face axes,
// whose clipped patches give a stable set of points for resting boxes.
static const float EDGE_AXIS_PREFERENCE = 1.05f;

// Below this value of 1 - (ua . ub)^2 two edges count as parallel: any point of the overlap will do.
static const float PARALLEL_EDGES = 0.0001f;

static const int MAX_CONTACTS = 4;

// The 15 axis tests are small and run on every query: inlined, they share the relative rotation in
// registers instead of passing it through nine calls.
#if defined(__GNUC__)
#define KL_BOX_AXIS_INLINE inline __attribute__((always_inline))
#else
#define KL_BOX_AXIS_INLINE inline
#endif

namespace
{

/// The axis of least penetration found so far.
struct AxisChoice
{
    float s;
    int code;
    bool invert;
    bool isEdge;
    klVector3 normal; // edge axes only, in box 1's frame
};

} // namespace

static KL_BOX_AXIS_INLINE bool testFaceAxis(float e, float r, int code, AxisChoice& best)
{
    const float t = klFabs(e) - r;
    if (t > 0.0f)
    {
        return false;
    }
    if (t > best.s)
    {
        best.s = t;
        best.invert = e < 0.0f;
        best.code = code;
    }
    return true;
}

/// Edge axis u_i x w_j (code 7 + 3 i + j) in box 1's frame: the centre offset e along it, the radius r of the
/// two boxes' projections (both scaled by the length of the axis) and its unnormalised direction n.
template <int I, int J>
static KL_BOX_AXIS_INLINE void edgeAxis(const float pp[3], const float (&rm)[3][4], const float (&q)[3][4],
                                        const float a[3], const float b[3], float& e, float& r, float n[3])
{
    // The other two axes in cyclic order for e and n, in increasing order for the sums of r: the order
    // fixes the rounding.
    const int i1 = (I + 1) % 3;
    const int i2 = (I + 2) % 3;
    const int iLow = I == 0 ? 1 : 0;
    const int iHigh = I == 2 ? 1 : 2;
    const int jLow = J == 0 ? 1 : 0;
    const int jHigh = J == 2 ? 1 : 2;
    e = pp[i2] * rm[i1][J] - pp[i1] * rm[i2][J];
    r = a[iLow] * q[iHigh][J] + a[iHigh] * q[iLow][J] + b[jLow] * q[I][jHigh] + b[jHigh] * q[I][jLow];
    n[I] = 0.0f;
    n[i1] = -rm[i2][J];
    n[i2] = rm[i1][J];
}

/// The 15 separating-axis tests in their fixed order; false as soon as one separates the boxes. Sets r
/// (out) to the relative rotation, r[i][j] = (column i of m1) . (column j of m2), for the face step.
static bool findLeastPenetrationAxis(const klVector3& p, const klMatrix3x3& m1, const klMatrix3x3& m2,
                                     const klVector3& a, const klVector3& b, float (&r)[3][4],
                                     AxisChoice& best)
{
    // Straight from the rows of the two bases: column i of a basis is (m[0][i], m[1][i], m[2][i]).
    float pp[4];
    float pb[4];
    float q[3][4];
#if defined(__SSE__)
    // Whole rows at a time (a row's fourth lane is 0): lane by lane the same products and sums, in the
    // same order, as the scalar loop below.
    const __m128 row10 = _mm_load_ps(&m1[0][0]);
    const __m128 row11 = _mm_load_ps(&m1[1][0]);
    const __m128 row12 = _mm_load_ps(&m1[2][0]);
    const __m128 row20 = _mm_load_ps(&m2[0][0]);
    const __m128 row21 = _mm_load_ps(&m2[1][0]);
    const __m128 row22 = _mm_load_ps(&m2[2][0]);
    const __m128 p0 = _mm_set1_ps(p[0]);
    const __m128 p1 = _mm_set1_ps(p[1]);
    const __m128 p2 = _mm_set1_ps(p[2]);
    _mm_storeu_ps(
        pp, _mm_add_ps(_mm_add_ps(_mm_mul_ps(row10, p0), _mm_mul_ps(row11, p1)), _mm_mul_ps(row12, p2)));
    _mm_storeu_ps(
        pb, _mm_add_ps(_mm_add_ps(_mm_mul_ps(row20, p0), _mm_mul_ps(row21, p1)), _mm_mul_ps(row22, p2)));
    const __m128 signBit = _mm_set1_ps(-0.0f);
    for (int i = 0; i < 3; ++i)
    {
        const __m128 ri = _mm_add_ps(
            _mm_add_ps(_mm_mul_ps(_mm_set1_ps(m1[0][i]), row20), _mm_mul_ps(_mm_set1_ps(m1[1][i]), row21)),
            _mm_mul_ps(_mm_set1_ps(m1[2][i]), row22));
        _mm_storeu_ps(r[i], ri);
        _mm_storeu_ps(q[i], _mm_andnot_ps(signBit, ri));
    }
#else
    for (int i = 0; i < 3; ++i)
    {
        pp[i] = m1[0][i] * p[0] + m1[1][i] * p[1] + m1[2][i] * p[2];
        pb[i] = m2[0][i] * p[0] + m2[1][i] * p[1] + m2[2][i] * p[2];
        for (int j = 0; j < 3; ++j)
        {
            r[i][j] = m1[0][i] * m2[0][j] + m1[1][i] * m2[1][j] + m1[2][i] * m2[2][j];
            q[i][j] = klFabs(r[i][j]);
        }
    }
#endif
    const float a0 = a[0], a1 = a[1], a2 = a[2];
    const float b0 = b[0], b1 = b[1], b2 = b[2];
    best.s = -3.4028235e38f;
    best.code = 0;
    best.invert = false;
    best.isEdge = false;

    if (!testFaceAxis(pp[0], a0 + b0 * q[0][0] + b1 * q[0][1] + b2 * q[0][2], 1, best) ||
        !testFaceAxis(pp[1], a1 + b0 * q[1][0] + b1 * q[1][1] + b2 * q[1][2], 2, best) ||
        !testFaceAxis(pp[2], a2 + b0 * q[2][0] + b1 * q[2][1] + b2 * q[2][2], 3, best) ||
        !testFaceAxis(pb[0], a0 * q[0][0] + a1 * q[1][0] + a2 * q[2][0] + b0, 4, best) ||
        !testFaceAxis(pb[1], a0 * q[0][1] + a1 * q[1][1] + a2 * q[2][1] + b1, 5, best) ||
        !testFaceAxis(pb[2], a0 * q[0][2] + a1 * q[1][2] + a2 * q[2][2] + b2, 6, best))
    {
        return false;
    }

    // The nine edge axes as a group, Rij and Qij of the axis table being r[i-1][j-1] and q[i-1][j-1]: any
    // separating axis ends the test, so only the choice among overlapping axes keeps the fixed order, and
    // one branch for all nine separation tests replaces nine.
    const float ha[3] = {a0, a1, a2};
    const float hb[3] = {b0, b1, b2};
    float e[9];
    float t[9];
    float n[9][3];
    edgeAxis<0, 0>(pp, r, q, ha, hb, e[0], t[0], n[0]);
    edgeAxis<0, 1>(pp, r, q, ha, hb, e[1], t[1], n[1]);
    edgeAxis<0, 2>(pp, r, q, ha, hb, e[2], t[2], n[2]);
    edgeAxis<1, 0>(pp, r, q, ha, hb, e[3], t[3], n[3]);
    edgeAxis<1, 1>(pp, r, q, ha, hb, e[4], t[4], n[4]);
    edgeAxis<1, 2>(pp, r, q, ha, hb, e[5], t[5], n[5]);
    edgeAxis<2, 0>(pp, r, q, ha, hb, e[6], t[6], n[6]);
    edgeAxis<2, 1>(pp, r, q, ha, hb, e[7], t[7], n[7]);
    edgeAxis<2, 2>(pp, r, q, ha, hb, e[8], t[8], n[8]);
    bool apart = false;
    for (int k = 0; k < 9; ++k)
    {
        t[k] = klFabs(e[k]) - t[k];
        apart |= t[k] > KL_EPSILON;
    }
    if (apart)
    {
        return false;
    }
    for (int k = 0; k < 9; ++k)
    {
        // The cross product of two unit vectors: l is the sine of their angle. Nearly parallel edges give
        // no axis.
        const float l2 = n[k][0] * n[k][0] + n[k][1] * n[k][1] + n[k][2] * n[k][2];
        if (!(l2 > KL_EPSILON_SQUARED))
        {
            continue;
        }
        const float l = klSqrt(l2);
        if (t[k] / l * EDGE_AXIS_PREFERENCE > best.s)
        {
            best.s = t[k] / l;
            best.normal.setValue(n[k][0] / l, n[k][1] / l, n[k][2] / l);
            best.invert = e[k] < 0.0f;
            best.code = k + 7;
            best.isEdge = true;
        }
    }
    return true;
}

/// One Sutherland-Hodgman step: clips the polygon of count points (x y interleaved) against the line
/// coordinate[DIR] = sign * h, keeping the side where sign * coordinate[DIR] < h (strictly). Writes the
/// output polygon (at most 2 count points) to out and returns its count.
template <int DIR>
static inline int clipAgainstLine(const float* in, int count, float sign, float h, float* out)
{
    const int other = 1 - DIR;
    bool inside[8];
    for (int i = 0; i < count; ++i)
    {
        inside[i] = sign * in[2 * i + DIR] < h;
    }
    // Every slot is written and the count advances only for kept points: whether a point or a crossing
    // is kept depends on the data, and branching on it mispredicted on most queries.
    int written = 0;
    for (int i = 0; i < count; ++i)
    {
        const int j = i + 1 < count ? i + 1 : 0;
        const float* p = in + 2 * i;
        const float* next = in + 2 * j;
        out[2 * written] = p[0];
        out[2 * written + 1] = p[1];
        written += inside[i] ? 1 : 0;
        out[2 * written + other] =
            p[other] + (next[other] - p[other]) / (next[DIR] - p[DIR]) * (sign * h - p[DIR]);
        out[2 * written + DIR] = sign * h;
        written += inside[i] != inside[j] ? 1 : 0;
    }
    return written;
}

/// Sutherland-Hodgman clipping of the quad q (4 points, x y interleaved) against |x| < h[0], |y| < h[1], the
/// lines x = -h0, x = h0, y = -h1, y = h1 in this order; stops as soon as 8 points were output, which are
/// then the result. Uses the two 16-point buffers; returns the result's count and sets result to the buffer
/// (or q) holding it.
static int clipQuadToRect(const float h[2], const float* q, float* bufferA, float* bufferB,
                          const float*& result)
{
    const float signs[4] = {-1.0f, 1.0f, -1.0f, 1.0f};
    int count = 4;
    const float* in = q;
    float* out = bufferA;
    for (int line = 0; line < 4; ++line)
    {
        const int dir = line >> 1;
        const float sign = signs[line];
        // A line that keeps every point leaves the polygon as it is; one that keeps none empties it.
        int insideCount = 0;
        for (int i = 0; i < count; ++i)
        {
            insideCount += sign * in[2 * i + dir] < h[dir] ? 1 : 0;
        }
        if (insideCount == 0)
        {
            return 0;
        }
        if (insideCount == count)
        {
            continue;
        }
        count = dir == 0 ? clipAgainstLine<0>(in, count, sign, h[0], out)
                         : clipAgainstLine<1>(in, count, sign, h[1], out);
        in = out;
        out = out == bufferA ? bufferB : bufferA;
        if (count >= 8)
        {
            result = in;
            return 8;
        }
    }
    result = in;
    return count;
}

/// Centroid of the polygon p of n points (x y interleaved): the area centroid, or the mean of the points
/// when the polygon has no area relative to its size.
static void polygonCentroid(int n, const float* p, float& cx, float& cy)
{
    if (n == 1)
    {
        cx = p[0];
        cy = p[1];
        return;
    }
    if (n == 2)
    {
        cx = 0.5f * (p[0] + p[2]);
        cy = 0.5f * (p[1] + p[3]);
        return;
    }
    float a = 0.0f;
    float size = 0.0f;
    cx = 0.0f;
    cy = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        const int j = i + 1 < n ? i + 1 : 0;
        const float q = p[2 * i] * p[2 * j + 1] - p[2 * j] * p[2 * i + 1];
        a += q;
        size += klFabs(q);
        cx += q * (p[2 * i] + p[2 * j]);
        cy += q * (p[2 * i + 1] + p[2 * j + 1]);
    }
    // Relative test: a sliver polygon far from the origin has cross terms that cancel; its area centroid
    // would be noise, so the mean of its points stands in.
    if (klFabs(a) > KL_EPSILON * size && klFabs(a) > 0.0f)
    {
        const float f = 1.0f / (3.0f * a);
        cx *= f;
        cy *= f;
        return;
    }
    cx = 0.0f;
    cy = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        cx += p[2 * i];
        cy += p[2 * i + 1];
    }
    cx /= float(n);
    cy /= float(n);
}

// Selects without branches for the spread choice: which point is nearest a target angle, and the octant of
// an angle, depend on the data, and as branches they mispredicted several times per query.
#if defined(__SSE__)
/// x > y ? a : b.
static inline float selectGreater(float x, float y, float a, float b)
{
    const __m128 mask = _mm_cmpgt_ss(_mm_set_ss(x), _mm_set_ss(y));
    return _mm_cvtss_f32(_mm_or_ps(_mm_and_ps(mask, _mm_set_ss(a)), _mm_andnot_ps(mask, _mm_set_ss(b))));
}

/// a > b ? a : b.
static inline float maxOf(float a, float b)
{
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b)));
}

/// a < b ? a : b.
static inline float minOf(float a, float b)
{
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(a), _mm_set_ss(b)));
}
#else
static inline float selectGreater(float x, float y, float a, float b)
{
    return x > y ? a : b;
}

static inline float maxOf(float a, float b)
{
    return a > b ? a : b;
}

static inline float minOf(float a, float b)
{
    return a < b ? a : b;
}
#endif

#if !defined(__SSE__)
/// atan2(y, x) to within 1e-5 radians: a degree-7 odd polynomial for atan on [0, 1] (the minimax fit of
/// Rajan et al., "Efficient approximations for the arctangent function", 2006), mirrored into the other
/// octants. The angles only rank points by their spread; the library's atan2 took a fifth of a query.
static inline float spreadAngle(float y, float x)
{
    const float ax = klFabs(x);
    const float ay = klFabs(y);
    const float high = maxOf(ax, ay);
    const float a = minOf(ay, ax) / high;
    const float s = a * a;
    float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
    r = selectGreater(ay, ax, 1.5707964f - r, r);
    r = selectGreater(0.0f, x, KL_PI - r, r);
    r = selectGreater(0.0f, y, -r, r);
    // Both coordinates zero (or NaN): angle 0.
    return selectGreater(high, 0.0f, r, 0.0f);
}
#endif

/// The spread angles of the n points p (x y interleaved) about (cx, cy), written to angle.
static inline void spreadAngles(int n, const float* p, float cx, float cy, float* angle)
{
#if defined(__SSE__)
    // atan2 to within 1e-5 radians: a degree-7 odd polynomial for atan on [0, 1] (the minimax fit of Rajan
    // et al., "Efficient approximations for the arctangent function", 2006), mirrored into the other
    // octants, for four points at a time: one division and one polynomial per four points. Lane by lane
    // these are the operations of the scalar spreadAngle, so the angles are the same.
    const __m128 signBit = _mm_set1_ps(-0.0f);
    const __m128 zero = _mm_setzero_ps();
    for (int i = 0; i < n; i += 4)
    {
        // Lanes past the last point repeat it; their angles are never read.
        const int i1 = i + 1 < n ? i + 1 : n - 1;
        const int i2 = i + 2 < n ? i + 2 : n - 1;
        const int i3 = i + 3 < n ? i + 3 : n - 1;
        const __m128 x = _mm_sub_ps(_mm_set_ps(p[2 * i3], p[2 * i2], p[2 * i1], p[2 * i]), _mm_set1_ps(cx));
        const __m128 y = _mm_sub_ps(_mm_set_ps(p[2 * i3 + 1], p[2 * i2 + 1], p[2 * i1 + 1], p[2 * i + 1]),
                                    _mm_set1_ps(cy));
        const __m128 ax = _mm_andnot_ps(signBit, x);
        const __m128 ay = _mm_andnot_ps(signBit, y);
        const __m128 high = _mm_max_ps(ax, ay);
        const __m128 a = _mm_div_ps(_mm_min_ps(ay, ax), high);
        const __m128 s = _mm_mul_ps(a, a);
        __m128 r = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-0.0464964749f), s), _mm_set1_ps(0.15931422f));
        r = _mm_sub_ps(_mm_mul_ps(r, s), _mm_set1_ps(0.327622764f));
        r = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(r, s), a), a);
        __m128 mask = _mm_cmpgt_ps(ay, ax);
        r = _mm_or_ps(_mm_and_ps(mask, _mm_sub_ps(_mm_set1_ps(1.5707964f), r)), _mm_andnot_ps(mask, r));
        mask = _mm_cmpgt_ps(zero, x);
        r = _mm_or_ps(_mm_and_ps(mask, _mm_sub_ps(_mm_set1_ps(KL_PI), r)), _mm_andnot_ps(mask, r));
        r = _mm_xor_ps(r, _mm_and_ps(_mm_cmpgt_ps(zero, y), signBit));
        r = _mm_and_ps(_mm_cmpgt_ps(high, zero), r);
        float lanes[4];
        _mm_storeu_ps(lanes, r);
        for (int k = 0; k < 4 && i + k < n; ++k)
        {
            angle[i + k] = lanes[k];
        }
    }
#else
    for (int i = 0; i < n; ++i)
    {
        angle[i] = spreadAngle(p[2 * i + 1] - cy, p[2 * i] - cx);
    }
#endif
}

/// Chooses m of the n points p spread by angle around their centroid, starting with i0; writes the indices
/// to chosen in order.
static void chooseSpreadPoints(int n, const float* p, int m, int i0, int* chosen)
{
    float cx;
    float cy;
    polygonCentroid(n, p, cx, cy);
    float angle[8];
    // 0 for an available point, 1e9 for a chosen one: max(taken, diff) then never beats the bound 1e9.
    float taken[8];
    spreadAngles(n, p, cx, cy, angle);
    for (int i = 0; i < n; ++i)
    {
        taken[i] = 0.0f;
    }
    taken[i0] = 1e9f;
    chosen[0] = i0;
    for (int j = 1; j < m; ++j)
    {
        float target = float(j) * (KL_2_PI / float(m)) + angle[i0];
        target = selectGreater(target, KL_PI, target - KL_2_PI, target);
        float best = 1e9f;
        int choice = i0;
        for (int i = 0; i < n; ++i)
        {
            float diff = klFabs(angle[i] - target);
            diff = selectGreater(diff, KL_PI, KL_2_PI - diff, diff);
            // A NaN diff stays NaN here and is never chosen, as a taken point is not.
            diff = maxOf(taken[i], diff);
            choice = diff < best ? i : choice;
            best = minOf(diff, best);
        }
        chosen[j] = choice;
        taken[choice] = 1e9f;
    }
}

/// Closest points of the two crossing edges: one contact on box 2's edge.
static void reportEdgeContact(const klVector3& c1, const klVector3* u, const klVector3& a,
                              const klVector3& c2, const klVector3* w, const klVector3& b, int code,
                              const klVector3& normal, float depth,
                              klDiscreteCollisionDetectorInterface::Result& output)
{
    klVector3 pa = c1;
    klVector3 pb = c2;
    for (int j = 0; j < 3; ++j)
    {
        pa += u[j] * (normal.dot(u[j]) > 0.0f ? a[j] : -a[j]);
        pb += w[j] * (normal.dot(w[j]) > 0.0f ? -b[j] : b[j]);
    }
    const klVector3& ua = u[(code - 7) / 3];
    const klVector3& ub = w[(code - 7) % 3];
    const klVector3 between = pb - pa;
    const float k = ua.dot(ub);
    const float q1 = ua.dot(between);
    const float q2 = -ub.dot(between);
    const float d = 1.0f - k * k;
    const float beta = d <= PARALLEL_EDGES ? 0.0f : (k * q1 + q2) / d;
    output.reportContact(-normal, pb + ub * beta, -depth);
}

/// Reports the retained points in order, or, beyond four, the deepest one and three spread around it.
static void reportSpreadPoints(const float (*points)[3], const float* depths, const float* points2d,
                               int count, const klVector3& ca, bool referenceIsBox1, const klVector3& normal,
                               klDiscreteCollisionDetectorInterface::Result& output)
{
    int chosen[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    int reported = count;
    if (count > MAX_CONTACTS)
    {
        int deepest = 0;
        for (int i = 1; i < count; ++i)
        {
            if (depths[i] > depths[deepest])
            {
                deepest = i;
            }
        }
        chooseSpreadPoints(count, points2d, MAX_CONTACTS, deepest, chosen);
        reported = MAX_CONTACTS;
    }
    for (int j = 0; j < reported; ++j)
    {
        const int i = chosen[j];
        // With box 2 as the reference the points lie on box 1: move them onto box 2's face.
        const klVector3 point = klVector3(points[i][0], points[i][1], points[i][2]) + ca;
        const klVector3 pointOnB = referenceIsBox1 ? point : point - normal * depths[i];
        output.reportContact(-normal, pointOnB, -depths[i]);
    }
}

/// The incident face: the face of the incident box most anti-parallel to the reference normal, from the
/// absolute values anr of the normal in the incident box's frame. Its normal axis lanr, its other two axes
/// a1 < a2 (out); strict comparisons, so ties go to the later axis.
static void chooseIncidentFace(const klVector3& anr, int& lanr, int& a1, int& a2)
{
    if (anr[1] > anr[0])
    {
        lanr = anr[1] > anr[2] ? 1 : 2;
        a1 = 0;
        a2 = anr[1] > anr[2] ? 2 : 1;
    }
    else
    {
        lanr = anr[0] > anr[2] ? 0 : 2;
        a1 = anr[0] > anr[2] ? 1 : 0;
        a2 = anr[0] > anr[2] ? 2 : 1;
    }
}

/// The incident face seen from the reference face: its centre relative to the reference centre, its two
/// axes, the reference normal, the centre's and axes' coordinates in the reference face (c1, c2, m) and the
/// reference box's half extent along its normal.
struct IncidentFace
{
    klVector3 centre;
    const klVector3& axis1;
    const klVector3& axis2;
    klVector3 normal2;
    float c1;
    float c2;
    float m11;
    float m12;
    float m21;
    float m22;
    float referenceHalfExtent;
};

/// Takes the n clipped points (reference face coordinates) back onto the incident face and keeps those below
/// the reference face, in order: their points relative to the reference centre, depths and 2D coordinates
/// (out). Returns how many were kept.
static int keepPenetratingPoints(const IncidentFace& f, const float* clipped, int n, float (*points)[3],
                                 float* depths, float* kept2d)
{
    // The incident face is the one most aligned with the reference normal, so this 2x2 projection has a
    // determinant of at least 1/sqrt(3) in magnitude.
    const float det = 1.0f / (f.m11 * f.m22 - f.m12 * f.m21);
    int count = 0;
    // Scalars rather than vectors: this loop runs for up to eight points on most overlapping queries.
    for (int j = 0; j < n; ++j)
    {
        const float x = clipped[2 * j] - f.c1;
        const float y = clipped[2 * j + 1] - f.c2;
        const float s1 = det * (f.m22 * x - f.m12 * y);
        const float s2 = det * (-f.m21 * x + f.m11 * y);
        const float point[3] = {f.centre[0] + f.axis1[0] * s1 + f.axis2[0] * s2,
                                f.centre[1] + f.axis1[1] * s1 + f.axis2[1] * s2,
                                f.centre[2] + f.axis1[2] * s1 + f.axis2[2] * s2};
        const float dep = f.referenceHalfExtent -
                          (f.normal2[0] * point[0] + f.normal2[1] * point[1] + f.normal2[2] * point[2]);
        // Written always, kept by advancing the count: a branch on the depth mispredicted too often.
        points[count][0] = point[0];
        points[count][1] = point[1];
        points[count][2] = point[2];
        depths[count] = dep;
        kept2d[2 * count] = clipped[2 * j];
        kept2d[2 * count + 1] = clipped[2 * j + 1];
        count += dep >= 0.0f ? 1 : 0;
    }
    return count;
}

/// Clips the incident face of one box against the reference face of the other and reports up to four
/// penetrating points of the clipped polygon, all on box 2.
static void reportFaceContacts(const klVector3& c1, const klVector3* u, const klVector3& a,
                               const klVector3& c2, const klVector3* w, const klVector3& b,
                               const float (&r)[3][4], int code, bool invert, const klVector3& normal,
                               klDiscreteCollisionDetectorInterface::Result& output)
{
    const bool referenceIsBox1 = code <= 3;
    const klVector3& ca = referenceIsBox1 ? c1 : c2;
    const klVector3* ra = referenceIsBox1 ? u : w;
    const klVector3& sa = referenceIsBox1 ? a : b;
    const klVector3& cb = referenceIsBox1 ? c2 : c1;
    const klVector3* rb = referenceIsBox1 ? w : u;
    const klVector3& sb = referenceIsBox1 ? b : a;
    const klVector3 normal2 = referenceIsBox1 ? normal : -normal;

    const int codeN = referenceIsBox1 ? code - 1 : code - 4;
    // Dot products of the two boxes' axes come from the axis test's r (the same sums, so the same
    // values): rel(i, j) = ra[i] . rb[j]. The normal is ra[codeN], negated when it was inverted, and
    // negated once more with box 2 as the reference.
    const auto rel = [&r, referenceIsBox1](int i, int j) { return referenceIsBox1 ? r[i][j] : r[j][i]; };
    const bool negate = invert == referenceIsBox1;
    const klVector3 nr(negate ? -rel(codeN, 0) : rel(codeN, 0), negate ? -rel(codeN, 1) : rel(codeN, 1),
                       negate ? -rel(codeN, 2) : rel(codeN, 2));
    int lanr;
    int a1;
    int a2;
    chooseIncidentFace(nr.absolute(), lanr, a1, a2);
    const klVector3 centre = nr[lanr] < 0.0f ? cb - ca + rb[lanr] * sb[lanr] : cb - ca - rb[lanr] * sb[lanr];

    const int code1 = codeN == 0 ? 1 : 0;
    const int code2 = codeN == 2 ? 1 : 2;
    const float cc1 = centre.dot(ra[code1]);
    const float cc2 = centre.dot(ra[code2]);
    const float m11 = rel(code1, a1);
    const float m12 = rel(code1, a2);
    const float m21 = rel(code2, a1);
    const float m22 = rel(code2, a2);
    const float k1 = m11 * sb[a1];
    const float k2 = m21 * sb[a1];
    const float k3 = m12 * sb[a2];
    const float k4 = m22 * sb[a2];
    const float quad[8] = {cc1 - k1 - k3, cc2 - k2 - k4, cc1 - k1 + k3, cc2 - k2 + k4,
                           cc1 + k1 + k3, cc2 + k2 + k4, cc1 + k1 - k3, cc2 + k2 - k4};
    const float rect[2] = {sa[code1], sa[code2]};
    float bufferA[32];
    float bufferB[32];
    const float* clipped = quad;
    const int n = clipQuadToRect(rect, quad, bufferA, bufferB, clipped);
    if (n < 1)
    {
        return;
    }

    const IncidentFace face = {centre, rb[a1], rb[a2], normal2, cc1, cc2, m11, m12, m21, m22, sa[codeN]};
    float points[8][3];
    float depths[8];
    float kept2d[16];
    const int count = keepPenetratingPoints(face, clipped, n, points, depths, kept2d);
    if (count < 1)
    {
        return;
    }
    reportSpreadPoints(points, depths, kept2d, count, ca, referenceIsBox1, normal, output);
}

klBoxBoxDetector::klBoxBoxDetector(const klBoxShape* box1, const klBoxShape* box2)
    : m_box1(box1)
    , m_box2(box2)
{
}

void klBoxBoxDetector::findClosestPoints(const QueryInput& input, Result& output, klIDebugDraw* /*debugDraw*/,
                                         bool /*swapResults*/)
{
    klVector3 normal;
    float depth;
    collideBoxes(input.m_transformA, m_box1->outerHalfExtents(), input.m_transformB,
                 m_box2->outerHalfExtents(), output, normal, depth);
}

int klBoxBoxDetector::collideBoxes(const klTransform& transform1, const klVector3& halfExtents1,
                                   const klTransform& transform2, const klVector3& halfExtents2,
                                   Result& output, klVector3& normal, float& depth)
{
    const klMatrix3x3& basis1 = transform1.getBasis();
    const klMatrix3x3& basis2 = transform2.getBasis();
    const klVector3& c1 = transform1.getOrigin();
    const klVector3& c2 = transform2.getOrigin();

    AxisChoice best;
    float r[3][4];
    if (!findLeastPenetrationAxis(c2 - c1, basis1, basis2, halfExtents1, halfExtents2, r, best) ||
        best.code == 0)
    {
        return 0;
    }
    const klVector3 u[3] = {basis1.getColumn(0), basis1.getColumn(1), basis1.getColumn(2)};
    const klVector3 w[3] = {basis2.getColumn(0), basis2.getColumn(1), basis2.getColumn(2)};
    normal = best.isEdge ? basis1 * best.normal : (best.code <= 3 ? u[best.code - 1] : w[best.code - 4]);
    if (best.invert)
    {
        normal = -normal;
    }
    depth = -best.s;

    if (best.code > 6)
    {
        reportEdgeContact(c1, u, halfExtents1, c2, w, halfExtents2, best.code, normal, depth, output);
    }
    else
    {
        reportFaceContacts(c1, u, halfExtents1, c2, w, halfExtents2, r, best.code, best.invert, normal,
                           output);
    }
    return best.code;
}
