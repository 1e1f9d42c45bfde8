#pragma once

#include "collision/world/klDispatcherInfo.h"
#include "math/klArray.h"
#include "math/klTransform.h"
#include "math/klVector3.h"

class klBroadphaseInterface;
class klBroadphaseProxy;
class klCollisionConfiguration;
class klCollisionObject;
class klCollisionShape;
class klCapsuleShape;
class klConeShape;
class klCylinderShape;
class klDispatcher;
class klIDebugDraw;
class klOverlappingPairCache;
class klSerializer;
class klStackAlloc;

/// The objects of a scene, their boxes in the broadphase, the discrete detection pass and the ray query.
/// The world owns none of its collaborators: objects, broadphase, dispatcher and configuration are
/// destroyed by their creator after the world.
class klCollisionWorld
{
public:
    /// Which part of a shape a ray hit: a mesh part and triangle, or -1 and a compound child's index.
    struct ShapePartInfo
    {
        int m_shapePart;
        int m_triangleIndex;
    };

    /// One exact hit, as handed to RayResultCallback::addHit.
    struct RayHit
    {
        RayHit(klCollisionObject* hitObject, ShapePartInfo* shapeInfo, const klVector3& hitNormal,
               float hitFraction)
            : m_hitObject(hitObject)
            , m_shapeInfo(shapeInfo)
            , m_hitNormal(hitNormal)
            , m_hitFraction(hitFraction)
        {
        }

        klCollisionObject* m_hitObject;
        /// Null for convex shapes.
        ShapePartInfo* m_shapeInfo;
        klVector3 m_hitNormal;
        /// 0 at the segment start, 1 at its end.
        float m_hitFraction;
    };

    /// Receiver of the exact hits of one ray query, with its filter. Exact tests report only hits below
    /// m_closestFraction; a fraction of exactly 0 stops further exact tests.
    struct RayResultCallback
    {
        RayResultCallback()
            : m_closestFraction(1.0f)
            , m_hitObject(nullptr)
            , m_filterGroup(1)
            , m_filterMask(-1)
            , m_rayFlags(0)
        {
        }

        virtual ~RayResultCallback() {}

        /// Filter test of the proxy's group and mask against this query's, on 16 bits.
        virtual bool acceptsProxy(const klBroadphaseProxy* proxy) const;

        /// Takes one hit closer than m_closestFraction; returns the fraction that later hits must beat.
        virtual float addHit(const RayHit& hit, bool normalInWorldSpace) = 0;

        bool foundHit() const { return m_hitObject != nullptr; }

        float m_closestFraction;
        /// Not const: callers such as picking act on the object they hit.
        klCollisionObject* m_hitObject;
        short m_filterGroup;
        short m_filterMask;
        /// Handed unchanged to the triangle ray callback of concave shapes.
        unsigned int m_rayFlags;
    };

    /// Keeps the nearest hit: its object, fraction, world-space unit normal and point on the segment.
    struct ClosestRayResultCallback : public RayResultCallback
    {
        ClosestRayResultCallback(const klVector3& rayFrom, const klVector3& rayTo)
            : m_rayFrom(rayFrom)
            , m_rayTo(rayTo)
            , m_hitNormal(0.0f, 0.0f, 0.0f)
            , m_hitPoint(0.0f, 0.0f, 0.0f)
        {
        }

        float addHit(const RayHit& hit, bool normalInWorldSpace) override;

        /// Ready for a new segment: no hit, fraction 1; the last hit's normal and point stay as they were.
        void reset(const klVector3& rayFrom, const klVector3& rayTo)
        {
            m_closestFraction = 1.0f;
            m_hitObject = nullptr;
            m_rayFrom = rayFrom;
            m_rayTo = rayTo;
        }

        klVector3 m_rayFrom;
        klVector3 m_rayTo;
        klVector3 m_hitNormal;
        /// m_rayFrom * (1 - f) + m_rayTo * f for the hit fraction f.
        klVector3 m_hitPoint;
    };

    /// configuration supplies the stack allocator of the dispatch info; it may be null.
    klCollisionWorld(klDispatcher* dispatcher, klBroadphaseInterface* broadphase,
                     klCollisionConfiguration* configuration);

    /// Takes every object's proxy out of the broadphase; the objects themselves stay alive.
    virtual ~klCollisionWorld();

    klCollisionWorld(const klCollisionWorld&) = delete;
    klCollisionWorld& operator=(const klCollisionWorld&) = delete;

    /// Updates the broadphase box of every object (only awake ones when m_updateAllAabbs is false).
    virtual void updateAabbs();

    /// The drawer also receives the world's warnings; null detaches it.
    virtual void attachDebugDrawer(klIDebugDraw* drawer) { m_debugDrawer = drawer; }

    virtual klIDebugDraw* debugDrawer() { return m_debugDrawer; }

    /// With a drawer attached: contact points (mode bit 8, black), then for every object not hidden from
    /// debug drawing its outline in its activation state's colour (bit 1) and its box in red (bit 2).
    virtual void drawWorldDebug();

    /// The frame axes of transform, then the shape's outline in color; compounds draw their children last to
    /// first. Nothing without a drawer or a shape.
    virtual void drawObjectDebug(const klTransform& transform, const klCollisionShape* shape,
                                 const klVector3& color);

    /// Hands every exact hit of the segment rayFrom-rayTo to resultCallback. A zero-length or non-finite
    /// segment hits nothing. Safe to call from several threads at once while nobody modifies the world;
    /// klRayQuery casts many rays more cheaply.
    virtual void castRay(const klVector3& rayFrom, const klVector3& rayTo,
                         RayResultCallback& resultCallback) const;

    /// Appends the object and gives it a broadphase proxy with its shape's exact box. Callers that do not
    /// choose a filter pass group 1 and mask -1. The world does not take ownership. Null, shapeless objects
    /// and objects already in a world (this one or another) are not added; the drawer gets a warning. An
    /// object whose pose or box is not finite, or whose box is inverted (negative shape dimensions), is held
    /// but disabled, with no proxy: it forms no pairs and no query sees it (warned once per process, as for
    /// an overflow).
    virtual void addObject(klCollisionObject* object, short filterGroup = 1, short filterMask = -1);

    /// Removes the object's proxy and pairs; the last object takes its place in the object array. An
    /// object this world does not hold (null, never added, of another world) is left alone.
    virtual void removeObject(klCollisionObject* object);

    /// Boxes, then overlapping pairs, then the narrow phase of every pair.
    virtual void performDiscreteCollisionDetection();

    /// Writes a whole snapshot: every plain collision object, then every distinct shape once.
    virtual void serialize(klSerializer* serializer);

    /// Box of the shape enlarged by g_defaultContactBreakingThreshold. A moving object whose box is 1e6 or
    /// more across is disabled and keeps its old box (warned once per process). One whose pose or box is not
    /// finite, or whose box is inverted, or that lost its shape, is disabled and leaves the broadphase with
    /// its pairs; it stays out until removed and added again. Objects this world does not hold are left
    /// alone.
    void updateObjectAabb(klCollisionObject* object);

    void serializeObjects(klSerializer* serializer);

    /// Tests the segment between the two ray origins (identity bases) against shape placed by objectTransform
    /// and reports hits on behalf of object. Concave shapes are not tested yet.
    static void rayTestSingle(const klTransform& rayFromTransform, const klTransform& rayToTransform,
                              klCollisionObject* object, const klCollisionShape* shape,
                              const klTransform& objectTransform, RayResultCallback& resultCallback);

    int getObjectCount() const { return m_collisionObjects.size(); }

    klArray<klCollisionObject*>& getObjectArray() { return m_collisionObjects; }

    const klArray<klCollisionObject*>& getObjectArray() const { return m_collisionObjects; }

    klBroadphaseInterface* getBroadphase() { return m_broadphase; }

    const klBroadphaseInterface* getBroadphase() const { return m_broadphase; }

    klOverlappingPairCache* getPairCache();

    klDispatcher* getDispatcher() { return m_dispatcher; }

    const klDispatcher* getDispatcher() const { return m_dispatcher; }

    klDispatcherInfo& getDispatchInfo() { return m_dispatchInfo; }

    const klDispatcherInfo& getDispatchInfo() const { return m_dispatchInfo; }

    bool getUpdateAllAabbs() const { return m_updateAllAabbs; }

    void setUpdateAllAabbs(bool updateAll) { m_updateAllAabbs = updateAll; }

    /// Outline colour of an activation state: 1 white, 2 green, 3 cyan, 4 red, 5 yellow, others red.
    static klVector3 activationStateColor(int activationState);

    /// Process-wide: the box overflow warnings are still to be shown (set at start, cleared once shown).
    static bool s_reportAabbOverflow;

protected:
    klArray<klCollisionObject*> m_collisionObjects;
    klDispatcher* m_dispatcher;
    klDispatcherInfo m_dispatchInfo;
    klStackAlloc* m_stackAllocator;
    klBroadphaseInterface* m_broadphase;
    klIDebugDraw* m_debugDrawer;
    bool m_updateAllAabbs;

private:
    /// Ray queries read the broadphase directly: its traversal does not change it.
    friend class klRayQuery;

    void drawObjectDebugAtDepth(const klTransform& transform, const klCollisionShape* shape,
                                const klVector3& color, int depth);
    void drawCapsuleDebug(const klTransform& transform, const klCapsuleShape& capsule,
                          const klVector3& color);
    void drawConeDebug(const klTransform& transform, const klConeShape& cone, const klVector3& color);
    void drawCylinderDebug(const klTransform& transform, const klCylinderShape& cylinder,
                           const klVector3& color);
    void reportAabbOverflow();
    void reportMisuse(const char* text);
};

/// Writes the world's snapshot to the file at path (mode "wb"), with a serializer of the demo framework's
/// capacity, doubled until the snapshot fits whole (up to 1 GiB). False, with errno set, when the file
/// cannot be written (ENOBUFS when even the largest buffer is too small, EINVAL for a null argument).
bool klWriteWorldSnapshot(klCollisionWorld* world, const char* path);
