#pragma once

#include "math/klAlignedAllocator.h"

#include <cstdint>

struct klClockData;

/// Source of a free-running high-resolution counter value.
typedef int64_t klClockCounterFunc();
/// Source of the counter's ticks per second.
typedef int64_t klClockFrequencyFunc();
/// Source of a wrapping millisecond tick count.
typedef uint32_t klClockTickFunc();

/// Wall-clock timer over a high-resolution counter, checked on every reading against a millisecond tick
/// count so that a counter that leaps ahead is pulled back. Owns its data record; not copyable.
class klClock
{
public:
    klClock();
    ~klClock();
    klClock(const klClock&) = delete;
    klClock& operator=(const klClock&) = delete;

    /// Restarts the clock at the current counter and tick values.
    void reset();

    /// Microseconds since the last reset, wrapping at 32 bits.
    uint32_t microseconds();

    /// Replaces the time sources (a null argument restores the operating system's monotonic clock) and
    /// resets the clock. Lets tests drive the clock's arithmetic with counters of their own.
    void setTimeSources(klClockCounterFunc* counter, klClockFrequencyFunc* frequency, klClockTickFunc* ticks);

private:
    klClockData* m_data;
};

/// One measured region under one parent. Owns its child list (newest child first); lives until the
/// tree is torn down at program exit.
class klProfileNode
{
public:
    KL_DECLARE_ALIGNED_ALLOCATOR()

    constexpr klProfileNode(const char* label, klProfileNode* parent)
        : m_label(label)
        , m_totalCalls(0)
        , m_totalTime(0.0f)
        , m_startTime(0)
        , m_recursion(0)
        , m_parent(parent)
        , m_firstChild(nullptr)
        , m_nextSibling(nullptr)
    {
    }

    ~klProfileNode();
    klProfileNode(const klProfileNode&) = delete;
    klProfileNode& operator=(const klProfileNode&) = delete;

    /// The child whose label is the same address, created at the head of the child list on first use.
    /// Null only when a new node cannot be allocated.
    klProfileNode* findOrCreateChild(const char* label);

    const char* getLabel() const { return m_label; }

    int getTotalCalls() const { return m_totalCalls; }

    /// Milliseconds of completed outermost entries.
    float getTotalTime() const { return m_totalTime; }

    int getRecursion() const { return m_recursion; }

    klProfileNode* getParent() const { return m_parent; }

    klProfileNode* getFirstChild() const { return m_firstChild; }

    klProfileNode* getNextSibling() const { return m_nextSibling; }

private:
    friend void enterProfileScope(const char* label);
    friend void leaveProfileScope();

    const char* m_label;
    int m_totalCalls;
    float m_totalTime;
    uint32_t m_startTime;
    int m_recursion;
    klProfileNode* m_parent;
    klProfileNode* m_firstChild;
    klProfileNode* m_nextSibling;
};

/// Walks one level of the profile tree: the children of m_parentNode, one at a time. Does not own nodes.
class klProfileCursor
{
public:
    explicit klProfileCursor(klProfileNode* startNode);

    void toFirst();
    void toNext();

    bool isDone() const { return m_currentChild == nullptr; }

    /// Descends into the child at index (0 = newest); past the end the cursor stays and is done.
    void enterChild(int index);
    /// Climbs to the parent node when there is one; always rewinds to the first child.
    void enterParent();

    klProfileNode* getParentNode() const { return m_parentNode; }

    klProfileNode* getCurrentChild() const { return m_currentChild; }

private:
    klProfileNode* m_parentNode;
    klProfileNode* m_currentChild;
};

/// Opens the region named by label (identified by the label's address) under the innermost open region.
void enterProfileScope(const char* label);
/// Closes the innermost open region.
void leaveProfileScope();
/// Milliseconds since the profile was reset.
float profileTimeSinceReset();

/// The tree's root node "Root".
klProfileNode* profileRoot();
/// The innermost open region (the root between measured regions).
klProfileNode* currentProfileNode();
/// Frames counted since the profile was reset.
int profileFrameCount();
/// The clock behind every measurement.
klClock& profileClock();

/// Measures its own lifetime as one profile region (see KL_PROFILE).
class klProfileSample
{
public:
    explicit klProfileSample(const char* label) { enterProfileScope(label); }

    ~klProfileSample() { leaveProfileScope(); }

    klProfileSample(const klProfileSample&) = delete;
    klProfileSample& operator=(const klProfileSample&) = delete;
};

#define KL_PROFILE_JOIN2(a, b) a##b
#define KL_PROFILE_JOIN(a, b) KL_PROFILE_JOIN2(a, b)
/// Measures the rest of the enclosing block as the region `label` (a string literal).
#define KL_PROFILE(label) klProfileSample KL_PROFILE_JOIN(klProfileSample_, __LINE__)(label)
