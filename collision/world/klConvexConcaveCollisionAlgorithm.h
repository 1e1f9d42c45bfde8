#pragma once

#include "collision/shapes/klTriangleCallback.h"
#include "collision/world/klActivatingCollisionAlgorithm.h"
#include "collision/world/klCollisionAlgorithmCreateFunc.h"
#include "math/klVector3.h"

class klCollisionObject;
class klContactManifold;
class klDispatcher;
class klManifoldResult;
struct klDispatcherInfo;

/// Hands every triangle of a concave object near a convex one to the dispatcher's convex-triangle
/// algorithm, all into one manifold that it owns from construction to destruction.
class klConvexTriangleCallback : public klTriangleCallback
{
public:
    /// The convex object is the second one when swapped; acquires the manifold (convex, concave).
    klConvexTriangleCallback(klDispatcher* dispatcher, klCollisionObject* object0, klCollisionObject* object1,
                             bool isSwapped);

    /// Empties the manifold and gives it back.
    ~klConvexTriangleCallback() override;

    klConvexTriangleCallback(const klConvexTriangleCallback&) = delete;
    klConvexTriangleCallback& operator=(const klConvexTriangleCallback&) = delete;

    void handleTriangle(klVector3* triangle, int partId, int triangleIndex) override;

    /// Stores the pass's settings and computes the convex shape's box in the concave object's frame,
    /// grown by margin.
    void prepare(float margin, const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut);

    klCollisionObject* m_convexObject;
    klCollisionObject* m_concaveObject;
    klVector3 m_boxMin;
    klVector3 m_boxMax;
    klManifoldResult* m_resultOut;
    klDispatcher* m_dispatcher;
    const klDispatcherInfo* m_dispatchInfo;
    float m_triangleMargin;
    klContactManifold* m_manifold;
};

/// Contacts of a convex object with a concave one (a triangle mesh): the mesh's triangles within the
/// convex object's grown box, each run as a convex-triangle pair, into one shared manifold.
class klConvexConcaveCollisionAlgorithm : public klActivatingCollisionAlgorithm
{
public:
    /// swapped: the concave object is the first one.
    klConvexConcaveCollisionAlgorithm(const klCollisionAlgorithmSetup& setup, klCollisionObject* object0,
                                      klCollisionObject* object1, bool swapped);

    ~klConvexConcaveCollisionAlgorithm() override {}

    void generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                          const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    /// A sphere of the convex object's swept radius cast against each triangle near its motion.
    float calculateTimeOfImpact(klCollisionObject* object0, klCollisionObject* object1,
                                const klDispatcherInfo& dispatchInfo, klManifoldResult* resultOut) override;

    void collectManifolds(klManifoldArray& manifolds) override;

    const klContactManifold* getManifold() const { return m_triangleCallback.m_manifold; }

    struct CreateFunc : public klCollisionAlgorithmCreateFunc
    {
        klCollisionAlgorithm* createAlgorithm(const klCollisionAlgorithmSetup& setup,
                                              klCollisionObject* objectA,
                                              klCollisionObject* objectB) override;
    };

private:
    bool m_isSwapped;
    klConvexTriangleCallback m_triangleCallback;
};
