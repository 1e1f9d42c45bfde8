#pragma once

#include "collision/narrowphase/klConvexCast.h"
#include "collision/shapes/klConvexShape.h"

class klTransform;

/// Exact first contact of a moving sphere (a point when its radius is 0) with a sphere or cylinder, both
/// rounded by their margins: the ray query's case of the subsimplex cast, solved in closed form. The caller
/// keeps both shapes; the functions hold no state.
class klExactSphereCast
{
public:
    /// Whether the pair has the closed form: A a sphere, B a sphere or a cylinder.
    static bool hasClosedForm(const klConvexShape* shapeA, const klConvexShape* shapeB)
    {
        const int typeB = shapeB->getShapeType();
        return shapeA->getShapeType() == SHAPE_SPHERE && (typeB == SHAPE_SPHERE || typeB == SHAPE_CYLINDER);
    }

    /// Whether a ray (a point) has the closed form against shape: a sphere or a cylinder.
    static bool hasClosedFormForPoint(const klCollisionShape* shape)
    {
        const int type = shape->getShapeType();
        return type == SHAPE_SPHERE || type == SHAPE_CYLINDER;
    }

    /// The ray query's cast: a point (a sphere of radius 0) from rayFrom to rayTo against shape standing
    /// still at transform. The same hit, fraction and world normal as computeTimeOfImpact gives for that
    /// pair, without a result record or contact point.
    static bool castPoint(const klConvexShape* shape, const klTransform& transform, const klVector3& rayFrom,
                          const klVector3& rayTo, float& fraction, klVector3& normal);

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
