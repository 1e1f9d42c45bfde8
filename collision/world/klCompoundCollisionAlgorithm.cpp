/*
 * Collides a compound shape with another object by running one child algorithm per compound child,
 * held in an array indexed like the shape's children. For each child, the compound object
 * temporarily takes on that child's shape and pose, so an ordinary pair algorithm can work on it,
 * and is then put back. Contact generation first rebuilds the array if the shape's revision
 * changed, then refreshes existing contacts, runs the children near the other object, and finally
 * drops the algorithms of those that moved away. A shape with a box tree gets its child algorithms
 * on first need; one without gets them up front.
 */
#include "collision/world/klCompoundCollisionAlgorithm.h"

#include "collision/broadphase/klDynamicAabbTree.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klDispatcher.h"
#include "collision/world/klDispatcherInfo.h"
#include "collision/world/klIDebugDraw.h"
#include "collision/world/klManifoldResult.h"
#include "math/klMatrix3x3.h"

#include <cstdint>
#include <new>

// Nested compounds deeper than this get no child algorithms: each level runs another compound algorithm,
// and a compound reached through many levels would otherwise exhaust the stack.
static const int MAX_COMPOUND_NESTING = 32;

// Number of generateContacts calls of compound algorithms now active on this thread. Being per
// thread, it measures real stack depth even when several threads process pairs at once.
static thread_local int s_compoundNesting = 0;

static bool boxesOverlap(const klVector3& minA, const klVector3& maxA, const klVector3& minB,
                         const klVector3& maxB)
{
    // Touching counts as overlap: a box ending at x = 1 and one starting at x = 1 pass the x test.
    // One separated axis is enough to fail.
    return minA[0] <= maxB[0] && minB[0] <= maxA[0] && minA[1] <= maxB[1] && minB[1] <= maxA[1] &&
           minA[2] <= maxB[2] && minB[2] <= maxA[2];
}

klCompoundCollisionAlgorithm::klCompoundCollisionAlgorithm(const klCollisionAlgorithmSetup& setup,
                                                           klCollisionObject* object0,
                                                           klCollisionObject* object1, bool swapped)
    : klActivatingCollisionAlgorithm(setup, object0, object1)
    , m_isSwapped(swapped)
    , m_sharedManifold(setup.m_sharedManifold)
    , m_childRevision(0)
{
    // The swap flag says which argument is the compound; the objects themselves stay in the
    // caller's order.
    klCollisionObject* compound = m_isSwapped ? object1 : object0;
    m_childRevision = static_cast<const klCompoundShape*>(compound->getCollisionShape())->getUpdateRevision();
    buildChildAlgorithms(object0, object1);
}

klCompoundCollisionAlgorithm::~klCompoundCollisionAlgorithm()
{
    destroyChildAlgorithms();
    m_childAlgorithms.clear();
}

// Expects the slots to hold no live algorithms, because they are overwritten with null without
// being released; generateContacts therefore calls destroyChildAlgorithms first.
void klCompoundCollisionAlgorithm::buildChildAlgorithms(klCollisionObject* object0,
                                                        klCollisionObject* object1)
{
    klCollisionObject* compound = m_isSwapped ? object1 : object0;
    klCollisionObject* other = m_isSwapped ? object0 : object1;
    const klCompoundShape* shape = static_cast<const klCompoundShape*>(compound->getCollisionShape());
    const int count = shape->getNumChildShapes();
    m_childAlgorithms.resize(count, nullptr);
    for (int i = 0; i < count; ++i)
    {
        m_childAlgorithms[i] = nullptr;
    }
    if (shape->getDynamicAabbTree() != nullptr)
    {
        // With a tree the slots stay null, and processChild fills one when the query first reaches
        // a child whose box meets the other object's.
        return;
    }
    klCollisionShape* savedShape = compound->getCollisionShape();
    for (int i = 0; i < count; ++i)
    {
        // The dispatcher is handed the compound object wearing the child's shape, so the algorithm
        // it creates is for the child and not for another compound pair. The real shape goes back
        // before the next child.
        compound->setTemporaryShape(const_cast<klCollisionShape*>(shape->getChildShape(i)));
        m_childAlgorithms[i] = m_dispatcher->createAlgorithmFor(compound, other, m_sharedManifold);
        compound->setTemporaryShape(savedShape);
    }
}

void klCompoundCollisionAlgorithm::destroyChildAlgorithm(int index)
{
    klCollisionAlgorithm* algorithm = m_childAlgorithms[index];
    if (algorithm != nullptr)
    {
        // The storage comes from the dispatcher, so the destructor is run by hand and the memory
        // is then given back. Nulling the slot makes a second call harmless and lets processChild
        // create a new algorithm there later.
        algorithm->~klCollisionAlgorithm();
        m_dispatcher->releaseAlgorithmStorage(algorithm);
        m_childAlgorithms[index] = nullptr;
    }
}

void klCompoundCollisionAlgorithm::destroyChildAlgorithms()
{
    for (int i = 0; i < m_childAlgorithms.size(); ++i)
    {
        destroyChildAlgorithm(i);
    }
}

int klCompoundCollisionAlgorithm::getLiveChildAlgorithmCount() const
{
    int live = 0;
    for (int i = 0; i < m_childAlgorithms.size(); ++i)
    {
        live += m_childAlgorithms[i] != nullptr ? 1 : 0;
    }
    return live;
}

namespace
{

/// Runs the child algorithms of one generateContacts call for the children it is given, directly or as
/// the leaves of the child tree's box query.
struct klCompoundLeafVisitor : public klAabbTreeCallback
{
    void processLeaf(const klAabbTreeNode* leaf) override
    {
        // The leaf's data pointer carries the child index itself, not an address.
        const int index = int(reinterpret_cast<std::intptr_t>(leaf->m_data));
        const klCompoundShape* shape =
            static_cast<const klCompoundShape*>(m_compoundObject->getCollisionShape());
        klIDebugDraw* drawer = m_dispatchInfo->m_debugDrawer;
        if (drawer != nullptr && (drawer->getMode() & klIDebugDraw::DRAW_AABB) != 0)
        {
            // The leaf's box in world space: centre transformed, half extents through the absolute basis.
            const klTransform& toWorld = m_compoundObject->getWorldTransform();
            const klVector3 centre = toWorld((leaf->m_volume.m_min + leaf->m_volume.m_max) * 0.5f);
            const klVector3 half = (leaf->m_volume.m_max - leaf->m_volume.m_min) * 0.5f;
            const klMatrix3x3 absBasis = toWorld.getBasis().absolute();
            // Each world axis sums the absolute contributions of all three half extents, so
            // negative basis entries cannot shrink the box. A quarter turn about z takes half
            // extents (2, 1, 1) to (1, 2, 1).
            const klVector3 extent(absBasis[0].dot(half), absBasis[1].dot(half), absBasis[2].dot(half));
            drawer->drawBounds(centre - extent, centre + extent, klVector3(1.0f, 0.0f, 0.0f));
        }
        if (index >= 0 && index < shape->getNumChildShapes())
        {
            processChild(shape->getChildShape(index), index);
        }
    }

    // Must be entered with the compound object in its own shape and pose: both are read here, and
    // the next child depends on finding them again.
    void processChild(const klCollisionShape* childShape, int index)
    {
        const klCompoundShape* shape =
            static_cast<const klCompoundShape*>(m_compoundObject->getCollisionShape());
        // These are copies because the setters below replace the object's transforms, while the
        // end of the method still needs the old ones.
        const klTransform savedWorld = m_compoundObject->getWorldTransform();
        const klTransform savedInterpolation = m_compoundObject->getInterpolationWorldTransform();
        // The child's transform is relative to the compound: with no rotation, a compound at x =
        // 10 and a child at x = 2 give x = 12.
        const klTransform childWorld = savedWorld * shape->getChildTransform(index);
        klVector3 childMin;
        klVector3 childMax;
        childShape->computeAabb(childWorld, childMin, childMax);
        klVector3 otherMin;
        klVector3 otherMax;
        m_otherObject->getCollisionShape()->computeAabb(m_otherObject->getWorldTransform(), otherMin,
                                                        otherMax);
        // Leaving here is possible without any restoring, since the object has not been altered
        // yet. An algorithm the child already has survives until the last loop of
        // generateContacts.
        if (!boxesOverlap(childMin, childMax, otherMin, otherMax))
        {
            return;
        }
        klCollisionShape* savedShape = m_compoundObject->getCollisionShape();
        m_compoundObject->setWorldTransform(childWorld);
        m_compoundObject->setInterpolationWorldTransform(childWorld);
        m_compoundObject->setTemporaryShape(const_cast<klCollisionShape*>(childShape));
        // A reference to the slot, so that an algorithm created below is kept for later calls.
        klCollisionAlgorithm*& algorithm = m_childAlgorithms[index];
        if (algorithm == nullptr)
        {
            algorithm = m_dispatcher->createAlgorithmFor(m_compoundObject, m_otherObject, m_sharedManifold);
        }
        if (algorithm != nullptr)
        {
            // The result may list the two objects in either order, so the child index is recorded
            // on whichever side is the compound. Part -1 marks the index as a compound child's.
            if (m_resultOut->getObject0() == m_compoundObject)
            {
                m_resultOut->identifyPartA(-1, index);
            }
            else
            {
                m_resultOut->identifyPartB(-1, index);
            }
            // The compound goes first whatever the swap flag says, matching the order in which the
            // child algorithms were created.
            algorithm->generateContacts(m_compoundObject, m_otherObject, *m_dispatchInfo, m_resultOut);
        }
        klIDebugDraw* drawer = m_dispatchInfo->m_debugDrawer;
        if (drawer != nullptr && (drawer->getMode() & klIDebugDraw::DRAW_AABB) != 0)
        {
            drawer->drawBounds(childMin, childMax, klVector3(1.0f, 1.0f, 1.0f));
            drawer->drawBounds(otherMin, otherMax, klVector3(1.0f, 1.0f, 1.0f));
        }
        m_compoundObject->setTemporaryShape(savedShape);
        m_compoundObject->setWorldTransform(savedWorld);
        m_compoundObject->setInterpolationWorldTransform(savedInterpolation);
    }

    klCollisionObject* m_compoundObject;
    klCollisionObject* m_otherObject;
    klDispatcher* m_dispatcher;
    const klDispatcherInfo* m_dispatchInfo;
    klManifoldResult* m_resultOut;
    // Points into the algorithm's own array, so it is valid only while that array is not resized.
    klCollisionAlgorithm** m_childAlgorithms;
    klContactManifold* m_sharedManifold;
};

} // namespace

void klCompoundCollisionAlgorithm::generateContacts(klCollisionObject* object0, klCollisionObject* object1,
                                                    const klDispatcherInfo& dispatchInfo,
                                                    klManifoldResult* resultOut)
{
    klCollisionObject* compound = m_isSwapped ? object1 : object0;
    klCollisionObject* other = m_isSwapped ? object0 : object1;
    // The shape test protects the cast below. With 32 compound levels already running on this
    // thread, the next one returns without contacts.
    if (!compound->getCollisionShape()->isCompound() || s_compoundNesting >= MAX_COMPOUND_NESTING)
    {
        return;
    }
    const klCompoundShape* shape = static_cast<const klCompoundShape*>(compound->getCollisionShape());
    // After a change of revision, slot i may belong to a different child, so all algorithms are
    // replaced. This has to precede the visitor setup, which takes the address of the array's
    // data.
    if (shape->getUpdateRevision() != m_childRevision)
    {
        destroyChildAlgorithms();
        buildChildAlgorithms(object0, object1);
        m_childRevision = shape->getUpdateRevision();
    }

    // Points of the child manifolds are refreshed with the objects as they stand now.
    klManifoldArray& manifolds = m_manifoldScratch;
    manifolds.resize(0);
    for (int i = 0; i < m_childAlgorithms.size(); ++i)
    {
        if (m_childAlgorithms[i] == nullptr)
        {
            continue;
        }
        m_childAlgorithms[i]->collectManifolds(manifolds);
        for (int m = 0; m < manifolds.size(); ++m)
        {
            if (manifolds[m]->getPointCount() > 0)
            {
                // The result is aimed at each non-empty manifold just for its refresh and then
                // detached, before any child algorithm runs.
                resultOut->setManifold(manifolds[m]);
                resultOut->refreshContacts();
                resultOut->setManifold(nullptr);
            }
        }
        manifolds.resize(0);
    }

    ++s_compoundNesting;
    klCompoundLeafVisitor visitor;
    visitor.m_compoundObject = compound;
    visitor.m_otherObject = other;
    visitor.m_dispatcher = m_dispatcher;
    visitor.m_dispatchInfo = &dispatchInfo;
    visitor.m_resultOut = resultOut;
    visitor.m_childAlgorithms = m_childAlgorithms.data();
    visitor.m_sharedManifold = m_sharedManifold;
    const klDynamicAabbTree* tree = shape->getDynamicAabbTree();
    if (tree != nullptr)
    {
        // The tree stores boxes in the compound's space, so the other object is brought there:
        // unrotated, a compound at x = 10 and an object at x = 12 give x = 2.
        const klTransform otherInCompound =
            compound->getWorldTransform().inverse() * other->getWorldTransform();
        klAabbVolume volume;
        other->getCollisionShape()->computeAabb(otherInCompound, volume.m_min, volume.m_max);
        tree->queryVolume(tree->m_root, volume, visitor);
    }
    else
    {
        // Without a tree each child is visited, and the box test in processChild does the culling.
        for (int i = 0; i < shape->getNumChildShapes(); ++i)
        {
            visitor.processChild(shape->getChildShape(i), i);
        }
    }
    --s_compoundNesting;

    // A child whose box no longer meets the other object's loses its algorithm, and its points with it.
    klVector3 otherMin;
    klVector3 otherMax;
    other->getCollisionShape()->computeAabb(other->getWorldTransform(), otherMin, otherMax);
    // The pass covers all slots because children skipped by the tree query, or turned away by
    // processChild, still hold their algorithms.
    for (int i = 0; i < m_childAlgorithms.size(); ++i)
    {
        if (m_childAlgorithms[i] == nullptr)
        {
            continue;
        }
        klVector3 childMin;
        klVector3 childMax;
        shape->getChildShape(i)->computeAabb(compound->getWorldTransform() * shape->getChildTransform(i),
                                             childMin, childMax);
        if (!boxesOverlap(childMin, childMax, otherMin, otherMax))
        {
            destroyChildAlgorithm(i);
        }
    }
}

// Returns the smallest fraction among the children that have an algorithm: 0.8 and 0.6 give 0.6,
// and no algorithms give 1. No algorithms are created here, so with a tree the outcome depends on
// what generateContacts left in place.
float klCompoundCollisionAlgorithm::calculateTimeOfImpact(klCollisionObject* object0,
                                                          klCollisionObject* object1,
                                                          const klDispatcherInfo& dispatchInfo,
                                                          klManifoldResult* resultOut)
{
    klCollisionObject* compound = m_isSwapped ? object1 : object0;
    klCollisionObject* other = m_isSwapped ? object0 : object1;
    if (!compound->getCollisionShape()->isCompound())
    {
        return 1.0f;
    }
    const klCompoundShape* shape = static_cast<const klCompoundShape*>(compound->getCollisionShape());
    float fraction = 1.0f;
    // The smaller count keeps the index valid for both arrays if children were added or removed
    // since the algorithms were built.
    const int count = klMin(shape->getNumChildShapes(), m_childAlgorithms.size());
    for (int i = 0; i < count; ++i)
    {
        if (m_childAlgorithms[i] == nullptr)
        {
            continue;
        }
        klCollisionShape* savedShape = compound->getCollisionShape();
        const klTransform savedWorld = compound->getWorldTransform();
        // The child algorithm reads pose and shape from the object, so both are replaced for the
        // call and restored before the next child, whose pose is derived from the compound's own.
        compound->setWorldTransform(savedWorld * shape->getChildTransform(i));
        compound->setTemporaryShape(const_cast<klCollisionShape*>(shape->getChildShape(i)));
        const float childFraction =
            m_childAlgorithms[i]->calculateTimeOfImpact(compound, other, dispatchInfo, resultOut);
        fraction = klMin(fraction, childFraction);
        compound->setTemporaryShape(savedShape);
        compound->setWorldTransform(savedWorld);
    }
    return fraction;
}

// A nested compound's algorithm forwards the request to its own children, so manifolds from deeper
// levels end up in the same array.
void klCompoundCollisionAlgorithm::collectManifolds(klManifoldArray& manifolds)
{
    for (int i = 0; i < m_childAlgorithms.size(); ++i)
    {
        if (m_childAlgorithms[i] != nullptr)
        {
            m_childAlgorithms[i]->collectManifolds(manifolds);
        }
    }
}

klCollisionAlgorithm* klCompoundCollisionAlgorithm::CreateFunc::createAlgorithm(
    const klCollisionAlgorithmSetup& setup, klCollisionObject* objectA, klCollisionObject* objectB)
{
    // The factory's swap flag becomes the algorithm's, telling it that objectB is the compound
    // when set.
    return klNewAlgorithm<klCompoundCollisionAlgorithm>(setup, setup, objectA, objectB, m_swapInputs);
}
