#include "collision/shapes/klPolyhedralConvexShape.h"

#include "math/klScalar.h"

void klPolyhedralConvexShape::computeLocalInertia(float mass, klVector3& inertia) const
{
    klTransform identity;
    identity.setIdentity();
    klVector3 aabbMin;
    klVector3 aabbMax;
    computeAabb(identity, aabbMin, aabbMax);
    inertia = klBoxInertia(mass, aabbMax - aabbMin);
}

klVector3 klPolyhedralConvexShape::localSupportNoMargin(const klVector3& direction) const
{
    // The scale of the direction does not change which vertex wins, so it is not normalised, and only a
    // direction without any length falls back to the x axis: a fixed length threshold would answer the
    // short search directions of small shapes with the wrong vertex.
    klVector3 scanDirection = direction;
    if (!(scanDirection.length2() > 0.0f))
    {
        scanDirection.setValue(1.0f, 0.0f, 0.0f);
    }
    klVector3 best(0.0f, 0.0f, 0.0f);
    float maxDot = -KL_LARGE_FLOAT;
    klVector3 vertex;
    const int count = getVertexCount();
    for (int i = 0; i < count; ++i)
    {
        getVertex(i, vertex);
        const float d = scanDirection.dot(vertex);
        if (d > maxDot)
        {
            maxDot = d;
            best = vertex;
        }
    }
    return best;
}

void klPolyhedralConvexShape::batchLocalSupportNoMargin(const klVector3* directions, klVector3* supports,
                                                        int count) const
{
    klVector3 vertex;
    const int vertexCount = getVertexCount();
    for (int j = 0; j < count; ++j)
    {
        supports[j].setValue(0.0f, 0.0f, 0.0f);
        supports[j][3] = -KL_LARGE_FLOAT;
        for (int i = 0; i < vertexCount; ++i)
        {
            getVertex(i, vertex);
            const float d = directions[j].dot(vertex);
            if (d > supports[j][3])
            {
                supports[j] = vertex;
                supports[j][3] = d;
            }
        }
    }
}
