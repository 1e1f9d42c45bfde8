#pragma once

// Peers of the broadphase step benchmark, each fed the same moving boxes and counting the pairs whose boxes
// overlap: a uniform grid rebuilt every step (always built), ODE's sort-and-prune space (KELVRA_HAVE_ODE)
// and FCL's dynamic AABB tree manager (KELVRA_HAVE_FCL), where their packages are installed.

#include "math/klVector3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#ifdef KELVRA_HAVE_ODE
#include <ode/ode.h>
#endif
#ifdef KELVRA_HAVE_FCL
#include <fcl/broadphase/broadphase_dynamic_AABB_tree.h>
#include <fcl/geometry/shape/box.h>
#include <fcl/narrowphase/collision_object.h>
#endif

inline bool boxesOverlap(const klVector3& minA, const klVector3& maxA, const klVector3& minB,
                         const klVector3& maxB)
{
    return minA[0] <= maxB[0] && minB[0] <= maxA[0] && minA[1] <= maxB[1] && minB[1] <= maxA[1] &&
           minA[2] <= maxB[2] && minB[2] <= maxA[2];
}

/// Uniform grid rebuilt from scratch every step: cells as wide as the largest box, each box listed in every
/// cell it touches (a counting sort of (cell, box) entries), and each pair counted only in the cell that
/// holds the larger of the two boxes' minimum corners, so that it is counted once.
class GridPeer
{
public:
    explicit GridPeer(float cellSize)
        : m_inverseCell(1.0f / cellSize)
    {
    }

    long long countPairs(const std::vector<klVector3>& boxMin, const std::vector<klVector3>& boxMax)
    {
        const size_t count = boxMin.size();
        m_entries.clear();
        for (size_t i = 0; i < count; ++i)
        {
            const int x0 = cell(boxMin[i][0]);
            const int x1 = cell(boxMax[i][0]);
            const int y0 = cell(boxMin[i][1]);
            const int y1 = cell(boxMax[i][1]);
            const int z0 = cell(boxMin[i][2]);
            const int z1 = cell(boxMax[i][2]);
            for (int x = x0; x <= x1; ++x)
            {
                for (int y = y0; y <= y1; ++y)
                {
                    for (int z = z0; z <= z1; ++z)
                    {
                        m_entries.push_back(Entry{key(x, y, z), static_cast<std::uint32_t>(i)});
                    }
                }
            }
        }
        std::sort(m_entries.begin(), m_entries.end(),
                  [](const Entry& a, const Entry& b) { return a.m_key < b.m_key; });
        long long pairs = 0;
        for (size_t begin = 0; begin < m_entries.size();)
        {
            size_t end = begin + 1;
            while (end < m_entries.size() && m_entries[end].m_key == m_entries[begin].m_key)
            {
                ++end;
            }
            for (size_t a = begin; a < end; ++a)
            {
                const std::uint32_t i = m_entries[a].m_box;
                for (size_t b = a + 1; b < end; ++b)
                {
                    const std::uint32_t j = m_entries[b].m_box;
                    if (!boxesOverlap(boxMin[i], boxMax[i], boxMin[j], boxMax[j]))
                    {
                        continue;
                    }
                    const klVector3 corner(std::max(boxMin[i][0], boxMin[j][0]),
                                           std::max(boxMin[i][1], boxMin[j][1]),
                                           std::max(boxMin[i][2], boxMin[j][2]));
                    if (key(cell(corner[0]), cell(corner[1]), cell(corner[2])) == m_entries[a].m_key)
                    {
                        ++pairs;
                    }
                }
            }
            begin = end;
        }
        return pairs;
    }

private:
    struct Entry
    {
        std::uint64_t m_key;
        std::uint32_t m_box;
    };

    int cell(float coordinate) const { return static_cast<int>(std::floor(coordinate * m_inverseCell)); }

    static std::uint64_t key(int x, int y, int z)
    {
        // 21 bits per axis, offset so that negative cells sort below positive ones.
        const auto lane = [](int v) { return static_cast<std::uint64_t>(v + (1 << 20)) & 0x1FFFFFu; };
        return (lane(x) << 42) | (lane(y) << 21) | lane(z);
    }

    float m_inverseCell;
    std::vector<Entry> m_entries;
};

#ifdef KELVRA_HAVE_ODE
/// ODE's sort-and-prune space over one ODE box per moving box; dSpaceCollide calls back for every pair of
/// overlapping boxes.
class OdeSortAndPrunePeer
{
public:
    OdeSortAndPrunePeer(const std::vector<klVector3>& boxMin, const std::vector<klVector3>& boxMax)
    {
        dInitODE2(0);
        m_space = dSweepAndPruneSpaceCreate(nullptr, dSAP_AXES_XYZ);
        for (size_t i = 0; i < boxMin.size(); ++i)
        {
            const klVector3 extent = boxMax[i] - boxMin[i];
            m_boxes.push_back(dCreateBox(m_space, (dReal)extent[0], (dReal)extent[1], (dReal)extent[2]));
        }
        place(boxMin, boxMax);
    }

    ~OdeSortAndPrunePeer()
    {
        dSpaceDestroy(m_space);
        dCloseODE();
    }

    OdeSortAndPrunePeer(const OdeSortAndPrunePeer&) = delete;
    OdeSortAndPrunePeer& operator=(const OdeSortAndPrunePeer&) = delete;

    long long step(const std::vector<klVector3>& boxMin, const std::vector<klVector3>& boxMax)
    {
        place(boxMin, boxMax);
        long long pairs = 0;
        dSpaceCollide(m_space, &pairs, &OdeSortAndPrunePeer::countPair);
        return pairs;
    }

private:
    void place(const std::vector<klVector3>& boxMin, const std::vector<klVector3>& boxMax)
    {
        for (size_t i = 0; i < m_boxes.size(); ++i)
        {
            const klVector3 centre = (boxMin[i] + boxMax[i]) * 0.5f;
            dGeomSetPosition(m_boxes[i], (dReal)centre[0], (dReal)centre[1], (dReal)centre[2]);
        }
    }

    static void countPair(void* data, dGeomID a, dGeomID b)
    {
        (void)a;
        (void)b;
        ++*static_cast<long long*>(data);
    }

    dSpaceID m_space;
    std::vector<dGeomID> m_boxes;
};
#endif

#ifdef KELVRA_HAVE_FCL
/// FCL's dynamic AABB tree manager: every step the moved objects' boxes are recomputed and their leaves
/// re-inserted, then the self-collision walk calls back for every overlapping pair.
class FclTreePeer
{
public:
    FclTreePeer(const std::vector<klVector3>& boxMin, const std::vector<klVector3>& boxMax)
    {
        for (size_t i = 0; i < boxMin.size(); ++i)
        {
            const klVector3 extent = boxMax[i] - boxMin[i];
            auto box = std::make_shared<fcl::Boxd>((double)extent[0], (double)extent[1], (double)extent[2]);
            m_objects.emplace_back(new fcl::CollisionObjectd(box));
        }
        place(boxMin, boxMax);
        for (const auto& object : m_objects)
        {
            m_objectPointers.push_back(object.get());
        }
        m_manager.registerObjects(m_objectPointers);
        m_manager.setup();
    }

    long long step(const std::vector<klVector3>& boxMin, const std::vector<klVector3>& boxMax)
    {
        place(boxMin, boxMax);
        // update() alone only refits the tree, which then degrades as boxes jump; this re-inserts every
        // leaf whose box changed, then balances incrementally.
        m_manager.update(m_objectPointers);
        long long pairs = 0;
        m_manager.collide(&pairs, &FclTreePeer::countPair);
        return pairs;
    }

private:
    void place(const std::vector<klVector3>& boxMin, const std::vector<klVector3>& boxMax)
    {
        for (size_t i = 0; i < m_objects.size(); ++i)
        {
            const klVector3 centre = (boxMin[i] + boxMax[i]) * 0.5f;
            m_objects[i]->setTranslation(
                fcl::Vector3d((double)centre[0], (double)centre[1], (double)centre[2]));
            m_objects[i]->computeAABB();
        }
    }

    static bool countPair(fcl::CollisionObjectd* a, fcl::CollisionObjectd* b, void* data)
    {
        (void)a;
        (void)b;
        ++*static_cast<long long*>(data);
        return false;
    }

    std::vector<std::unique_ptr<fcl::CollisionObjectd>> m_objects;
    std::vector<fcl::CollisionObjectd*> m_objectPointers;
    fcl::DynamicAABBTreeCollisionManagerd m_manager;
};
#endif
