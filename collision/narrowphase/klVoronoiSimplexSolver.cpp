#include "collision/narrowphase/klVoronoiSimplexSolver.h"

void klVoronoiSimplexSolver::updateClosestTriangle()
{
    const klVector3 origin(0.0f, 0.0f, 0.0f);
    closestOnTriangle(origin, m_simplexW[0], m_simplexW[1], m_simplexW[2], m_closestResult);
    const float* weight = m_closestResult.m_barycentric;
    m_closestA = m_simplexA[0] * weight[0] + m_simplexA[1] * weight[1] + m_simplexA[2] * weight[2];
    m_closestB = m_simplexB[0] * weight[0] + m_simplexB[1] * weight[1] + m_simplexB[2] * weight[2];
    m_closestV = m_closestA - m_closestB;
    reduceVertices(m_closestResult.m_usedVertices);
    m_closestValid = m_closestResult.isValid();
}

void klVoronoiSimplexSolver::updateClosestTetrahedron()
{
    const klVector3 origin(0.0f, 0.0f, 0.0f);
    if (closestOnTetrahedron(origin, m_simplexW[0], m_simplexW[1], m_simplexW[2], m_simplexW[3],
                             m_closestResult))
    {
        const float* weight = m_closestResult.m_barycentric;
        m_closestA = m_simplexA[0] * weight[0] + m_simplexA[1] * weight[1] + m_simplexA[2] * weight[2] +
                     m_simplexA[3] * weight[3];
        m_closestB = m_simplexB[0] * weight[0] + m_simplexB[1] * weight[1] + m_simplexB[2] * weight[2] +
                     m_simplexB[3] * weight[3];
        m_closestV = m_closestA - m_closestB;
        reduceVertices(m_closestResult.m_usedVertices);
        m_closestValid = m_closestResult.isValid();
    }
    else if (m_closestResult.m_degenerate)
    {
        // Flat tetrahedron: no answer; the previous closest vector and points stay in place.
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
        result.m_closestPoint = a;
        result.m_usedVertices = KL_SIMPLEX_VERTEX_A;
        result.setBarycentric(1.0f, 0.0f, 0.0f, 0.0f);
        return;
    }

    const klVector3 bp = point - b;
    const float d3 = ab.dot(bp);
    const float d4 = ac.dot(bp);
    if (d3 >= 0.0f && d4 <= d3)
    {
        result.m_closestPoint = b;
        result.m_usedVertices = KL_SIMPLEX_VERTEX_B;
        result.setBarycentric(0.0f, 1.0f, 0.0f, 0.0f);
        return;
    }

    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f)
    {
        const float v = d1 / (d1 - d3);
        result.m_closestPoint = a + ab * v;
        result.m_usedVertices = KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_B;
        result.setBarycentric(1.0f - v, v, 0.0f, 0.0f);
        return;
    }

    const klVector3 cp = point - c;
    const float d5 = ab.dot(cp);
    const float d6 = ac.dot(cp);
    if (d6 >= 0.0f && d5 <= d6)
    {
        result.m_closestPoint = c;
        result.m_usedVertices = KL_SIMPLEX_VERTEX_C;
        result.setBarycentric(0.0f, 0.0f, 1.0f, 0.0f);
        return;
    }

    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f)
    {
        const float w = d2 / (d2 - d6);
        result.m_closestPoint = a + ac * w;
        result.m_usedVertices = KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_C;
        result.setBarycentric(1.0f - w, 0.0f, w, 0.0f);
        return;
    }

    const float va = d3 * d6 - d5 * d4;
    if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f)
    {
        const float w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        result.m_closestPoint = b + (c - b) * w;
        result.m_usedVertices = KL_SIMPLEX_VERTEX_B | KL_SIMPLEX_VERTEX_C;
        result.setBarycentric(0.0f, 1.0f - w, w, 0.0f);
        return;
    }

    // Face region. A collinear triangle that gets here divides by zero; the resulting non-finite weights
    // make the result invalid, which ends the caller's iteration.
    const float denom = 1.0f / (va + vb + vc);
    const float v = vb * denom;
    const float w = vc * denom;
    result.m_closestPoint = a + ab * v + ac * w;
    result.m_usedVertices = KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_B | KL_SIMPLEX_VERTEX_C;
    result.setBarycentric(1.0f - v - w, v, w, 0.0f);
}

int klVoronoiSimplexSolver::pointOutsidePlane(const klVector3& point, const klVector3& a, const klVector3& b,
                                              const klVector3& c, const klVector3& d)
{
    const klVector3 normal = (b - a).cross(c - a);
    const float signPoint = (point - a).dot(normal);
    const float signD = (d - a).dot(normal);
    // Written as "not >=" so that a NaN vertex counts as flat instead of as "origin inside".
    if (!(signD * signD >= 1e-8f))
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

    const int outsideABC = pointOutsidePlane(point, a, b, c, d);
    const int outsideACD = pointOutsidePlane(point, a, c, d, b);
    const int outsideADB = pointOutsidePlane(point, a, d, b, c);
    const int outsideBDC = pointOutsidePlane(point, b, d, c, a);
    if (outsideABC < 0 || outsideACD < 0 || outsideADB < 0 || outsideBDC < 0)
    {
        result.m_degenerate = true;
        return false;
    }
    if (outsideABC == 0 && outsideACD == 0 && outsideADB == 0 && outsideBDC == 0)
    {
        return false;
    }

    // The closest point lies on one of the faces that separate point from the opposite vertex; keep the
    // nearest, the earlier face on ties. Each face's bits and weights are mapped back to A, B, C, D.
    float bestDistanceSquared = KL_MAX_FLOAT;
    klSubSimplexResult face;
    if (outsideABC)
    {
        closestOnTriangle(point, a, b, c, face);
        const float distanceSquared = (face.m_closestPoint - point).length2();
        if (distanceSquared < bestDistanceSquared)
        {
            bestDistanceSquared = distanceSquared;
            result.m_closestPoint = face.m_closestPoint;
            result.m_usedVertices =
                face.m_usedVertices & (KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_B | KL_SIMPLEX_VERTEX_C);
            result.setBarycentric(face.m_barycentric[0], face.m_barycentric[1], face.m_barycentric[2], 0.0f);
        }
    }
    if (outsideACD)
    {
        closestOnTriangle(point, a, c, d, face);
        const float distanceSquared = (face.m_closestPoint - point).length2();
        if (distanceSquared < bestDistanceSquared)
        {
            bestDistanceSquared = distanceSquared;
            result.m_closestPoint = face.m_closestPoint;
            result.m_usedVertices = 0;
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_A)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_A;
            }
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_B)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_C;
            }
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_C)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_D;
            }
            result.setBarycentric(face.m_barycentric[0], 0.0f, face.m_barycentric[1], face.m_barycentric[2]);
        }
    }
    if (outsideADB)
    {
        closestOnTriangle(point, a, d, b, face);
        const float distanceSquared = (face.m_closestPoint - point).length2();
        if (distanceSquared < bestDistanceSquared)
        {
            bestDistanceSquared = distanceSquared;
            result.m_closestPoint = face.m_closestPoint;
            result.m_usedVertices = 0;
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_A)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_A;
            }
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_B)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_D;
            }
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_C)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_B;
            }
            result.setBarycentric(face.m_barycentric[0], face.m_barycentric[2], 0.0f, face.m_barycentric[1]);
        }
    }
    if (outsideBDC)
    {
        closestOnTriangle(point, b, d, c, face);
        const float distanceSquared = (face.m_closestPoint - point).length2();
        if (distanceSquared < bestDistanceSquared)
        {
            result.m_closestPoint = face.m_closestPoint;
            result.m_usedVertices = 0;
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_A)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_B;
            }
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_B)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_D;
            }
            if (face.m_usedVertices & KL_SIMPLEX_VERTEX_C)
            {
                result.m_usedVertices |= KL_SIMPLEX_VERTEX_C;
            }
            result.setBarycentric(0.0f, face.m_barycentric[0], face.m_barycentric[2], face.m_barycentric[1]);
        }
    }
    return true;
}
