#include "math/klProfiler.h"

#include <new>
#include <time.h>

namespace
{

int64_t monotonicMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + int64_t(now.tv_nsec) / 1000;
}

// A microsecond counter keeps elapsed * 1000000 far from the 64-bit limit (over a century).
int64_t monotonicFrequency()
{
    return 1000000;
}

uint32_t monotonicMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

// value * multiplier / divisor with truncation toward zero, split so that the product cannot overflow
// for any counter value: same result as the plain expression wherever that one fits in 64 bits.
int64_t scaleTicks(int64_t value, int64_t multiplier, int64_t divisor)
{
    return (value / divisor) * multiplier + (value % divisor) * multiplier / divisor;
}

} // namespace

struct klClockData
{
    int64_t m_frequency;
    uint32_t m_startTick;
    int64_t m_previousElapsed;
    int64_t m_startCount;
    klClockCounterFunc* m_counter;
    klClockFrequencyFunc* m_frequencySource;
    klClockTickFunc* m_ticks;
};

klClock::klClock()
    : m_data(nullptr)
{
    void* memory = klAllocAligned(sizeof(klClockData), 16);
    if (memory != nullptr)
    {
        m_data = new (memory)
            klClockData{0, 0, 0, 0, monotonicMicroseconds, monotonicFrequency, monotonicMilliseconds};
    }
    reset();
}

klClock::~klClock()
{
    klFreeAligned(m_data);
}

void klClock::reset()
{
    if (m_data == nullptr)
    {
        return;
    }
    m_data->m_frequency = m_data->m_frequencySource();
    // A source that reports no rate would make every reading a division by zero.
    if (m_data->m_frequency < 1)
    {
        m_data->m_frequency = 1;
    }
    m_data->m_startCount = m_data->m_counter();
    m_data->m_startTick = m_data->m_ticks();
    m_data->m_previousElapsed = 0;
}

uint32_t klClock::microseconds()
{
    if (m_data == nullptr)
    {
        return 0;
    }
    klClockData& d = *m_data;
    int64_t elapsed = d.m_counter() - d.m_startCount;
    const int64_t milliseconds = scaleTicks(elapsed, 1000, d.m_frequency);
    // How far the counter has run ahead of the tick count; the tick count wraps, so compare modulo 2^32.
    const int32_t ahead = int32_t(uint32_t(d.m_startTick + uint32_t(milliseconds) - d.m_ticks()));
    if (ahead < -100 || ahead > 100)
    {
        const int64_t byOffset = scaleTicks(ahead, d.m_frequency, 1000);
        const int64_t sinceLast = elapsed - d.m_previousElapsed;
        const int64_t correction = byOffset > sinceLast ? byOffset : sinceLast;
        d.m_startCount += correction;
        elapsed -= correction;
    }
    d.m_previousElapsed = elapsed;
    return uint32_t(scaleTicks(elapsed, 1000000, d.m_frequency));
}

void klClock::setTimeSources(klClockCounterFunc* counter, klClockFrequencyFunc* frequency,
                             klClockTickFunc* ticks)
{
    if (m_data == nullptr)
    {
        return;
    }
    m_data->m_counter = counter != nullptr ? counter : monotonicMicroseconds;
    m_data->m_frequencySource = frequency != nullptr ? frequency : monotonicFrequency;
    m_data->m_ticks = ticks != nullptr ? ticks : monotonicMilliseconds;
    reset();
}

klProfileNode::~klProfileNode()
{
    // Siblings are released here in a loop rather than through each other's destructors, so a long child
    // list costs no stack depth.
    klProfileNode* child = m_firstChild;
    while (child != nullptr)
    {
        klProfileNode* next = child->m_nextSibling;
        child->m_nextSibling = nullptr;
        delete child;
        child = next;
    }
}

klProfileNode* klProfileNode::findOrCreateChild(const char* label)
{
    for (klProfileNode* child = m_firstChild; child != nullptr; child = child->m_nextSibling)
    {
        if (child->m_label == label)
        {
            return child;
        }
    }
    klProfileNode* node = new klProfileNode(label, this);
    if (node == nullptr)
    {
        return nullptr;
    }
    node->m_nextSibling = m_firstChild;
    m_firstChild = node;
    return node;
}

klProfileCursor::klProfileCursor(klProfileNode* startNode)
    : m_parentNode(startNode)
    , m_currentChild(startNode != nullptr ? startNode->getFirstChild() : nullptr)
{
}

void klProfileCursor::toFirst()
{
    m_currentChild = m_parentNode != nullptr ? m_parentNode->getFirstChild() : nullptr;
}

void klProfileCursor::toNext()
{
    if (m_currentChild != nullptr)
    {
        m_currentChild = m_currentChild->getNextSibling();
    }
}

void klProfileCursor::enterChild(int index)
{
    if (m_parentNode == nullptr)
    {
        return;
    }
    m_currentChild = m_parentNode->getFirstChild();
    for (int step = 0; step < index && m_currentChild != nullptr; ++step)
    {
        m_currentChild = m_currentChild->getNextSibling();
    }
    if (m_currentChild != nullptr)
    {
        m_parentNode = m_currentChild;
        m_currentChild = m_parentNode->getFirstChild();
    }
}

void klProfileCursor::enterParent()
{
    if (m_parentNode == nullptr)
    {
        return;
    }
    if (m_parentNode->getParent() != nullptr)
    {
        m_parentNode = m_parentNode->getParent();
    }
    m_currentChild = m_parentNode->getFirstChild();
}

namespace
{

constexpr char ROOT_LABEL[] = "Root";

klProfileNode s_profileRoot(ROOT_LABEL, nullptr);
klProfileNode* s_currentProfileNode = &s_profileRoot;
klClock s_profileClock;
uint32_t s_profileResetTime = 0;
int s_profileFrameCount = 0;

} // namespace

void enterProfileScope(const char* label)
{
    if (label != s_currentProfileNode->m_label)
    {
        klProfileNode* child = s_currentProfileNode->findOrCreateChild(label);
        // Without memory for a new node the entry is counted as a recursive one of the current region,
        // which keeps the matching leave balanced.
        if (child != nullptr)
        {
            s_currentProfileNode = child;
        }
    }
    klProfileNode& node = *s_currentProfileNode;
    node.m_totalCalls += 1;
    if (node.m_recursion++ == 0)
    {
        node.m_startTime = s_profileClock.microseconds();
    }
}

void leaveProfileScope()
{
    klProfileNode& node = *s_currentProfileNode;
    node.m_recursion -= 1;
    if (node.m_recursion == 0)
    {
        if (node.m_totalCalls != 0)
        {
            node.m_totalTime += float(uint32_t(s_profileClock.microseconds() - node.m_startTime)) / 1000.0f;
        }
        // The root has nowhere to go; staying there keeps the current node valid.
        if (node.m_parent != nullptr)
        {
            s_currentProfileNode = node.m_parent;
        }
    }
}

float profileTimeSinceReset()
{
    return float(uint32_t(s_profileClock.microseconds() - s_profileResetTime)) / 1000.0f;
}

klProfileNode* profileRoot()
{
    return &s_profileRoot;
}

klProfileNode* currentProfileNode()
{
    return s_currentProfileNode;
}

int profileFrameCount()
{
    return s_profileFrameCount;
}

klClock& profileClock()
{
    return s_profileClock;
}
