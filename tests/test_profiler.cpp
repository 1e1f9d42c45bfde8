#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klProfiler.h"
#include "math/klTransform.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Hand-driven time sources: the test sets the counter and the tick count directly.
int64_t s_fakeCounter = 0;
int64_t s_fakeFrequency = 1000000;
uint32_t s_fakeTicks = 0;
// When non-zero, every counter reading first advances the counter by this many counts (and the tick
// count follows), so each clock reading is exactly one step later than the one before.
int64_t s_fakeStepPerReading = 0;

int64_t fakeCounter()
{
    s_fakeCounter += s_fakeStepPerReading;
    return s_fakeCounter;
}

int64_t fakeFrequency()
{
    return s_fakeFrequency;
}

uint32_t fakeTicks()
{
    return s_fakeStepPerReading != 0 ? uint32_t(s_fakeCounter * 1000 / s_fakeFrequency) : s_fakeTicks;
}

/// Drives the profiler's own clock one millisecond per reading for the lifetime of the object.
class SteppingProfileClock
{
public:
    SteppingProfileClock()
    {
        s_fakeCounter = 0;
        s_fakeFrequency = 1000000;
        s_fakeStepPerReading = 1000;
        profileClock().setTimeSources(fakeCounter, fakeFrequency, fakeTicks);
    }

    ~SteppingProfileClock()
    {
        s_fakeStepPerReading = 0;
        profileClock().setTimeSources(nullptr, nullptr, nullptr);
    }
};

const float TIME_TOLERANCE_MS = 1e-3f;

klProfileNode* childWithText(klProfileNode* parent, const char* text)
{
    for (klProfileNode* child = parent->getFirstChild(); child != nullptr; child = child->getNextSibling())
    {
        if (std::strcmp(child->getLabel(), text) == 0)
        {
            return child;
        }
    }
    return nullptr;
}

std::vector<std::string> childLabels(const klProfileNode* parent)
{
    std::vector<std::string> labels;
    for (const klProfileNode* child = parent->getFirstChild(); child != nullptr;
         child = child->getNextSibling())
    {
        labels.push_back(child->getLabel());
    }
    return labels;
}

} // namespace

// One clock reading: the counter and tick count are set (relative to their values at reset), then
// microseconds() must answer `expected`.
struct ClockReading
{
    int64_t counterSinceReset;
    uint32_t ticksSinceReset;
    uint32_t expected;
};

struct ClockCase
{
    const char* name;
    int64_t frequency;
    int64_t startCounter;
    uint32_t startTicks;
    std::vector<ClockReading> readings;
};

TEST(ProfileClock, PullsBackACounterThatRunsAheadOfTheTickCount)
{
    // Expected values worked out by hand from the correction rule: when the counter is more than 100 ms
    // off the tick count, the counter's origin moves forward by the larger of the offset (in counts) and
    // the counts elapsed since the previous reading.
    const ClockCase cases[] = {
        {"agreeing sources are not corrected",
         1000000,
         5000000,
         1000,
         {{50000, 50, 50000}, {1250000, 1250, 1250000}}},
        {"offset of exactly 100 ms is tolerated", 1000000, 0, 0, {{150000, 50, 150000}}},
        // 10 ms pass, but the counter jumps 150 ms: the interval (160 ms) is larger, so the clock holds at
        // the previous reading and runs on from there.
        {"jump 150 ms ahead, interval wins",
         1000000,
         5000000,
         1000,
         {{50000, 50, 50000}, {210000, 60, 50000}, {230000, 80, 70000}}},
        // Already 90 ms ahead (within tolerance), then 60 more counts without a tick: the 150 ms offset is
        // larger than the 60 ms interval and brings the clock back onto the tick count.
        {"offset wins over a short interval",
         1000000,
         0,
         0,
         {{140000, 50, 140000}, {200000, 50, 50000}, {220000, 70, 70000}}},
        // A 3 MHz counter with a tick count that wraps between reset and reading.
        {"other frequency, wrapping tick count",
         3000000,
         123456789,
         0xFFFFFFF0u,
         {{300000, 100, 100000},
          {300000 + 450000 + 30000, 110, 100000},
          {300000 + 450000 + 60000, 120, 110000}}},
    };
    for (const ClockCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        s_fakeStepPerReading = 0;
        s_fakeFrequency = c.frequency;
        s_fakeCounter = c.startCounter;
        s_fakeTicks = c.startTicks;
        klClock clock;
        clock.setTimeSources(fakeCounter, fakeFrequency, fakeTicks);
        for (const ClockReading& r : c.readings)
        {
            s_fakeCounter = c.startCounter + r.counterSinceReset;
            s_fakeTicks = c.startTicks + r.ticksSinceReset;
            EXPECT_EQ(clock.microseconds(), r.expected) << "at counter +" << r.counterSinceReset;
        }
    }
}

TEST(ProfileClock, OperatingSystemClockAdvancesMonotonically)
{
    klClock clock;
    uint32_t previous = clock.microseconds();
    for (int i = 0; i < 1000; ++i)
    {
        const uint32_t now = clock.microseconds();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

TEST(ProfileTree, NodesAreFoundByLabelAddressNotText)
{
    static const char TEST_SCOPE[] = "NodesAreFoundByLabelAddressNotText";
    static const char FIRST[] = "Same";
    static const char SECOND[] = "Same";
    ASSERT_NE(static_cast<const void*>(FIRST), static_cast<const void*>(SECOND));

    enterProfileScope(TEST_SCOPE);
    klProfileNode* scope = currentProfileNode();
    for (const char* label : {FIRST, SECOND, FIRST})
    {
        enterProfileScope(label);
        EXPECT_EQ(currentProfileNode()->getLabel(), label);
        EXPECT_EQ(currentProfileNode()->getParent(), scope);
        leaveProfileScope();
        EXPECT_EQ(currentProfileNode(), scope);
    }
    leaveProfileScope();
    EXPECT_EQ(currentProfileNode(), profileRoot());

    klProfileNode* newest = scope->getFirstChild();
    ASSERT_NE(newest, nullptr);
    ASSERT_NE(newest->getNextSibling(), nullptr);
    EXPECT_EQ(newest->getNextSibling()->getNextSibling(), nullptr) << "two nodes, not one per entry";
    EXPECT_EQ(newest->getLabel(), SECOND) << "newest child first";
    EXPECT_EQ(newest->getTotalCalls(), 1);
    EXPECT_EQ(newest->getNextSibling()->getLabel(), FIRST);
    EXPECT_EQ(newest->getNextSibling()->getTotalCalls(), 2);
    EXPECT_EQ(scope->findOrCreateChild(FIRST), newest->getNextSibling());
}

TEST(ProfileTree, RecursiveEntryCountsACallWithoutRestartingTheTimer)
{
    static const char TEST_SCOPE[] = "RecursiveEntryCountsACallWithoutRestartingTheTimer";
    static const char REGION[] = "region";
    SteppingProfileClock clock;

    enterProfileScope(TEST_SCOPE);
    klProfileNode* scope = currentProfileNode();
    enterProfileScope(REGION);
    klProfileNode* region = currentProfileNode();
    enterProfileScope(REGION);
    EXPECT_EQ(currentProfileNode(), region) << "re-entering the current region stays on its node";
    EXPECT_EQ(region->getRecursion(), 2);
    leaveProfileScope();
    EXPECT_EQ(currentProfileNode(), region);
    EXPECT_EQ(region->getTotalTime(), 0.0f) << "an inner leave adds no time";
    leaveProfileScope();
    EXPECT_EQ(currentProfileNode(), scope);
    leaveProfileScope();

    EXPECT_EQ(region->getTotalCalls(), 2);
    EXPECT_EQ(region->getRecursion(), 0);
    EXPECT_EQ(scope->getFirstChild(), region);
    EXPECT_EQ(region->getFirstChild(), nullptr) << "no child for the recursive entry";
    // The clock is read once on the outermost entry and once on the outermost leave: one step of 1 ms.
    EXPECT_NEAR(region->getTotalTime(), 1.0f, TIME_TOLERANCE_MS);
    // Scope: read on entry, region's two readings, then its own leave.
    EXPECT_NEAR(scope->getTotalTime(), 3.0f, TIME_TOLERANCE_MS);
}

TEST(ProfileCursor, WalksOneLevelAndStaysPutAtTheEdges)
{
    static const char ROOT[] = "root";
    static const char A[] = "a";
    static const char B[] = "b";
    static const char C[] = "c";
    static const char B_CHILD[] = "b child";
    klProfileNode root(ROOT, nullptr);
    klProfileNode* a = root.findOrCreateChild(A);
    klProfileNode* b = root.findOrCreateChild(B);
    klProfileNode* c = root.findOrCreateChild(C);
    klProfileNode* bChild = b->findOrCreateChild(B_CHILD);

    klProfileCursor cursor(&root);
    std::vector<klProfileNode*> seen;
    for (cursor.toFirst(); !cursor.isDone(); cursor.toNext())
    {
        seen.push_back(cursor.getCurrentChild());
    }
    EXPECT_EQ(seen, (std::vector<klProfileNode*>{c, b, a})) << "newest first";

    cursor.enterChild(9);
    EXPECT_EQ(cursor.getParentNode(), &root) << "past the end keeps the parent";
    EXPECT_TRUE(cursor.isDone());
    cursor.enterChild(3);
    EXPECT_EQ(cursor.getParentNode(), &root) << "one past the last child";
    EXPECT_TRUE(cursor.isDone());

    cursor.enterChild(1);
    EXPECT_EQ(cursor.getParentNode(), b);
    EXPECT_EQ(cursor.getCurrentChild(), bChild);
    cursor.enterChild(0);
    EXPECT_EQ(cursor.getParentNode(), bChild);
    EXPECT_TRUE(cursor.isDone()) << "a leaf lists no children";

    cursor.enterParent();
    cursor.enterParent();
    EXPECT_EQ(cursor.getParentNode(), &root);
    cursor.toNext();
    cursor.enterParent();
    EXPECT_EQ(cursor.getParentNode(), &root) << "the root has no parent to climb to";
    EXPECT_EQ(cursor.getCurrentChild(), c) << "and is rewound to its first child";
}

TEST(ProfileTree, DetectionPassOpensItsScopesInOrderAndNested)
{
    static const char* const PASS = "performDiscreteCollisionDetection";
    static const char* const INNER[] = {"updateAabbs", "calculateOverlappingPairs",
                                        "dispatchAllCollisionPairs"};

    klDefaultCollisionConfiguration configuration;
    klCollisionDispatcher dispatcher(&configuration);
    klDbvtBroadphase broadphase;
    klSphereShape sphere(1.0f);
    klCollisionObject first;
    klCollisionObject second;
    first.setShape(&sphere);
    second.setShape(&sphere);
    klTransform shifted = klTransform::getIdentity();
    shifted.setOrigin(klVector3(1.5f, 0.0f, 0.0f));
    second.setWorldTransform(shifted);

    struct WorldCase
    {
        const char* name;
        klDispatcher* dispatcher;
    };

    const WorldCase cases[] = {{"with dispatcher", &dispatcher}, {"without dispatcher", nullptr}};
    for (const WorldCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        klCollisionWorld world(c.dispatcher, &broadphase, &configuration);
        world.addObject(&first);
        world.addObject(&second);

        // Calls and times of every root child and every child of the pass node, before the pass.
        std::map<const klProfileNode*, std::pair<int, float>> before;
        auto snapshot = [&before](klProfileNode* parent)
        {
            for (klProfileNode* n = parent->getFirstChild(); n != nullptr; n = n->getNextSibling())
            {
                before[n] = {n->getTotalCalls(), n->getTotalTime()};
            }
        };
        snapshot(profileRoot());
        if (klProfileNode* existing = childWithText(profileRoot(), PASS))
        {
            snapshot(existing);
        }
        {
            SteppingProfileClock clock;
            world.performDiscreteCollisionDetection();
        }
        EXPECT_EQ(currentProfileNode(), profileRoot());

        klProfileNode* pass = childWithText(profileRoot(), PASS);
        ASSERT_NE(pass, nullptr);
        // Children are listed newest first, so creation (= opening) order is the reverse of the list.
        EXPECT_EQ(childLabels(pass), (std::vector<std::string>{INNER[2], INNER[1], INNER[0]}));
        // Clock readings, 1 ms apart: pass entry, then entry and leave of each inner scope, then pass leave.
        EXPECT_EQ(pass->getTotalCalls() - before[pass].first, 1);
        EXPECT_NEAR(pass->getTotalTime() - before[pass].second, 7.0f, TIME_TOLERANCE_MS);
        for (const char* label : INNER)
        {
            SCOPED_TRACE(label);
            klProfileNode* inner = childWithText(pass, label);
            ASSERT_NE(inner, nullptr);
            EXPECT_EQ(inner->getTotalCalls() - before[inner].first, 1);
            EXPECT_NEAR(inner->getTotalTime() - before[inner].second, 1.0f, TIME_TOLERANCE_MS);
            EXPECT_EQ(inner->getFirstChild(), nullptr);
        }
        // Nothing else under the root was entered.
        for (klProfileNode* n = profileRoot()->getFirstChild(); n != nullptr; n = n->getNextSibling())
        {
            if (n != pass)
            {
                EXPECT_EQ(n->getTotalCalls(), before[n].first) << n->getLabel();
            }
        }
        world.removeObject(&first);
        world.removeObject(&second);
    }
}
