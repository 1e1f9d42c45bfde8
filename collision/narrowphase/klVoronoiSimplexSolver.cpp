#include "collision/narrowphase/klVoronoiSimplexSolver.h"

/// Weighted sum of the first count points (count >= 1); the unused slots are never read.
static klVector3 blendVertices(const klVector3* points, const float* weight, int count)
{
    klVector3 sum = points[0] * weight[0];
    for (int i = 1; i < count; ++i)
    {
        sum = sum + points[i] * weight[i];
    }
    return sum;
}

/// Stores one Voronoi region's answer of a triangle query; D gets weight 0.
static void setRegion(klSubSimplexResult& result, const klVector3& closestPoint, unsigned int usedVertices,
                      float weightA, float weightB, float weightC)
{
    result.m_closestPoint = closestPoint;
    result.m_usedVertices = usedVertices;
    result.setBarycentric(weightA, weightB, weightC, 0.0f);
}

/// Takes face's answer into result when it is nearer to point than bestDistanceSquared. corner[i] is the
/// tetrahedron vertex (0..3 for A..D) that the face's vertex i stands for.
static void keepNearerFace(const klVector3& point, const klSubSimplexResult& face, const int* corner,
                           float& bestDistanceSquared, klSubSimplexResult& result)
{
    const float distanceSquared = (face.m_closestPoint - point).length2();
    if (!(distanceSquared < bestDistanceSquared))
    {
        return;
    }
    bestDistanceSquared = distanceSquared;
    result.m_closestPoint = face.m_closestPoint;
    result.m_usedVertices = 0;
    result.setBarycentric(0.0f, 0.0f, 0.0f, 0.0f);
    for (int i = 0; i < 3; ++i)
    {
        if (face.m_usedVertices & (1u << i))
        {
            result.m_usedVertices |= 1u << corner[i];
        }
        result.m_barycentric[corner[i]] = face.m_barycentric[i];
    }
}

void klVoronoiSimplexSolver::updateClosestTriangle()
{
    const klVector3 origin(0.0f, 0.0f, 0.0f);
    closestOnTriangle(origin, m_simplexW[0], m_simplexW[1], m_simplexW[2], m_closestResult);
    m_closestA = blendVertices(m_simplexA, m_closestResult.m_barycentric, 3);
    m_closestB = blendVertices(m_simplexB, m_closestResult.m_barycentric, 3);
    // The closest vector blends the w rather than subtracting the blended points: the vertices near the
    // origin carry the weight, so its rounding stays relative to its own length, not to the shapes' size.
    m_closestV = blendVertices(m_simplexW, m_closestResult.m_barycentric, 3);
    reduceVertices(m_closestResult.m_usedVertices);
    m_closestValid = m_closestResult.isValid();
}

void klVoronoiSimplexSolver::updateClosestTetrahedron()
{
    const klVector3 origin(0.0f, 0.0f, 0.0f);
    if (closestOnTetrahedron(origin, m_simplexW[0], m_simplexW[1], m_simplexW[2], m_simplexW[3],
                             m_closestResult))
    {
        m_closestA = blendVertices(m_simplexA, m_closestResult.m_barycentric, 4);
        m_closestB = blendVertices(m_simplexB, m_closestResult.m_barycentric, 4);
        m_closestV = blendVertices(m_simplexW, m_closestResult.m_barycentric, 4);
        reduceVertices(m_closestResult.m_usedVertices);
        m_closestValid = m_closestResult.isValid();
    }
    else if (m_closestResult.m_degenerate)
    {
        // Flat and not finite: no answer; the previous closest vector and points stay in place.
        m_closestValid = false;
    }
    else
    {
        // The origin lies inside: the shapes overlap. The closest points and all four vertices are kept.
        m_closestValid = true;
        m_closestV.setValue(0.0f, 0.0f, 0.0f);
    }
}

void klVoronoiSimplexSolver::closestOnTriangle(const klVector3& point, const klVector3& a, const klVector3& b,
                                               const klVector3& c, klSubSimplexResult& result)
{
    // Region tests in the order of Ericson, Real-Time Collision Detection, section 5.1.5: the three vertex
    // regions, the three edge regions, then the face. d1..d6 are the projections of the query point
    // relative to each vertex onto the two edges from a.
    result.m_usedVertices = 0;
    const klVector3 ab = b - a;
    const klVector3 ac = c - a;
    const klVector3 ap = point - a;
    const float d1 = ab.dot(ap);
    const float d2 = ac.dot(ap);
    if (d1 <= 0.0f && d2 <= 0.0f)
    {
        setRegion(result, a, KL_SIMPLEX_VERTEX_A, 1.0f, 0.0f, 0.0f);
        return;
    }

    const klVector3 bp = point - b;
    const float d3 = ab.dot(bp);
    const float d4 = ac.dot(bp);
    if (d3 >= 0.0f && d4 <= d3)
    {
        setRegion(result, b, KL_SIMPLEX_VERTEX_B, 0.0f, 1.0f, 0.0f);
        return;
    }

    // va, vb, vc are the weights of a, b and c times |n|^2, as triple products of the normal n with the
    // vertices relative to point. Ericson's products of the d's give the same values, but on a long thin
    // triangle far from point they cancel down from |ab|^2 |ap|^2 to |n|^2 and keep little of the weights;
    // the triple products lose only relative to |n| |bp| |cp|.
    const klVector3 n = ab.cross(ac);
    const klVector3 cp = point - c;
    const float vc = n.dot(ap.cross(bp));
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
    {
        const float v = d1 / (d1 - d3);
        setRegion(result, a + ab * v, KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_B, 1.0f - v, v, 0.0f);
        return;
    }

    const float d5 = ab.dot(cp);
    const float d6 = ac.dot(cp);
    if (d6 >= 0.0f && d5 <= d6)
    {
        setRegion(result, c, KL_SIMPLEX_VERTEX_C, 0.0f, 0.0f, 1.0f);
        return;
    }

    const float vb = n.dot(cp.cross(ap));
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
    {
        const float w = d2 / (d2 - d6);
        setRegion(result, a + ac * w, KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_C, 1.0f - w, 0.0f, w);
        return;
    }

    const float va = n.dot(bp.cross(cp));
    if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f)
    {
        const float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        setRegion(result, b + (c - b) * w, KL_SIMPLEX_VERTEX_B | KL_SIMPLEX_VERTEX_C, 0.0f, 1.0f - w, w);
        return;
    }

    // Face region. A collinear triangle that gets here divides by zero; the resulting non-finite weights
    // make the result invalid, which ends the caller's iteration.
    const float denom = 1.0f / (va + vb + vc);
    const float v = vb * denom;
    const float w = vc * denom;
    setRegion(result, a + ab * v + ac * w, KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_B | KL_SIMPLEX_VERTEX_C,
              1.0f - v - w, v, w);
}

int klVoronoiSimplexSolver::pointOutsidePlane(const klVector3& point, const klVector3& a, const klVector3& b,
                                              const klVector3& c, const klVector3& d)
{
    const klVector3 normal = (b - a).cross(c - a);
    const float signPoint = (point - a).dot(normal);
    const float signD = (d - a).dot(normal);
    // signD is six times the tetrahedron's volume. Flat means that volume is tiny against the product of
    // the three edges from a, which keeps the test scale-free and equal to |signD| < 1e-4 for unit edges.
    // Written as "not >=" so that a NaN vertex counts as flat instead of as "origin inside".
    const float edgeProductSquared = (b - a).length2() * (c - a).length2() * (d - a).length2();
    if (!(signD * signD >= 1e-8f * edgeProductSquared))
    {
        return -1;
    }
    return signPoint * signD < 0.0f ? 1 : 0;
}

bool klVoronoiSimplexSolver::closestOnTetrahedron(const klVector3& point, const klVector3& a,
                                                  const klVector3& b, const klVector3& c, const klVector3& d,
                                                  klSubSimplexResult& result)
{
    result.m_closestPoint = point;
    result.m_usedVertices =
        KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_B | KL_SIMPLEX_VERTEX_C | KL_SIMPLEX_VERTEX_D;

    // Faces ABC, ACD, ADB, BDC as corners of the tetrahedron; the corner left out of a face is the one the
    // plane test compares point with.
    static const int faceCorners[4][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}, {1, 3, 2}};
    const klVector3* corners[4] = {&a, &b, &c, &d};
    int outside[4];
    for (int f = 0; f < 4; ++f)
    {
        const int* corner = faceCorners[f];
        const int opposite = 6 - corner[0] - corner[1] - corner[2];
        outside[f] = pointOutsidePlane(point, *corners[corner[0]], *corners[corner[1]], *corners[corner[2]],
                                       *corners[opposite]);
    }
    // A flat tetrahedron has no reliable sides, but its hull is covered by its four faces (any point of the
    // hull of four coplanar points lies in a triangle of three of them): its closest point is the nearest of
    // the four faces' closest points. Ending the search there instead would leave the caller with the
    // previous, farther simplex.
    const bool flat = outside[0] < 0 || outside[1] < 0 || outside[2] < 0 || outside[3] < 0;
    if (flat)
    {
        result.m_degenerate = true;
        // Non-finite vertices (a flat test that failed on NaN) have no faces to answer with.
        const float sum = (a + b + c + d - point * 4.0f).length2();
        if (!klIsFinite(sum))
        {
            return false;
        }
    }
    else if (outside[0] == 0 && outside[1] == 0 && outside[2] == 0 && outside[3] == 0)
    {
        return false;
    }

    // The closest point lies on one of the faces that separate point from the opposite vertex; keep the
    // nearest, the earlier face on ties.
    float bestDistanceSquared = KL_MAX_FLOAT;
    klSubSimplexResult face;
    for (int f = 0; f < 4; ++f)
    {
        if (flat || outside[f] != 0)
        {
            const int* corner = faceCorners[f];
            closestOnTriangle(point, *corners[corner[0]], *corners[corner[1]], *corners[corner[2]], face);
            keepNearerFace(point, face, corner, bestDistanceSquared, result);
        }
    }
    return bestDistanceSquared < KL_MAX_FLOAT;
}
