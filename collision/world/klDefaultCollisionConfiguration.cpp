/*
 * Builds the solvers, memory pools and create functions that collision algorithms are made from,
 * then picks the create function for a pair of shape types. The constructor does all the building;
 * getCreateFunc only chooses among the stored objects and allocates nothing. The solvers come
 * first because the convex-convex create function keeps their pointers. Allocators passed in by
 * the caller are used as they are, and ownership flags tell the destructor which ones to delete.
 */
#include "collision/world/klDefaultCollisionConfiguration.h"

#include "collision/narrowphase/klGjkEpaPenetrationDepthSolver.h"
#include "collision/narrowphase/klMinkowskiPenetrationDepthSolver.h"
#include "collision/narrowphase/klVoronoiSimplexSolver.h"
#include "collision/shapes/klCollisionShape.h"
#include "collision/world/klBoxBoxCollisionAlgorithm.h"
#include "collision/world/klCompoundCollisionAlgorithm.h"
#include "collision/world/klContactManifold.h"
#include "collision/world/klConvexConcaveCollisionAlgorithm.h"
#include "collision/world/klConvexConvexAlgorithm.h"
#include "collision/world/klConvexPlaneCollisionAlgorithm.h"
#include "collision/world/klEmptyAlgorithm.h"
#include "collision/world/klSphereSphereCollisionAlgorithm.h"
#include "collision/world/klSphereTriangleCollisionAlgorithm.h"
#include "math/klPoolAllocator.h"
#include "math/klScalar.h"
#include "math/klStackAlloc.h"

#include <new>

klDefaultCollisionConfiguration::klDefaultCollisionConfiguration(const klCollisionConfigurationInfo& info)
    : m_stackAllocator(nullptr)
    , m_ownsStackAllocator(false)
    , m_manifoldPool(nullptr)
    , m_ownsManifoldPool(false)
    , m_algorithmPool(nullptr)
    , m_ownsAlgorithmPool(false)
    , m_simplexSolver(nullptr)
    , m_penetrationSolver(nullptr)
    , m_createConvexConvex(nullptr)
    , m_createConvexConcave(nullptr)
    , m_createConcaveConvex(nullptr)
    , m_createCompoundOther(nullptr)
    , m_createOtherCompound(nullptr)
    , m_createEmpty(nullptr)
    , m_createSphereSphere(nullptr)
    , m_createBoxBox(nullptr)
    , m_createSphereTriangle(nullptr)
    , m_createTriangleSphere(nullptr)
    , m_createPlaneConvex(nullptr)
    , m_createConvexPlane(nullptr)
    , m_useGjkEpa(info.m_useGjkEpa != 0)
{
    m_simplexSolver = new klVoronoiSimplexSolver();

    // The choice is fixed here for the life of the configuration; changing the info afterwards has
    // no effect.
    if (m_useGjkEpa)
    {
        m_penetrationSolver = new klGjkEpaPenetrationDepthSolver();
    }
    else
    {
        m_penetrationSolver = new klMinkowskiPenetrationDepthSolver();
    }

    // Both solver pointers are handed on to each algorithm this object creates, so the contact
    // queries of different convex pairs work on one simplex solver.
    m_createConvexConvex = new klConvexConvexAlgorithm::CreateFunc(m_simplexSolver, m_penetrationSolver);
    m_createEmpty = new klEmptyAlgorithm::CreateFunc();
    m_createConvexPlane = new klConvexPlaneCollisionAlgorithm::CreateFunc();
    m_createPlaneConvex = new klConvexPlaneCollisionAlgorithm::CreateFunc();
    // The flag sits in the create function, so each argument order needs its own object; here it
    // tells the algorithm that the plane is object0.
    m_createPlaneConvex->m_swapInputs = true;
    m_createSphereSphere = new klSphereSphereCollisionAlgorithm::CreateFunc();
    m_createBoxBox = new klBoxBoxCollisionAlgorithm::CreateFunc();
    m_createSphereTriangle = new klSphereTriangleCollisionAlgorithm::CreateFunc();
    m_createTriangleSphere = new klSphereTriangleCollisionAlgorithm::CreateFunc();
    m_createTriangleSphere->m_swapInputs = true;
    m_createConvexConcave = new klConvexConcaveCollisionAlgorithm::CreateFunc();
    m_createConcaveConvex = new klConvexConcaveCollisionAlgorithm::CreateFunc();
    m_createConcaveConvex->m_swapInputs = true;
    m_createCompoundOther = new klCompoundCollisionAlgorithm::CreateFunc();
    m_createOtherCompound = new klCompoundCollisionAlgorithm::CreateFunc();
    m_createOtherCompound->m_swapInputs = true;

    // Every algorithm must fit one pool element; the largest ones join this maximum as they are written.
    const int algorithmElementSize = klMax(
        klMax(klMax(int(sizeof(klEmptyAlgorithm)), int(sizeof(klConvexConvexAlgorithm))),
              klMax(int(sizeof(klConvexPlaneCollisionAlgorithm)), info.m_customAlgorithmSize)),
        klMax(int(sizeof(klConvexConcaveCollisionAlgorithm)), int(sizeof(klCompoundCollisionAlgorithm))));

    if (info.m_stackAllocator != nullptr)
    {
        m_stackAllocator = info.m_stackAllocator;
    }
    else
    {
        m_stackAllocator = new klStackAlloc(info.m_stackAllocatorSize);
        m_ownsStackAllocator = true;
    }

    // A supplied pool makes m_manifoldPoolSize irrelevant, and its elements must already be large
    // enough for a klContactManifold.
    if (info.m_manifoldPool != nullptr)
    {
        m_manifoldPool = info.m_manifoldPool;
    }
    else
    {
        m_manifoldPool = new klPoolAllocator(int(sizeof(klContactManifold)), info.m_manifoldPoolSize);
        m_ownsManifoldPool = true;
    }

    // algorithmElementSize takes effect only for a pool built here: a custom size of 512 that
    // exceeds the sizeof values asks for 512-byte elements. A supplied pool must come with
    // elements large enough for the algorithms.
    if (info.m_algorithmPool != nullptr)
    {
        m_algorithmPool = info.m_algorithmPool;
    }
    else
    {
        m_algorithmPool = new klPoolAllocator(algorithmElementSize, info.m_algorithmPoolSize);
        m_ownsAlgorithmPool = true;
    }
}

klDefaultCollisionConfiguration::~klDefaultCollisionConfiguration()
{
    // An allocator supplied through the info has its flag false and stays the caller's to release.
    if (m_ownsStackAllocator)
    {
        delete m_stackAllocator;
    }
    if (m_ownsAlgorithmPool)
    {
        delete m_algorithmPool;
    }
    if (m_ownsManifoldPool)
    {
        delete m_manifoldPool;
    }
    // klConvexConvexAlgorithm::CreateFunc only borrows the solvers, so they are deleted
    // separately, after the create functions that point to them.
    delete m_createConvexConvex;
    delete m_createConvexConcave;
    delete m_createConcaveConvex;
    delete m_createCompoundOther;
    delete m_createOtherCompound;
    delete m_createEmpty;
    delete m_createSphereSphere;
    delete m_createBoxBox;
    delete m_createSphereTriangle;
    delete m_createTriangleSphere;
    delete m_createPlaneConvex;
    delete m_createConvexPlane;
    delete m_simplexSolver;
    delete m_penetrationSolver;
}

klCollisionAlgorithmCreateFunc* klDefaultCollisionConfiguration::getCreateFunc(int typeA, int typeB)
{
    klCollisionAlgorithmCreateFunc* chosen = nullptr;
    // The order of the tests decides the result: exact pairs come before the general convex-convex
    // test, which would otherwise take those whose types both count as convex.
    if (typeA == SHAPE_SPHERE && typeB == SHAPE_SPHERE)
    {
        chosen = m_createSphereSphere;
    }
    else if (typeA == SHAPE_SPHERE && typeB == SHAPE_TRIANGLE)
    {
        chosen = m_createSphereTriangle;
    }
    else if (typeA == SHAPE_TRIANGLE && typeB == SHAPE_SPHERE)
    {
        chosen = m_createTriangleSphere;
    }
    else if (typeA == SHAPE_BOX && typeB == SHAPE_BOX)
    {
        chosen = m_createBoxBox;
    }
    else if (klIsConvexShapeType(typeA) && typeB == SHAPE_STATIC_PLANE)
    {
        // The plane tests stand before the concave ones, so a convex shape against a plane gets
        // this algorithm even if the plane's type also counts as concave.
        chosen = m_createConvexPlane;
    }
    else if (klIsConvexShapeType(typeB) && typeA == SHAPE_STATIC_PLANE)
    {
        chosen = m_createPlaneConvex;
    }
    else if (klIsConvexShapeType(typeA) && klIsConvexShapeType(typeB))
    {
        chosen = m_createConvexConvex;
    }
    else if (klIsConvexShapeType(typeA) && klIsConcaveShapeType(typeB))
    {
        chosen = m_createConvexConcave;
    }
    else if (klIsConvexShapeType(typeB) && klIsConcaveShapeType(typeA))
    {
        // The concave shape comes first here, so the create function with m_swapInputs set is
        // used.
        chosen = m_createConcaveConvex;
    }
    else if (typeA == SHAPE_COMPOUND)
    {
        // For two compounds this test wins over the one on typeB, so the unswapped function is
        // used.
        chosen = m_createCompoundOther;
    }
    else if (typeB == SHAPE_COMPOUND)
    {
        chosen = m_createOtherCompound;
    }
    // A pair that no branch matches, such as two concave shapes, gets the empty algorithm's create
    // function, so callers need no null check.
    return chosen != nullptr ? chosen : m_createEmpty;
}
