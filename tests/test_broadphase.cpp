/*
 * Checks the dynamic box tree, the hashed pair cache and the two-tree broadphase, largely by
 * running random operations from fixed seeds and comparing the answers with brute-force
 * references. Tree leaves carry small integer ids packed into their payload pointers, and
 * collectors gather what a query reports, so results can be compared as sets whatever order a walk
 * takes. A recording dispatcher, a counting algorithm and a pair log show what the cache destroys,
 * releases and announces. Many randomized tests also count how often the interesting branches ran
 * and demand a minimum, so a draw added in the middle can shift those counts too.
 */
#include "collision/broadphase/klBroadphaseProxy.h"
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/broadphase/klDynamicAabbTree.h"
#include "collision/broadphase/klHashedOverlappingPairCache.h"
#include "collision/world/klCollisionAlgorithm.h"
#include "collision/world/klDispatcher.h"
#include "support/SeededRandom.h"
#include "support/klCountingAllocator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// ---------------------------------------------------------------------------------------------------------
// Shared helpers: seeded floats, boxes, a double-precision slab reference.

int uniformInt(std::mt19937& rng, int count)
{
    // The result lies in [0, count). count must be positive: zero would divide by zero, and a
    // negative value would turn into a huge unsigned one. The modulo favours low values very
    // slightly, which does not matter for picking test cases.
    return static_cast<int>(rng() % static_cast<unsigned int>(count));
}

klVector3 randomPoint(std::mt19937& rng, float lo, float hi)
{
    return klVector3(rangeFloat(rng, lo, hi), rangeFloat(rng, lo, hi), rangeFloat(rng, lo, hi));
}

// The low corner is drawn from the region and the extents are added to it, so a box may reach past
// regionSize by up to maxExtent. The callers pass a positive minExtent, so these boxes are neither
// inverted nor flat.
klAabbVolume randomBox(std::mt19937& rng, float regionSize, float minExtent, float maxExtent)
{
    const klVector3 corner = randomPoint(rng, 0.0f, regionSize);
    const klVector3 extent(rangeFloat(rng, minExtent, maxExtent), rangeFloat(rng, minExtent, maxExtent),
                           rangeFloat(rng, minExtent, maxExtent));
    return klAabbVolume(corner, corner + extent);
}

// Brute-force reference for overlap. The intervals are closed, so boxes that share just a face, an
// edge or a corner overlap. The test is a negated conjunction on purpose: a comparison with NaN is
// false, so a box with a NaN bound overlaps nothing.
bool boxesOverlap(const klAabbVolume& a, const klAabbVolume& b)
{
    for (int k = 0; k < 3; ++k)
    {
        if (!(a.m_min[k] <= b.m_max[k] && b.m_min[k] <= a.m_max[k]))
        {
            return false;
        }
    }
    return true;
}

// Closed comparison, so a box contains itself. As in boxesOverlap, a NaN bound on either side
// makes the answer false.
bool boxContains(const klAabbVolume& outer, const klAabbVolume& inner)
{
    for (int k = 0; k < 3; ++k)
    {
        if (!(outer.m_min[k] <= inner.m_min[k] && inner.m_max[k] <= outer.m_max[k]))
        {
            return false;
        }
    }
    return true;
}

// Exact comparison without a tolerance, for boxes that must be stored untouched or computed by the
// same float operations. A box with a NaN bound is not equal even to itself, so it cannot be
// checked this way.
bool boxEqual(const klAabbVolume& a, const klAabbVolume& b)
{
    for (int k = 0; k < 3; ++k)
    {
        if (a.m_min[k] != b.m_min[k] || a.m_max[k] != b.m_max[k])
        {
            return false;
        }
    }
    return true;
}

::testing::AssertionResult boxNear(const klAabbVolume& a, const klAabbVolume& b, float tolerance)
{
    for (int k = 0; k < 3; ++k)
    {
        if (std::fabs(a.m_min[k] - b.m_min[k]) > tolerance || std::fabs(a.m_max[k] - b.m_max[k]) > tolerance)
        {
            return ::testing::AssertionFailure()
                   << "(" << a.m_min[0] << "," << a.m_min[1] << "," << a.m_min[2] << ")-(" << a.m_max[0]
                   << "," << a.m_max[1] << "," << a.m_max[2] << ") vs (" << b.m_min[0] << "," << b.m_min[1]
                   << "," << b.m_min[2] << ")-(" << b.m_max[0] << "," << b.m_max[1] << "," << b.m_max[2]
                   << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

/// Slab data of one ray the way the collision world builds it: unit direction, 1e30 for zero components.
struct RayData
{
    // A segment of zero length makes the factor infinite, and zero times infinity is NaN, so
    // direction, inverse and length all come out NaN. The bad-input tests use that to build a
    // degenerate ray. For such a ray the signs are 0, because NaN < 0 is false.
    RayData(const klVector3& from, const klVector3& to)
        : m_from(from)
    {
        const klVector3 delta = to - from;
        m_direction = delta * (1.0f / std::sqrt(delta.length2()));
        for (int k = 0; k < 3; ++k)
        {
            m_invDir[k] = m_direction[k] == 0.0f ? 1e30f : 1.0f / m_direction[k];
            m_signs[k] = m_invDir[k] < 0.0f ? 1u : 0u;
        }
        // The projection of the segment on its own unit direction is its length: for a delta of
        // (3, 4, 0) the direction is (0.6, 0.8, 0), and 1.8 + 3.2 gives 5.
        m_length = m_direction.dot(delta);
    }

    klVector3 m_from;
    klVector3 m_direction;
    klVector3 m_invDir;
    unsigned int m_signs[3];
    float m_length;
};

// Three answers rather than two, so that callers can assert on the clear cases and pass over the
// ones that rounding decides. A caller checks HIT and MISS and leaves AMBIGUOUS alone.
enum class SlabAnswer
{
    HIT,
    MISS,
    AMBIGUOUS
};

/// Independent segment-box test in double precision: does origin + t * direction, 0 < t < length, pass
/// through the box grown by the cast box? Answers AMBIGUOUS within tolerance of a boundary, where float
/// rounding may decide either way.
SlabAnswer referenceSlab(const klAabbVolume& box, const RayData& ray, const klVector3& castMin,
                         const klVector3& castMax, double tolerance)
{
    double enter = 0.0;
    double leave = static_cast<double>(ray.m_length);
    bool nearBoundary = false;
    for (int k = 0; k < 3; ++k)
    {
        // Sweeping a box along the ray equals casting a point at a box grown by the opposite
        // corners of the cast box. With a box from 2 to 3 and a cast box from -0.5 to 0.75, the
        // grown slab runs from 2 - 0.75 = 1.25 to 3 + 0.5 = 3.5.
        const double lo = static_cast<double>(box.m_min[k]) - static_cast<double>(castMax[k]);
        const double hi = static_cast<double>(box.m_max[k]) - static_cast<double>(castMin[k]);
        const double o = static_cast<double>(ray.m_from[k]);
        const double d = static_cast<double>(ray.m_direction[k]);
        // A ray parallel to the slab cannot be divided by its direction, so the origin alone
        // decides. Clearly outside is a miss for the whole box; close to a face only marks the
        // result as doubtful, because another axis may still give a clear miss.
        if (d == 0.0)
        {
            if (o < lo - tolerance || o > hi + tolerance)
            {
                return SlabAnswer::MISS;
            }
            if (o < lo + tolerance || o > hi - tolerance)
            {
                nearBoundary = true;
            }
            continue;
        }
        double t0 = (lo - o) / d;
        double t1 = (hi - o) / d;
        // A negative direction meets the high face first, so the two parameters arrive in reverse
        // order. With lo = 1, hi = 2, o = 4 and d = -1 they are 3 and 2.
        if (t0 > t1)
        {
            std::swap(t0, t1);
        }
        // enter starts at 0 and leave at the ray's length, so narrowing them per axis also clips
        // the answer to the segment; a box behind the start or past the end leaves an empty
        // interval.
        enter = std::max(enter, t0);
        leave = std::min(leave, t1);
    }
    // A hit needs an interval longer than the tolerance and no parallel axis near a face. With a
    // tolerance of 0.001, entering at 2 and leaving at 2.0005 is neither a hit here nor a miss
    // below, and ends as AMBIGUOUS.
    if (leave - enter > tolerance && !nearBoundary)
    {
        return SlabAnswer::HIT;
    }
    if (enter - leave > tolerance)
    {
        return SlabAnswer::MISS;
    }
    return SlabAnswer::AMBIGUOUS;
}

// Adds one so that id 0 does not become a null pointer. The result is a number in pointer form and
// must never be dereferenced; id 7 travels as the value 8.
void* payloadOf(int id)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id) + 1);
}

// Undoes payloadOf, so it has a meaning just for leaves whose payload was made there. Broadphase
// leaves hold proxy pointers instead.
int idOf(const klAabbTreeNode* leaf)
{
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(leaf->m_data)) - 1;
}

// Keeps leaves and pairs in the order reported, duplicates included, so tests can compare orders
// or compare the size with that of a set to find a double report. The pointers belong to the tree.
struct LeafCollector : klAabbTreeCallback
{
    void processLeaf(const klAabbTreeNode* leaf) override { m_leaves.push_back(leaf); }

    void processPair(const klAabbTreeNode* leafA, const klAabbTreeNode* leafB) override
    {
        m_pairs.emplace_back(leafA, leafB);
    }

    std::vector<const klAabbTreeNode*> m_leaves;
    std::vector<std::pair<const klAabbTreeNode*, const klAabbTreeNode*>> m_pairs;
};

// Follows the child pointers with its own stack instead of asking the tree's queries, so it also
// finds leaves with NaN boxes and can judge those queries. An empty tree gives an empty vector.
// The heap-held stack copes with list-shaped trees, where recursion would go hundreds of calls
// deep.
std::vector<const klAabbTreeNode*> collectLeaves(const klDynamicAabbTree& tree)
{
    std::vector<const klAabbTreeNode*> leaves;
    std::vector<const klAabbTreeNode*> stack;
    if (tree.m_root)
    {
        stack.push_back(tree.m_root);
    }
    while (!stack.empty())
    {
        const klAabbTreeNode* node = stack.back();
        stack.pop_back();
        if (node->isLeaf())
        {
            leaves.push_back(node);
        }
        else
        {
            stack.push_back(node->m_children[0]);
            stack.push_back(node->m_children[1]);
        }
    }
    return leaves;
}

// ---------------------------------------------------------------------------------------------------------
// Dynamic AABB tree

struct TreeEntry
{
    // Node owned by the tree. The test expects it to stay the same node through every updateLeaf
    // until it is removed.
    klAabbTreeNode* m_leaf;
    // The exact box last asked for. The leaf's own box may be larger after an update with a
    // margin, so the two are compared by containment rather than equality.
    klAabbVolume m_requested;
};

// Every step applies one random operation and then validates the whole structure, so a failure
// names the step that broke it. The expensive comparisons of queries and pairs with brute force
// run on every 50th step.
TEST(DynamicAabbTree, RandomInsertMoveJumpRemoveKeepsInvariantsAndMatchesBruteForce)
{
    const float REGION = 100.0f;
    const float MARGIN = 0.1f;
    std::mt19937 rng(12345);
    klDynamicAabbTree tree;
    std::map<int, TreeEntry> entries;
    int nextId = 0;
    int queriesWithHits = 0;
    int reinsertedMoves = 0;
    int skippedMoves = 0;

    for (int step = 0; step < 4000; ++step)
    {
        const int op = uniformInt(rng, 100);
        // Of 100 rolls, 35 insert, 30 nudge, 15 jump, 17 remove and 3 rebalance. Insertions outrun
        // removals by about 18 in 100, so 4000 steps end near 720 leaves. While fewer than 8
        // entries exist each step inserts, so the other branches always have a leaf to pick.
        if (op < 35 || entries.size() < 8)
        {
            const klAabbVolume box = randomBox(rng, REGION, 0.5f, 6.0f);
            const int id = nextId++;
            entries[id] = TreeEntry{tree.insert(box, payloadOf(id)), box};
        }
        else
        {
            // The map is ordered by id, so the same draw picks the same entry in every run; a
            // container ordered by node address would not give that.
            auto it = entries.begin();
            std::advance(it, uniformInt(rng, static_cast<int>(entries.size())));
            TreeEntry& entry = it->second;
            if (op < 65)
            {
                // Small move with a velocity guess.
                const klVector3 delta = randomPoint(rng, -0.3f, 0.3f);
                const klVector3 velocity = delta * 2.0f;
                klAabbVolume moved(entry.m_requested.m_min + delta, entry.m_requested.m_max + delta);
                const klAabbVolume before = entry.m_leaf->m_volume;
                // The update gets a copy, so moved still holds the requested box for the checks
                // below whatever the call does to its argument.
                klAabbVolume grown = moved;
                const bool reinserted = tree.updateLeaf(entry.m_leaf, grown, velocity, MARGIN);
                if (reinserted)
                {
                    ++reinsertedMoves;
                    klAabbVolume expected(moved.m_min - klVector3(MARGIN, MARGIN, MARGIN),
                                          moved.m_max + klVector3(MARGIN, MARGIN, MARGIN));
                    // The margin goes on both sides, but the velocity stretches only the side it
                    // points to: 0.4 raises the maximum by 0.4, and -0.4 lowers the minimum by
                    // 0.4. The comparison below is exact, so the tree has to round to the same
                    // floats as margin first, velocity second.
                    for (int k = 0; k < 3; ++k)
                    {
                        (velocity[k] > 0.0f ? expected.m_max[k] : expected.m_min[k]) += velocity[k];
                    }
                    ASSERT_TRUE(boxEqual(entry.m_leaf->m_volume, expected));
                }
                else
                {
                    ++skippedMoves;
                    // A skipped move must leave the stored box untouched, and that box must still
                    // hold the new one. Otherwise queries on the leaf would lose overlaps of the
                    // moved object.
                    ASSERT_TRUE(boxEqual(entry.m_leaf->m_volume, before));
                    ASSERT_TRUE(boxContains(before, moved));
                }
                entry.m_requested = moved;
            }
            else if (op < 80)
            {
                const klAabbVolume box = randomBox(rng, REGION, 0.5f, 6.0f);
                // The two-argument form adds no margin, so the stored box has to equal the request
                // exactly, unlike after the nudges above.
                tree.updateLeaf(entry.m_leaf, box);
                ASSERT_TRUE(boxEqual(entry.m_leaf->m_volume, box));
                entry.m_requested = box;
            }
            else if (op < 97)
            {
                // The leaf pointer is read from the map entry, so the tree has to let go of the
                // leaf before the entry is erased. The reference entry dangles after the erase.
                tree.remove(entry.m_leaf);
                entries.erase(it);
            }
            else
            {
                // The argument runs from 0 to 7, so a rebalance with nothing to do is covered too.
                tree.rebalance(uniformInt(rng, 8));
            }
        }

        ASSERT_TRUE(tree.validate()) << "step " << step;
        ASSERT_EQ(tree.m_leafCount, static_cast<int>(entries.size()));

        if (step % 50 == 0)
        {
            // Every leaf is where the payload says and holds its requested box.
            std::set<const klAabbTreeNode*> inTree;
            for (const klAabbTreeNode* leaf : collectLeaves(tree))
            {
                inTree.insert(leaf);
            }
            for (const auto& [id, entry] : entries)
            {
                ASSERT_TRUE(inTree.count(entry.m_leaf));
                ASSERT_EQ(idOf(entry.m_leaf), id);
                ASSERT_TRUE(boxContains(entry.m_leaf->m_volume, entry.m_requested));
            }

            // Box query against brute force over the stored leaf boxes.
            const klAabbVolume query = randomBox(rng, REGION, 5.0f, 30.0f);
            LeafCollector collector;
            tree.queryVolume(tree.m_root, query, collector);
            // A multiset, so a leaf reported twice makes the comparison with the expected ids
            // fail; a plain set would hide it.
            std::multiset<int> found;
            for (const klAabbTreeNode* leaf : collector.m_leaves)
            {
                found.insert(idOf(leaf));
            }
            std::multiset<int> expected;
            for (const auto& [id, entry] : entries)
            {
                // Compares against the stored leaf box, not the requested one. The tree knows
                // nothing but the stored box, and a margin can make it overlap where the request
                // does not.
                if (boxesOverlap(entry.m_leaf->m_volume, query))
                {
                    expected.insert(id);
                }
            }
            ASSERT_EQ(found, expected);
            // Counts queries that had something to find, because two empty sets would agree even
            // if the query never reported anything.
            queriesWithHits += expected.empty() ? 0 : 1;

            // Pair search inside the tree against brute force: each overlapping pair once, never a leaf with
            // itself.
            LeafCollector pairCollector;
            tree.findOverlappingLeafPairs(tree.m_root, tree.m_root, pairCollector);
            std::multiset<std::pair<int, int>> foundPairs;
            for (const auto& [a, b] : pairCollector.m_pairs)
            {
                ASSERT_NE(a, b);
                // A pair may come in either order, so its ids are sorted first. std::minmax
                // returns references to its arguments, which are temporaries here, so the values
                // have to be copied within this same statement; keeping the result in an auto
                // variable would leave dangling references.
                foundPairs.insert(std::minmax(idOf(a), idOf(b)));
            }
            std::multiset<std::pair<int, int>> expectedPairs;
            for (auto i = entries.begin(); i != entries.end(); ++i)
            {
                // Starting at the entry after i yields each unordered pair once and never a leaf
                // with itself, which is just what the tree's search is held to.
                for (auto j = std::next(i); j != entries.end(); ++j)
                {
                    if (boxesOverlap(i->second.m_leaf->m_volume, j->second.m_leaf->m_volume))
                    {
                        expectedPairs.insert(std::minmax(i->first, j->first));
                    }
                }
            }
            ASSERT_EQ(foundPairs, expectedPairs);
        }
    }
    // Minimums for the branches that matter. If a change of seed, margin or move size made nearly
    // every update skip or reinsert, one half of the checks above would hardly run.
    EXPECT_GT(queriesWithHits, 20);
    EXPECT_GT(reinsertedMoves, 100);
    EXPECT_GT(skippedMoves, 50);

    // Shape: random insertion plus incremental rebalancing keeps the height logarithmic.
    const int leaves = tree.m_leafCount;
    ASSERT_GT(leaves, 100);
    // For 720 leaves log2 is about 9.5, rounded up to 10, so the height may reach 40. A tree that
    // had turned into a list would be hundreds of levels high.
    EXPECT_LE(tree.computeHeight(), 4 * static_cast<int>(std::ceil(std::log2(static_cast<double>(leaves)))));

    // Emptying the tree keeps it valid down to the last leaf.
    for (auto& [id, entry] : entries)
    {
        // The map keeps its entries while the tree empties, so its leaf pointers go stale one by
        // one; nothing reads an entry again after its removal.
        tree.remove(entry.m_leaf);
        ASSERT_TRUE(tree.validate());
    }
    EXPECT_EQ(tree.m_root, nullptr);
}

// Pins down the smallest tree: a single leaf is the root and has no parent. Removing it empties
// the tree but leaves the node in m_freeNode, and the next insertion has to return that same
// address.
TEST(DynamicAabbTree, FirstLeafIsRootAndLastRemovalCachesIt)
{
    klDynamicAabbTree tree;
    const klAabbVolume box(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    klAabbTreeNode* leaf = tree.insert(box, payloadOf(7));
    EXPECT_EQ(tree.m_root, leaf);
    EXPECT_TRUE(leaf->isLeaf());
    EXPECT_EQ(leaf->m_parent, nullptr);
    EXPECT_EQ(idOf(leaf), 7);
    tree.remove(leaf);
    EXPECT_EQ(tree.m_root, nullptr);
    EXPECT_EQ(tree.m_freeNode, leaf);
    EXPECT_EQ(tree.m_leafCount, 0);
    // The cached node is reused by the next creation.
    EXPECT_EQ(tree.insert(box, payloadOf(8)), leaf);
}

/// True when every leaf under node has a payload id below limit.
bool allIdsBelow(const klAabbTreeNode* node, int limit)
{
    // The node must not be null. The recursion stops at the first leaf whose id is too high, and
    // its depth is the height of the subtree.
    if (node->isLeaf())
    {
        return idOf(node) < limit;
    }
    return allIdsBelow(node->m_children[0], limit) && allIdsBelow(node->m_children[1], limit);
}

TEST(DynamicAabbTree, ReinsertLevelsKeepAMovedLeafNearItsDetachPoint)
{
    // Two clusters far apart: ids below 40 near the origin, the others around x = 1000. Each leaf of the
    // first cluster in turn is moved into the second one. Re-inserted from the root, it always joins the
    // second cluster; re-inserted from the node where its removal stopped changing boxes (0 levels up),
    // it stays among the first cluster's leaves whenever that node lies below the root.
    const int CLUSTER = 40;
    for (int levels : {-1, 0})
    {
        SCOPED_TRACE(levels);
        // The generator is seeded inside the loop, so both rounds build the same boxes and differ
        // just in m_reinsertLevels.
        std::mt19937 rng(99);
        klDynamicAabbTree tree;
        tree.m_reinsertLevels = levels;
        std::vector<klAabbTreeNode*> leaves;
        for (int i = 0; i < 2 * CLUSTER; ++i)
        {
            // Both clusters draw their boxes alike, and the second is shifted by 1000 on x
            // afterwards. The first spans about 0 to 24 on x and the second about 1000 to 1024, so
            // no box of one comes near the other.
            klAabbVolume box = randomBox(rng, 20.0f, 0.5f, 4.0f);
            if (i >= CLUSTER)
            {
                box.m_min[0] += 1000.0f;
                box.m_max[0] += 1000.0f;
            }
            leaves.push_back(tree.insert(box, payloadOf(i)));
        }
        int stayedNear = 0;
        for (int i = 0; i < CLUSTER; ++i)
        {
            // A shift of 1005 takes a box from the first cluster's range of 0 to 24 into 1005 to
            // 1029, in among the second cluster's boxes.
            klAabbVolume moved = leaves[static_cast<size_t>(i)]->m_volume;
            moved.m_min[0] += 1005.0f;
            moved.m_max[0] += 1005.0f;
            tree.updateLeaf(leaves[static_cast<size_t>(i)], moved);
            ASSERT_TRUE(tree.validate());
            const klAabbTreeNode* parent = leaves[static_cast<size_t>(i)]->m_parent;
            // With 80 leaves no leaf can be the root, so each moved leaf has a parent and a
            // sibling.
            ASSERT_NE(parent, nullptr);
            // The sibling is the subtree the insertion joined the leaf to, so its ids tell which
            // cluster the leaf landed in.
            const klAabbTreeNode* sibling =
                parent->m_children[parent->m_children[0] == leaves[static_cast<size_t>(i)] ? 1 : 0];
            // Leaves already moved count as the second cluster: give them ids of their own.
            leaves[static_cast<size_t>(i)]->m_data = payloadOf(CLUSTER + 100 + i);
            // Counts the leaf as staying near when every leaf beside it is an unmoved one of the
            // first cluster. A single id of 40 or more, which includes the new ids of leaves moved
            // in earlier rounds, shows that it joined the far group.
            stayedNear += allIdsBelow(sibling, CLUSTER) ? 1 : 0;
        }
        if (levels < 0)
        {
            EXPECT_EQ(stayedNear, 0);
        }
        else
        {
            // Some leaves must stay, not all of them: when the removal changes boxes all the way
            // up, the starting node is the root and the leaf goes to the far cluster after all.
            EXPECT_GT(stayedNear, 0);
        }
    }
}

TEST(DynamicAabbTreeDeathTest, RemoveAndUpdateAcceptOnlyLeavesOfTheTree)
{
#ifdef NDEBUG
    GTEST_SKIP() << "the preconditions are assertions, which release builds leave out";
#else
    klDynamicAabbTree tree;
    klDynamicAabbTree other;
    const klAabbVolume box(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    tree.insert(box, payloadOf(0));
    tree.insert(box, payloadOf(1));
    // A proper leaf, but of the other tree, so the check has to look at which tree a node belongs
    // to and not just at whether it is a leaf.
    klAabbTreeNode* foreign = other.insert(box, payloadOf(2));
    // With two leaves inserted the root is an internal node. Each death check runs its statement
    // in a child process, so the tree here never sees the bad call, and the validation at the end
    // applies to an unchanged tree.
    EXPECT_DEATH(tree.remove(tree.m_root), "leaf of this tree");
    EXPECT_DEATH(tree.updateLeaf(tree.m_root, box), "leaf of this tree");
    EXPECT_DEATH(tree.remove(foreign), "leaf of this tree");
    klAabbVolume moved = box;
    EXPECT_DEATH(tree.updateLeaf(foreign, moved, klVector3(), 0.05f), "leaf of this tree");
    EXPECT_TRUE(tree.validate());
#endif
}

// Holds the walk that takes a single leaf to the output of the general pair search, for leaves
// inside the tree and for one outside it. Callers may then swap one for the other without any
// change in the order in which pairs appear.
TEST(DynamicAabbTree, PairsWithOneLeafComeInThePairSearchsOrder)
{
    std::mt19937 rng(5150);
    klDynamicAabbTree tree;
    klDynamicAabbTree other;
    std::vector<klAabbTreeNode*> leaves;
    for (int i = 0; i < 300; ++i)
    {
        leaves.push_back(tree.insert(randomBox(rng, 40.0f, 0.5f, 6.0f), payloadOf(i)));
    }
    const klAabbTreeNode* outsider = other.insert(randomBox(rng, 40.0f, 0.5f, 12.0f), payloadOf(999));
    size_t pairs = 0;
    // The loop runs one index past the last leaf; that extra round uses the outsider.
    for (size_t i = 0; i <= leaves.size(); ++i)
    {
        // Every leaf of the tree against the tree (it meets itself), and a leaf of another tree.
        const klAabbTreeNode* leaf = i < leaves.size() ? leaves[i] : outsider;
        LeafCollector search;
        tree.findOverlappingLeafPairs(tree.m_root, leaf, search);
        LeafCollector walk;
        tree.findPairsWithLeaf(tree.m_root, leaf, walk);
        // Compares vectors and not sets, so the order of the pairs and which leaf comes first
        // within each pair have to agree as well.
        ASSERT_EQ(walk.m_pairs, search.m_pairs) << "leaf " << i;
        pairs += walk.m_pairs.size();
    }
    EXPECT_GT(pairs, 200u);
}

TEST(DynamicAabbTree, TopDownRebuildKeepsEveryLeafAndAnswerInAShallowTree)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(2718);
    klDynamicAabbTree tree;
    std::vector<klAabbTreeNode*> leaves;
    std::vector<klAabbVolume> boxes;
    for (int i = 0; i < 2000; ++i)
    {
        klAabbVolume box = randomBox(rng, 200.0f, 0.5f, 5.0f);
        // Hits the indices 7, 507, 1007 and 1507, so four of the 2000 boxes have a NaN in one
        // bound.
        if (i % 500 == 7)
        {
            box.m_min[1] = NaN; // a bad box must not break the splits
        }
        // Copies the previous box at 11, 311, 611 and so on, seven times in all. Since 11 is the
        // first such index, there is always a previous box, and none of those copied is a NaN box.
        if (i % 300 == 11)
        {
            box = boxes.empty() ? box : boxes.back(); // identical boxes tie on every key
        }
        boxes.push_back(box);
        leaves.push_back(tree.insert(box, payloadOf(i)));
    }
    // The height of the tree built one insertion at a time, taken before the rebuild so that the
    // new tree can be shown to be lower.
    const int heightBefore = tree.computeHeight();
    tree.rebuildTopDown();
    ASSERT_TRUE(tree.validate());
    EXPECT_EQ(tree.m_leafCount, 2000);
    // Surface-area splits part the leaves unevenly at times, but far from a list: within twice the
    // ceil(log2(2000)) + 1 levels of halving.
    EXPECT_LE(tree.computeHeight(), 24);
    EXPECT_LT(tree.computeHeight(), heightBefore);
    for (size_t i = 0; i < leaves.size(); ++i)
    {
        // Holders keep their leaf pointers across a rebuild, so the same nodes must still be in
        // the tree with their own payloads. New leaves with equal boxes would not do.
        ASSERT_TRUE(tree.holdsLeaf(leaves[i]));
        ASSERT_EQ(idOf(leaves[i]), static_cast<int>(i));
    }
    // Box queries and rays reach the same leaves as a brute-force test of every box.
    int reached = 0;
    for (int q = 0; q < 50; ++q)
    {
        const klAabbVolume query = randomBox(rng, 200.0f, 5.0f, 30.0f);
        LeafCollector collector;
        tree.queryVolume(tree.m_root, query, collector);
        std::set<int> got;
        for (const klAabbTreeNode* leaf : collector.m_leaves)
        {
            got.insert(idOf(leaf));
        }
        std::set<int> expected;
        for (size_t i = 0; i < boxes.size(); ++i)
        {
            // These leaves were inserted without a margin, so the boxes kept here equal the stored
            // ones and the two sets must match exactly. A NaN box overlaps nothing in the
            // reference, so the tree must not report it either.
            if (boxesOverlap(boxes[i], query))
            {
                expected.insert(static_cast<int>(i));
            }
        }
        ASSERT_EQ(got, expected);
        reached += static_cast<int>(got.size());
    }
    // The queries together must have found something, or the comparisons above would have matched
    // empty sets.
    EXPECT_GT(reached, 40);
    // The tree keeps working: moves and removals after the rebuild.
    for (size_t i = 0; i < leaves.size(); i += 3)
    {
        tree.updateLeaf(leaves[i], randomBox(rng, 200.0f, 0.5f, 5.0f));
    }
    // Removal takes the indices 1, 4, 7 and so on, while the moves took 0, 3, 6, so no removed
    // leaf is touched again and every third leaf keeps its place from the rebuild.
    for (size_t i = 1; i < leaves.size(); i += 3)
    {
        tree.remove(leaves[i]);
    }
    EXPECT_TRUE(tree.validate());
}

// Fixes the tie rule. The first two boxes are centred on x at -1.5 and 1.5, and the third at 0 is
// equally far from both. It must go to the second child, which then becomes an internal node
// holding the right box first and the new one after it.
TEST(DynamicAabbTree, EquallyCloseChildrenSendInsertionToSecondChild)
{
    klDynamicAabbTree tree;
    klAabbTreeNode* left =
        tree.insert(klAabbVolume(klVector3(-2.0f, 0.0f, 0.0f), klVector3(-1.0f, 1.0f, 1.0f)), payloadOf(0));
    klAabbTreeNode* right =
        tree.insert(klAabbVolume(klVector3(1.0f, 0.0f, 0.0f), klVector3(2.0f, 1.0f, 1.0f)), payloadOf(1));
    klAabbTreeNode* middle =
        tree.insert(klAabbVolume(klVector3(-0.5f, 0.0f, 0.0f), klVector3(0.5f, 1.0f, 1.0f)), payloadOf(2));
    ASSERT_TRUE(tree.validate());
    ASSERT_EQ(tree.m_root->m_children[0], left);
    const klAabbTreeNode* joined = tree.m_root->m_children[1];
    ASSERT_TRUE(joined->isInternal());
    EXPECT_EQ(joined->m_children[0], right);
    EXPECT_EQ(joined->m_children[1], middle);
}

// Boxes count as overlapping when they merely touch, in the pair search and in the volume query
// alike. If the two differed, a pair could be found in one way and denied in the other.
TEST(DynamicAabbTree, TouchingBoxesOverlapInQueryAndPairSearch)
{
    const klAabbVolume unit(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));

    struct TouchCase
    {
        const char* name;
        klVector3 offset;
        bool overlaps;
    };

    // Each offset moves a unit box by one edge length on one, two or three axes. The gap of 0.0001
    // in the last row is far above the spacing of floats near 1, about 0.0000001, so it survives
    // rounding and must separate the boxes.
    const TouchCase CASES[] = {
        {"shared face", klVector3(1.0f, 0.0f, 0.0f), true},
        {"shared edge", klVector3(1.0f, 1.0f, 0.0f), true},
        {"shared corner", klVector3(1.0f, 1.0f, 1.0f), true},
        {"gap", klVector3(1.0f, 1.0f, 1.0001f), false},
    };
    for (const TouchCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        klDynamicAabbTree tree;
        tree.insert(unit, payloadOf(0));
        const klAabbVolume other(unit.m_min + c.offset, unit.m_max + c.offset);
        tree.insert(other, payloadOf(1));
        LeafCollector pairs;
        tree.findOverlappingLeafPairs(tree.m_root, tree.m_root, pairs);
        EXPECT_EQ(pairs.m_pairs.size(), c.overlaps ? 1u : 0u);
        // A tree of one leaf, so the query starts at a root that is itself a leaf and has no
        // children to descend into.
        klDynamicAabbTree single;
        single.insert(unit, payloadOf(0));
        LeafCollector query;
        single.queryVolume(single.m_root, other, query);
        EXPECT_EQ(query.m_leaves.size(), c.overlaps ? 1u : 0u);
    }
}

// Two separate trees are searched against each other. The caller must be able to rely on the first
// leaf of each pair coming from the first tree, since a leaf itself does not say which tree holds
// it.
TEST(DynamicAabbTree, PairSearchBetweenTwoTreesReportsLeafOfFirstTreeFirst)
{
    std::mt19937 rng(99);
    klDynamicAabbTree treeA;
    klDynamicAabbTree treeB;
    std::set<const klAabbTreeNode*> leavesA;
    std::vector<klAabbTreeNode*> allA;
    std::vector<klAabbTreeNode*> allB;
    for (int i = 0; i < 200; ++i)
    {
        allA.push_back(treeA.insert(randomBox(rng, 40.0f, 0.5f, 4.0f), payloadOf(i)));
        leavesA.insert(allA.back());
        allB.push_back(treeB.insert(randomBox(rng, 40.0f, 0.5f, 4.0f), payloadOf(1000 + i)));
    }
    LeafCollector collector;
    treeA.findOverlappingLeafPairs(treeA.m_root, treeB.m_root, collector);
    std::set<std::pair<const klAabbTreeNode*, const klAabbTreeNode*>> found;
    for (const auto& p : collector.m_pairs)
    {
        // Membership is checked by address. Testing both halves of the pair is not needed: a pair
        // with its sides swapped would already fail here.
        ASSERT_TRUE(leavesA.count(p.first));
        // insert reports false for an element that is already present, which catches a pair that
        // is found along two paths.
        ASSERT_TRUE(found.insert(p).second) << "pair reported twice";
    }
    std::set<std::pair<const klAabbTreeNode*, const klAabbTreeNode*>> expected;
    for (klAabbTreeNode* a : allA)
    {
        for (klAabbTreeNode* b : allB)
        {
            if (boxesOverlap(a->m_volume, b->m_volume))
            {
                expected.insert({a, b});
            }
        }
    }
    EXPECT_EQ(found, expected);
    EXPECT_GT(expected.size(), 20u);
}

TEST(DynamicAabbTree, UpdateWithMarginKeepsOrGrowsStoredBox)
{
    struct MarginCase
    {
        const char* name;
        klAabbVolume box;
        klVector3 velocity;
        // Whether updateLeaf must report that the leaf was reinserted.
        bool moves;
        // The box the leaf must hold afterwards: the old one if the move was skipped, the grown
        // one otherwise.
        klAabbVolume stored;
    };

    const klAabbVolume start(klVector3(0.0f, 0.0f, 0.0f), klVector3(2.0f, 2.0f, 2.0f));
    // The last row shows the growth. The box (1, 0, 0)-(3, 2, 2) with margin 0.1 becomes (0.9,
    // -0.1, -0.1)-(3.1, 2.1, 2.1); the velocity (0.5, -0.25, 0) then raises the maximum x to 3.6
    // and lowers the minimum y to -0.35. The second row fixes that a box equal to the stored one
    // counts as inside.
    const MarginCase CASES[] = {
        {"inside", klAabbVolume(klVector3(0.5f, 0.5f, 0.5f), klVector3(1.5f, 1.5f, 1.5f)),
         klVector3(1.0f, 1.0f, 1.0f), false, start},
        {"equal counts as inside", start, klVector3(1.0f, 0.0f, 0.0f), false, start},
        {"out on +x, velocity +x -y", klAabbVolume(klVector3(1.0f, 0.0f, 0.0f), klVector3(3.0f, 2.0f, 2.0f)),
         klVector3(0.5f, -0.25f, 0.0f), true,
         klAabbVolume(klVector3(0.9f, -0.35f, -0.1f), klVector3(3.6f, 2.1f, 2.1f))},
    };
    for (const MarginCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        klDynamicAabbTree tree;
        klAabbTreeNode* leaf = tree.insert(start, payloadOf(0));
        // A second leaf gives the tree an internal node, so a reinsertion really detaches the leaf
        // and joins it again.
        tree.insert(klAabbVolume(klVector3(5.0f, 5.0f, 5.0f), klVector3(6.0f, 6.0f, 6.0f)), payloadOf(1));
        klAabbVolume volume = c.box;
        EXPECT_EQ(tree.updateLeaf(leaf, volume, c.velocity, 0.1f), c.moves);
        // A tolerance is needed because the sums the tree forms, such as 3 + 0.1 + 0.5, need not
        // round to the same float as the literal 3.6f.
        EXPECT_TRUE(boxNear(leaf->m_volume, c.stored, 1e-6f));
        EXPECT_TRUE(tree.validate());
    }
}

// Compares each ray with every leaf through the double-precision reference. Clear hits have to be
// reported and clear misses must not be; what lies within 0.001 of a boundary is left open, since
// the tree works in floats.
TEST(DynamicAabbTree, RayCastVisitsExactlyTheCrossedBoxes)
{
    std::mt19937 rng(4242);
    klDynamicAabbTree tree;
    std::vector<klAabbTreeNode*> leaves;
    for (int i = 0; i < 600; ++i)
    {
        leaves.push_back(tree.insert(randomBox(rng, 100.0f, 0.5f, 8.0f), payloadOf(i)));
    }
    // The first cast box is a point, so the ray is a plain line. The second is uneven on y, from
    // -0.25 to 0.75, so mixing up its two corners would change the answers.
    const klVector3 castBoxes[2][2] = {{klVector3(), klVector3()},
                                       {klVector3(-0.5f, -0.25f, -1.0f), klVector3(0.5f, 0.75f, 1.0f)}};
    int hits = 0;
    int misses = 0;
    for (int r = 0; r < 400; ++r)
    {
        // The range reaches 10 beyond the region of the box corners on both sides, so rays start
        // and end outside the tree as well as inside it.
        klVector3 from = randomPoint(rng, -10.0f, 110.0f);
        klVector3 to = randomPoint(rng, -10.0f, 110.0f);
        if (r % 4 == 0)
        {
            // Axis-aligned rays exercise the 1e30 stand-in for 1/0.
            to = from;
            to[r % 3] += (r % 8 == 0 ? -1.0f : 1.0f) * rangeFloat(rng, 10.0f, 100.0f);
        }
        const RayData ray(from, to);
        // Odd rays sweep the uneven box and even ones a point. The axis-aligned rays have r
        // divisible by 4, so they are point casts.
        const klVector3& castMin = castBoxes[r % 2][0];
        const klVector3& castMax = castBoxes[r % 2][1];
        LeafCollector collector;
        tree.castRay(tree.m_root, ray.m_from, ray.m_invDir, ray.m_signs, ray.m_length, castMin, castMax,
                     collector);
        std::set<const klAabbTreeNode*> visited(collector.m_leaves.begin(), collector.m_leaves.end());
        // Checked before the per-leaf comparison, because that one works on the set and would not
        // notice a leaf reported twice.
        ASSERT_EQ(visited.size(), collector.m_leaves.size()) << "a leaf was reported twice";
        for (const klAabbTreeNode* leaf : leaves)
        {
            const SlabAnswer answer = referenceSlab(leaf->m_volume, ray, castMin, castMax, 1e-3);
            if (answer == SlabAnswer::HIT)
            {
                ++hits;
                ASSERT_TRUE(visited.count(leaf)) << "ray " << r << " missed a crossed box";
            }
            else if (answer == SlabAnswer::MISS)
            {
                ++misses;
                ASSERT_FALSE(visited.count(leaf)) << "ray " << r << " reported a box it does not cross";
            }
        }
    }
    // 400 rays against 600 boxes give 240000 answers. The two minimums make sure that both clear
    // outcomes occurred in quantity and that not nearly everything fell into the ambiguous band.
    EXPECT_GT(hits, 300);
    EXPECT_GT(misses, 10000);
}

#if defined(__SSE2__)
// Ranks each entered lane and compares with the sort. With entries 1, 2, 3, 4 and hits 5, which is
// lanes 0 and 2, the farther lane 2 gets rank 0, lane 0 gets rank 1, and the lanes 1 and 3 that
// were not entered get 4.
TEST(DynamicAabbTree, LaneRanksGiveTheSortsOrderWithTiesAndSignedZeros)
{
    // The four-wide walk places entered lanes on its stack by rank; the order must be the sort's (farthest
    // first, the lower lane farther on a tie) for every set of entered lanes, with ties among any of them.
    const float patterns[][4] = {{1.0f, 2.0f, 3.0f, 4.0f},     {4.0f, 3.0f, 2.0f, 1.0f},
                                 {2.0f, 2.0f, 2.0f, 2.0f},     {1.0f, 3.0f, 1.0f, 3.0f},
                                 {-0.0f, 0.0f, -1.0f, 0.0f},   {5.0f, -2.0f, 5.0f, 7.0f},
                                 {-1e30f, 1e30f, -1e30f, 0.5f}};
    // Lane numbers stand in for the children, so the sorted output can be compared directly with
    // the lane found for each rank.
    const int lanes[4] = {0, 1, 2, 3};
    for (const float* enters : patterns)
    {
        // Goes through each non-empty set of four lanes as a bit mask. Zero is left out because at
        // least one lane has to be entered for there to be an order.
        for (int hits = 1; hits < 16; ++hits)
        {
            // Turns the bit mask into a vector mask, all ones for an entered lane. _mm_set_epi32
            // takes the highest lane first, which is why bit 8 leads.
            const __m128 hit = _mm_castsi128_ps(
                _mm_set_epi32(hits & 8 ? -1 : 0, hits & 4 ? -1 : 0, hits & 2 ? -1 : 0, hits & 1 ? -1 : 0));
            // The aligned store below needs a 16-byte boundary, which a plain array of integers
            // does not promise.
            alignas(16) std::int32_t ranks[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(ranks), klRankEnteredLanes(_mm_loadu_ps(enters), hit));
            // One slot more than there are lanes, so that the check of the place after the last
            // rank stays in bounds when four lanes are entered.
            int byRank[5] = {-1, -1, -1, -1, -1};
            for (int lane = 0; lane < 4; ++lane)
            {
                ASSERT_TRUE(ranks[lane] >= 0 && ranks[lane] <= 4);
                // Rank 4 is reserved for lanes that were not entered, so such a lane can never
                // take a place among the real ones.
                ASSERT_EQ(ranks[lane] == 4, ((hits >> lane) & 1) == 0) << "lane " << lane << " hits " << hits;
                if (ranks[lane] < 4)
                {
                    ASSERT_EQ(byRank[ranks[lane]], -1) << "two lanes share a rank, hits " << hits;
                    byRank[ranks[lane]] = lane;
                }
            }
            float sortedEnter[4];
            // Fills in the answer for a single entered lane up front. The sort is called only for
            // two or more lanes and then overwrites it.
            int sortedLane[4] = {lanes[klLowestBit4(hits)], -1, -1, -1};
            sortedEnter[0] = enters[sortedLane[0]];
            // Clearing the lowest set bit leaves zero just when one bit was set: 4 & 3 is 0, while
            // 6 & 5 is 4.
            const int count = (hits & (hits - 1)) == 0
                                  ? 1
                                  : klSortEnteredLanes(hits, enters, lanes, sortedEnter, sortedLane);
            for (int k = 0; k < count; ++k)
            {
                EXPECT_EQ(byRank[k], sortedLane[k]) << "place " << k << " hits " << hits;
            }
            // The loop showed that the ranks from 0 to count - 1 are taken in the sort's order;
            // nothing may follow them, so the ranks have no gap.
            EXPECT_EQ(byRank[count], -1);
        }
    }
}
#endif

TEST(DynamicAabbTree, FourWideCopyFollowsEveryChangeAndKeepsTheBinaryWalksAnswers)
{
    // The four-wide copy the ray walks read must match the tree after every kind of change: a stale one
    // would report removed leaves or miss moved ones. Each ray runs on the copy and on the binary walk, once
    // reporting every crossed box and once cut at the nearest entry, as a closest-hit visitor does.
    std::mt19937 rng(99);
    klDynamicAabbTree tree;
    std::vector<klAabbTreeNode*> leaves;
    const auto checkRays = [&](const char* stage)
    {
        SCOPED_TRACE(stage);
        // The copy exists from two leaves on. With none or one there is no internal node to widen,
        // and the walk still has to give the right answer.
        ASSERT_EQ(tree.wideNodes() != nullptr, tree.m_leafCount >= 2);
        for (int r = 0; r < 40; ++r)
        {
            const RayData data(randomPoint(rng, -10.0f, 60.0f), randomPoint(rng, -10.0f, 60.0f));
            // Alternates between a plain ray and a swept box, so both are checked at each stage.
            const klVector3 castHalf = r % 2 ? klVector3(0.5f, 0.25f, 1.0f) : klVector3();
            const klRaySlabs ray(data.m_from, data.m_invDir, -castHalf, castHalf);
            std::set<const klAabbTreeNode*> expected;
            // Starts at the full length, so a ray that enters no box expects exactly that value
            // from the shortened walks too.
            float nearest = data.m_length;
            for (const klAabbTreeNode* leaf : leaves)
            {
                float enter = 0.0f;
                // The reference uses the library's own test for a single box. Both walks can
                // therefore be held to exact equality, without the ambiguous band that the
                // double-precision reference needs.
                if (klRayEntersBox(leaf->m_volume, ray, data.m_length, enter))
                {
                    expected.insert(leaf);
                    // A ray that starts inside a box has its entry behind the start, so the
                    // negative value is clamped to zero.
                    nearest = std::min(nearest, std::max(enter, 0.0f));
                }
            }
            std::vector<const klAabbTreeNode*> wide;
            std::vector<const klAabbTreeNode*> binary;
            // Both walks hand over each leaf's own payload (the copy keeps one per leaf lane).
            int wrongPayloads = 0;
            // The wide copy answers this call. The leaves are kept with repeats so that the size
            // can be compared with the set below, and each payload is checked against the leaf it
            // came with.
            tree.walkRay(ray, data.m_length,
                         [&](const klAabbTreeNode* leaf, void* payload)
                         {
                             wide.push_back(leaf);
                             wrongPayloads += payload != leaf->m_data ? 1 : 0;
                         });
            klWalkRay(tree.m_root, ray, data.m_length,
                      [&](const klAabbTreeNode* leaf, void* payload)
                      {
                          binary.push_back(leaf);
                          wrongPayloads += payload != leaf->m_data ? 1 : 0;
                      });
            EXPECT_EQ(wrongPayloads, 0) << "ray " << r;
            EXPECT_EQ(std::set<const klAabbTreeNode*>(wide.begin(), wide.end()), expected) << "ray " << r;
            EXPECT_EQ(wide.size(), expected.size()) << "a leaf was reported twice";
            EXPECT_EQ(std::set<const klAabbTreeNode*>(binary.begin(), binary.end()), expected);
            // Round 0 walks the wide copy and round 1 the binary tree. Both must end at the same
            // nearest entry, although they may meet the leaves in different orders.
            for (int walk = 0; walk < 2; ++walk)
            {
                float length = data.m_length;
                float closest = data.m_length;
                const auto cut = [&](const klAabbTreeNode* leaf, void*)
                {
                    float enter = 0.0f;
                    // Tests the box again with the length as it is now, because a leaf can be
                    // handed over after a nearer one has already cut the ray.
                    if (klRayEntersBox(leaf->m_volume, ray, length, enter))
                    {
                        closest = std::min(closest, std::max(enter, 0.0f));
                        // closest becomes 0 when the ray starts inside a box; the floor keeps the
                        // remaining length positive.
                        length = std::max(closest, 1e-6f);
                    }
                };
                if (walk == 0)
                {
                    tree.walkRay(ray, length, cut);
                }
                else
                {
                    klWalkRay(tree.m_root, ray, length, cut);
                }
                EXPECT_EQ(closest, nearest) << "ray " << r << (walk == 0 ? " on the wide copy" : " binary");
            }
        }
    };
    checkRays("empty");
    // The small counts sit around the points where a node of four lanes fills up: 4 fits exactly,
    // 5 needs another node, and 17 is one more than two full levels of four hold.
    for (int count : {1, 2, 3, 4, 5, 9, 17, 300})
    {
        while (static_cast<int>(leaves.size()) < count)
        {
            leaves.push_back(tree.insert(randomBox(rng, 50.0f, 0.5f, 6.0f), payloadOf(int(leaves.size()))));
        }
        checkRays("inserted");
    }
    for (int i = 0; i < 100; ++i)
    {
        tree.updateLeaf(leaves[i], randomBox(rng, 50.0f, 0.5f, 6.0f));
    }
    checkRays("updated");
    klAabbVolume grown = leaves[5]->m_volume;
    grown.m_max += klVector3(20.0f, 0.0f, 0.0f);
    // The box sticks out of its stored one by 20 on x, so the update must report a reinsertion.
    // Were it skipped, the stage that follows would test an unchanged tree.
    ASSERT_TRUE(tree.updateLeaf(leaves[5], grown, klVector3(1.0f, 0.0f, 0.0f), 0.1f));
    checkRays("grown with a margin");
    for (int i = 0; i < 150; ++i)
    {
        tree.remove(leaves.back());
        leaves.pop_back();
    }
    checkRays("removed");
    tree.rebalance(50);
    checkRays("rebalanced");
    tree.rebuildTopDown();
    checkRays("rebuilt");
    // Goes down to a single leaf, where the wide copy has to disappear again; a leftover copy
    // would still name removed leaves.
    while (leaves.size() > 1)
    {
        tree.remove(leaves.back());
        leaves.pop_back();
    }
    checkRays("one leaf left");
    tree.clear();
    // The pointers are stale once the tree is cleared, and checkRays reads the box of each leaf
    // listed here.
    leaves.clear();
    checkRays("cleared");
}

// The interval in which the ray is inside the box must overlap the open range from 0 to the
// length. Merely touching an end is no hit, unlike the touching boxes in a volume query.
TEST(DynamicAabbTree, RayIntervalTouchingZeroOrLengthIsNotAHit)
{
    klDynamicAabbTree tree;
    tree.insert(klAabbVolume(klVector3(1.0f, 1.0f, 1.0f), klVector3(2.0f, 2.0f, 2.0f)), payloadOf(0));

    struct EndCase
    {
        const char* name;
        klVector3 from;
        klVector3 to;
        bool hit;
    };

    // The coordinates of the touching rows are exact in binary, so they are decided without
    // rounding. In the first the box is entered at 1, which is the ray's length; in the third it
    // is left at 0. In the parallel row the y offsets -1.5 and -0.5 times 1e30 are both hugely
    // negative, so the box lies behind the start.
    const EndCase CASES[] = {
        {"box starts exactly at the ray's length", klVector3(0.0f, 1.5f, 1.5f), klVector3(1.0f, 1.5f, 1.5f),
         false},
        {"box starts just before the end", klVector3(0.0f, 1.5f, 1.5f), klVector3(1.001f, 1.5f, 1.5f), true},
        {"box ends exactly at the start", klVector3(2.0f, 1.5f, 1.5f), klVector3(4.0f, 1.5f, 1.5f), false},
        {"start inside the box", klVector3(1.5f, 1.5f, 1.5f), klVector3(4.0f, 1.5f, 1.5f), true},
        {"parallel outside the slab", klVector3(0.0f, 2.5f, 1.5f), klVector3(4.0f, 2.5f, 1.5f), false},
        {"reversed, ends at the start", klVector3(1.0f, 1.5f, 1.5f), klVector3(-3.0f, 1.5f, 1.5f), false},
    };
    for (const EndCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        const RayData ray(c.from, c.to);
        LeafCollector collector;
        tree.castRay(tree.m_root, ray.m_from, ray.m_invDir, ray.m_signs, ray.m_length, klVector3(),
                     klVector3(), collector);
        EXPECT_EQ(collector.m_leaves.size(), c.hit ? 1u : 0u);
    }
}

TEST(DynamicAabbTree, DeepTreeGrowsEveryWorkStackWithoutLosingEntries)
{
    // Identical boxes tie at every level, so each insertion descends the second-child path: a list-shaped
    // tree 400 levels deep, far beyond the 128-entry stacks.
    const int LEAVES = 400;
    klDynamicAabbTree tree;
    const klAabbVolume box(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    for (int i = 0; i < LEAVES; ++i)
    {
        tree.insert(box, payloadOf(i));
    }
    ASSERT_TRUE(tree.validate());
    // Confirms that the tree really is a list. If insertion began to balance equal boxes, the rest
    // would still pass but would no longer overflow the fixed stacks.
    ASSERT_GE(tree.computeHeight(), LEAVES);

    LeafCollector rayHits;
    const RayData ray(klVector3(-1.0f, 0.5f, 0.5f), klVector3(2.0f, 0.5f, 0.5f));
    tree.castRay(tree.m_root, ray.m_from, ray.m_invDir, ray.m_signs, ray.m_length, klVector3(), klVector3(),
                 rayHits);
    // Ray, box and pair queries each meet all the leaves, since the boxes are identical. An entry
    // dropped while a stack grows shows as a short count, and one copied twice as a difference
    // between the set and the list.
    EXPECT_EQ(std::set<const klAabbTreeNode*>(rayHits.m_leaves.begin(), rayHits.m_leaves.end()).size(),
              static_cast<size_t>(LEAVES));
    EXPECT_EQ(rayHits.m_leaves.size(), static_cast<size_t>(LEAVES));

    LeafCollector queryHits;
    tree.queryVolume(tree.m_root, box, queryHits);
    EXPECT_EQ(queryHits.m_leaves.size(), static_cast<size_t>(LEAVES));

    LeafCollector pairs;
    tree.findOverlappingLeafPairs(tree.m_root, tree.m_root, pairs);
    std::set<std::pair<int, int>> unique;
    for (const auto& [a, b] : pairs.m_pairs)
    {
        unique.insert(std::minmax(idOf(a), idOf(b)));
    }
    // Every two leaves overlap, so the search has to report 400 * 399 / 2 = 79800 pairs.
    EXPECT_EQ(pairs.m_pairs.size(), static_cast<size_t>(LEAVES * (LEAVES - 1) / 2));
    EXPECT_EQ(unique.size(), pairs.m_pairs.size());

    // Rebalancing reshapes the list without breaking it.
    tree.rebalance(-1);
    EXPECT_TRUE(tree.validate());
}

TEST(DynamicAabbTree, BadBoxesAndRaysNeverBreakTheTree)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float INF = std::numeric_limits<float>::infinity();
    const float BIG = std::numeric_limits<float>::max();
    std::mt19937 rng(7);
    klDynamicAabbTree tree;
    std::vector<klAabbTreeNode*> valid;
    std::vector<klAabbTreeNode*> bad;
    // In order: NaN everywhere, NaN in some bounds, infinite, so large that the extent overflows a
    // float, a single point, and inverted with the minimum above the maximum.
    const klAabbVolume BAD_BOXES[] = {
        klAabbVolume(klVector3(NaN, NaN, NaN), klVector3(NaN, NaN, NaN)),
        klAabbVolume(klVector3(0.0f, NaN, 0.0f), klVector3(1.0f, 1.0f, NaN)),
        klAabbVolume(klVector3(-INF, -INF, -INF), klVector3(INF, INF, INF)),
        klAabbVolume(klVector3(-BIG, -BIG, -BIG), klVector3(BIG, BIG, BIG)),
        klAabbVolume(klVector3(5.0f, 5.0f, 5.0f), klVector3(5.0f, 5.0f, 5.0f)),
        klAabbVolume(klVector3(3.0f, 3.0f, 3.0f), klVector3(1.0f, 1.0f, 1.0f)),
    };
    for (int i = 0; i < 300; ++i)
    {
        // Every tenth insertion is bad, which gives 30 bad and 270 ordinary leaves, with the bad
        // ones mixed in among the ancestors of good ones.
        if (i % 10 == 0)
        {
            bad.push_back(tree.insert(BAD_BOXES[(i / 10) % 6], payloadOf(i)));
        }
        else
        {
            valid.push_back(tree.insert(randomBox(rng, 50.0f, 0.5f, 5.0f), payloadOf(i)));
        }
        ASSERT_TRUE(tree.validate());
    }
    for (int i = 0; i < 200; ++i)
    {
        // Good leaves can receive bad boxes here and bad leaves good ones, so the two lists no
        // longer tell what a leaf holds. The checks below judge each leaf by its present box.
        klAabbTreeNode* leaf = (i % 3 == 0) ? bad[i % bad.size()] : valid[i % valid.size()];
        klAabbVolume box = (i % 2 == 0) ? BAD_BOXES[i % 6] : randomBox(rng, 50.0f, 0.5f, 5.0f);
        if (i % 4 == 0)
        {
            tree.updateLeaf(leaf, box);
        }
        else
        {
            tree.updateLeaf(leaf, box, klVector3(NaN, 1.0f, -1.0f), 0.05f);
        }
        ASSERT_TRUE(tree.validate());
    }
    tree.rebalance(-1);
    ASSERT_TRUE(tree.validate());

    // Every valid leaf stays reachable: a NaN box never spreads into its ancestors.
    const klAabbVolume everything(klVector3(-1e6f, -1e6f, -1e6f), klVector3(1e6f, 1e6f, 1e6f));
    LeafCollector query;
    tree.queryVolume(tree.m_root, everything, query);
    const std::set<const klAabbTreeNode*> found(query.m_leaves.begin(), query.m_leaves.end());
    // Takes the leaves from the child pointers and not from a query, so a leaf that has become
    // unreachable through its ancestors' boxes is still looked at.
    for (const klAabbTreeNode* leaf : collectLeaves(tree))
    {
        const klAabbVolume& v = leaf->m_volume;
        bool finite = true;
        for (int k = 0; k < 3; ++k)
        {
            // Picks the leaves that the query is bound to find: ordered, finite and well inside
            // the query box. The limit of one million also leaves out boxes that span the float
            // range.
            finite = finite && std::isfinite(v.m_min[k]) && std::isfinite(v.m_max[k]) &&
                     v.m_min[k] <= v.m_max[k] && v.m_min[k] > -1e6f && v.m_max[k] < 1e6f;
        }
        if (finite)
        {
            EXPECT_TRUE(found.count(leaf));
        }
    }
    LeafCollector pairs;
    tree.findOverlappingLeafPairs(tree.m_root, tree.m_root, pairs);
    for (const auto& [a, b] : pairs.m_pairs)
    {
        // A one-way check: what is reported must overlap. The reference is false for NaN, so a
        // pair with a NaN box fails here.
        EXPECT_TRUE(boxesOverlap(a->m_volume, b->m_volume));
    }

    // Rays report only leaves with real boxes, whatever the NaN boxes hold on the other axes.
    int rayLeaves = 0;
    for (int r = 0; r < 200; ++r)
    {
        const RayData ray(randomPoint(rng, -5.0f, 55.0f), randomPoint(rng, -5.0f, 55.0f));
        LeafCollector collector;
        tree.castRay(tree.m_root, ray.m_from, ray.m_invDir, ray.m_signs, ray.m_length, klVector3(),
                     klVector3(), collector);
        for (const klAabbTreeNode* leaf : collector.m_leaves)
        {
            ++rayLeaves;
            for (int k = 0; k < 3; ++k)
            {
                // Looks at all three axes, since a box with NaN on one axis could still be crossed
                // on the two others.
                ASSERT_FALSE(std::isnan(leaf->m_volume.m_min[k]) || std::isnan(leaf->m_volume.m_max[k]));
            }
        }
    }
    EXPECT_GT(rayLeaves, 100);

    // Zero-length and NaN rays: the world turns a zero segment into a NaN direction; nothing is hit.
    const unsigned int signs[3] = {0, 0, 0};
    const klVector3 nanVector(NaN, NaN, NaN);
    LeafCollector nanRay;
    // Comparisons with NaN are false, so a walk that asked whether the ray misses a box would let
    // it into each of them. The result must be empty instead.
    tree.castRay(tree.m_root, klVector3(10.0f, 10.0f, 10.0f), nanVector, signs, NaN, klVector3(), klVector3(),
                 nanRay);
    EXPECT_TRUE(nanRay.m_leaves.empty());
    // The same kind of input reached through RayData, whose division by a zero length produces the
    // NaN values.
    const RayData zeroLength(klVector3(10.0f, 10.0f, 10.0f), klVector3(10.0f, 10.0f, 10.0f));
    LeafCollector zeroRay;
    tree.castRay(tree.m_root, zeroLength.m_from, zeroLength.m_invDir, zeroLength.m_signs, zeroLength.m_length,
                 klVector3(), klVector3(), zeroRay);
    EXPECT_TRUE(zeroRay.m_leaves.empty());
    const klVector3 huge(1e30f, 1e30f, 1e30f);
    LeafCollector hugeRay;
    // Offsets near the largest float times 1e30 overflow to infinity. The call just has to return;
    // no result is asserted.
    tree.castRay(tree.m_root, klVector3(-BIG, -BIG, -BIG), huge, signs, INF, klVector3(), klVector3(),
                 hugeRay);

    // collectLeaves returns its own vector, so leaves can be removed while the loop runs over it.
    // The cast merely undoes the const that the collector adds to nodes of this non-const tree.
    for (const klAabbTreeNode* leaf : collectLeaves(tree))
    {
        tree.remove(const_cast<klAabbTreeNode*>(leaf));
        ASSERT_TRUE(tree.validate());
    }
}

// ---------------------------------------------------------------------------------------------------------
// A tiny dispatcher and algorithm that record what the pair cache hands back.

class RecordingDispatcher : public klDispatcher
{
public:
    // Frees storage that was never handed back. No algorithm destructor runs here, so those
    // objects do not add to a test's destroyed count.
    ~RecordingDispatcher() override
    {
        for (void* p : m_live)
        {
            std::free(p);
        }
    }

    klCollisionAlgorithm* createAlgorithmFor(klCollisionObject*, klCollisionObject*,
                                             klContactManifold*) override
    {
        return nullptr;
    }

    klContactManifold* acquireManifold(const klCollisionObject*, const klCollisionObject*) override
    {
        return nullptr;
    }

    void returnManifold(klContactManifold*) override {}

    void resetManifold(klContactManifold*) override {}

    bool shouldCollide(const klCollisionObject*, const klCollisionObject*) override { return true; }

    bool shouldRespond(const klCollisionObject*, const klCollisionObject*) override { return true; }

    void dispatchAllCollisionPairs(klOverlappingPairCache*, klDispatcherInfo&, klDispatcher*) override {}

    int getManifoldCount() const override { return 0; }

    klContactManifold* getManifold(int) override { return nullptr; }

    klContactManifold** getManifoldData() override { return nullptr; }

    void* allocateAlgorithmStorage(int size) override
    {
        // Plain malloc storage without construction. The address stays in m_live until it is
        // released, so an empty set at the end of a test means that nothing leaked.
        void* p = std::malloc(static_cast<size_t>(size));
        m_live.insert(p);
        return p;
    }

    void releaseAlgorithmStorage(void* pointer) override
    {
        // Logs the pointer before looking it up, so an unknown or repeated release shows in the
        // log, while free still runs once at most for each live block.
        m_released.push_back(pointer);
        if (m_live.erase(pointer) == 1)
        {
            std::free(pointer);
        }
    }

    std::set<void*> m_live;
    std::vector<void*> m_released;
};

// Tells the two halves of destruction apart: the counter shows that the destructor ran, and the
// dispatcher's log shows that the storage came back.
class CountingAlgorithm : public klCollisionAlgorithm
{
public:
    CountingAlgorithm(const klCollisionAlgorithmSetup& setup, int* destroyed)
        : klCollisionAlgorithm(setup)
        , m_destroyed(destroyed)
    {
    }

    ~CountingAlgorithm() override { ++*m_destroyed; }

    void generateContacts(klCollisionObject*, klCollisionObject*, const klDispatcherInfo&,
                          klManifoldResult*) override
    {
    }

    float calculateTimeOfImpact(klCollisionObject*, klCollisionObject*, const klDispatcherInfo&,
                                klManifoldResult*) override
    {
        return 1.0f;
    }

    void collectManifolds(klManifoldArray&) override {}

    // Points at a counter of the test, which must outlive the algorithm because the destructor
    // writes to it.
    int* m_destroyed;
};

// Builds the algorithm in storage from the dispatcher, so it has to be taken down by an explicit
// destructor call followed by releaseAlgorithmStorage. A delete expression would not pair with
// this allocation.
klCollisionAlgorithm* makeAlgorithm(RecordingDispatcher& dispatcher, int* destroyed)
{
    void* storage = dispatcher.allocateAlgorithmStorage(sizeof(CountingAlgorithm));
    return new (storage) CountingAlgorithm(klCollisionAlgorithmSetup(&dispatcher, nullptr), destroyed);
}

/// Observer that logs every call it receives with the proxy ids in the order given.
class PairLog : public klOverlappingPairCallback
{
public:
    klProxyPair* addPair(klBroadphaseProxy* a, klBroadphaseProxy* b) override
    {
        // The ids are kept in the order received and not sorted, so a test can see that the cache
        // passes the lower id first.
        m_added.emplace_back(a->m_proxyId, b->m_proxyId);
        return nullptr;
    }

    void* removePair(klBroadphaseProxy* a, klBroadphaseProxy* b, klDispatcher*) override
    {
        // Logged while both proxies still exist; the ids are copied, so the log stays readable
        // after they are gone.
        m_removed.emplace_back(a->m_proxyId, b->m_proxyId);
        return nullptr;
    }

    void removeOverlappingPairsContainingProxy(klBroadphaseProxy*, klDispatcher*) override {}

    std::vector<std::pair<int, int>> m_added;
    std::vector<std::pair<int, int>> m_removed;
};

std::vector<klBroadphaseProxy> makeProxies(int count)
{
    // The proxy at index i gets the id i + 1. The cache keeps pointers into this vector, so it
    // must not be resized while a cache uses it.
    std::vector<klBroadphaseProxy> proxies(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
    {
        proxies[static_cast<size_t>(i)].m_proxyId = i + 1;
    }
    return proxies;
}

// ---------------------------------------------------------------------------------------------------------
// Hashed overlapping pair cache

TEST(HashedOverlappingPairCache, GrowsThroughManyRehashesAndMatchesReferenceSet)
{
    // Three thousand proxies allow about 4.5 million pairs, so most random pairs are new and the
    // table keeps growing during the first half.
    std::vector<klBroadphaseProxy> proxies = makeProxies(3000);
    klHashedOverlappingPairCache cache;
    std::set<std::pair<int, int>> reference;
    std::mt19937 rng(2024);
    int growths = 0;
    int lastCapacity = cache.getPairArray().capacity();
    EXPECT_EQ(lastCapacity, 2);
    for (int step = 0; step < 60000; ++step)
    {
        const int a = uniformInt(rng, 3000);
        const int b = uniformInt(rng, 3000);
        // A proxy cannot pair with itself, so such draws are skipped.
        if (a == b)
        {
            continue;
        }
        klBroadphaseProxy* pa = &proxies[static_cast<size_t>(a)];
        klBroadphaseProxy* pb = &proxies[static_cast<size_t>(b)];
        const std::pair<int, int> key = std::minmax(pa->m_proxyId, pb->m_proxyId);
        // Mostly additions at first, then a mix, so the table grows to 2^15 and then churns.
        if (step < 30000 || uniformInt(rng, 2) == 0)
        {
            // Adding a pair that is present has to return it and not store a second one. The
            // reference set ignores repeats in the same way, so the two stay in step.
            klProxyPair* pair = cache.addPair(pa, pb);
            ASSERT_NE(pair, nullptr);
            EXPECT_EQ(pair->m_proxy0->m_proxyId, key.first);
            EXPECT_EQ(pair->m_proxy1->m_proxyId, key.second);
            reference.insert(key);
        }
        else
        {
            const bool present = reference.erase(key) == 1;
            // The proxies go in the opposite order from the addition above, so a removal has to
            // find the pair whichever way round it is asked for. Removing an absent pair is a
            // valid call. The pairs carry no algorithm, so no dispatcher is given.
            cache.removePair(pb, pa, nullptr);
            EXPECT_EQ(cache.lookupPair(pa, pb), nullptr);
            (void)present;
        }
        // Growth is when every hash chain has to be rebuilt, so the structure is validated
        // directly after it and otherwise just now and then, as a full check at each step would be
        // slow.
        if (cache.getPairArray().capacity() != lastCapacity)
        {
            ++growths;
            lastCapacity = cache.getPairArray().capacity();
            ASSERT_TRUE(cache.validate()) << "after growing to " << lastCapacity;
        }
        if (step % 5000 == 0)
        {
            ASSERT_TRUE(cache.validate());
        }
    }
    ASSERT_TRUE(cache.validate());
    // If each growth doubles the capacity, thirteen lead from 2 to 16384, and the first 30000
    // steps already store far more pairs than that.
    EXPECT_GE(growths, 13);
    ASSERT_EQ(cache.getPairCount(), static_cast<int>(reference.size()));
    std::set<std::pair<int, int>> stored;
    for (int i = 0; i < cache.getPairCount(); ++i)
    {
        const klProxyPair& pair = cache.getPairData()[i];
        stored.insert({pair.m_proxy0->m_proxyId, pair.m_proxy1->m_proxyId});
    }
    EXPECT_EQ(stored, reference);
    for (const auto& [id0, id1] : reference)
    {
        // Looks each pair up with the higher id first, against the stored order. An id is one more
        // than the index of its proxy, hence the subtractions.
        klProxyPair* found =
            cache.lookupPair(&proxies[static_cast<size_t>(id1 - 1)], &proxies[static_cast<size_t>(id0 - 1)]);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->m_proxy0->m_proxyId, id0);
    }
}

TEST(HashedOverlappingPairCache, AddingBothOrdersGivesOnePairAndThirdPairRehashes)
{
    std::vector<klBroadphaseProxy> p = makeProxies(4);
    klHashedOverlappingPairCache cache;
    klProxyPair* first = cache.addPair(&p[2], &p[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->m_proxy0, &p[0]);
    EXPECT_EQ(first->m_proxy1, &p[2]);
    EXPECT_EQ(first->m_collisionAlgorithm, nullptr);
    EXPECT_EQ(first->m_userInfo, nullptr);
    // The same two proxies in the other order must give the same address, not an equal copy.
    EXPECT_EQ(cache.addPair(&p[0], &p[2]), first);
    EXPECT_EQ(cache.getPairCount(), 1);
    cache.addPair(&p[1], &p[3]);
    EXPECT_EQ(cache.getPairArray().capacity(), 2);
    // The third pair does not fit in a capacity of 2. Growing may move the array, so first is not
    // used from here on and the pairs are looked up again.
    cache.addPair(&p[3], &p[2]);
    EXPECT_EQ(cache.getPairArray().capacity(), 4);
    EXPECT_TRUE(cache.validate());
    EXPECT_NE(cache.lookupPair(&p[2], &p[0]), nullptr);
    EXPECT_NE(cache.lookupPair(&p[1], &p[3]), nullptr);
    EXPECT_NE(cache.lookupPair(&p[2], &p[3]), nullptr);
    EXPECT_EQ(cache.lookupPair(&p[0], &p[1]), nullptr);
}

TEST(HashedOverlappingPairCache, FilterDecidesWhichPairsAreStored)
{
    struct FilterCase
    {
        const char* name;
        short groupA, maskA, groupB, maskB;
        bool stored;
    };

    // A pair is stored when each side's group meets the other's mask. In the third row 2 & 2
    // passes but 1 & 2 is 0, so one direction is not enough. In the row with the high bit, 0x8000
    // is negative as a short and still has to match itself.
    const FilterCase CASES[] = {
        {"defaults", 1, -1, 1, -1, true},
        {"disjoint groups and masks", 1, 1, 2, 2, false},
        {"one direction only", 1, 2, 2, 2, false},
        {"crossed group and mask", 1, 2, 2, 1, true},
        {"high bit of 16", static_cast<short>(0x8000), -1, 1, static_cast<short>(0x8000), true},
        {"empty mask", 1, 0, 1, -1, false},
    };
    for (const FilterCase& c : CASES)
    {
        SCOPED_TRACE(c.name);
        std::vector<klBroadphaseProxy> p = makeProxies(2);
        p[0].m_filterGroup = c.groupA;
        p[0].m_filterMask = c.maskA;
        p[1].m_filterGroup = c.groupB;
        p[1].m_filterMask = c.maskB;
        klHashedOverlappingPairCache cache;
        klProxyPair* pair = cache.addPair(&p[0], &p[1]);
        EXPECT_EQ(pair != nullptr, c.stored);
        EXPECT_EQ(cache.getPairCount(), c.stored ? 1 : 0);
    }

    // An installed filter replaces the group test entirely.
    struct OddIdsOnly : klPairFilter
    {
        // Shaped to disagree with the group test in both directions: it accepts a proxy whose mask
        // is empty and refuses pairs that the default groups would allow.
        bool passes(klBroadphaseProxy* a, klBroadphaseProxy* b) const override
        {
            return (a->m_proxyId % 2) == 1 && (b->m_proxyId % 2) == 1;
        }
    };

    OddIdsOnly filter;
    std::vector<klBroadphaseProxy> p = makeProxies(4);
    // An empty mask would make the group test refuse every pair of this proxy, so the accepted
    // pair below proves that the filter alone decides.
    p[0].m_filterMask = 0;
    klHashedOverlappingPairCache cache;
    cache.setPairFilter(&filter);
    EXPECT_NE(cache.addPair(&p[0], &p[2]), nullptr);
    EXPECT_EQ(cache.addPair(&p[0], &p[1]), nullptr);
    EXPECT_EQ(cache.getPairCount(), 1);
}

TEST(HashedOverlappingPairCache, RemovalHandsAlgorithmsBackToTheDispatcher)
{
    std::vector<klBroadphaseProxy> p = makeProxies(5);
    RecordingDispatcher dispatcher;
    PairLog log;
    int destroyed = 0;
    klHashedOverlappingPairCache cache;
    cache.setPairObserver(&log);
    // Pairs of proxy 1 with 2..5, and 2-3.
    for (int i = 1; i < 5; ++i)
    {
        // The returned pair is used at once and not kept, because a later addition may move the
        // array. The pairs 1-2, 1-3, 1-4 and 1-5 land in the slots 0 to 3.
        cache.addPair(&p[static_cast<size_t>(i)], &p[0])->m_collisionAlgorithm =
            makeAlgorithm(dispatcher, &destroyed);
    }
    klProxyPair* pair23 = cache.addPair(&p[2], &p[1]);
    pair23->m_collisionAlgorithm = makeAlgorithm(dispatcher, &destroyed);
    // Any recognisable address will do as user info; the removal of this pair must hand exactly
    // this one back.
    pair23->m_userInfo = &destroyed;
    EXPECT_EQ(log.m_added.size(), 5u);
    // The proxies were passed as 3 and 2, but the observer hears 2 and 3: the cache puts the lower
    // id first before it announces a pair.
    EXPECT_EQ(log.m_added.back(), std::make_pair(2, 3));

    // Absent pair: nothing is called.
    EXPECT_EQ(cache.removePair(&p[3], &p[4], &dispatcher), nullptr);
    EXPECT_TRUE(log.m_removed.empty());
    EXPECT_TRUE(dispatcher.m_released.empty());

    // Removing the first pair moves the last one into slot 0 and returns the user info.
    void* storage23 = pair23->m_collisionAlgorithm;
    // Has to be read before the removal, which destroys the algorithm and puts another pair into
    // slot 0. Afterwards it serves only as an address to compare.
    klCollisionAlgorithm* algorithm12 = cache.getPairData()[0].m_collisionAlgorithm;
    // Null here means that the pair had no user info, not that it was missing; the destroyed count
    // below shows the removal took place.
    EXPECT_EQ(cache.removePair(&p[1], &p[0], &dispatcher), nullptr);
    EXPECT_EQ(destroyed, 1);
    ASSERT_EQ(dispatcher.m_released.size(), 1u);
    EXPECT_EQ(dispatcher.m_released[0], static_cast<void*>(algorithm12));
    EXPECT_EQ(log.m_removed.back(), std::make_pair(1, 2));
    // The pair 2-3 was last and has filled the gap, so positions in the array change with a
    // removal and must not be remembered.
    EXPECT_EQ(cache.getPairData()[0].m_proxy0, &p[1]);
    EXPECT_EQ(cache.getPairData()[0].m_proxy1, &p[2]);
    EXPECT_TRUE(cache.validate());
    // Removes the pair that has just been moved, so its hash entry must have followed it to slot
    // 0.
    EXPECT_EQ(cache.removePair(&p[2], &p[1], &dispatcher), &destroyed);
    EXPECT_EQ(dispatcher.m_released.back(), storage23);

    // Cleaning keeps the pairs and drops their algorithms; removal by proxy drops the pairs too.
    cache.cleanProxyFromPairs(&p[0], &dispatcher);
    EXPECT_EQ(cache.getPairCount(), 3);
    // Two algorithms went with the removed pairs and three more with the cleaning, while the pairs
    // 1-3, 1-4 and 1-5 stay.
    EXPECT_EQ(destroyed, 5);
    for (int i = 0; i < cache.getPairCount(); ++i)
    {
        EXPECT_EQ(cache.getPairData()[i].m_collisionAlgorithm, nullptr);
    }
    // Gives just one of the three pairs an algorithm again, so removal by proxy meets pairs with
    // and without one.
    cache.getPairData()[1].m_collisionAlgorithm = makeAlgorithm(dispatcher, &destroyed);
    cache.removeOverlappingPairsContainingProxy(&p[0], &dispatcher);
    EXPECT_EQ(cache.getPairCount(), 0);
    EXPECT_EQ(destroyed, 6);
    EXPECT_TRUE(dispatcher.m_live.empty());
    // Two single removals and three by proxy. The cleaning removed no pair and so must not have
    // been announced.
    EXPECT_EQ(log.m_removed.size(), 5u);
}

TEST(HashedOverlappingPairCache, VisitRemovingConsecutivePairsVisitsEveryMovedPair)
{
    std::vector<klBroadphaseProxy> p = makeProxies(12);
    klHashedOverlappingPairCache cache;
    for (int i = 1; i < 12; ++i)
    {
        // Proxy 1 pairs with the 11 others, and the neighbours 2-3 to 11-12 add 10 more, which
        // makes 21 pairs with the two kinds interleaved in the array.
        cache.addPair(&p[0], &p[static_cast<size_t>(i)]);
        if (i + 1 < 12)
        {
            cache.addPair(&p[static_cast<size_t>(i)], &p[static_cast<size_t>(i + 1)]);
        }
    }
    const int total = cache.getPairCount();

    struct RemoveSome : klOverlapCallback
    {
        bool visitPair(klProxyPair& pair) override
        {
            const std::pair<int, int> key(pair.m_proxy0->m_proxyId, pair.m_proxy1->m_proxyId);
            ++m_visits[key];
            // True asks for the pair to be removed. That takes the 11 pairs of proxy 1 and also
            // 3-4, 6-7 and 9-10, so 14 go and 7 stay. Removing 1-2 brings the last pair, 1-12,
            // into slot 0, which must be visited and removed in turn before the walk moves on.
            return key.first == 1 || key.first % 3 == 0;
        }

        // Counts visits by ids and not by slot, because pairs change slots during the walk.
        std::map<std::pair<int, int>, int> m_visits;
    };

    RemoveSome visitor;
    cache.visitAllPairs(visitor, nullptr);
    // Every pair was seen, and the loop below shows that each was seen once: a cursor that
    // advanced after a removal would skip the pair moved into the gap.
    EXPECT_EQ(static_cast<int>(visitor.m_visits.size()), total);
    for (const auto& [key, visits] : visitor.m_visits)
    {
        EXPECT_EQ(visits, 1) << key.first << "-" << key.second;
    }
    std::set<std::pair<int, int>> kept;
    for (int i = 0; i < cache.getPairCount(); ++i)
    {
        kept.insert({cache.getPairData()[i].m_proxy0->m_proxyId, cache.getPairData()[i].m_proxy1->m_proxyId});
    }
    EXPECT_EQ(kept,
              (std::set<std::pair<int, int>>{{2, 3}, {4, 5}, {5, 6}, {7, 8}, {8, 9}, {10, 11}, {11, 12}}));
    EXPECT_TRUE(cache.validate());
}

TEST(HashedOverlappingPairCache, SortedOrderIsDescendingWithClearedPairsLast)
{
    std::vector<klBroadphaseProxy> p = makeProxies(6);
    klArray<klProxyPair> pairs;
    pairs.push_back(klProxyPair(&p[0], &p[1]));
    pairs.push_back(klProxyPair(nullptr, nullptr));
    pairs.push_back(klProxyPair(&p[2], &p[5]));
    pairs.push_back(klProxyPair(&p[2], &p[3]));
    pairs.push_back(klProxyPair(nullptr, nullptr));
    pairs.push_back(klProxyPair(&p[4], &p[5]));
    sortPairArray(pairs);
    // Higher first ids come first, ties go by the higher second id, as 3-6 before 3-4, and cleared
    // pairs end up last. Here -1 stands for a null proxy.
    const int EXPECTED[][2] = {{5, 6}, {3, 6}, {3, 4}, {1, 2}, {-1, -1}, {-1, -1}};
    for (int i = 0; i < pairs.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(pairs[i].m_proxy0 ? pairs[i].m_proxy0->m_proxyId : -1, EXPECTED[i][0]);
        EXPECT_EQ(pairs[i].m_proxy1 ? pairs[i].m_proxy1->m_proxyId : -1, EXPECTED[i][1]);
    }

    // sortPairs rebuilds the cache in that order and destroys every algorithm.
    RecordingDispatcher dispatcher;
    int destroyed = 0;
    klHashedOverlappingPairCache cache;
    cache.addPair(&p[0], &p[1]);
    cache.addPair(&p[4], &p[5])->m_collisionAlgorithm = makeAlgorithm(dispatcher, &destroyed);
    cache.addPair(&p[2], &p[3]);
    // The pairs survive the sort but their algorithms do not, so whoever calls it has to expect
    // pairs without an algorithm afterwards.
    cache.sortPairs(&dispatcher);
    EXPECT_EQ(destroyed, 1);
    ASSERT_EQ(cache.getPairCount(), 3);
    EXPECT_EQ(cache.getPairData()[0].m_proxy0->m_proxyId, 5);
    EXPECT_EQ(cache.getPairData()[1].m_proxy0->m_proxyId, 3);
    EXPECT_EQ(cache.getPairData()[2].m_proxy0->m_proxyId, 1);
    EXPECT_TRUE(cache.validate());
}

// ---------------------------------------------------------------------------------------------------------
// Tree broadphase

struct ProxyRecord
{
    klBroadphaseProxy* m_proxy;
    // The exact bounds last given to the broadphase; the leaf in the tree may hold a larger box.
    klAabbVolume m_bounds;
};

class DbvtBroadphaseTest : public ::testing::Test
{
protected:
    // By default a proxy is in group 1 and its mask of -1 has all bits set, so it pairs with any
    // other default proxy.
    klBroadphaseProxy* add(const klAabbVolume& box, short group = 1, short mask = -1)
    {
        return m_broadphase.addProxy(box.m_min, box.m_max, 0, nullptr, group, mask, &m_dispatcher);
    }

    void move(klBroadphaseProxy* proxy, const klAabbVolume& box)
    {
        m_broadphase.setProxyBounds(proxy, box.m_min, box.m_max, &m_dispatcher);
    }

    // Returns the ids as the cache orders them, without sorting, so comparing with a literal set
    // also checks that the lower id comes first.
    std::set<std::pair<int, int>> pairIds() const
    {
        std::set<std::pair<int, int>> ids;
        const klOverlappingPairCache* cache = m_broadphase.getPairCache();
        for (int i = 0; i < cache->getPairCount(); ++i)
        {
            const klProxyPair& pair = cache->getPairData()[i];
            ids.insert({pair.m_proxy0->m_proxyId, pair.m_proxy1->m_proxyId});
        }
        return ids;
    }

    // An unchecked downcast, valid because the proxies in these tests come from a
    // klDbvtBroadphase.
    static klTreeProxy* tree(klBroadphaseProxy* proxy) { return static_cast<klTreeProxy*>(proxy); }

    // Declared before the broadphase, so it is destroyed after it and is still there while the
    // broadphase is torn down.
    RecordingDispatcher m_dispatcher;
    klDbvtBroadphase m_broadphase;
};

// The group rule written out a second time, so that the reference does not depend on the filter
// inside the cache.
bool filtersPass(const klBroadphaseProxy* a, const klBroadphaseProxy* b)
{
    return (a->m_filterGroup & b->m_filterMask) != 0 && (b->m_filterGroup & a->m_filterMask) != 0;
}

TEST_F(DbvtBroadphaseTest, RandomMotionKeepsEveryOverlapAndDropsStalePairsInBoundedTime)
{
    // Bound on how many steps a pair whose leaves separated may survive: the re-check covers at least one
    // pair per step and at least a tenth of them, so one sweep of the array takes at most 20 steps; two
    // sweeps leave room for pairs that the swap-on-remove moves behind the cursor.
    const int STALE_STEP_BOUND = 40;
    const float REGION = 40.0f;
    std::mt19937 rng(777);
    std::vector<ProxyRecord> proxies;
    // For each pair that is present although its leaves have separated, the number of steps in a
    // row this has lasted.
    std::map<std::pair<int, int>, int> staleAge;
    int maxStaleAge = 0;
    size_t maxTrueOverlaps = 0;
    int restingSeen = 0;

    for (int i = 0; i < 250; ++i)
    {
        const klAabbVolume box = randomBox(rng, REGION, 0.5f, 4.0f);
        // Mixed groups make the filter matter: proxy 7 is in group 2 and proxy 11 has mask 1, so 2
        // & 1 is 0 and the two may never pair, however much they overlap.
        const short group = (i % 7 == 0) ? 2 : 1;
        const short mask = (i % 11 == 0) ? 1 : -1;
        proxies.push_back({add(box, group, mask), box});
    }

    for (int step = 0; step < 300; ++step)
    {
        for (ProxyRecord& record : proxies)
        {
            // One proxy in ten jumps, and half are nudged until step 250. The others get no update
            // at all, not even with the same box, because any update would keep them out of the
            // resting tree.
            const int roll = uniformInt(rng, 100);
            if (roll < 10)
            {
                record.m_bounds = randomBox(rng, REGION, 0.5f, 4.0f);
                move(record.m_proxy, record.m_bounds);
            }
            else if (roll < 60 && step < 250)
            {
                // The last 50 steps let most proxies settle into the resting tree.
                const klVector3 delta = randomPoint(rng, -0.2f, 0.2f);
                record.m_bounds = klAabbVolume(record.m_bounds.m_min + delta, record.m_bounds.m_max + delta);
                move(record.m_proxy, record.m_bounds);
            }
        }
        if (step % 5 == 0)
        {
            // Remove one proxy and add another: every pair of the removed one goes at once.
            const size_t victim = static_cast<size_t>(uniformInt(rng, static_cast<int>(proxies.size())));
            klBroadphaseProxy* removed = proxies[victim].m_proxy;
            // The id is saved first because the proxy must not be read after its removal.
            const int removedId = removed->m_proxyId;
            m_broadphase.removeProxy(removed, &m_dispatcher);
            proxies.erase(proxies.begin() + static_cast<long>(victim));
            for (const auto& [id0, id1] : pairIds())
            {
                ASSERT_TRUE(id0 != removedId && id1 != removedId);
            }
            const klAabbVolume box = randomBox(rng, REGION, 0.5f, 4.0f);
            proxies.push_back({add(box), box});
        }

        m_broadphase.calculateOverlappingPairs(&m_dispatcher);

        ASSERT_TRUE(m_broadphase.m_trees[0].validate());
        ASSERT_TRUE(m_broadphase.m_trees[1].validate());
        ASSERT_TRUE(static_cast<klHashedOverlappingPairCache*>(m_broadphase.getPairCache())->validate());
        // Each proxy has exactly one leaf in one of the two trees, so a leaf lost or left behind
        // on the way from one tree to the other upsets this sum.
        ASSERT_EQ(m_broadphase.m_trees[0].m_leafCount + m_broadphase.m_trees[1].m_leafCount,
                  static_cast<int>(proxies.size()));

        // Each proxy's leaf is in the tree of its stage and holds its bounds.
        std::set<const klAabbTreeNode*> leaves[2];
        for (int t = 0; t < 2; ++t)
        {
            for (const klAabbTreeNode* leaf : collectLeaves(m_broadphase.m_trees[t]))
            {
                leaves[t].insert(leaf);
            }
        }
        std::map<int, const ProxyRecord*> byId;
        for (const ProxyRecord& record : proxies)
        {
            klTreeProxy* proxy = tree(record.m_proxy);
            byId[proxy->m_proxyId] = &record;
            // Index 1 is the resting tree and index 0 the moving one. The same number is added to
            // the count of resting sightings.
            const int t = proxy->m_stage == klDbvtBroadphase::RESTING_STAGE ? 1 : 0;
            restingSeen += t;
            ASSERT_TRUE(leaves[t].count(proxy->m_leaf));
            // The payload is the proxy seen as a klTreeProxy; queries turn it back into that type,
            // so the address has to be the one of this exact type.
            ASSERT_EQ(proxy->m_leaf->m_data, static_cast<void*>(proxy));
            // The leaf may be larger than the bounds because of the margin, but the proxy itself
            // has to keep them exactly, as the next check demands.
            ASSERT_TRUE(boxContains(proxy->m_leaf->m_volume, record.m_bounds));
            ASSERT_TRUE(boxEqual(klAabbVolume(proxy->m_boundsMin, proxy->m_boundsMax), record.m_bounds));
        }

        // Every truly overlapping pair that passes the filter is present; every present pair is sound.
        const std::set<std::pair<int, int>> present = pairIds();
        size_t trueOverlaps = 0;
        for (size_t i = 0; i < proxies.size(); ++i)
        {
            for (size_t j = i + 1; j < proxies.size(); ++j)
            {
                const klBroadphaseProxy* a = proxies[i].m_proxy;
                const klBroadphaseProxy* b = proxies[j].m_proxy;
                // Uses the true bounds and not the leaf boxes. A pair that overlaps only through
                // the margins may be present or absent, but a true overlap that passes the filter
                // must never be missing.
                if (boxesOverlap(proxies[i].m_bounds, proxies[j].m_bounds) && filtersPass(a, b))
                {
                    ++trueOverlaps;
                    ASSERT_TRUE(present.count(std::minmax(a->m_proxyId, b->m_proxyId)))
                        << "step " << step << ": missing pair " << a->m_proxyId << "-" << b->m_proxyId;
                }
            }
        }
        maxTrueOverlaps = std::max(maxTrueOverlaps, trueOverlaps);
        std::map<std::pair<int, int>, int> nextAge;
        for (const auto& key : present)
        {
            ASSERT_LT(key.first, key.second);
            // Both proxies have to be alive, so this also catches pairs that outlived a removed
            // proxy.
            ASSERT_TRUE(byId.count(key.first) && byId.count(key.second));
            klTreeProxy* a = tree(byId[key.first]->m_proxy);
            klTreeProxy* b = tree(byId[key.second]->m_proxy);
            ASSERT_TRUE(filtersPass(a, b));
            // Staleness is judged by the leaf boxes, since those are what the broadphase compares.
            // A pair whose true bounds have parted inside their margins is not stale yet.
            if (!boxesOverlap(a->m_leaf->m_volume, b->m_leaf->m_volume))
            {
                // A pair not yet in the map starts from 0 and so gets age 1. The new map receives
                // only pairs that are stale in this step, so one that overlaps again or disappears
                // starts afresh.
                const int age = staleAge[key] + 1;
                nextAge[key] = age;
                maxStaleAge = std::max(maxStaleAge, age);
                ASSERT_LE(age, STALE_STEP_BOUND) << "pair " << key.first << "-" << key.second;
            }
        }
        staleAge.swap(nextAge);
    }
    EXPECT_GT(maxTrueOverlaps, 50u);
    EXPECT_GT(maxStaleAge, 1) << "no stale pair ever survived a step: the bound was not exercised";
    EXPECT_GT(restingSeen, 1000);

    for (const ProxyRecord& record : proxies)
    {
        // Removing the proxies one at a time has to take every pair along, so the cache ends empty
        // without a further step.
        m_broadphase.removeProxy(record.m_proxy, &m_dispatcher);
    }
    EXPECT_EQ(m_broadphase.getPairCache()->getPairCount(), 0);
}

TEST_F(DbvtBroadphaseTest, NewOverlappingProxyGetsOnePairWithLowerIdFirst)
{
    const klAabbVolume box(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    klBroadphaseProxy* first = add(box);
    EXPECT_EQ(first->m_proxyId, 1);
    add(klAabbVolume(klVector3(5.0f, 5.0f, 5.0f), klVector3(6.0f, 6.0f, 6.0f)));
    // Two steps are needed before a new proxy rests: after the first it still counts as recently
    // placed.
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    ASSERT_EQ(tree(first)->m_stage, klDbvtBroadphase::RESTING_STAGE);
    klBroadphaseProxy* third = add(klAabbVolume(klVector3(0.5f, 0.5f, 0.5f), klVector3(2.0f, 2.0f, 2.0f)));
    EXPECT_EQ(third->m_proxyId, 3);
    // The pair exists right after the addition, before any further step. The new proxy is in the
    // moving tree and its partner in the resting one, so adding has to search both trees.
    EXPECT_EQ(pairIds(), (std::set<std::pair<int, int>>{{1, 3}}));
    EXPECT_EQ(m_broadphase.getPairCache()->getPairData()[0].m_proxy0, first);
}

TEST_F(DbvtBroadphaseTest, SmallMoveStaysInEnlargedLeafAndJumpReinsertsExactBox)
{
    klBroadphaseProxy* proxy = add(klAabbVolume(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f)));
    add(klAabbVolume(klVector3(10.0f, 0.0f, 0.0f), klVector3(11.0f, 1.0f, 1.0f)));
    klTreeProxy* treeProxy = tree(proxy);
    klAabbTreeNode* leaf = treeProxy->m_leaf;

    // Out of the leaf by a little: re-inserted, grown by the 0.05 margin (prediction factor 0: no velocity).
    const klAabbVolume nudged(klVector3(0.1f, 0.0f, 0.0f), klVector3(1.1f, 1.0f, 1.0f));
    move(proxy, nudged);
    // The leaf keeps its address when it is reinserted, so the proxy's pointer to it stays valid.
    EXPECT_EQ(treeProxy->m_leaf, leaf);
    // The new box leaves the old leaf by 0.1 on x. With the margin of 0.05 the leaf then runs from
    // 0.1 - 0.05 = 0.05 to 1.1 + 0.05 = 1.15 on x.
    EXPECT_TRUE(boxNear(leaf->m_volume,
                        klAabbVolume(klVector3(0.05f, -0.05f, -0.05f), klVector3(1.15f, 1.05f, 1.05f)),
                        1e-6f));

    // Inside the enlarged leaf: the tree is untouched, the stored bounds follow.
    const klAabbVolume grownLeaf = leaf->m_volume;
    const klAabbVolume inside(klVector3(0.12f, 0.02f, 0.0f), klVector3(1.12f, 1.02f, 1.0f));
    // The range 0.12 to 1.12 lies within 0.05 to 1.15 on x, and 0.02 to 1.02 within -0.05 to 1.05
    // on y, so no tree work is needed.
    move(proxy, inside);
    EXPECT_TRUE(boxEqual(leaf->m_volume, grownLeaf));
    EXPECT_TRUE(boxEqual(klAabbVolume(proxy->m_boundsMin, proxy->m_boundsMax), inside));

    // Far from the old leaf: re-inserted with the exact box.
    const klAabbVolume far(klVector3(30.0f, 30.0f, 30.0f), klVector3(31.0f, 32.0f, 33.0f));
    // This box does not touch the old leaf, so it counts as a jump and not as a motion to predict,
    // and gets no margin.
    move(proxy, far);
    EXPECT_TRUE(boxEqual(treeProxy->m_leaf->m_volume, far));
    EXPECT_TRUE(m_broadphase.m_trees[0].validate());
}

TEST_F(DbvtBroadphaseTest, ProxyRestsAfterAStepWithoutUpdateAndWakesOnUpdate)
{
    const klAabbVolume box(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    klBroadphaseProxy* proxy = add(box);
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    // One step is not enough, because the proxy was placed during the stage that this step closes;
    // only the next one finds it unchanged.
    EXPECT_NE(tree(proxy)->m_stage, klDbvtBroadphase::RESTING_STAGE);
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    ASSERT_EQ(tree(proxy)->m_stage, klDbvtBroadphase::RESTING_STAGE);
    // As the only leaf, the proxy's node is the root of the tree it is in, so the two roots show
    // the whole transfer.
    EXPECT_EQ(m_broadphase.m_trees[1].m_root, tree(proxy)->m_leaf);
    EXPECT_EQ(m_broadphase.m_trees[0].m_root, nullptr);
    EXPECT_TRUE(boxEqual(tree(proxy)->m_leaf->m_volume, box));
    // The very same box is passed again: the update as such wakes the proxy, whether or not the
    // box changes.
    move(proxy, box);
    EXPECT_EQ(tree(proxy)->m_stage, m_broadphase.m_currentStage);
    EXPECT_EQ(m_broadphase.m_trees[0].m_root, tree(proxy)->m_leaf);
    EXPECT_EQ(m_broadphase.m_trees[1].m_root, nullptr);
}

TEST_F(DbvtBroadphaseTest, SeparatedPairsLeaveAtTheCyclicCheckRate)
{
    // 100 separate overlapping couples, then every couple is pulled apart at once.
    std::vector<klBroadphaseProxy*> proxies;
    for (int i = 0; i < 100; ++i)
    {
        // The couples stand 10 apart and the two boxes of each overlap by 0.5 on x, so there are
        // exactly 100 pairs.
        const float x = 10.0f * static_cast<float>(i);
        proxies.push_back(add(klAabbVolume(klVector3(x, 0.0f, 0.0f), klVector3(x + 1.0f, 1.0f, 1.0f))));
        proxies.push_back(
            add(klAabbVolume(klVector3(x + 0.5f, 0.0f, 0.0f), klVector3(x + 1.5f, 1.0f, 1.0f))));
    }
    // Two steps bring everything to rest, so the counts below start from a settled state without
    // new pairs.
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    ASSERT_EQ(m_broadphase.getPairCache()->getPairCount(), 100);
    for (int i = 0; i < 100; ++i)
    {
        const float x = 10.0f * static_cast<float>(i);
        // Lifts the second box of each couple by 5 on y. That is a jump, so the leaf gets the
        // exact box and all 100 pairs are stale at once.
        move(proxies[static_cast<size_t>(2 * i + 1)],
             klAabbVolume(klVector3(x + 0.5f, 5.0f, 0.0f), klVector3(x + 1.5f, 6.0f, 1.0f)));
    }
    // Re-check budget per step: max(new pairs + 1, n / 10), each examined pair counting once.
    const int EXPECTED_COUNTS[] = {90, 81, 81, 81};
    // The first step examines 100 / 10 = 10 pairs and leaves 90, the second 90 / 10 = 9 and leaves
    // 81. Nothing is updated between the steps, and the count is then expected to hold at 81.
    for (int expected : EXPECTED_COUNTS)
    {
        m_broadphase.calculateOverlappingPairs(&m_dispatcher);
        EXPECT_EQ(m_broadphase.getPairCache()->getPairCount(), expected);
    }
}

TEST_F(DbvtBroadphaseTest, WorldBoundsAndResetIfEmpty)
{
    // Starts from values other than zero, so that zeros afterwards prove the call wrote them for
    // an empty broadphase.
    klVector3 lo(1.0f, 1.0f, 1.0f);
    klVector3 hi(1.0f, 1.0f, 1.0f);
    m_broadphase.getWorldBounds(lo, hi);
    EXPECT_TRUE(lo.isZero() && hi.isZero());

    klBroadphaseProxy* a = add(klAabbVolume(klVector3(-1.0f, 0.0f, 0.0f), klVector3(0.0f, 1.0f, 1.0f)));
    // Sends the first proxy to rest before the second is added, so the bounds have to be joined
    // from both trees.
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    m_broadphase.calculateOverlappingPairs(&m_dispatcher);
    klBroadphaseProxy* b = add(klAabbVolume(klVector3(3.0f, -2.0f, 0.0f), klVector3(4.0f, 1.0f, 5.0f)));
    m_broadphase.getWorldBounds(lo, hi);
    EXPECT_TRUE(boxEqual(klAabbVolume(lo, hi),
                         klAabbVolume(klVector3(-1.0f, -2.0f, 0.0f), klVector3(4.0f, 1.0f, 5.0f))));

    m_broadphase.removeProxy(a, &m_dispatcher);
    m_broadphase.resetIfEmpty(&m_dispatcher);
    // One proxy is left, so the reset must do nothing: starting the ids again now could give a new
    // proxy the id of the living one.
    EXPECT_EQ(m_broadphase.m_lastProxyId, 2);
    m_broadphase.removeProxy(b, &m_dispatcher);
    m_broadphase.resetIfEmpty(&m_dispatcher);
    EXPECT_EQ(add(klAabbVolume(klVector3(), klVector3(1.0f, 1.0f, 1.0f)))->m_proxyId, 1);
}

TEST_F(DbvtBroadphaseTest, NullProxyIsIgnoredByEveryProxyOperation)
{
    klBroadphaseProxy* a = add(klAabbVolume(klVector3(), klVector3(1.0f, 1.0f, 1.0f)));
    m_broadphase.setProxyBounds(nullptr, klVector3(), klVector3(2.0f, 2.0f, 2.0f), &m_dispatcher);
    m_broadphase.removeProxy(nullptr, &m_dispatcher);
    klVector3 lo(5.0f, 5.0f, 5.0f);
    klVector3 hi(5.0f, 5.0f, 5.0f);
    // For a null proxy the outputs are still written, as zeros; the fives set before would show an
    // early return that skipped them.
    m_broadphase.getProxyBounds(nullptr, lo, hi);
    EXPECT_TRUE(lo.isZero() && hi.isZero());
    m_broadphase.getProxyBounds(a, lo, hi);
    EXPECT_TRUE(boxEqual(klAabbVolume(lo, hi), klAabbVolume(klVector3(), klVector3(1.0f, 1.0f, 1.0f))));
    EXPECT_TRUE(m_broadphase.m_trees[0].validate() && m_broadphase.m_trees[1].validate());
}

TEST_F(DbvtBroadphaseTest, RemovingAProxyDestroysTheAlgorithmsOfItsPairs)
{
    const klAabbVolume box(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    klBroadphaseProxy* hub = add(box);
    add(box);
    add(box);
    klBroadphaseProxy* other = add(klAabbVolume(klVector3(0.5f, 0.5f, 0.5f), klVector3(3.0f, 3.0f, 3.0f)));
    // The boxes all overlap each other, so four proxies form 4 * 3 / 2 = 6 pairs.
    ASSERT_EQ(m_broadphase.getPairCache()->getPairCount(), 6);
    int destroyed = 0;
    klOverlappingPairCache* cache = m_broadphase.getPairCache();
    for (int i = 0; i < cache->getPairCount(); ++i)
    {
        cache->getPairData()[i].m_collisionAlgorithm = makeAlgorithm(m_dispatcher, &destroyed);
    }
    m_broadphase.removeProxy(hub, &m_dispatcher);
    // The hub was in three of the six pairs. The other removed proxy was in two of the three left,
    // which makes five destroyed and one pair remaining.
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(cache->getPairCount(), 3);
    EXPECT_EQ(m_dispatcher.m_released.size(), 3u);
    m_broadphase.removeProxy(other, &m_dispatcher);
    EXPECT_EQ(destroyed, 5);
    EXPECT_EQ(cache->getPairCount(), 1);
}

// Collects proxies without dropping repeats, so a test can compare the count with a set and see
// whether the two trees reported one twice.
struct ProxyCollector : klBroadphaseRayCallback
{
    bool processProxy(klBroadphaseProxy* proxy) override
    {
        m_proxies.push_back(proxy);
        return true;
    }

    std::vector<klBroadphaseProxy*> m_proxies;
};

/// Aims collector along ray and casts the ray (no cast box) through broadphase.
void castAlong(klDbvtBroadphase& broadphase, const RayData& ray, ProxyCollector& collector)
{
    // These fields have to be filled before the cast, because the call itself passes on just the
    // end points and the cast box.
    collector.m_inverseDirection = ray.m_invDir;
    for (int k = 0; k < 3; ++k)
    {
        collector.m_directionSigns[k] = ray.m_signs[k];
    }
    collector.m_rayLength = ray.m_length;
    // RayData does not keep its end point, so it is rebuilt from the direction and the length.
    broadphase.castRay(ray.m_from, ray.m_from + ray.m_direction * ray.m_length, collector, klVector3(),
                       klVector3());
}

TEST_F(DbvtBroadphaseTest, RayAndBoxQueriesReachProxiesInBothTrees)
{
    std::mt19937 rng(31337);
    std::vector<ProxyRecord> proxies;
    for (int i = 0; i < 300; ++i)
    {
        const klAabbVolume box = randomBox(rng, 80.0f, 0.5f, 6.0f);
        proxies.push_back({add(box), box});
        // Two steps at this point put the first 151 proxies into the resting tree; the 149 added
        // later stay in the moving one because no step follows.
        if (i == 150)
        {
            // The first half goes to rest, the second half stays in the moving tree.
            m_broadphase.calculateOverlappingPairs(&m_dispatcher);
            m_broadphase.calculateOverlappingPairs(&m_dispatcher);
        }
    }
    ASSERT_GT(m_broadphase.m_trees[0].m_leafCount, 100);
    ASSERT_GT(m_broadphase.m_trees[1].m_leafCount, 100);
    int hits = 0;
    int misses = 0;
    for (int r = 0; r < 200; ++r)
    {
        const RayData ray(randomPoint(rng, -5.0f, 85.0f), randomPoint(rng, -5.0f, 85.0f));
        ProxyCollector collector;
        castAlong(m_broadphase, ray, collector);
        const std::set<klBroadphaseProxy*> visited(collector.m_proxies.begin(), collector.m_proxies.end());
        // Each proxy lives in one tree, so walking both must not report it twice.
        ASSERT_EQ(visited.size(), collector.m_proxies.size());
        for (const ProxyRecord& record : proxies)
        {
            // No proxy moves after it is added, so its leaf still has the exact box, and the
            // reference can use the recorded bounds.
            const SlabAnswer answer = referenceSlab(record.m_bounds, ray, klVector3(), klVector3(), 1e-3);
            if (answer == SlabAnswer::HIT)
            {
                ++hits;
                ASSERT_TRUE(visited.count(record.m_proxy));
            }
            else if (answer == SlabAnswer::MISS)
            {
                ++misses;
                ASSERT_FALSE(visited.count(record.m_proxy));
            }
        }

        const klAabbVolume query = randomBox(rng, 80.0f, 2.0f, 20.0f);
        ProxyCollector boxCollector;
        m_broadphase.queryAabb(query.m_min, query.m_max, boxCollector);
        std::set<klBroadphaseProxy*> expected;
        for (const ProxyRecord& record : proxies)
        {
            if (boxesOverlap(record.m_bounds, query))
            {
                expected.insert(record.m_proxy);
            }
        }
        // Exact equality holds for the box query because it compares the same floats as the
        // reference, without any arithmetic in between.
        EXPECT_EQ(std::set<klBroadphaseProxy*>(boxCollector.m_proxies.begin(), boxCollector.m_proxies.end()),
                  expected);
    }
    EXPECT_GT(hits, 60);
    EXPECT_GT(misses, 10000);
}

TEST_F(DbvtBroadphaseTest, AdditionsRebuildTheMovingTreeAndKeepEveryPair)
{
    // Boxes added in order along a line: inserted one by one they chain into a list, but the 1024th
    // addition doubles the leaves since the last rebuild and the whole moving tree is built anew. Each box
    // overlaps its neighbours, and the pairs found on the way are exactly those.
    const int COUNT = 1024;
    std::vector<klBroadphaseProxy*> proxies;
    std::vector<klAabbVolume> boxes;
    for (int i = 0; i < COUNT; ++i)
    {
        // Steps of 0.75 with boxes 1 wide make neighbours overlap by 0.25, while the next but one
        // starts 1.5 further on and stays clear.
        const float x = 1000.0f + 0.75f * static_cast<float>(i);
        boxes.emplace_back(klVector3(x, -0.5f, -0.5f), klVector3(x + 1.0f, 0.5f, 0.5f));
        proxies.push_back(add(boxes.back()));
    }
    const klDynamicAabbTree& moving = m_broadphase.m_trees[klDbvtBroadphase::MOVING_TREE];
    ASSERT_TRUE(moving.validate());
    EXPECT_EQ(moving.m_leafCount, COUNT);
    // 1024 leaves split evenly have 11 levels, and twice that is allowed. The list that the
    // insertions tend towards would be far higher.
    EXPECT_LE(moving.computeHeight(), 2 * 11);
    std::set<std::pair<int, int>> expected;
    for (int i = 0; i < COUNT; ++i)
    {
        for (int j = i + 1; j < COUNT; ++j)
        {
            if (boxesOverlap(boxes[static_cast<size_t>(i)], boxes[static_cast<size_t>(j)]))
            {
                expected.insert(
                    {proxies[static_cast<size_t>(i)]->m_proxyId, proxies[static_cast<size_t>(j)]->m_proxyId});
            }
        }
    }
    std::set<std::pair<int, int>> got;
    for (const std::pair<int, int>& ids : pairIds())
    {
        // Sorted here because this comparison is about which pairs exist and not about their inner
        // order.
        got.insert({std::min(ids.first, ids.second), std::max(ids.first, ids.second)});
    }
    EXPECT_EQ(got, expected);
    // A line of 1024 boxes has 1023 neighbouring couples. This guards the reference itself, in
    // case rounding made boxes further apart touch.
    EXPECT_EQ(expected.size(), static_cast<size_t>(COUNT - 1));
}

TEST_F(DbvtBroadphaseTest, RayAndBoxQueriesAllocateNothing)
{
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i)
    {
        add(randomBox(rng, 100.0f, 0.5f, 4.0f));
        // Puts about half of the proxies to rest, so the queries below walk two well-filled trees.
        if (i == 1000)
        {
            m_broadphase.calculateOverlappingPairs(&m_dispatcher);
            m_broadphase.calculateOverlappingPairs(&m_dispatcher);
        }
    }
    std::vector<RayData> rays;
    for (int r = 0; r < 500; ++r)
    {
        // The rays are made in advance, so that growing this vector does not count as an
        // allocation of the queries.
        rays.emplace_back(randomPoint(rng, 0.0f, 100.0f), randomPoint(rng, 0.0f, 100.0f));
    }
    ProxyCollector collector;
    // Room for every reported proxy, because the collector's own growth would go through the
    // counted operator new.
    collector.m_proxies.reserve(100000);
    // The first ray after the trees changed makes their four-wide copies for the ray walks; later ones
    // allocate nothing.
    castAlong(m_broadphase, rays[0], collector);
    // Counting starts here, after the trees, the rays and the first cast have done their
    // allocations.
    klCountingAllocator counter;
    for (const RayData& ray : rays)
    {
        castAlong(m_broadphase, ray, collector);
        m_broadphase.queryAabb(ray.m_from, ray.m_from + klVector3(5.0f, 5.0f, 5.0f), collector);
    }
    // The total covers the library's raw allocations and the global operator new, so neither route
    // can hide one.
    EXPECT_EQ(counter.total(), 0);
    EXPECT_GT(collector.m_proxies.size(), 500u);
}

TEST_F(DbvtBroadphaseTest, BadBoxesNeverBreakPairsOrQueries)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float BIG = 1e30f;
    const klAabbVolume box(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f));
    klBroadphaseProxy* a = add(box);
    klBroadphaseProxy* nanProxy = add(klAabbVolume(klVector3(NaN, NaN, NaN), klVector3(NaN, NaN, NaN)));
    klBroadphaseProxy* huge = add(klAabbVolume(klVector3(-BIG, -BIG, -BIG), klVector3(BIG, BIG, BIG)));
    klBroadphaseProxy* point = add(klAabbVolume(klVector3(0.5f, 0.5f, 0.5f), klVector3(0.5f, 0.5f, 0.5f)));
    for (int step = 0; step < 20; ++step)
    {
        const float t = static_cast<float>(step);
        // Alternates between a box with some NaN bounds and one with nothing else, so both kinds
        // replace each other in the tree.
        move(nanProxy, step % 2 ? klAabbVolume(klVector3(NaN, 0.0f, 0.0f), klVector3(1.0f, NaN, 1.0f))
                                : klAabbVolume(klVector3(NaN, NaN, NaN), klVector3(NaN, NaN, NaN)));
        // The point climbs on z from 0.5 to 0.69 over the 20 steps and so stays inside the unit
        // box; its pairs with that box and the huge one have to last.
        move(point,
             klAabbVolume(klVector3(0.5f, 0.5f, 0.5f + 0.01f * t), klVector3(0.5f, 0.5f, 0.5f + 0.01f * t)));
        m_broadphase.calculateOverlappingPairs(&m_dispatcher);
        ASSERT_TRUE(m_broadphase.m_trees[0].validate());
        ASSERT_TRUE(m_broadphase.m_trees[1].validate());
    }
    const std::set<std::pair<int, int>> pairs = pairIds();
    EXPECT_TRUE(pairs.count(std::minmax(a->m_proxyId, huge->m_proxyId)));
    EXPECT_TRUE(pairs.count(std::minmax(a->m_proxyId, point->m_proxyId)));
    EXPECT_TRUE(pairs.count(std::minmax(huge->m_proxyId, point->m_proxyId)));
    // A NaN box overlaps nothing, so its proxy must not be in any pair, not even with the box that
    // spans nearly everything.
    for (const auto& [id0, id1] : pairs)
    {
        EXPECT_TRUE(id0 != nanProxy->m_proxyId && id1 != nanProxy->m_proxyId);
    }

    // Zero-length ray (NaN direction from normalising a zero segment) and a ray along an axis.
    ProxyCollector nanRay;
    // Filled by hand with what normalising a zero segment yields, instead of going through
    // castAlong.
    nanRay.m_inverseDirection = klVector3(NaN, NaN, NaN);
    nanRay.m_rayLength = NaN;
    m_broadphase.castRay(klVector3(0.5f, 0.5f, 0.5f), klVector3(0.5f, 0.5f, 0.5f), nanRay, klVector3(),
                         klVector3());
    EXPECT_TRUE(nanRay.m_proxies.empty());
    klVector3 lo;
    klVector3 hi;
    m_broadphase.getWorldBounds(lo, hi);
    // The bounds must still reach out to the huge box: a NaN that had spread upwards from its leaf
    // would make these comparisons false.
    EXPECT_LE(lo[0], -BIG);
    EXPECT_GE(hi[0], BIG);
}

TEST(DynamicAabbTree, ClearForgetsEveryLeaf)
{
    klDynamicAabbTree tree;
    for (int i = 0; i < 5; ++i)
    {
        // The boxes stand in a row and share faces, so the tree has several levels of touching
        // boxes to forget.
        const klVector3 corner(float(i), 0.0f, 0.0f);
        tree.insert(klAabbVolume(corner, corner + klVector3(1.0f, 1.0f, 1.0f)), payloadOf(i));
    }
    tree.clear();
    // The leaf pointers handed out by insert are void from here on, which is why the loop above
    // does not keep them.
    EXPECT_EQ(tree.m_root, nullptr);
    EXPECT_EQ(tree.m_leafCount, 0);
    EXPECT_TRUE(tree.validate());
    // A cleared tree is as good as a new one.
    tree.insert(klAabbVolume(klVector3(0.0f, 0.0f, 0.0f), klVector3(1.0f, 1.0f, 1.0f)), payloadOf(9));
    EXPECT_EQ(tree.m_leafCount, 1);
    EXPECT_TRUE(tree.validate());
}

} // namespace
