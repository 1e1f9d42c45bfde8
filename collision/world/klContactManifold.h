#pragma once

#include "collision/world/klContactPoint.h"
#include "math/klAlignedAllocator.h"
#include "math/klTransform.h"
#include "math/klTypedObject.h"

class klCollisionObject;

/// Called when a point with application data is released; the return value is ignored.
typedef bool (*klContactDestroyedCallback)(void* userData);
/// Called for every point that survives a refresh, with the manifold's two objects; the return value is
/// ignored.
typedef bool (*klContactProcessedCallback)(klContactPoint& point, void* object0, void* object1);

/// Process-wide hooks, null by default.
extern klContactDestroyedCallback g_contactDestroyedHook;
extern klContactProcessedCallback g_contactProcessedHook;

/// Up to four contact points between two objects, kept in both objects' frames from pass to pass. Built by
/// the dispatcher in its pool and owned by the algorithm that acquired it.
class klContactManifold : public klTypedObject
{
public:
    static const int MAX_POINTS = 4;

    /// What a solver keeps of this manifold from step to step: the matrix of its normal rows it last
    /// measured (upper triangle, by rows; count rows) and that matrix's largest eigenvalue. Only a cache: a
    /// solver compares it with the matrix of the moment before it uses it.
    struct BlockEstimate
    {
        int m_count = 0;
        float m_entries[MAX_POINTS * (MAX_POINTS + 1) / 2] = {};
        float m_largest = 0.0f;
    };

    KL_DECLARE_ALIGNED_ALLOCATOR()

    klContactManifold(const klCollisionObject* object0, const klCollisionObject* object1,
                      float breakingThreshold, float processingThreshold);

    /// The slot used: a free one, or the point that chooseReplacement picks when four are live.
    int addPoint(const klContactPoint& point);

    /// Copies point into slot, keeping the slot's age, user data and accumulated impulses.
    void replacePoint(const klContactPoint& point, int slot);

    /// The live point whose point on A lies nearest to point's, within the breaking threshold; -1 if none.
    int findCachedPoint(const klContactPoint& point) const;

    /// Releases the slot's point; the last live point moves into the slot.
    void removePoint(int slot);

    /// Re-validates every point with the objects' new transforms: drops points that separated beyond the
    /// breaking threshold or slid sideways by more than it, and ages the others.
    void refreshPoints(const klTransform& transformA, const klTransform& transformB);

    /// Releases every point's user data and leaves no points.
    void clearPoints();

    int getPointCount() const { return m_pointCount; }

    klContactPoint& getPoint(int slot) { return m_points[slot]; }

    const klContactPoint& getPoint(int slot) const { return m_points[slot]; }

    float getBreakingThreshold() const { return m_breakingThreshold; }

    BlockEstimate& getBlockEstimate() { return m_blockEstimate; }

    float getProcessingThreshold() const { return m_processingThreshold; }

    const klCollisionObject* getObject0() const { return m_object0; }

    const klCollisionObject* getObject1() const { return m_object1; }

    int getDispatcherIndex() const { return m_dispatcherIndex; }

    void setDispatcherIndex(int index) { m_dispatcherIndex = index; }

private:
    /// With four live points: the slot to give up for point, never the deepest if it is deeper than point,
    /// otherwise the one whose loss keeps the largest area.
    int chooseReplacement(const klContactPoint& point) const;

    void releasePointData(klContactPoint& point);

    klContactPoint m_points[MAX_POINTS];
    const klCollisionObject* m_object0;
    const klCollisionObject* m_object1;
    int m_pointCount;
    float m_breakingThreshold;
    float m_processingThreshold;
    int m_dispatcherIndex;
    BlockEstimate m_blockEstimate;
};
