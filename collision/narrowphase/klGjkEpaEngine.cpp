#include "collision/narrowphase/klGjkEpaEngine.h"

#include "collision/shapes/klConvexShape.h"
#include "collision/shapes/klConvexShapeDispatch.h"
#include "math/klMatrix3x3.h"
#include "math/klScalar.h"

#include <cstdint>
#include <limits>
#include <new>

// GJK on the Minkowski difference followed by the expanding polytope algorithm (G. van den Bergen,
// "Proximity queries and penetration depth computation on 3D game objects", GDC 2001). Every length
// tolerance below is the unit-size value times the query's length scale (see klMinkowskiSupportAdapter),
// and every area-like one times its square, so that the same pair scaled by any factor runs the same steps.

static const int GJK_MAX_ITERATIONS = 128;
// Closest-point distance below which the origin counts as inside (times the length scale).
static const float GJK_INSIDE_DISTANCE = 1e-4f;
// Squared distance at which a new support point repeats one of the last four (times the scale squared).
static const float GJK_DUPLICATE_DISTANCE_SQUARED = 1e-4f;
// Relative accuracy of the termination test: already scale-free.
static const float GJK_ACCURACY = 1e-4f;
static const int EPA_MAX_VERTICES = 64;
static const int EPA_MAX_FACES = 128;
static const int EPA_MAX_ITERATIONS = 255;
// Support gain that still expands the polytope (times the length scale).
static const float EPA_ACCURACY = 1e-4f;
// How far behind a face plane the origin may lie (times the length scale).
static const float EPA_PLANE_TOLERANCE = 1e-5f;
// Edge margins above minus this count as 0 (times the scale squared: the margin is length times length).
static const float EPA_EDGE_MARGIN_TOLERANCE = 1e-2f;
// Height of a face over its longer side below which it is degenerate (times the length scale).
static const float EPA_MIN_FACE_HEIGHT = 1e-4f;
// Separation distance below which the normal is left undivided (times the length scale).
static const float SEPARATION_NORMAL_DISTANCE = 1e-4f;
// Floor of the length scale, for pairs of points: keeps the tolerances positive and finite.
static const float MIN_LENGTH_SCALE = 1e-30f;

enum klGjkStatus
{
    GJK_SEPARATED = 0,
    GJK_ORIGIN_INSIDE = 1,
    GJK_ITERATION_LIMIT = 2
};

enum klEpaStatus
{
    EPA_RUNNING,
    EPA_CONVERGED,
    EPA_BROKEN_HORIZON,
    EPA_VERTEX_POOL_EMPTY,
    EPA_FALLBACK_USED,
    EPA_NOT_RUN
};

namespace
{

const int NEXT_MOD3[3] = {1, 2, 0};

float tripleProduct(const klVector3& a, const klVector3& b, const klVector3& c)
{
    return a.dot(b.cross(c));
}

/// Support mapping of A - B in A's frame, with or without the margins (chosen once per query).
struct klMinkowskiSupportAdapter
{
    const klConvexShape* m_shapeA;
    const klConvexShape* m_shapeB;
    klMatrix3x3 m_rotationBFromA;
    klTransform m_transformAFromB;
    /// The shapes' margins when margins are used, else 0.
    float m_marginA;
    float m_marginB;
    /// Size of the two shapes: the mean of their bounding radii (1 for two unit spheres). The tolerances
    /// scale with it; NaN when the pose is not finite, which the queries refuse.
    float m_lengthScale;

    void setUp(const klConvexShape* shapeA, const klTransform& transformA, const klConvexShape* shapeB,
               const klTransform& transformB, bool useMargins)
    {
        m_shapeA = shapeA;
        m_shapeB = shapeB;
        m_rotationBFromA = transformB.getBasis().transposedProduct(transformA.getBasis());
        m_transformAFromB = transformA.inverseTimes(transformB);
        m_marginA = useMargins ? shapeA->getMarginByType() : 0.0f;
        m_marginB = useMargins ? shapeB->getMarginByType() : 0.0f;
        const float radiusA = boundingRadius(shapeA);
        const float radiusB = boundingRadius(shapeB);
        if (radiusA >= 0.0f && radiusB >= 0.0f)
        {
            m_lengthScale = klMax((radiusA + radiusB) * 0.5f, MIN_LENGTH_SCALE);
        }
        else
        {
            // Other shapes: a quarter of the widest extent of A - B along A's axes, by support queries.
            float widest = 0.0f;
            for (int axis = 0; axis < 3; ++axis)
            {
                klVector3 direction(0.0f, 0.0f, 0.0f);
                direction[axis] = 1.0f;
                klSetMax(widest, support(direction)[axis] - support(-direction)[axis]);
            }
            m_lengthScale = klMax(widest * 0.25f, MIN_LENGTH_SCALE);
        }
        // One sum carries any NaN or infinity of the relative pose or the shapes' sizes into the scale.
        const klMatrix3x3& r = m_rotationBFromA;
        const klVector3& t = m_transformAFromB.getOrigin();
        const float probe =
            r[0].dot(r[1]) + r[2].x() + r[2].y() + r[2].z() + t.x() + t.y() + t.z() + radiusA + radiusB;
        if (!klIsFinite(probe))
        {
            m_lengthScale = std::numeric_limits<float>::quiet_NaN();
        }
    }

    /// Radius of a sphere about the shape's origin that holds the primitive, margin included, read from its
    /// dimensions; -1 for the other types.
    static float boundingRadius(const klConvexShape* shape)
    {
        switch (shape->getShapeType())
        {
            case SHAPE_BOX:
            case SHAPE_CYLINDER:
                return static_cast<const klConvexInternalShape*>(shape)
                           ->getImplicitShapeDimensions()
                           .length() +
                       shape->getMarginByType();
            case SHAPE_SPHERE:
                return shape->getMarginByType();
            case SHAPE_TRIANGLE:
            {
                const klVector3* v = static_cast<const klTriangleShape*>(shape)->m_vertices;
                const float longest =
                    klMax(klMax((v[1] - v[0]).length(), (v[2] - v[1]).length()), (v[0] - v[2]).length());
                return longest + shape->getMarginByType();
            }
            default:
                return -1.0f;
        }
    }

    // Every direction the solvers pass is a unit vector (fetchSupport normalises, the set-up axes are unit),
    // so localSupportByType's own normalisation is left out: the margin term is the direction times the
    // margin read once in set-up, and nothing at all for a margin of 0.

    KL_SUPPORT_INLINE klVector3 supportA(const klVector3& direction) const
    {
        klVector3 s = m_shapeA->localSupportNoMarginByType(direction);
        if (m_marginA != 0.0f)
        {
            s += direction * m_marginA;
        }
        return s;
    }

    KL_SUPPORT_INLINE klVector3 supportB(const klVector3& direction) const
    {
        const klVector3 inB = m_rotationBFromA * direction;
        klVector3 s = m_shapeB->localSupportNoMarginByType(inB);
        if (m_marginB != 0.0f)
        {
            s += inB * m_marginB;
        }
        return m_transformAFromB(s);
    }

    klVector3 support(const klVector3& direction) const { return supportA(direction) - supportB(-direction); }
};

/// A support point of the difference and the point on A it came from (the point on B is their difference).
struct klGjkSupportVertex
{
    klVector3 m_point;
    klVector3 m_pointOnA;
};

struct klGjkSimplex
{
    klGjkSupportVertex* m_vertices[4];
    float m_weights[4];
    unsigned m_vertexCount;
};

float projectOnSegment(const klVector3& a, const klVector3& b, float* weights, unsigned& mask)
{
    const klVector3 d = b - a;
    const float l = d.length2();
    if (!(l > 0.0f))
    {
        return -1.0f;
    }
    const float t = -a.dot(d) / l;
    if (t >= 1.0f)
    {
        weights[0] = 0.0f;
        weights[1] = 1.0f;
        mask = 2;
        return b.length2();
    }
    if (t <= 0.0f)
    {
        weights[0] = 1.0f;
        weights[1] = 0.0f;
        mask = 1;
        return a.length2();
    }
    weights[0] = 1.0f - t;
    weights[1] = t;
    mask = 3;
    return (a + d * t).length2();
}

float projectOnTriangle(const klVector3& a, const klVector3& b, const klVector3& c, float* weights,
                        unsigned& mask)
{
    const klVector3* corners[3] = {&a, &b, &c};
    const klVector3 edges[3] = {a - b, b - c, c - a};
    const klVector3 n = edges[0].cross(edges[1]);
    const float l = n.length2();
    if (!(l > 0.0f))
    {
        return -1.0f;
    }
    float best = -1.0f;
    float segmentWeights[2] = {0.0f, 0.0f};
    unsigned segmentMask = 0;
    for (int i = 0; i < 3; ++i)
    {
        // The origin lies beyond edge i (outside the triangle's prism on that side): try the edge.
        if (corners[i]->dot(edges[i].cross(n)) > 0.0f)
        {
            const int j = NEXT_MOD3[i];
            const float distance = projectOnSegment(*corners[i], *corners[j], segmentWeights, segmentMask);
            if (best < 0.0f || distance < best)
            {
                best = distance;
                mask = ((segmentMask & 1) ? 1u << i : 0u) + ((segmentMask & 2) ? 1u << j : 0u);
                weights[i] = segmentWeights[0];
                weights[j] = segmentWeights[1];
                weights[NEXT_MOD3[j]] = 0.0f;
            }
        }
    }
    if (best < 0.0f)
    {
        // Inside all three edges: the projection on the plane, with area weights.
        const float d = a.dot(n);
        const float s = klSqrt(l);
        const klVector3 p = n * (d / l);
        best = p.length2();
        mask = 7;
        weights[0] = edges[1].cross(b - p).length() / s;
        weights[1] = edges[2].cross(c - p).length() / s;
        weights[2] = 1.0f - (weights[0] + weights[1]);
    }
    return best;
}

float projectOnTetrahedron(const klVector3& a, const klVector3& b, const klVector3& c, const klVector3& d,
                           float* weights, unsigned& mask)
{
    const klVector3* corners[4] = {&a, &b, &c, &d};
    const klVector3 edges[3] = {a - d, b - d, c - d};
    const float volume = tripleProduct(edges[0], edges[1], edges[2]);
    const bool wellOriented = volume * a.dot((b - c).cross(a - b)) <= 0.0f;
    if (!(wellOriented && klFabs(volume) > 0.0f))
    {
        return -1.0f;
    }
    float best = -1.0f;
    float faceWeights[3] = {0.0f, 0.0f, 0.0f};
    unsigned faceMask = 0;
    for (int i = 0; i < 3; ++i)
    {
        const int j = NEXT_MOD3[i];
        // The origin lies outside the face (i, j, d): try it.
        if (volume * d.dot(edges[i].cross(edges[j])) > 0.0f)
        {
            const float distance = projectOnTriangle(*corners[i], *corners[j], d, faceWeights, faceMask);
            if (best < 0.0f || distance < best)
            {
                best = distance;
                mask = ((faceMask & 1) ? 1u << i : 0u) + ((faceMask & 2) ? 1u << j : 0u) +
                       ((faceMask & 4) ? 8u : 0u);
                weights[i] = faceWeights[0];
                weights[j] = faceWeights[1];
                weights[NEXT_MOD3[j]] = 0.0f;
                weights[3] = faceWeights[2];
            }
        }
    }
    if (best < 0.0f)
    {
        best = 0.0f;
        mask = 15;
        weights[0] = tripleProduct(c, b, d) / volume;
        weights[1] = tripleProduct(a, c, d) / volume;
        weights[2] = tripleProduct(b, a, d) / volume;
        weights[3] = 1.0f - (weights[0] + weights[1] + weights[2]);
    }
    return best;
}

/// GJK on the adapter's difference with four vertex slots and two simplex buffers used alternately.
struct klGjkSolver
{
    klMinkowskiSupportAdapter m_adapter;
    klVector3 m_closest;
    float m_closestDistance;
    klGjkSimplex m_simplexBuffers[2];
    klGjkSupportVertex m_vertexSlots[4];
    klGjkSupportVertex* m_freeVertices[4];
    unsigned m_freeCount;
    unsigned m_currentSimplex;
    klGjkSimplex* m_resultSimplex;
    klGjkStatus m_state;

    void fetchSupport(const klVector3& direction, klGjkSupportVertex& vertex) const
    {
        fetchUnitSupport(direction / direction.length(), vertex);
    }

    /// fetchSupport for a direction that is already a unit vector (EPA's face normals).
    void fetchUnitSupport(const klVector3& unitDirection, klGjkSupportVertex& vertex) const
    {
        vertex.m_pointOnA = m_adapter.supportA(unitDirection);
        vertex.m_point = vertex.m_pointOnA - m_adapter.supportB(-unitDirection);
    }

    void pushVertex(klGjkSimplex& simplex, const klVector3& direction)
    {
        simplex.m_weights[simplex.m_vertexCount] = 0.0f;
        klGjkSupportVertex* vertex = m_freeVertices[--m_freeCount];
        fetchSupport(direction, *vertex);
        simplex.m_vertices[simplex.m_vertexCount++] = vertex;
    }

    void popVertex(klGjkSimplex& simplex)
    {
        m_freeVertices[m_freeCount++] = simplex.m_vertices[--simplex.m_vertexCount];
    }

    klGjkStatus run(const klMinkowskiSupportAdapter& adapter, const klVector3& guess);

    /// Takes the four vertices (in A's frame) as the finished simplex instead of running.
    void seed(const klMinkowskiSupportAdapter& adapter, const klGjkSupportVertex* vertices);

    bool growToTetrahedron();

    bool tryGrowAlong(const klVector3& direction);
};

klGjkStatus klGjkSolver::run(const klMinkowskiSupportAdapter& adapter, const klVector3& guess)
{
    m_adapter = adapter;
    const float scale = adapter.m_lengthScale;
    const float insideDistance = GJK_INSIDE_DISTANCE * scale;
    const float duplicateDistanceSquared = GJK_DUPLICATE_DISTANCE_SQUARED * scale * scale;
    m_freeCount = 4;
    for (int i = 0; i < 4; ++i)
    {
        m_freeVertices[i] = &m_vertexSlots[i];
    }
    m_currentSimplex = 0;
    m_state = GJK_SEPARATED;
    m_closestDistance = 0.0f;
    m_simplexBuffers[0].m_vertexCount = 0;
    m_closest = guess;

    pushVertex(m_simplexBuffers[0], m_closest.length2() > 0.0f ? -m_closest : klVector3(1.0f, 0.0f, 0.0f));
    m_simplexBuffers[0].m_weights[0] = 1.0f;
    m_closest = m_simplexBuffers[0].m_vertices[0]->m_point;
    klVector3 lastSupports[4] = {m_closest, m_closest, m_closest, m_closest};
    unsigned lastIndex = 0;
    float alpha = 0.0f;
    int iterations = 0;
    do
    {
        const unsigned next = 1 - m_currentSimplex;
        klGjkSimplex& current = m_simplexBuffers[m_currentSimplex];
        klGjkSimplex& reduced = m_simplexBuffers[next];
        const float closestLength = m_closest.length();
        if (closestLength < insideDistance)
        {
            m_state = GJK_ORIGIN_INSIDE;
            break;
        }
        pushVertex(current, -m_closest);
        const klVector3 w = current.m_vertices[current.m_vertexCount - 1]->m_point;
        bool repeated = false;
        for (int i = 0; i < 4; ++i)
        {
            if ((w - lastSupports[i]).length2() < duplicateDistanceSquared)
            {
                repeated = true;
                break;
            }
        }
        if (repeated)
        {
            popVertex(current);
            break;
        }
        lastIndex = (lastIndex + 1) & 3;
        lastSupports[lastIndex] = w;

        // alpha is the best lower bound on the distance seen so far; stop once it is within the accuracy.
        const float omega = m_closest.dot(w) / closestLength;
        alpha = klMax(omega, alpha);
        // Written so that NaN (non-finite shapes) stops the search too.
        if (!((closestLength - alpha) - (GJK_ACCURACY * closestLength) > 0.0f))
        {
            popVertex(current);
            break;
        }

        float weights[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        unsigned mask = 0;
        float distanceSquared = -1.0f;
        klGjkSupportVertex* const* v = current.m_vertices;
        switch (current.m_vertexCount)
        {
            case 2:
                distanceSquared = projectOnSegment(v[0]->m_point, v[1]->m_point, weights, mask);
                break;
            case 3:
                distanceSquared =
                    projectOnTriangle(v[0]->m_point, v[1]->m_point, v[2]->m_point, weights, mask);
                break;
            case 4:
                distanceSquared = projectOnTetrahedron(v[0]->m_point, v[1]->m_point, v[2]->m_point,
                                                       v[3]->m_point, weights, mask);
                break;
            default:
                break;
        }
        if (!(distanceSquared >= 0.0f))
        {
            popVertex(current);
            break;
        }
        reduced.m_vertexCount = 0;
        m_closest.setZero();
        m_currentSimplex = next;
        for (unsigned i = 0; i < current.m_vertexCount; ++i)
        {
            if (mask & (1u << i))
            {
                reduced.m_vertices[reduced.m_vertexCount] = current.m_vertices[i];
                reduced.m_weights[reduced.m_vertexCount++] = weights[i];
                m_closest += current.m_vertices[i]->m_point * weights[i];
            }
            else
            {
                m_freeVertices[m_freeCount++] = current.m_vertices[i];
            }
        }
        if (mask == 15)
        {
            m_state = GJK_ORIGIN_INSIDE;
        }
        if (++iterations >= GJK_MAX_ITERATIONS)
        {
            m_state = GJK_ITERATION_LIMIT;
        }
    } while (m_state == GJK_SEPARATED);
    m_resultSimplex = &m_simplexBuffers[m_currentSimplex];
    m_closestDistance = m_state == GJK_SEPARATED ? m_closest.length() : 0.0f;
    return m_state;
}

void klGjkSolver::seed(const klMinkowskiSupportAdapter& adapter, const klGjkSupportVertex* vertices)
{
    m_adapter = adapter;
    m_freeCount = 0;
    m_currentSimplex = 0;
    klGjkSimplex& simplex = m_simplexBuffers[0];
    simplex.m_vertexCount = 4;
    for (int i = 0; i < 4; ++i)
    {
        m_vertexSlots[i] = vertices[i];
        simplex.m_vertices[i] = &m_vertexSlots[i];
        simplex.m_weights[i] = 0.25f;
    }
    m_resultSimplex = &simplex;
    m_closest.setZero();
    m_closestDistance = 0.0f;
    m_state = GJK_ORIGIN_INSIDE;
}

bool klGjkSolver::tryGrowAlong(const klVector3& direction)
{
    klGjkSimplex& simplex = *m_resultSimplex;
    pushVertex(simplex, direction);
    if (growToTetrahedron())
    {
        return true;
    }
    popVertex(simplex);
    pushVertex(simplex, -direction);
    if (growToTetrahedron())
    {
        return true;
    }
    popVertex(simplex);
    return false;
}

bool klGjkSolver::growToTetrahedron()
{
    klGjkSimplex& simplex = *m_resultSimplex;
    klGjkSupportVertex* const* v = simplex.m_vertices;
    switch (simplex.m_vertexCount)
    {
        case 1:
            for (int i = 0; i < 3; ++i)
            {
                klVector3 axis(0.0f, 0.0f, 0.0f);
                axis[i] = 1.0f;
                if (tryGrowAlong(axis))
                {
                    return true;
                }
            }
            return false;
        case 2:
        {
            const klVector3 d = v[1]->m_point - v[0]->m_point;
            for (int i = 0; i < 3; ++i)
            {
                klVector3 axis(0.0f, 0.0f, 0.0f);
                axis[i] = 1.0f;
                const klVector3 p = d.cross(axis);
                if (p.length2() > 0.0f && tryGrowAlong(p))
                {
                    return true;
                }
            }
            return false;
        }
        case 3:
        {
            const klVector3 n = (v[1]->m_point - v[0]->m_point).cross(v[2]->m_point - v[0]->m_point);
            return n.length2() > 0.0f && tryGrowAlong(n);
        }
        case 4:
            return klFabs(tripleProduct(v[0]->m_point - v[3]->m_point, v[1]->m_point - v[3]->m_point,
                                        v[2]->m_point - v[3]->m_point)) > 0.0f;
        default:
            return false;
    }
}

struct klEpaFace
{
    klVector3 m_faceNormal;
    float m_offset;
    /// How far outside the face the origin's projection lies, 0 when inside; valid once m_marginKnown.
    float m_edgeMargin;
    klGjkSupportVertex* m_vertices[3];
    klEpaFace* m_adjacent[3];
    uint8_t m_adjacentEdge[3];
    uint8_t m_visitMark;
    /// Where the face sits in the solver's live arrays.
    uint8_t m_liveIndex;
    uint8_t m_marginKnown;
};

struct klEpaHorizon
{
    klEpaFace* m_last = nullptr;
    klEpaFace* m_first = nullptr;
    unsigned m_faceCount = 0;
};

void linkFaces(klEpaFace* faceA, unsigned edgeA, klEpaFace* faceB, unsigned edgeB)
{
    faceA->m_adjacentEdge[edgeA] = uint8_t(edgeB);
    faceA->m_adjacent[edgeA] = faceB;
    faceB->m_adjacentEdge[edgeB] = uint8_t(edgeA);
    faceB->m_adjacent[edgeB] = faceA;
}

/// Expanding polytope over the finished GJK's simplex, with fixed vertex and face pools.
struct klEpaSolver
{
    klEpaStatus m_state;
    klGjkSimplex m_contactSimplex;
    klVector3 m_penetrationNormal;
    float m_penetrationDepth;
    // Raw pools: a vertex or face is constructed when first handed out, so a query pays only for what it
    // uses (a typical run needs a dozen vertices of the 64).
    alignas(16) unsigned char m_vertexPool[sizeof(klGjkSupportVertex) * EPA_MAX_VERTICES];
    alignas(16) unsigned char m_facePool[sizeof(klEpaFace) * EPA_MAX_FACES];
    unsigned m_nextVertex;
    /// Faces of the pool never handed out; they are used once the recycled ones of m_freeFaces run out.
    unsigned m_freshFaces;
    // The faces of the polytope and their selection keys, side by side so that the search for the best
    // face reads one contiguous array; each face knows its index (m_liveIndex).
    klEpaFace* m_liveFaces[EPA_MAX_FACES];
    float m_liveKeys[EPA_MAX_FACES];
    unsigned m_liveCount;
    // Faces dropped from the polytope. Those of the expansion under way stay out of reach until it ends
    // (m_freeCount only moves up to m_retiredCount then): the expansion may still meet them through the
    // adjacency of faces it has not visited yet, and must find them marked as visited.
    klEpaFace* m_freeFaces[EPA_MAX_FACES];
    unsigned m_freeCount;
    unsigned m_retiredCount;
    // Tolerances of this query, from the adapter's length scale.
    float m_accuracy;
    float m_planeTolerance;
    float m_edgeMarginTolerance;
    float m_minFaceHeightSquared;

    klEpaSolver()
        : m_state(EPA_NOT_RUN)
        , m_penetrationNormal(0.0f, 0.0f, 0.0f)
        , m_penetrationDepth(0.0f)
        , m_nextVertex(0)
        , m_freshFaces(0)
        , m_liveCount(0)
        , m_freeCount(0)
        , m_retiredCount(0)
        , m_accuracy(0.0f)
        , m_planeTolerance(0.0f)
        , m_edgeMarginTolerance(0.0f)
        , m_minFaceHeightSquared(0.0f)
    {
    }

    /// The next unused pool vertex, or null when all 64 are taken.
    klGjkSupportVertex* takeVertex()
    {
        if (m_nextVertex >= unsigned(EPA_MAX_VERTICES))
        {
            return nullptr;
        }
        return new (m_vertexPool + sizeof(klGjkSupportVertex) * m_nextVertex++) klGjkSupportVertex;
    }

    /// A recycled face first, else the next fresh one, else null.
    klEpaFace* takeFace()
    {
        if (m_freeCount > 0)
        {
            klEpaFace* face = m_freeFaces[--m_freeCount];
            // Keeps the faces retired by the expansion under way above the reusable ones.
            m_freeFaces[m_freeCount] = m_freeFaces[--m_retiredCount];
            return face;
        }
        if (m_freshFaces >= unsigned(EPA_MAX_FACES))
        {
            return nullptr;
        }
        return new (m_facePool + sizeof(klEpaFace) * m_freshFaces++) klEpaFace;
    }

    void addLiveFace(klEpaFace* face)
    {
        face->m_liveIndex = uint8_t(m_liveCount);
        m_liveFaces[m_liveCount] = face;
        m_liveKeys[m_liveCount] = face->m_offset * face->m_offset;
        ++m_liveCount;
    }

    /// Takes the face out of the polytope; it becomes reusable when the current expansion ends.
    void retireFace(klEpaFace* face)
    {
        const unsigned index = face->m_liveIndex;
        --m_liveCount;
        klEpaFace* moved = m_liveFaces[m_liveCount];
        m_liveFaces[index] = moved;
        m_liveKeys[index] = m_liveKeys[m_liveCount];
        moved->m_liveIndex = uint8_t(index);
        m_freeFaces[m_retiredCount++] = face;
    }

    /// Lets the faces retired so far be reused.
    void releaseRetiredFaces() { m_freeCount = m_retiredCount; }

    /// seeded: the simplex came from outside the engine; a tetrahedron that does not hold the origin then
    /// ends the run at once with EPA_NOT_RUN.
    klEpaStatus run(klGjkSolver& gjk, const klVector3& guess, bool seeded);

    klEpaFace* createFace(klGjkSupportVertex* a, klGjkSupportVertex* b, klGjkSupportVertex* c, bool forced);

    float edgeMargin(klEpaFace& face) const;

    klEpaFace* selectBestFace();

    bool expandHorizon(unsigned pass, klGjkSupportVertex* w, klEpaFace* face, unsigned edge,
                       klEpaHorizon& horizon);

    void useFallback(const klGjkSimplex& simplex, const klVector3& guess);

    void finishWithFace(const klEpaFace& outer);
};

klEpaFace* klEpaSolver::createFace(klGjkSupportVertex* a, klGjkSupportVertex* b, klGjkSupportVertex* c,
                                   bool forced)
{
    const klVector3& pa = a->m_point;
    const klVector3& pb = b->m_point;
    const klVector3& pc = c->m_point;
    const klVector3 ab = pb - pa;
    const klVector3 ac = pc - pa;
    const klVector3 n = ab.cross(ac);
    const float lengthSquared = n.length2();
    // A face is degenerate when its height over its longer side at a is below the tolerance: the rounding
    // of the points, divided by that height, is the error of its normal. Written so that a NaN normal
    // counts as degenerate. Degenerate faces, and faces that have the origin behind them unless forced, are
    // refused before anything else is computed.
    if (!(lengthSquared > m_minFaceHeightSquared * klMax(ab.length2(), ac.length2())))
    {
        return nullptr;
    }
    // The tests below compare the products with the raw normal against the tolerances times its length, so
    // that they need not wait for the division; it only feeds what the face stores.
    const float length = klSqrt(lengthSquared);
    const float rawOffset = pa.dot(n);
    if (!forced && !(rawOffset >= -m_planeTolerance * length))
    {
        return nullptr;
    }
    klEpaFace* face = takeFace();
    if (face == nullptr)
    {
        return nullptr;
    }
    const float inverseLength = 1.0f / length;
    face->m_visitMark = 0;
    face->m_vertices[0] = a;
    face->m_vertices[1] = b;
    face->m_vertices[2] = c;
    face->m_faceNormal = n * inverseLength;
    face->m_offset = rawOffset * inverseLength;
    face->m_marginKnown = 0;
    addLiveFace(face);
    return face;
}

/// How far outside the face the origin's projection lies (0 when inside within the tolerance): the smallest
/// of the three edge distances times edge lengths. Worked out when first asked for: the closest face, the
/// only one asked for in most steps, holds the projection unless rounding bent the polytope.
float klEpaSolver::edgeMargin(klEpaFace& face) const
{
    if (face.m_marginKnown == 0)
    {
        const klVector3& pa = face.m_vertices[0]->m_point;
        const klVector3& pb = face.m_vertices[1]->m_point;
        const klVector3& pc = face.m_vertices[2]->m_point;
        const klVector3& n = face.m_faceNormal;
        const float margin =
            klMin(klMin(pa.dot(n.cross(pa - pb)), pb.dot(n.cross(pb - pc))), pc.dot(n.cross(pc - pa)));
        face.m_edgeMargin = margin >= -m_edgeMarginTolerance ? 0.0f : margin;
        face.m_marginKnown = 1;
    }
    return face.m_edgeMargin;
}

klEpaFace* klEpaSolver::selectBestFace()
{
    // The closest face that holds the origin's projection. Its plane is the closest one when the projection
    // lies inside it, so the search takes the closest plane first, by a branch-free scan of the keys.
    unsigned bestIndex = 0;
    float bestKey = m_liveKeys[0];
    for (unsigned i = 1; i < m_liveCount; ++i)
    {
        const float key = m_liveKeys[i];
        const bool closer = key < bestKey;
        bestKey = closer ? key : bestKey;
        bestIndex = closer ? i : bestIndex;
    }
    klEpaFace* closest = m_liveFaces[bestIndex];
    if (edgeMargin(*closest) == 0.0f)
    {
        return closest;
    }
    // The origin projects outside the closest face (rounding on a thin polytope): the closest face it
    // projects into, else the one it misses least, the closer one of equals.
    klEpaFace* best = closest;
    for (unsigned i = 0; i < m_liveCount; ++i)
    {
        klEpaFace* face = m_liveFaces[i];
        const float margin = edgeMargin(*face);
        const float bestMargin = best->m_edgeMargin;
        if (margin > bestMargin || (margin == bestMargin && m_liveKeys[i] < m_liveKeys[best->m_liveIndex]))
        {
            best = face;
        }
    }
    return best;
}

bool klEpaSolver::expandHorizon(unsigned pass, klGjkSupportVertex* w, klEpaFace* face, unsigned edge,
                                klEpaHorizon& horizon)
{
    if (face->m_visitMark == pass)
    {
        // Reached again across another edge: the faces around a vertex that w hides all see w, and the
        // edge between two of them is no part of the horizon.
        return true;
    }
    const unsigned edge1 = NEXT_MOD3[edge];
    if (face->m_faceNormal.dot(w->m_point) - face->m_offset < -m_planeTolerance)
    {
        // face does not see w: its edge is part of the horizon, and a new face closes it towards w.
        klEpaFace* created = createFace(face->m_vertices[edge1], face->m_vertices[edge], w, false);
        if (created == nullptr)
        {
            return false;
        }
        linkFaces(created, 0, face, edge);
        if (horizon.m_last != nullptr)
        {
            // Consecutive horizon edges share a vertex unless what sees w is no disc (a face hidden inside
            // it within the plane tolerance): the ring would not close.
            if (horizon.m_last->m_vertices[1] != created->m_vertices[0])
            {
                return false;
            }
            linkFaces(horizon.m_last, 1, created, 2);
        }
        else
        {
            horizon.m_first = created;
        }
        horizon.m_last = created;
        ++horizon.m_faceCount;
        return true;
    }
    const unsigned edge2 = NEXT_MOD3[edge1];
    face->m_visitMark = uint8_t(pass);
    if (expandHorizon(pass, w, face->m_adjacent[edge1], face->m_adjacentEdge[edge1], horizon) &&
        expandHorizon(pass, w, face->m_adjacent[edge2], face->m_adjacentEdge[edge2], horizon))
    {
        retireFace(face);
        return true;
    }
    return false;
}

void klEpaSolver::finishWithFace(const klEpaFace& outer)
{
    const klVector3 projection = outer.m_faceNormal * outer.m_offset;
    m_penetrationNormal = outer.m_faceNormal;
    m_penetrationDepth = outer.m_offset;
    m_contactSimplex.m_vertexCount = 3;
    for (int i = 0; i < 3; ++i)
    {
        m_contactSimplex.m_vertices[i] = outer.m_vertices[i];
    }
    const klVector3& c0 = outer.m_vertices[0]->m_point;
    const klVector3& c1 = outer.m_vertices[1]->m_point;
    const klVector3& c2 = outer.m_vertices[2]->m_point;
    m_contactSimplex.m_weights[0] = (c1 - projection).cross(c2 - projection).length();
    m_contactSimplex.m_weights[1] = (c2 - projection).cross(c0 - projection).length();
    m_contactSimplex.m_weights[2] = (c0 - projection).cross(c1 - projection).length();
    const float sum =
        m_contactSimplex.m_weights[0] + m_contactSimplex.m_weights[1] + m_contactSimplex.m_weights[2];
    for (int i = 0; i < 3; ++i)
    {
        // A face whose area weights all vanish (a sliver) still yields a point: its centroid.
        m_contactSimplex.m_weights[i] = sum > 0.0f ? m_contactSimplex.m_weights[i] / sum : 1.0f / 3.0f;
    }
}

void klEpaSolver::useFallback(const klGjkSimplex& simplex, const klVector3& guess)
{
    m_state = EPA_FALLBACK_USED;
    // guess is originB - originA here (the query passes its guess negated). The polytope normal points
    // from A towards B, so that the reported normal (its negation) points from B towards A like that of a
    // converged run; the negated guess would push the objects into each other.
    const float length = guess.length();
    m_penetrationNormal = length > 0.0f ? guess / length : klVector3(-1.0f, 0.0f, 0.0f);
    m_penetrationDepth = 0.0f;
    m_contactSimplex.m_vertexCount = 1;
    m_contactSimplex.m_vertices[0] = simplex.m_vertices[0];
    m_contactSimplex.m_weights[0] = 1.0f;
}

klEpaStatus klEpaSolver::run(klGjkSolver& gjk, const klVector3& guess, bool seeded)
{
    const float scale = gjk.m_adapter.m_lengthScale;
    m_accuracy = EPA_ACCURACY * scale;
    m_planeTolerance = EPA_PLANE_TOLERANCE * scale;
    m_edgeMarginTolerance = EPA_EDGE_MARGIN_TOLERANCE * scale * scale;
    m_minFaceHeightSquared = EPA_MIN_FACE_HEIGHT * EPA_MIN_FACE_HEIGHT * scale * scale;

    klGjkSimplex& simplex = *gjk.m_resultSimplex;
    if (!(simplex.m_vertexCount > 1 && gjk.growToTetrahedron()))
    {
        useFallback(simplex, guess);
        return m_state;
    }
    m_state = EPA_RUNNING;
    m_nextVertex = 0;
    klGjkSupportVertex** v = simplex.m_vertices;
    if (tripleProduct(v[0]->m_point - v[3]->m_point, v[1]->m_point - v[3]->m_point,
                      v[2]->m_point - v[3]->m_point) < 0.0f)
    {
        klSwap(v[0], v[1]);
        klSwap(simplex.m_weights[0], simplex.m_weights[1]);
    }
    klEpaFace* tetrahedron[4] = {createFace(v[0], v[1], v[2], true), createFace(v[1], v[0], v[3], true),
                                 createFace(v[2], v[1], v[3], true), createFace(v[0], v[2], v[3], true)};
    if (m_liveCount != 4)
    {
        useFallback(simplex, guess);
        return m_state;
    }
    if (seeded)
    {
        // A seed must hold the origin: the engine's own GJK then takes over.
        for (const klEpaFace* face : tetrahedron)
        {
            if (!(face->m_offset >= -m_planeTolerance))
            {
                m_state = EPA_NOT_RUN;
                return m_state;
            }
        }
    }
    klEpaFace* best = selectBestFace();
    klEpaFace outer = *best;
    unsigned pass = 0;
    linkFaces(tetrahedron[0], 0, tetrahedron[1], 0);
    linkFaces(tetrahedron[0], 1, tetrahedron[2], 0);
    linkFaces(tetrahedron[0], 2, tetrahedron[3], 0);
    linkFaces(tetrahedron[1], 1, tetrahedron[3], 2);
    linkFaces(tetrahedron[1], 2, tetrahedron[2], 1);
    linkFaces(tetrahedron[2], 2, tetrahedron[3], 1);
    for (int iteration = 0; iteration < EPA_MAX_ITERATIONS; ++iteration)
    {
        klGjkSupportVertex* w = takeVertex();
        if (w == nullptr)
        {
            m_state = EPA_VERTEX_POOL_EMPTY;
            break;
        }
        klEpaHorizon horizon;
        best->m_visitMark = uint8_t(++pass);
        gjk.fetchUnitSupport(best->m_faceNormal, *w);
        const float gain = best->m_faceNormal.dot(w->m_point) - best->m_offset;
        // Written so that a NaN gain ends the run as converged instead of expanding garbage.
        if (!(gain > m_accuracy))
        {
            m_state = EPA_CONVERGED;
            break;
        }
        bool valid = true;
        for (unsigned j = 0; j < 3 && valid; ++j)
        {
            valid = expandHorizon(pass, w, best->m_adjacent[j], best->m_adjacentEdge[j], horizon);
        }
        // The new faces must close into one ring around w.
        if (!(valid && horizon.m_faceCount >= 3 &&
              horizon.m_last->m_vertices[1] == horizon.m_first->m_vertices[0]))
        {
            m_state = EPA_BROKEN_HORIZON;
            break;
        }
        linkFaces(horizon.m_last, 1, horizon.m_first, 2);
        retireFace(best);
        releaseRetiredFaces();
        best = selectBestFace();
        if (best->m_edgeMargin >= outer.m_edgeMargin)
        {
            outer = *best;
        }
    }
    // A converged run reports the face it converged on: its plane supports the difference (no support point
    // lies beyond it), and no face of the polytope inside the difference lies closer, so its offset is the
    // depth. The remembered outer face may be an older, shallower one whose plane cuts through the
    // difference; it is kept only for the runs that stopped early.
    finishWithFace(m_state == EPA_CONVERGED ? *best : outer);
    return m_state;
}

/// Clears the report as both queries start.
void startReport(klGjkEpaReport& report)
{
    report.m_outcome = QUERY_SEPARATED;
    report.m_witnessOnA.setZero();
    report.m_witnessOnB.setZero();
    report.m_contactNormal.setZero();
    report.m_signedDistance = 0.0f;
}

/// The penetration report of a finished EPA run, whose polytope lies in A's frame.
void reportPenetration(const klEpaSolver& epa, const klTransform& transformA, klGjkEpaReport& report)
{
    klVector3 witnessA(0.0f, 0.0f, 0.0f);
    for (unsigned i = 0; i < epa.m_contactSimplex.m_vertexCount; ++i)
    {
        witnessA += epa.m_contactSimplex.m_vertices[i]->m_pointOnA * epa.m_contactSimplex.m_weights[i];
    }
    report.m_outcome = QUERY_PENETRATING;
    report.m_witnessOnA = transformA(witnessA);
    report.m_witnessOnB = transformA(witnessA - epa.m_penetrationNormal * epa.m_penetrationDepth);
    report.m_contactNormal = transformA.getBasis() * (-epa.m_penetrationNormal);
    report.m_signedDistance = -epa.m_penetrationDepth;
}

/// computePenetrationFromSeed up to the fallback: false when the seed cannot start EPA (the report is then
/// to be made afresh), true with the query's answer in penetrating and report otherwise.
bool penetrationFromSeed(const klConvexShape* shapeA, const klTransform& transformA,
                         const klConvexShape* shapeB, const klTransform& transformB, const klGjkEpaSeed& seed,
                         const klVector3& guess, klGjkEpaReport& report, bool useMargins, bool& penetrating)
{
    if (seed.m_vertexCount != 4)
    {
        return false;
    }
    startReport(report);
    klMinkowskiSupportAdapter adapter;
    adapter.setUp(shapeA, transformA, shapeB, transformB, useMargins);
    if (!klIsFinite(adapter.m_lengthScale))
    {
        report.m_outcome = QUERY_GJK_FAILED;
        penetrating = false;
        return true;
    }
    // The seed's vertices in A's frame. With margins, each moves away from the origin by the margins: a point
    // of the margin-free difference moved by at most their sum stays inside the difference with margins,
    // and moving the vertices of a tetrahedron away from the origin keeps the origin inside it.
    const klMatrix3x3& basisA = transformA.getBasis();
    const float margins = adapter.m_marginA + adapter.m_marginB;
    klGjkSupportVertex vertices[4];
    for (int i = 0; i < 4; ++i)
    {
        vertices[i].m_point = (seed.m_pointsOnA[i] - seed.m_pointsOnB[i]) * basisA;
        vertices[i].m_pointOnA = (seed.m_pointsOnA[i] - transformA.getOrigin()) * basisA;
        if (margins != 0.0f)
        {
            const float length = vertices[i].m_point.length();
            if (!(length > 0.0f))
            {
                return false;
            }
            const klVector3 direction = vertices[i].m_point / length;
            vertices[i].m_point += direction * margins;
            vertices[i].m_pointOnA += direction * adapter.m_marginA;
        }
    }
    klGjkSolver gjk;
    gjk.seed(adapter, vertices);
    klEpaSolver epa;
    const klEpaStatus status = epa.run(gjk, -(guess * basisA), true);
    if (status == EPA_NOT_RUN || status == EPA_FALLBACK_USED)
    {
        return false;
    }
    reportPenetration(epa, transformA, report);
    penetrating = true;
    return true;
}

} // namespace

bool klGjkEpaEngine::computePenetration(const klConvexShape* shapeA, const klTransform& transformA,
                                        const klConvexShape* shapeB, const klTransform& transformB,
                                        const klVector3& guess, klGjkEpaReport& report, bool useMargins)
{
    startReport(report);
    klMinkowskiSupportAdapter adapter;
    adapter.setUp(shapeA, transformA, shapeB, transformB, useMargins);
    if (!klIsFinite(adapter.m_lengthScale))
    {
        report.m_outcome = QUERY_GJK_FAILED;
        return false;
    }
    // The engine works in A's frame; the world guess is turned into it.
    const klVector3 localGuess = guess * transformA.getBasis();
    klGjkSolver gjk;
    const klGjkStatus status = gjk.run(adapter, -localGuess);
    if (status == GJK_ITERATION_LIMIT)
    {
        report.m_outcome = QUERY_GJK_FAILED;
        return false;
    }
    if (status != GJK_ORIGIN_INSIDE)
    {
        return false;
    }
    klEpaSolver epa;
    epa.run(gjk, -localGuess, false);
    reportPenetration(epa, transformA, report);
    return true;
}

bool klGjkEpaEngine::computePenetrationFromSeed(const klConvexShape* shapeA, const klTransform& transformA,
                                                const klConvexShape* shapeB, const klTransform& transformB,
                                                const klGjkEpaSeed& seed, const klVector3& guess,
                                                klGjkEpaReport& report, bool useMargins)
{
    bool penetrating = false;
    if (penetrationFromSeed(shapeA, transformA, shapeB, transformB, seed, guess, report, useMargins,
                            penetrating))
    {
        return penetrating;
    }
    return computePenetration(shapeA, transformA, shapeB, transformB, guess, report, useMargins);
}

bool klGjkEpaEngine::computeSeparation(const klConvexShape* shapeA, const klTransform& transformA,
                                       const klConvexShape* shapeB, const klTransform& transformB,
                                       const klVector3& guess, klGjkEpaReport& report)
{
    startReport(report);
    klMinkowskiSupportAdapter adapter;
    adapter.setUp(shapeA, transformA, shapeB, transformB, false);
    if (!klIsFinite(adapter.m_lengthScale))
    {
        report.m_outcome = QUERY_GJK_FAILED;
        return false;
    }
    const klVector3 localGuess = guess * transformA.getBasis();
    klGjkSolver gjk;
    const klGjkStatus status = gjk.run(adapter, localGuess);
    if (status != GJK_SEPARATED)
    {
        report.m_outcome = status == GJK_ORIGIN_INSIDE ? QUERY_PENETRATING : QUERY_GJK_FAILED;
        return false;
    }
    klVector3 witnessA(0.0f, 0.0f, 0.0f);
    klVector3 witnessB(0.0f, 0.0f, 0.0f);
    const klGjkSimplex& simplex = *gjk.m_resultSimplex;
    for (unsigned i = 0; i < simplex.m_vertexCount; ++i)
    {
        const float weight = simplex.m_weights[i];
        const klGjkSupportVertex& vertex = *simplex.m_vertices[i];
        witnessA += vertex.m_pointOnA * weight;
        witnessB += (vertex.m_pointOnA - vertex.m_point) * weight;
    }
    const klVector3 difference = witnessA - witnessB;
    const float distance = difference.length();
    report.m_witnessOnA = transformA(witnessA);
    report.m_witnessOnB = transformA(witnessB);
    report.m_signedDistance = distance;
    const float divisor = distance > SEPARATION_NORMAL_DISTANCE * adapter.m_lengthScale ? distance : 1.0f;
    report.m_contactNormal = transformA.getBasis() * (difference / divisor);
    return true;
}
