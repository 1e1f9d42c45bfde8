#pragma once

#include "collision/narrowphase/klDiscreteCollisionDetectorInterface.h"
#include "math/klScalar.h"
#include "math/klVector3.h"

/// Detector result that keeps only the closest contact reported to it; never reset, so reuse keeps the
/// minimum.
struct klPointCollector : public klDiscreteCollisionDetectorInterface::Result
{
    klPointCollector()
        : m_distance(KL_LARGE_FLOAT)
        , m_hasResult(false)
    {
    }

    void identifyPartA(int, int) override {}

    void identifyPartB(int, int) override {}

    void reportContact(const klVector3& normalOnB, const klVector3& pointOnB, float distance) override
    {
        if (distance < m_distance)
        {
            m_normalOnB = normalOnB;
            m_pointOnB = pointOnB;
            m_distance = distance;
            m_hasResult = true;
        }
    }

    klVector3 m_normalOnB;
    klVector3 m_pointOnB;
    float m_distance;
    bool m_hasResult;
};
