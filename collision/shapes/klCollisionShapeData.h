#pragma once

#include "math/klVector3.h"

/// Snapshot record shared by every shape: the unique number of its registered name (0 without one) and its
/// shape type.
struct klCollisionShapeData
{
    char* m_name;
    int m_shapeType;
    char m_padding[4];
};

/// Snapshot record of a convex internal shape: the base part, then scaling, margin-free dimensions and
/// margin (all four lanes of each vector).
struct klConvexInternalShapeData
{
    klCollisionShapeData m_collisionShapeData;
    klVector3FloatData m_localScaling;
    klVector3FloatData m_implicitShapeDimensions;
    float m_collisionMargin;
    int m_padding;
};

/// Snapshot record of a cylinder: the convex part, then the axis index of its length (0 x, 1 y, 2 z).
struct klCylinderShapeData
{
    klConvexInternalShapeData m_convexInternalShapeData;
    int m_upAxis;
    char m_padding[4];
};
