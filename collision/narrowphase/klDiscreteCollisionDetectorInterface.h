#pragma once

#include "math/klScalar.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klIDebugDraw;
class klStackAlloc;

/// Interface of the closest-point and contact detectors between two shapes; the caller owns the detector.
class klDiscreteCollisionDetectorInterface
{
public:
    /// Receives the contacts a detector finds; implemented by manifolds and point collectors.
    struct Result
    {
        virtual ~Result() {}

        /// Which part of a compound or mesh shape A the next contacts belong to.
        virtual void identifyPartA(int partId, int index) = 0;

        virtual void identifyPartB(int partId, int index) = 0;

        /// Unit world normal from B towards A, world point on B; distance < 0 when penetrating.
        virtual void reportContact(const klVector3& normalOnB, const klVector3& pointOnB, float distance) = 0;
    };

    struct QueryInput
    {
        QueryInput()
            : m_maxDistanceSquared(KL_LARGE_FLOAT)
            , m_stackAllocator(nullptr)
        {
        }

        klTransform m_transformA;
        klTransform m_transformB;
        /// Contacts farther apart than the square root of this are not reported.
        float m_maxDistanceSquared;
        /// Scratch memory handed through to a penetration solver; may be null.
        klStackAlloc* m_stackAllocator;
    };

    virtual ~klDiscreteCollisionDetectorInterface() {}

    /// Reports the contacts of the two shapes placed by input through output. swapResults asks a detector
    /// that supports it to report from B's side; the GJK detector ignores it.
    virtual void findClosestPoints(const QueryInput& input, Result& output, klIDebugDraw* debugDraw,
                                   bool swapResults = false) = 0;
};
