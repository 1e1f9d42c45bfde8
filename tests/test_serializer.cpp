#include "math/klSerializer.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
const int SCHEMA_LENGTH = 5704;
const int PTR = int(sizeof(void*));
const int CHUNK_HEADER = 16 + PTR;

std::vector<unsigned char> bytesOf(const klSerializer& serializer)
{
    return std::vector<unsigned char>(serializer.bufferData(), serializer.bufferData() + serializer.bufferSize());
}

std::vector<unsigned char> schemaBlock(int pointerSize)
{
    std::vector<unsigned char> block(std::size_t(klBuildSchemaBlock(pointerSize, nullptr, 0)));
    klBuildSchemaBlock(pointerSize, block.data(), int(block.size()));
    return block;
}

std::uint64_t readLe(const std::vector<unsigned char>& bytes, std::size_t offset, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
    {
        value = (value << 8) | bytes.at(offset + std::size_t(i));
    }
    return value;
}

/// The chunk header at offset as the file stores it: code, length, old address, record type, count.
struct RawChunk
{
    std::string code;
    std::int32_t length;
    std::uint64_t oldAddress;
    std::int32_t recordType;
    std::int32_t count;
};

RawChunk chunkAt(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    RawChunk chunk;
    chunk.code.assign(reinterpret_cast<const char*>(&bytes.at(offset)), 4);
    chunk.length = std::int32_t(readLe(bytes, offset + 4, 4));
    chunk.oldAddress = readLe(bytes, offset + 8, PTR);
    chunk.recordType = std::int32_t(readLe(bytes, offset + 8 + std::size_t(PTR), 4));
    chunk.count = std::int32_t(readLe(bytes, offset + 12 + std::size_t(PTR), 4));
    return chunk;
}

::testing::AssertionResult parses(const std::vector<unsigned char>& bytes, klSnapshot& snapshot)
{
    std::string error;
    if (klParseSnapshot(bytes.data(), bytes.size(), snapshot, error))
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "parse failed: " << error;
}

void appendLe(std::vector<unsigned char>& bytes, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
    {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

/// A chunk in the layout of a build with pointerSize-byte pointers.
void appendChunk(std::vector<unsigned char>& bytes, const char* code, int pointerSize, std::uint64_t oldAddress,
                 int recordType, int count, const std::vector<unsigned char>& data)
{
    bytes.insert(bytes.end(), code, code + 4);
    appendLe(bytes, data.size(), 4);
    appendLe(bytes, oldAddress, pointerSize);
    appendLe(bytes, std::uint64_t(std::int64_t(recordType)), 4);
    appendLe(bytes, std::uint64_t(count), 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
}
} // namespace

TEST(SnapshotSchema, CountsLengthAndRecordSizesForBothPointerWidths)
{
    for (int pointerSize : {4, 8})
    {
        SCOPED_TRACE(pointerSize);
        const std::vector<unsigned char> block = schemaBlock(pointerSize);
        EXPECT_EQ(int(block.size()), SCHEMA_LENGTH);

        // Parsed by the reader, which knows no layouts: it only sees the block.
        std::vector<unsigned char> file(12, 0);
        std::memcpy(file.data(), pointerSize == 8 ? "KELVRAf-v277" : "KELVRAf_v277", 12);
        appendChunk(file, "DNA1", pointerSize, 2, -1, 1, block);
        klSnapshot snapshot;
        ASSERT_TRUE(parses(file, snapshot));
        const klSnapshotSchema& schema = snapshot.m_schema;
        EXPECT_EQ(schema.m_names.size(), 177u);
        EXPECT_EQ(schema.m_types.size(), 58u);
        EXPECT_EQ(schema.m_records.size(), 47u);
        for (const klSnapshotRecordType& record : schema.m_records)
        {
            long sum = 0;
            for (const klSnapshotField& field : record.m_fields)
            {
                const long element = field.m_pointerDepth > 0 ? pointerSize : schema.m_typeSizes[std::size_t(field.m_typeIndex)];
                sum += element * field.m_elementCount;
            }
            EXPECT_EQ(sum, schema.m_typeSizes[std::size_t(record.m_typeIndex)])
                << schema.m_types[std::size_t(record.m_typeIndex)];
        }

        // Order of first appearance, and sizes the file format fixes.
        struct TypeCase
        {
            int index;
            const char* name;
            long size4;
            long size8;
        };
        const TypeCase TYPE_CASES[] = {
            {0, "char", 1, 1},
            {9, "void", 0, 0},
            {10, "PointerArray", 12, 16},
            {25, "klCollisionShapeData", 12, 16},
            {27, "klConvexInternalShapeData", 52, 56},
            {36, "klTriangleInfoMapData", 56, 72},
            {37, "klCompoundShapeChildData", 76, 80},
            {39, "klCylinderShapeData", 60, 64},
            {45, "klCollisionObjectFloatData", 248, 264},
            {50, "klRigidBodyData", 0, 0},
            {57, "klSliderConstraintData", 196, 208},
        };
        for (const TypeCase& c : TYPE_CASES)
        {
            EXPECT_EQ(schema.m_types[std::size_t(c.index)], c.name);
            EXPECT_EQ(schema.m_typeSizes[std::size_t(c.index)], pointerSize == 8 ? c.size8 : c.size4) << c.name;
        }
        EXPECT_EQ(schema.m_names[0], "m_size");
        EXPECT_EQ(schema.m_names[2], "*m_data");
        EXPECT_EQ(schema.m_recordOfType[39], 28);
        EXPECT_EQ(schema.m_recordOfType[45], 35);
        EXPECT_EQ(schema.m_recordOfType[50], -1);
    }

    // The two blocks differ only in the TLEN sizes.
    const std::vector<unsigned char> block4 = schemaBlock(4);
    const std::vector<unsigned char> block8 = schemaBlock(8);
    const std::size_t tlen = std::size_t(std::search(block4.begin(), block4.end(), "TLEN", "TLEN" + 4) - block4.begin());
    ASSERT_LT(tlen, block4.size());
    EXPECT_TRUE(std::equal(block4.begin(), block4.begin() + long(tlen), block8.begin()));
    EXPECT_TRUE(std::equal(block4.begin() + long(tlen + 4 + 2 * 58), block4.end(), block8.begin() + long(tlen + 4 + 2 * 58)));
    EXPECT_NE(block4, block8);
    EXPECT_EQ(klBuildSchemaBlock(2, nullptr, 0), 0);
}

TEST(Serializer, EmptySnapshotIsHeaderAndSchemaChunk)
{
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    serializer.endSnapshot();
    const std::vector<unsigned char> bytes = bytesOf(serializer);
    ASSERT_EQ(int(bytes.size()), 12 + CHUNK_HEADER + SCHEMA_LENGTH);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), PTR == 8 ? "KELVRAf-v277" : "KELVRAf_v277");
    const RawChunk chunk = chunkAt(bytes, 12);
    EXPECT_EQ(chunk.code, "DNA1");
    EXPECT_EQ(readLe(bytes, 12, 4), 0x31414E44u);
    EXPECT_EQ(chunk.length, SCHEMA_LENGTH);
    EXPECT_EQ(chunk.oldAddress, 2u);
    EXPECT_EQ(chunk.recordType, -1);
    EXPECT_EQ(chunk.count, 1);
    const std::vector<unsigned char> block = schemaBlock(PTR);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + 12 + CHUNK_HEADER));
    EXPECT_FALSE(serializer.overflowed());
}

TEST(Serializer, UniqueNumbersFollowFirstRequestAndSurviveRepeatedCompletion)
{
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    int a = 0;
    int b = 0;
    int c = 0;
    EXPECT_EQ(serializer.uniquePointer(nullptr), nullptr);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(serializer.uniquePointer(&b)), 2);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(serializer.uniquePointer(&a)), 3);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(serializer.uniquePointer(&b)), 2);

    EXPECT_EQ(serializer.findChunkPointer(&c), nullptr);
    klChunk* first = serializer.allocateChunk(4, 1);
    ASSERT_NE(first, nullptr);
    serializer.completeChunk(first, "klCylinderShapeData", KL_CHUNK_SHAPE, &c);
    klChunk* second = serializer.allocateChunk(4, 2);
    ASSERT_NE(second, nullptr);
    serializer.completeChunk(second, "char", KL_CHUNK_SHAPE, &c);
    klChunk* third = serializer.allocateChunk(4, 1);
    serializer.completeChunk(third, "noSuchType", KL_CHUNK_SHAPE, &a);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(serializer.findChunkPointer(&c)), 4);
    serializer.endSnapshot();

    const std::vector<unsigned char> bytes = bytesOf(serializer);
    const RawChunk c1 = chunkAt(bytes, 12);
    const RawChunk c2 = chunkAt(bytes, 12 + std::size_t(CHUNK_HEADER) + 4);
    const RawChunk c3 = chunkAt(bytes, 12 + 2 * std::size_t(CHUNK_HEADER) + 12);
    EXPECT_EQ(c1.oldAddress, 4u);
    EXPECT_EQ(c1.recordType, 28);
    EXPECT_EQ(c2.oldAddress, 4u);
    EXPECT_EQ(c2.recordType, -1);
    EXPECT_EQ(c2.count, 2);
    EXPECT_EQ(c2.length, 8);
    EXPECT_EQ(c3.oldAddress, 3u);
    EXPECT_EQ(c3.recordType, -1);
    // The schema chunk takes the next number.
    EXPECT_EQ(chunkAt(bytes, 12 + 3 * std::size_t(CHUNK_HEADER) + 16).oldAddress, 5u);
}

TEST(Serializer, NamesGetOwnChunkOnceWithZeroPadding)
{
    struct NameCase
    {
        const char* name;
        const char* text;
        int dataBytes; // 0: no chunk
    };
    static const char THREE[] = "cyl";
    static const char FOUR[] = "ball";
    static const char SEVEN[] = "capsule";
    static const char EMPTY[] = "";
    const NameCase NAME_CASES[] = {
        {"3 characters", THREE, 4},
        {"4 characters", FOUR, 8},
        {"7 characters", SEVEN, 8},
        {"empty", EMPTY, 0},
        {"null", nullptr, 0},
    };
    for (const NameCase& c : NAME_CASES)
    {
        SCOPED_TRACE(c.name);
        klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
        serializer.beginSnapshot();
        serializer.writeName(c.text);
        serializer.writeName(c.text);
        serializer.endSnapshot();
        const std::vector<unsigned char> bytes = bytesOf(serializer);
        const int nameChunk = c.dataBytes > 0 ? CHUNK_HEADER + c.dataBytes : 0;
        ASSERT_EQ(int(bytes.size()), 12 + nameChunk + CHUNK_HEADER + SCHEMA_LENGTH);
        if (c.dataBytes == 0)
        {
            continue;
        }
        const RawChunk chunk = chunkAt(bytes, 12);
        EXPECT_EQ(chunk.code, "ARAY");
        EXPECT_EQ(chunk.length, c.dataBytes);
        EXPECT_EQ(chunk.count, c.dataBytes);
        EXPECT_EQ(chunk.recordType, -1);
        EXPECT_EQ(chunk.oldAddress, 2u);
        std::vector<unsigned char> expected(std::size_t(c.dataBytes), 0);
        std::memcpy(expected.data(), c.text, std::strlen(c.text));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 12 + CHUNK_HEADER));
    }
}

TEST(Serializer, CapacityIsNeverOverrun)
{
    const int emptySize = 12 + CHUNK_HEADER + SCHEMA_LENGTH;
    struct CapacityCase
    {
        const char* name;
        int capacity;
        int expectedSize;
        bool recordFits;
    };
    const CapacityCase CAPACITY_CASES[] = {
        {"no buffer", 0, 0, false},
        {"smaller than the header", 5, 0, false},
        {"header only", 12, 12, false},
        {"one byte short of the schema", emptySize - 1, 12, false},
        {"exactly the empty snapshot", emptySize, emptySize, false},
        {"one byte short of the record", emptySize + CHUNK_HEADER + 99, emptySize, false},
        {"exactly the record", emptySize + CHUNK_HEADER + 100, emptySize + CHUNK_HEADER + 100, true},
    };
    for (const CapacityCase& c : CAPACITY_CASES)
    {
        SCOPED_TRACE(c.name);
        klDefaultSerializer serializer(c.capacity);
        serializer.beginSnapshot();
        klChunk* record = serializer.allocateChunk(100, 1);
        EXPECT_EQ(record != nullptr, c.recordFits);
        if (record)
        {
            std::memset(record->m_oldAddress, 0xab, 100);
            serializer.completeChunk(record, "char", KL_CHUNK_SHAPE, &c);
        }
        else
        {
            // Once one chunk is refused, later ones are too, however small.
            EXPECT_EQ(serializer.allocateChunk(1, 1), nullptr);
        }
        serializer.endSnapshot();
        EXPECT_EQ(serializer.bufferSize(), c.expectedSize);
        EXPECT_LE(serializer.bufferSize(), c.capacity);
        EXPECT_EQ(serializer.overflowed(), !c.recordFits);
        if (c.expectedSize >= emptySize)
        {
            klSnapshot snapshot;
            EXPECT_TRUE(parses(bytesOf(serializer), snapshot));
        }
        errno = 0;
        const bool written = klWriteSnapshotFile(serializer, "serializer_capacity_test.kelvra");
        EXPECT_EQ(written, c.recordFits);
        if (!written)
        {
            EXPECT_EQ(errno, ENOBUFS);
        }
        std::remove("serializer_capacity_test.kelvra");
    }
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    EXPECT_EQ(serializer.allocateChunk(-1, 1), nullptr);
    EXPECT_EQ(serializer.allocateChunk(1 << 20, 1 << 20), nullptr);
    EXPECT_TRUE(serializer.overflowed());
}

TEST(Serializer, SnapshotFileFailureSetsErrno)
{
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    serializer.endSnapshot();
    errno = 0;
    EXPECT_FALSE(klWriteSnapshotFile(serializer, "no-such-directory/x/testFile.kelvra"));
    EXPECT_EQ(errno, ENOENT);

    const char* path = "serializer_file_test.kelvra";
    ASSERT_TRUE(klWriteSnapshotFile(serializer, path));
    std::FILE* file = std::fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    std::vector<unsigned char> read(std::size_t(serializer.bufferSize()) + 1);
    const std::size_t got = std::fread(read.data(), 1, read.size(), file);
    std::fclose(file);
    std::remove(path);
    read.resize(got);
    EXPECT_EQ(read, bytesOf(serializer));
}
