#include "math/klStackAlloc.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace
{

TEST(StackAlloc, AllocatesAlignedWithinItsBlockAndReleasesByScope)
{
    klStackAlloc stack(256);
    EXPECT_EQ(stack.getTotalSize(), 256);
    unsigned char* first = stack.allocate(10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 16, 0u);
    EXPECT_EQ(stack.getUsedSize(), 16);

    klStackAllocBlock* block = stack.beginBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_NE(stack.allocate(100), nullptr);
    EXPECT_EQ(stack.allocate(200), nullptr); // does not fit what is left
    // Rounding INT_MAX up to 16 would overflow (a sanitizer build traps it); it is refused instead.
    EXPECT_EQ(stack.allocate(std::numeric_limits<int>::max()), nullptr);
    stack.endBlock(block);
    EXPECT_EQ(stack.getUsedSize(), 16);

    klStackAlloc empty(0);
    EXPECT_EQ(empty.allocate(1), nullptr);
    EXPECT_EQ(empty.beginBlock(), nullptr);
}

} // namespace
