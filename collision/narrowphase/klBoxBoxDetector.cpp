#include "collision/narrowphase/klBoxBoxDetector.h"

#include "collision/shapes/klBoxShape.h"
#include "math/klMatrix3x3.h"
#include "math/klScalar.h"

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

static KL_BOX_AXIS_INLINE bool testEdgeAxis(float e, float r, float n0, float n1, float n2, int code,
                                            AxisChoice& best)
{
    const float t = klFabs(e) - r;
    if (t > KL_EPSILON)
    {
        return false;
    }
    // The cross product of two unit vectors: l is the sine of their angle, so the bound is not a length.
    const float l2 = n0 * n0 + n1 * n1 + n2 * n2;
    if (!(l2 > KL_EPSILON_SQUARED))
    {
        return true;
    }
    const float l = klSqrt(l2);
    const bool wins = t / l * EDGE_AXIS_PREFERENCE > best.s;
    if (wins)
    {
        best.s = t / l;
        best.normal.setValue(n0 / l, n1 / l, n2 / l);
        best.invert = e < 0.0f;
        best.code = code;
        best.isEdge = true;
    }
    return true;
}

/// The 15 separating-axis tests in their fixed order; false as soon as one separates the boxes.
static bool findLeastPenetrationAxis(const klVector3& p, const klMatrix3x3& m1, const klMatrix3x3& m2,
                                     const klVector3& a, const klVector3& b, AxisChoice& best)
{
    // Straight from the rows of the two bases: column i of a basis is (m[0][i], m[1][i], m[2][i]).
    float pp[3];
    float pb[3];
    float r[3][3];
    float q[3][3];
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
    // Rij and Qij of the axis table are r[i-1][j-1] and q[i-1][j-1].
    return testEdgeAxis(pp[2] * r[1][0] - pp[1] * r[2][0],
                        a1 * q[2][0] + a2 * q[1][0] + b1 * q[0][2] + b2 * q[0][1], 0.0f, -r[2][0], r[1][0], 7,
                        best) &&
           testEdgeAxis(pp[2] * r[1][1] - pp[1] * r[2][1],
                        a1 * q[2][1] + a2 * q[1][1] + b0 * q[0][2] + b2 * q[0][0], 0.0f, -r[2][1], r[1][1], 8,
                        best) &&
           testEdgeAxis(pp[2] * r[1][2] - pp[1] * r[2][2],
                        a1 * q[2][2] + a2 * q[1][2] + b0 * q[0][1] + b1 * q[0][0], 0.0f, -r[2][2], r[1][2], 9,
                        best) &&
           testEdgeAxis(pp[0] * r[2][0] - pp[2] * r[0][0],
                        a0 * q[2][0] + a2 * q[0][0] + b1 * q[1][2] + b2 * q[1][1], r[2][0], 0.0f, -r[0][0],
                        10, best) &&
           testEdgeAxis(pp[0] * r[2][1] - pp[2] * r[0][1],
                        a0 * q[2][1] + a2 * q[0][1] + b0 * q[1][2] + b2 * q[1][0], r[2][1], 0.0f, -r[0][1],
                        11, best) &&
           testEdgeAxis(pp[0] * r[2][2] - pp[2] * r[0][2],
                        a0 * q[2][2] + a2 * q[0][2] + b0 * q[1][1] + b1 * q[1][0], r[2][2], 0.0f, -r[0][2],
                        12, best) &&
           testEdgeAxis(pp[1] * r[0][0] - pp[0] * r[1][0],
                        a0 * q[1][0] + a1 * q[0][0] + b1 * q[2][2] + b2 * q[2][1], -r[1][0], r[0][0], 0.0f,
                        13, best) &&
           testEdgeAxis(pp[1] * r[0][1] - pp[0] * r[1][1],
                        a0 * q[1][1] + a1 * q[0][1] + b0 * q[2][2] + b2 * q[2][0], -r[1][1], r[0][1], 0.0f,
                        14, best) &&
           testEdgeAxis(pp[1] * r[0][2] - pp[0] * r[1][2],
                        a0 * q[1][2] + a1 * q[0][2] + b0 * q[2][1] + b1 * q[2][0], -r[1][2], r[0][2], 0.0f,
                        15, best);
}

/// One Sutherland-Hodgman step: clips the polygon of count points (x y interleaved) against the line
/// coordinate[DIR] = sign * h, keeping the side where sign * coordinate[DIR] < h (strictly). Writes at most
/// 8 points to out and returns their count; a ninth point is not written, and the caller stops there.
template <int DIR>
static inline int clipAgainstLine(const float* in, int count, float sign, float h, float* out, bool& full)
{
    const int other = 1 - DIR;
    int written = 0;
    full = false;
    for (int i = 0; i < count; ++i)
    {
        const float* p = in + 2 * i;
        const float* next = i + 1 < count ? p + 2 : in;
        const bool inside = sign * p[DIR] < h;
        if (inside)
        {
            out[2 * written] = p[0];
            out[2 * written + 1] = p[1];
            if (++written == 8)
            {
                full = true;
                return 8;
            }
        }
        if (inside != (sign * next[DIR] < h))
        {
            out[2 * written + other] =
                p[other] + (next[other] - p[other]) / (next[DIR] - p[DIR]) * (sign * h - p[DIR]);
            out[2 * written + DIR] = sign * h;
            if (++written == 8)
            {
                full = true;
                return 8;
            }
        }
    }
    return written;
}

/// Sutherland-Hodgman clipping of the quad q (4 points, x y interleaved) against |x| < h[0], |y| < h[1], the
/// lines x = -h0, x = h0, y = -h1, y = h1 in this order; stops as soon as 8 points were output, which are
/// then the result. Writes at most 8 points to ret and returns their count.
static int clipQuadToRect(const float h[2], const float q[8], float ret[16])
{
    float buffer[16];
    bool full = false;
    int count = clipAgainstLine<0>(q, 4, -1.0f, h[0], ret, full);
    if (full)
    {
        return 8;
    }
    count = clipAgainstLine<0>(ret, count, 1.0f, h[0], buffer, full);
    if (!full)
    {
        count = clipAgainstLine<1>(buffer, count, -1.0f, h[1], ret, full);
        if (full)
        {
            return 8;
        }
        count = clipAgainstLine<1>(ret, count, 1.0f, h[1], buffer, full);
    }
    for (int k = 0; k < 2 * count; ++k)
    {
        ret[k] = buffer[k];
    }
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

/// atan2(y, x) to within 1e-5 radians: a degree-7 odd polynomial for atan on [0, 1] (the minimax fit of
/// Rajan et al., "Efficient approximations for the arctangent function", 2006), mirrored into the other
/// octants. The angles only rank points by their spread; the library's atan2 took a fifth of a query.
static inline float spreadAngle(float y, float x)
{
    const float ax = klFabs(x);
    const float ay = klFabs(y);
    const float high = ax > ay ? ax : ay;
    if (!(high > 0.0f))
    {
        return 0.0f;
    }
    const float a = (ax > ay ? ay : ax) / high;
    const float s = a * a;
    float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
    if (ay > ax)
    {
        r = 1.5707964f - r;
    }
    if (x < 0.0f)
    {
        r = KL_PI - r;
    }
    return y < 0.0f ? -r : r;
}

/// Chooses m of the n points p spread by angle around their centroid, starting with i0; writes the indices
/// to chosen in order.
static void chooseSpreadPoints(int n, const float* p, int m, int i0, int* chosen)
{
    float cx;
    float cy;
    polygonCentroid(n, p, cx, cy);
    float angle[8];
    int available[8];
    for (int i = 0; i < n; ++i)
    {
        angle[i] = spreadAngle(p[2 * i + 1] - cy, p[2 * i] - cx);
        available[i] = 1;
    }
    available[i0] = 0;
    chosen[0] = i0;
    for (int j = 1; j < m; ++j)
    {
        float target = float(j) * (KL_2_PI / float(m)) + angle[i0];
        if (target > KL_PI)
        {
            target -= KL_2_PI;
        }
        float best = 1e9f;
        chosen[j] = i0;
        for (int i = 0; i < n; ++i)
        {
            if (available[i] == 0)
            {
                continue;
            }
            float diff = klFabs(angle[i] - target);
            if (diff > KL_PI)
            {
                diff = KL_2_PI - diff;
            }
            if (diff < best)
            {
                best = diff;
                chosen[j] = i;
            }
        }
        available[chosen[j]] = 0;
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
        if (dep >= 0.0f)
        {
            points[count][0] = point[0];
            points[count][1] = point[1];
            points[count][2] = point[2];
            depths[count] = dep;
            kept2d[2 * count] = clipped[2 * j];
            kept2d[2 * count + 1] = clipped[2 * j + 1];
            ++count;
        }
    }
    return count;
}

/// Clips the incident face of one box against the reference face of the other and reports up to four
/// penetrating points of the clipped polygon, all on box 2.
static void reportFaceContacts(const klVector3& c1, const klVector3* u, const klVector3& a,
                               const klVector3& c2, const klVector3* w, const klVector3& b, int code,
                               const klVector3& normal, klDiscreteCollisionDetectorInterface::Result& output)
{
    const bool referenceIsBox1 = code <= 3;
    const klVector3& ca = referenceIsBox1 ? c1 : c2;
    const klVector3* ra = referenceIsBox1 ? u : w;
    const klVector3& sa = referenceIsBox1 ? a : b;
    const klVector3& cb = referenceIsBox1 ? c2 : c1;
    const klVector3* rb = referenceIsBox1 ? w : u;
    const klVector3& sb = referenceIsBox1 ? b : a;
    const klVector3 normal2 = referenceIsBox1 ? normal : -normal;

    const klVector3 nr(normal2.dot(rb[0]), normal2.dot(rb[1]), normal2.dot(rb[2]));
    int lanr;
    int a1;
    int a2;
    chooseIncidentFace(nr.absolute(), lanr, a1, a2);
    const klVector3 centre = nr[lanr] < 0.0f ? cb - ca + rb[lanr] * sb[lanr] : cb - ca - rb[lanr] * sb[lanr];

    const int codeN = referenceIsBox1 ? code - 1 : code - 4;
    const int code1 = codeN == 0 ? 1 : 0;
    const int code2 = codeN == 2 ? 1 : 2;
    const float cc1 = centre.dot(ra[code1]);
    const float cc2 = centre.dot(ra[code2]);
    const float m11 = ra[code1].dot(rb[a1]);
    const float m12 = ra[code1].dot(rb[a2]);
    const float m21 = ra[code2].dot(rb[a1]);
    const float m22 = ra[code2].dot(rb[a2]);
    const float k1 = m11 * sb[a1];
    const float k2 = m21 * sb[a1];
    const float k3 = m12 * sb[a2];
    const float k4 = m22 * sb[a2];
    const float quad[8] = {cc1 - k1 - k3, cc2 - k2 - k4, cc1 - k1 + k3, cc2 - k2 + k4,
                           cc1 + k1 + k3, cc2 + k2 + k4, cc1 + k1 - k3, cc2 + k2 - k4};
    const float rect[2] = {sa[code1], sa[code2]};
    float clipped[16];
    const int n = clipQuadToRect(rect, quad, clipped);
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
    if (!findLeastPenetrationAxis(c2 - c1, basis1, basis2, halfExtents1, halfExtents2, best) ||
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
        reportFaceContacts(c1, u, halfExtents1, c2, w, halfExtents2, best.code, normal, output);
    }
    return best.code;
}
