/*
 * Exercises a fixed-capacity pool of equal-sized elements through its public calls: address order,
 * exhaustion, ownership bounds, reuse after release, and sizes that leave it nothing to hand out.
 */
#include "math/klPoolAllocator.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace
{

TEST(PoolAllocator, HandsOutElementsInAddressOrderUntilExhausted)
{
    klPoolAllocator pool(20, 3);
    ASSERT_EQ(pool.getElementSize(), 32); // raised to a multiple of 16 so every element stays aligned
    EXPECT_EQ(pool.getFreeCount(), 3);
    unsigned char* a = static_cast<unsigned char*>(pool.allocate());
    unsigned char* b = static_cast<unsigned char*>(pool.allocate());
    unsigned char* c = static_cast<unsigned char*>(pool.allocate());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(b, a + 32);
    EXPECT_EQ(c, a + 64);
    EXPECT_EQ(pool.allocate(), nullptr);
    EXPECT_EQ(pool.getFreeCount(), 0);

    EXPECT_TRUE(pool.owns(a));
    // Ownership is tested per byte, not per element start: three 32-byte elements span offsets 0
    // to 95 from a, so c + 31 is the last byte inside.
    EXPECT_TRUE(pool.owns(c + 31));
    EXPECT_FALSE(pool.owns(c + 32));
    EXPECT_FALSE(pool.owns(a - 1));

    pool.release(b);
    pool.release(a);
    EXPECT_EQ(pool.getFreeCount(), 2);
    EXPECT_EQ(pool.allocate(), a); // the last element released comes back first
    EXPECT_EQ(pool.allocate(), b);
}

TEST(PoolAllocator, DegenerateSizesGiveAnEmptyPool)
{
    // Each {element size, count} pair makes just one value zero or negative, so either alone must
    // empty the pool.
    const int sizes[][2] = {{0, 4}, {-8, 4}, {16, 0}, {16, -1}};
    for (const auto& size : sizes)
    {
        klPoolAllocator pool(size[0], size[1]);
        EXPECT_EQ(pool.getFreeCount(), 0);
        EXPECT_EQ(pool.allocate(), nullptr);
        int local = 0;
        EXPECT_FALSE(pool.owns(&local));
    }
}

} // namespace
