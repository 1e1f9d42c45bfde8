#include "math/klHashMap.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

namespace
{

TEST(HashMap, AgreesWithStdMapThroughGrowthAndOverwrites)
{
    klHashMap<klHashInt, int> map;
    std::map<int, int> reference;
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i)
    {
        // Keys from a small range repeat (overwrites); negative keys exercise the arithmetic shifts.
        const int key = int(random() % 2000u) - 1000;
        map.insert(klHashInt(key), i);
        reference[key] = i;
    }
    ASSERT_EQ(map.size(), int(reference.size()));
    for (int key = -1100; key < 1100; ++key)
    {
        const int* found = map.find(klHashInt(key));
        const auto it = reference.find(key);
        ASSERT_EQ(found != nullptr, it != reference.end()) << key;
        if (found)
        {
            EXPECT_EQ(*found, it->second) << key;
        }
    }

    // Text keys match by content, pointer keys by address only.
    klHashMap<klHashString, int> byName;
    char first[] = "klCylinderShapeData";
    char second[] = "klCylinderShapeData";
    byName.insert(klHashString(first), 28);
    ASSERT_NE(byName.find(klHashString(second)), nullptr);
    EXPECT_EQ(*byName.find(klHashString(second)), 28);
    EXPECT_EQ(byName.find(klHashString("klCylinderShapeDat")), nullptr);
    klHashMap<klHashPtr, int> byAddress;
    byAddress.insert(klHashPtr(first), 1);
    EXPECT_EQ(byAddress.find(klHashPtr(second)), nullptr);
    EXPECT_NE(byAddress.find(klHashPtr(first)), nullptr);
    byAddress.clear();
    EXPECT_EQ(byAddress.find(klHashPtr(first)), nullptr);
}

TEST(HashMap, CopiesFindEveryEntryAndStayIndependent)
{
    // Entry counts that leave the value array part full (3, 5, 11) are the ones whose copies lost their
    // buckets: the bucket mask comes from the value capacity, which a plain array copy shrinks to the size.
    for (const int count : {1, 3, 5, 8, 11})
    {
        SCOPED_TRACE(count);
        klHashMap<klHashInt, int> original;
        for (int i = 0; i < count; ++i)
        {
            original.insert(klHashInt(i * 31 + 5), i);
        }
        klHashMap<klHashInt, int> constructed(original);
        klHashMap<klHashInt, int> assigned;
        assigned.insert(klHashInt(-1), -1);
        assigned = original;
        for (klHashMap<klHashInt, int>* copy : {&constructed, &assigned})
        {
            ASSERT_EQ(copy->size(), count);
            EXPECT_EQ(copy->find(klHashInt(-1)), nullptr);
            for (int i = 0; i < count; ++i)
            {
                const int* found = copy->find(klHashInt(i * 31 + 5));
                ASSERT_NE(found, nullptr) << "key of entry " << i;
                EXPECT_EQ(*found, i);
            }
            // Growing the copy keeps every key reachable and leaves the original as it was.
            for (int i = count; i < count + 20; ++i)
            {
                copy->insert(klHashInt(i * 31 + 5), i);
            }
            for (int i = 0; i < count + 20; ++i)
            {
                const int* found = copy->find(klHashInt(i * 31 + 5));
                ASSERT_NE(found, nullptr) << "key of entry " << i << " after growth";
                EXPECT_EQ(*found, i);
            }
        }
        EXPECT_EQ(original.size(), count);
        EXPECT_EQ(original.find(klHashInt((count + 1) * 31 + 5)), nullptr);
    }
}

} // namespace
