#pragma once

class klIDebugDraw;
class klStackAlloc;

/// Settings of one detection pass; the world owns one and hands it to the dispatcher and every algorithm.
struct klDispatcherInfo
{
    enum DispatchFunc
    {
        DISPATCH_DISCRETE = 1,
        DISPATCH_CONTINUOUS = 2
    };

    klDispatcherInfo()
        : m_stepSize(0.0f)
        , m_stepIndex(0)
        , m_dispatchMode(DISPATCH_DISCRETE)
        , m_impactTime(1.0f)
        , m_continuousEnabled(false)
        , m_debugDrawer(nullptr)
        , m_satForConvexEnabled(false)
        , m_enableOffload(true)
        , m_epaEnabled(true)
        , m_continuousPenetrationAllowance(0.04f)
        , m_useConservativeDistance(false)
        , m_conservativeDistanceThreshold(0.0f)
        , m_maxDistanceUsesProcessingThreshold(false)
        , m_stackAllocator(nullptr)
    {
    }

    float m_stepSize;
    int m_stepIndex;
    int m_dispatchMode;
    /// Smallest time of impact found during a continuous pass.
    float m_impactTime;
    bool m_continuousEnabled;
    klIDebugDraw* m_debugDrawer;
    bool m_satForConvexEnabled;
    bool m_enableOffload;
    bool m_epaEnabled;
    float m_continuousPenetrationAllowance;
    bool m_useConservativeDistance;
    float m_conservativeDistanceThreshold;
    bool m_maxDistanceUsesProcessingThreshold;
    klStackAlloc* m_stackAllocator;
};
