#pragma once

#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klIDebugDraw;

/// Time of impact of two convex shapes moving by pure translation; the rotations of the start transforms
/// are kept. Short-lived stack object; the shapes, the simplex solver and the result belong to the caller.
class klConvexCast
{
public:
    /// The caller's result record of one cast.
    struct CastResult
    {
        CastResult()
            : m_hitFraction(KL_LARGE_FLOAT)
            , m_debugDrawer(nullptr)
            , m_penetrationAllowance(0.0f)
        {
        }

        /// Called with each new candidate fraction by casts that advance in steps.
        virtual void reportProgress(float fraction) { (void)fraction; }

        virtual void drawFrame(const klTransform& transform) { (void)transform; }

        // Declared after the two hooks: that is its slot in the table.
        virtual ~CastResult() {}

        /// World-space contact normal at the time of impact.
        klVector3 m_hitNormal;
        /// World-space contact point on B at the time of impact.
        klVector3 m_hitPoint;
        /// Time of impact as a fraction of the motion; overwritten by a cast, never read by it.
        float m_hitFraction;
        /// Not used by the casts.
        klIDebugDraw* m_debugDrawer;
        /// A hit is rejected unless the motion approaches along the normal by more than this.
        float m_penetrationAllowance;
    };

    virtual ~klConvexCast() {}

    /// True on a hit; then result's fraction, normal and point are set. Only the origins are interpolated.
    virtual bool computeTimeOfImpact(const klTransform& fromA, const klTransform& toA,
                                     const klTransform& fromB, const klTransform& toB,
                                     CastResult& result) = 0;
};
