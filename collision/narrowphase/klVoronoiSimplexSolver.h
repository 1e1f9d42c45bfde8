#pragma once

#include "math/klScalar.h"
#include "math/klVector3.h"

#include <cassert>

/// Vertex bits of klSubSimplexResult::m_usedVertices.
enum klSimplexVertexBit
{
    KL_SIMPLEX_VERTEX_A = 1,
    KL_SIMPLEX_VERTEX_B = 2,
    KL_SIMPLEX_VERTEX_C = 4,
    KL_SIMPLEX_VERTEX_D = 8
};

/// Result of one closest-point query on a simplex feature.
struct klSubSimplexResult
{
    klSubSimplexResult() { reset(); }

    void reset()
    {
        m_usedVertices = 0;
        setBarycentric(0.0f, 0.0f, 0.0f, 0.0f);
        m_degenerate = false;
    }

    /// All four weights non-negative (a NaN weight makes the result invalid).
    bool isValid() const
    {
        return m_barycentric[0] >= 0.0f && m_barycentric[1] >= 0.0f && m_barycentric[2] >= 0.0f &&
               m_barycentric[3] >= 0.0f;
    }

    void setBarycentric(float a, float b, float c, float d)
    {
        m_barycentric[0] = a;
        m_barycentric[1] = b;
        m_barycentric[2] = c;
        m_barycentric[3] = d;
    }

    klVector3 m_closestPoint;
    /// klSimplexVertexBit set of the vertices whose region holds the closest point.
    unsigned int m_usedVertices;
    /// Weights of vertices A, B, C, D; unused entries are 0.
    float m_barycentric[4];
    /// A tetrahedron query met a flat tetrahedron.
    bool m_degenerate;
};

/// Simplex bookkeeping of GJK-style iterations. Each vertex is a support point w = p - q of the Minkowski
/// difference A - B with the points p on A and q on B that produced it. The solver keeps one to four
/// vertices, finds the point of their hull closest to the origin by Voronoi-region tests, drops the vertices
/// that do not contribute, and caches the result until the simplex changes. A plain value object; call
/// reset() before the first addVertex.
class klVoronoiSimplexSolver
{
public:
    klVoronoiSimplexSolver()
        : m_vertexCount(0)
        , m_vertexMergeThreshold(1e-4f)
        , m_closestValid(false)
        , m_dirty(false)
    {
    }

    void reset()
    {
        m_closestValid = false;
        m_vertexCount = 0;
        m_dirty = true;
        m_lastW.setValue(KL_LARGE_FLOAT, KL_LARGE_FLOAT, KL_LARGE_FLOAT);
        m_closestResult.reset();
    }

    /// Adds support point w = p - q (p on A, q on B). The simplex must not be full; in a release build an
    /// overfull simplex (five vertices) answers no closest point, and vertices beyond that are dropped.
    void addVertex(const klVector3& w, const klVector3& p, const klVector3& q)
    {
        assert(m_vertexCount < 4 && "addVertex on a full simplex");
        if (m_vertexCount >= 5)
        {
            return;
        }
        m_lastW = w;
        m_dirty = true;
        m_simplexW[m_vertexCount] = w;
        m_simplexA[m_vertexCount] = p;
        m_simplexB[m_vertexCount] = q;
        ++m_vertexCount;
    }

    /// Vector from the origin to the closest point of the simplex (v out). False when there is none: an
    /// empty simplex, non-finite vertices (v then keeps the previous value) or invalid weights.
    bool closest(klVector3& v)
    {
        const bool valid = updateClosest();
        v = m_closestV;
        return valid;
    }

    /// Closest points on A and B for the current simplex (pointOnA, pointOnB out).
    void getClosestPoints(klVector3& pointOnA, klVector3& pointOnB)
    {
        updateClosest();
        pointOnA = m_closestA;
        pointOnB = m_closestB;
    }

    /// The closest points of the last computed closest vector, without updating (pointOnA, pointOnB out).
    void lastClosestPoints(klVector3& pointOnA, klVector3& pointOnB) const
    {
        pointOnA = m_closestA;
        pointOnB = m_closestB;
    }

    /// The last computed closest vector, without updating (v out).
    void lastClosest(klVector3& v) const { v = m_closestV; }

    /// True when w lies within the merge threshold of a stored vertex, or equals the last added w exactly
    /// (even after reduction removed it). The threshold is a squared distance relative to scaleSquared, the
    /// squared size of the query (1 keeps it absolute).
    bool containsVertex(const klVector3& w, float scaleSquared = 1.0f) const
    {
        bool found = false;
        const float threshold = m_vertexMergeThreshold * scaleSquared;
        for (int i = 0; i < m_vertexCount; ++i)
        {
            if (m_simplexW[i].distance2(w) <= threshold)
            {
                found = true;
            }
        }
        if (w == m_lastW)
        {
            return true;
        }
        return found;
    }

    int vertexCount() const { return m_vertexCount; }

    bool isFull() const { return m_vertexCount == 4; }

    bool isEmpty() const { return m_vertexCount == 0; }

    /// Largest squared length among the stored w (0 for an empty simplex).
    float maxVertexLengthSquared() const
    {
        float maxLengthSquared = 0.0f;
        for (int i = 0; i < m_vertexCount; ++i)
        {
            klSetMax(maxLengthSquared, m_simplexW[i].length2());
        }
        return maxLengthSquared;
    }

    /// Copies the live vertices in index order (pointsOnA, pointsOnB, w out, room for four each) and returns
    /// their count.
    int getVertices(klVector3* pointsOnA, klVector3* pointsOnB, klVector3* w) const
    {
        for (int i = 0; i < m_vertexCount; ++i)
        {
            pointsOnA[i] = m_simplexA[i];
            pointsOnB[i] = m_simplexB[i];
            w[i] = m_simplexW[i];
        }
        return m_vertexCount;
    }

    /// Squared distance, relative to the squared size a caller passes to containsVertex, below which a new w
    /// counts as already present.
    void setEqualVertexThreshold(float threshold)
    {
        assert(threshold >= 0.0f && "negative merge threshold");
        m_vertexMergeThreshold = threshold;
    }

    /// Closest point of triangle (a, b, c) to point by Voronoi regions (result out); always succeeds.
    static void closestOnTriangle(const klVector3& point, const klVector3& a, const klVector3& b,
                                  const klVector3& c, klSubSimplexResult& result);

    /// Closest point of tetrahedron (a, b, c, d) to point (result out). False when point lies inside. A flat
    /// tetrahedron sets result.m_degenerate and is answered by its nearest face; false only when no face
    /// gives a finite answer.
    static bool closestOnTetrahedron(const klVector3& point, const klVector3& a, const klVector3& b,
                                     const klVector3& c, const klVector3& d, klSubSimplexResult& result);

    /// 1 when point and d lie on opposite sides of plane (a, b, c), 0 when not, -1 when the tetrahedron
    /// (a, b, c, d) is flat or not finite.
    static int pointOutsidePlane(const klVector3& point, const klVector3& a, const klVector3& b,
                                 const klVector3& c, const klVector3& d);

private:
    /// Recomputes the closest point when the simplex changed; returns whether it is valid.
    bool updateClosest();

    /// Drops the vertices whose klSimplexVertexBit is clear (D, C, B, A in that order).
    void reduceVertices(unsigned int usedVertices);

    /// Moves the last vertex into slot index.
    void removeVertex(int index)
    {
        assert(index >= 0 && index < m_vertexCount && "removeVertex of a vertex the simplex does not hold");
        --m_vertexCount;
        m_simplexW[index] = m_simplexW[m_vertexCount];
        m_simplexA[index] = m_simplexA[m_vertexCount];
        m_simplexB[index] = m_simplexB[m_vertexCount];
    }

    void updateClosestTriangle();
    void updateClosestTetrahedron();

    int m_vertexCount;
    klVector3 m_simplexW[5];
    klVector3 m_simplexA[5];
    klVector3 m_simplexB[5];
    klVector3 m_closestA;
    klVector3 m_closestB;
    klVector3 m_closestV;
    klVector3 m_lastW;
    float m_vertexMergeThreshold;
    bool m_closestValid;
    klSubSimplexResult m_closestResult;
    bool m_dirty;
};

inline void klVoronoiSimplexSolver::reduceVertices(unsigned int usedVertices)
{
    if (m_vertexCount >= 4 && (usedVertices & KL_SIMPLEX_VERTEX_D) == 0)
    {
        removeVertex(3);
    }
    if (m_vertexCount >= 3 && (usedVertices & KL_SIMPLEX_VERTEX_C) == 0)
    {
        removeVertex(2);
    }
    if (m_vertexCount >= 2 && (usedVertices & KL_SIMPLEX_VERTEX_B) == 0)
    {
        removeVertex(1);
    }
    if (m_vertexCount >= 1 && (usedVertices & KL_SIMPLEX_VERTEX_A) == 0)
    {
        removeVertex(0);
    }
}

inline bool klVoronoiSimplexSolver::updateClosest()
{
    if (!m_dirty)
    {
        return m_closestValid;
    }
    m_closestResult.reset();
    m_dirty = false;
    switch (m_vertexCount)
    {
        case 0:
            m_closestValid = false;
            break;
        case 1:
            m_closestA = m_simplexA[0];
            m_closestB = m_simplexB[0];
            m_closestV = m_closestA - m_closestB;
            m_closestResult.setBarycentric(1.0f, 0.0f, 0.0f, 0.0f);
            m_closestValid = m_closestResult.isValid();
            break;
        case 2:
        {
            // Closest point of segment a + t (b - a) to the origin: t = dot(b - a, -a) / |b - a|^2, clamped.
            const klVector3& a = m_simplexW[0];
            const klVector3 diff = m_simplexW[1] - a;
            float t = diff.dot(-a);
            unsigned int used;
            if (t > 0.0f)
            {
                const float diffLengthSquared = diff.dot(diff);
                if (t < diffLengthSquared)
                {
                    t /= diffLengthSquared;
                    used = KL_SIMPLEX_VERTEX_A | KL_SIMPLEX_VERTEX_B;
                }
                else
                {
                    t = 1.0f;
                    used = KL_SIMPLEX_VERTEX_B;
                }
            }
            else
            {
                t = 0.0f;
                used = KL_SIMPLEX_VERTEX_A;
            }
            m_closestResult.m_usedVertices = used;
            m_closestResult.setBarycentric(1.0f - t, t, 0.0f, 0.0f);
            m_closestA = m_simplexA[0] + (m_simplexA[1] - m_simplexA[0]) * t;
            m_closestB = m_simplexB[0] + (m_simplexB[1] - m_simplexB[0]) * t;
            m_closestV = a + diff * t;
            reduceVertices(used);
            m_closestValid = m_closestResult.isValid();
            break;
        }
        case 3:
            updateClosestTriangle();
            break;
        case 4:
            updateClosestTetrahedron();
            break;
        default:
            m_closestValid = false;
            break;
    }
    return m_closestValid;
}
