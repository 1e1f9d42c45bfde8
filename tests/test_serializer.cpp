/*
 * Checks the snapshot format from both ends: bytes produced by the serializer are compared with
 * offsets and constants spelled out here, and are then parsed by the snapshot reader. Small
 * helpers read and patch little-endian fields, so most cases build a valid snapshot, copy or
 * damage its bytes and look at the reader's result or error text. The later tests serialize a
 * collision world holding shared, compound and mesh shapes, run the command line tool on files,
 * and reuse or starve a serializer. Chunk positions are computed from the 12-byte file header, the
 * chunk header size and the data lengths, so a format change has to be carried through those sums.
 */
#include "collision/broadphase/klDbvtBroadphase.h"
#include "collision/shapes/klBvhTriangleMeshShape.h"
#include "collision/shapes/klCompoundShape.h"
#include "collision/shapes/klCylinderShape.h"
#include "collision/shapes/klScaledBvhTriangleMeshShape.h"
#include "collision/shapes/klSphereShape.h"
#include "collision/shapes/klTriangleIndexVertexArray.h"
#include "collision/world/klCollisionDispatcher.h"
#include "collision/world/klCollisionObject.h"
#include "collision/world/klCollisionWorld.h"
#include "collision/world/klDefaultCollisionConfiguration.h"
#include "math/klSerializer.h"
#include "support/OwningWorldTest.h"
#include "support/SnapshotBytes.h"
#include "tools/snapshot/klSnapshotReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace
{
// Length in bytes of the schema block, the same for both pointer widths: the widths change the
// values of the two-byte sizes in the block but not how many there are.
const int SCHEMA_LENGTH = 5704;
const int PTR = int(sizeof(void*));
// Four 4-byte fields (code, length, record type, count) plus the old address, which is as wide as
// a pointer: 24 bytes with 8-byte pointers, 20 with 4-byte ones.
const int CHUNK_HEADER = 16 + PTR;

std::vector<unsigned char> bytesOf(const klSerializer& serializer)
{
    // Returns a copy, so the bytes may be used after the serializer and its buffer are gone, as
    // namedShapeSnapshot does with its local serializer.
    return std::vector<unsigned char>(serializer.bufferData(),
                                      serializer.bufferData() + serializer.bufferSize());
}

std::vector<unsigned char> schemaBlock(int pointerSize)
{
    // The first call passes no buffer and only asks for the length; the second fills a vector of
    // exactly that size.
    std::vector<unsigned char> block(std::size_t(klBuildSchemaBlock(pointerSize, nullptr, 0)));
    klBuildSchemaBlock(pointerSize, block.data(), int(block.size()));
    return block;
}

std::uint64_t readLe(const std::vector<unsigned char>& bytes, std::size_t offset, int width)
{
    // Folds the bytes in from the highest offset down, so the result doesn't depend on the host's
    // byte order. The bytes 44 4E 41 31 ("DNA1") give 0x31414E44. An offset past the end makes
    // at() throw.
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
    // With 8-byte pointers the fields lie at 0 (code), 4 (length), 8 (old address), 16 (record
    // type) and 20 (count) from offset; with 4-byte pointers the last two move to 12 and 16. The
    // signed casts turn 0xffffffff back into the -1 that marks a chunk without a record type.
    RawChunk chunk;
    chunk.code.assign(reinterpret_cast<const char*>(&bytes.at(offset)), 4);
    chunk.length = std::int32_t(readLe(bytes, offset + 4, 4));
    chunk.oldAddress = readLe(bytes, offset + 8, PTR);
    chunk.recordType = std::int32_t(readLe(bytes, offset + 8 + std::size_t(PTR), 4));
    chunk.count = std::int32_t(readLe(bytes, offset + 12 + std::size_t(PTR), 4));
    return chunk;
}

/// Offset of the first occurrence of a 4-byte tag at or after from (size() when absent).
std::size_t findTag(const std::vector<unsigned char>& bytes, const char* tag, std::size_t from = 0)
{
    // The search compares raw bytes and knows nothing of chunk borders, so a tag's letters inside
    // other data would match too. Callers looking for a tag of the schema therefore start at the
    // schema block's own "SDNA".
    return std::size_t(std::search(bytes.begin() + long(from), bytes.end(), tag, tag + 4) - bytes.begin());
}

::testing::AssertionResult parses(const std::vector<unsigned char>& bytes, klSnapshot& snapshot)
{
    // Wraps the reader so that a failed ASSERT_TRUE prints the reader's error text along with the
    // failure.
    std::string error;
    if (klParseSnapshot(bytes.data(), bytes.size(), snapshot, error))
    {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "parse failed: " << error;
}

} // namespace

TEST(SnapshotSchema, CountsLengthAndRecordSizesForBothPointerWidths)
{
    // Both widths are built and parsed in the same run, because the schema builder takes the
    // pointer size as an argument and not from the host.
    for (int pointerSize : {4, 8})
    {
        SCOPED_TRACE(pointerSize);
        const std::vector<unsigned char> block = schemaBlock(pointerSize);
        EXPECT_EQ(int(block.size()), SCHEMA_LENGTH);

        // Parsed by the reader, which knows no layouts: it only sees the block.
        std::vector<unsigned char> file(12, 0);
        // The header is exactly 12 characters, copied without a terminator. Its eighth character
        // tells the pointer width: '-' for 8 bytes, '_' for 4.
        std::memcpy(file.data(), pointerSize == 8 ? "KELVRAf-v277" : "KELVRAf_v277", 12);
        // The chunk carries old address 2, no record type (-1) and a count of 1, the same values
        // the serializer gives the schema chunk of an empty snapshot.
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
                // A pointer field takes the pointer's width whatever it points to; other fields
                // take the size of their type. Times the element count and summed, this must equal
                // the record's stated size, so a record can't contain padding that no field
                // accounts for.
                const long element = field.m_pointerDepth > 0
                                         ? pointerSize
                                         : schema.m_typeSizes[std::size_t(field.m_typeIndex)];
                sum += element * field.m_elementCount;
            }
            EXPECT_EQ(sum, schema.m_typeSizes[std::size_t(record.m_typeIndex)])
                << schema.m_types[std::size_t(record.m_typeIndex)];
        }

        // Order of first appearance, and sizes the file format fixes.
        struct TypeCase
        {
            // Position in the type table, followed by the size expected for 4-byte and for 8-byte
            // pointers.
            int index;
            const char* name;
            long size4;
            long size8;
        };

        // The two sizes differ by 4 bytes for each pointer in a record: klCollisionObjectFloatData
        // has four, so 16 + 232 = 248 becomes 32 + 232 = 264. The tables are addressed by index,
        // so a type inserted in the middle shifts every index after it.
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
            EXPECT_EQ(schema.m_typeSizes[std::size_t(c.index)], pointerSize == 8 ? c.size8 : c.size4)
                << c.name;
        }
        EXPECT_EQ(schema.m_names[0], "m_size");
        EXPECT_EQ(schema.m_names[2], "*m_data");
        // Types and records are numbered separately: type 39 is described by record 28, and 28 is
        // the number chunk headers store. A type that is named but has no layout, such as
        // klRigidBodyData, maps to -1.
        EXPECT_EQ(schema.m_recordOfType[39], 28);
        EXPECT_EQ(schema.m_recordOfType[45], 35);
        EXPECT_EQ(schema.m_recordOfType[50], -1);
    }

    // The two blocks differ only in the TLEN sizes.
    const std::vector<unsigned char> block4 = schemaBlock(4);
    // Built for the host-independent comparison below: everything before the size table and
    // everything after it has to agree between the two widths.
    const std::vector<unsigned char> block8 = schemaBlock(8);
    const std::size_t tlen = findTag(block4, "TLEN");
    ASSERT_LT(tlen, block4.size());
    EXPECT_TRUE(std::equal(block4.begin(), block4.begin() + long(tlen), block8.begin()));
    // Skips the 4-byte tag and 58 two-byte sizes, 120 bytes in all, and compares the rest up to
    // the end of the block.
    EXPECT_TRUE(std::equal(block4.begin() + long(tlen + 4 + 2 * 58), block4.end(),
                           block8.begin() + long(tlen + 4 + 2 * 58)));
    EXPECT_NE(block4, block8);
    // A pointer size that is neither 4 nor 8 yields length 0, so nothing would be written for it.
    EXPECT_EQ(klBuildSchemaBlock(2, nullptr, 0), 0);
}

TEST(Serializer, EmptySnapshotIsHeaderAndSchemaChunk)
{
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    serializer.endSnapshot();
    const std::vector<unsigned char> bytes = bytesOf(serializer);
    // With 8-byte pointers this is 12 + 24 + 5704 = 5740 bytes.
    ASSERT_EQ(int(bytes.size()), 12 + CHUNK_HEADER + SCHEMA_LENGTH);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 12), PTR == 8 ? "KELVRAf-v277" : "KELVRAf_v277");
    const RawChunk chunk = chunkAt(bytes, 12);
    EXPECT_EQ(chunk.code, "DNA1");
    // The code's four letters read as one little-endian number: '1' is 0x31 and ends up in the
    // highest byte.
    EXPECT_EQ(readLe(bytes, 12, 4), 0x31414E44u);
    EXPECT_EQ(chunk.length, SCHEMA_LENGTH);
    // Unique numbers start at 2, and with nothing else in the snapshot the schema chunk takes the
    // first one.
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
    // Null stays null and uses up no number: the next request still gets 2.
    EXPECT_EQ(serializer.uniquePointer(nullptr), nullptr);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(serializer.uniquePointer(&b)), 2);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(serializer.uniquePointer(&a)), 3);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(serializer.uniquePointer(&b)), 2);

    // Asking whether an address has a chunk neither assigns a number nor creates an entry, so &c
    // gets its number later, when its first chunk is completed.
    EXPECT_EQ(serializer.findChunkPointer(&c), nullptr);
    klChunk* first = serializer.allocateChunk(4, 1);
    ASSERT_NE(first, nullptr);
    // Completing the chunk gives &c the next free number, 4, after 2 for &b and 3 for &a.
    serializer.completeChunk(first, "klCylinderShapeData", KL_CHUNK_SHAPE, &c);
    klChunk* second = serializer.allocateChunk(4, 2);
    ASSERT_NE(second, nullptr);
    // A second chunk for the same address keeps number 4. "char" is in the type table but has no
    // record layout, so the chunk's record type becomes -1, just as for the unknown type name used
    // next.
    serializer.completeChunk(second, "char", KL_CHUNK_SHAPE, &c);
    klChunk* third = serializer.allocateChunk(4, 1);
    serializer.completeChunk(third, "noSuchType", KL_CHUNK_SHAPE, &a);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(serializer.findChunkPointer(&c)), 4);
    serializer.endSnapshot();

    const std::vector<unsigned char> bytes = bytesOf(serializer);
    const RawChunk c1 = chunkAt(bytes, 12);
    // The chunks carry 4, 8 and 4 data bytes, so with 24-byte headers they start at 12, 40 and 72,
    // and the schema chunk at 100.
    const RawChunk c2 = chunkAt(bytes, 12 + std::size_t(CHUNK_HEADER) + 4);
    const RawChunk c3 = chunkAt(bytes, 12 + 2 * std::size_t(CHUNK_HEADER) + 12);
    EXPECT_EQ(c1.oldAddress, 4u);
    EXPECT_EQ(c1.recordType, 28);
    EXPECT_EQ(c2.oldAddress, 4u);
    EXPECT_EQ(c2.recordType, -1);
    EXPECT_EQ(c2.count, 2);
    // The header stores the total data length, element size times count: 4 * 2 = 8.
    EXPECT_EQ(c2.length, 8);
    EXPECT_EQ(c3.oldAddress, 3u);
    EXPECT_EQ(c3.recordType, -1);
    // The schema chunk takes the next number.
    EXPECT_EQ(chunkAt(bytes, 12 + 3 * std::size_t(CHUNK_HEADER) + 16).oldAddress, 5u);
}

TEST(Serializer, NamesGetOwnChunkOnceWithZeroPadding)
{
    // A name's data is its text with the terminator, rounded up to a multiple of 4: 3 + 1 = 4
    // stays 4, 4 + 1 = 5 becomes 8, and 7 + 1 = 8 stays 8. Null and empty names get no chunk at
    // all.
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
        {"3 characters", THREE, 4}, {"4 characters", FOUR, 8}, {"7 characters", SEVEN, 8},
        {"empty", EMPTY, 0},        {"null", nullptr, 0},
    };
    for (const NameCase& c : NAME_CASES)
    {
        SCOPED_TRACE(c.name);
        klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
        serializer.beginSnapshot();
        serializer.writeName(c.text);
        // The second request for the same name must add nothing; the size check below has room for
        // one name chunk only.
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
        // Starts as zeros and receives only the text, so the comparison covers the terminator and
        // the padding too: "ball" must be followed by four zero bytes.
        std::vector<unsigned char> expected(std::size_t(c.dataBytes), 0);
        std::memcpy(expected.data(), c.text, std::strlen(c.text));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 12 + CHUNK_HEADER));
    }
}

TEST(Serializer, CapacityIsNeverOverrun)
{
    // Size of a snapshot without any record; the capacities below are chosen just under, at and
    // above the points where the next part fits.
    const int emptySize = 12 + CHUNK_HEADER + SCHEMA_LENGTH;

    struct CapacityCase
    {
        const char* name;
        int capacity;
        int expectedSize;
        bool recordFits;
    };

    // The space of the schema chunk is held back from the records. With a capacity of exactly
    // emptySize the 124 bytes of header and record (8-byte pointers) would fit in the free space,
    // yet the record is refused and the schema is written. Only emptySize + CHUNK_HEADER + 100
    // holds both. Below emptySize nothing follows the 12-byte header, and below 12 not even that
    // is written.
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
            // Until the chunk is completed, m_oldAddress points at its data area; in the finished
            // file the field holds the unique number. The data therefore has to be filled in
            // before completeChunk.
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
        // Refusing a record raises the flag even when the schema chunk still fits: the bytes then
        // parse, but the snapshot lacks something that was asked for.
        EXPECT_EQ(serializer.overflowed(), !c.recordFits);
        if (c.expectedSize >= emptySize)
        {
            klSnapshot snapshot;
            EXPECT_TRUE(parses(bytesOf(serializer), snapshot));
        }
        // Cleared first, so that a value left by an earlier call can't pass for the one expected
        // here.
        errno = 0;
        const bool written = klWriteSnapshotFile(serializer, "serializer_capacity_test.kelvra");
        // A snapshot that overflowed is not written to disk although its bytes may be well formed;
        // errno tells this case apart from a file system error.
        EXPECT_EQ(written, c.recordFits);
        if (!written)
        {
            EXPECT_EQ(errno, ENOBUFS);
        }
        std::remove("serializer_capacity_test.kelvra");
    }
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    // A negative length is refused like a chunk that doesn't fit, and it raises the overflow flag
    // as well.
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
    // The snapshot itself is complete here, so the error comes from opening the file, and the
    // system's errno reaches the caller.
    EXPECT_FALSE(klWriteSnapshotFile(serializer, "no-such-directory/x/testFile.kelvra"));
    EXPECT_EQ(errno, ENOENT);

    const char* path = "serializer_file_test.kelvra";
    ASSERT_TRUE(klWriteSnapshotFile(serializer, path));
    std::FILE* file = std::fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    // One byte more than the expected size, so a file that is too long shows up as a size
    // difference instead of being cut to the right length.
    std::vector<unsigned char> read(std::size_t(serializer.bufferSize()) + 1);
    const std::size_t got = std::fread(read.data(), 1, read.size(), file);
    std::fclose(file);
    std::remove(path);
    // Shrinks to what was read, so a file that is too short fails the comparison too.
    read.resize(got);
    EXPECT_EQ(read, bytesOf(serializer));
}

namespace
{
/// A small valid snapshot: a named klCollisionShapeData record whose name is in an "ARAY" chunk.
std::vector<unsigned char> namedShapeSnapshot()
{
    // The name's address is what ties the record to its text: the record stores the unique number
    // of this address, and writeName gives the text's chunk that same number.
    static const char NAME[] = "box";
    // Only the address matters; it stands for the shape that the chunk describes.
    static int object = 0;
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    // The size of klCollisionShapeData: a name pointer and 8 more bytes, 16 in all with 8-byte
    // pointers and 12 with 4-byte ones. The data pointer has to be fetched before the chunk is
    // completed.
    klChunk* chunk = serializer.allocateChunk(8 + PTR, 1);
    unsigned char* data = static_cast<unsigned char*>(chunk->m_oldAddress);
    // Asked for before the chunk is completed, so the name gets number 2 and the shape 3. The text
    // and JSON checks further down rely on that 2.
    void* nameNumber = serializer.uniquePointer(NAME);
    std::memcpy(data, &nameNumber, sizeof(void*));
    const int shapeType = 8;
    std::memcpy(data + PTR, &shapeType, 4);
    // Writes the name while the shape's chunk is still open. Space was taken for the shape first,
    // so the file order is shape, name, schema, which the tests address as chunks 0, 1 and 2.
    serializer.writeName(NAME);
    serializer.completeChunk(chunk, "klCollisionShapeData", KL_CHUNK_SHAPE, &object);
    serializer.endSnapshot();
    return bytesOf(serializer);
}

void writeLe(std::vector<unsigned char>& bytes, std::size_t offset, std::uint64_t value, int width)
{
    // The inverse of readLe, lowest byte first: 0x80000000 with width 4 is stored as 00 00 00 80.
    // Bytes of value above the width are dropped.
    for (int i = 0; i < width; ++i)
    {
        bytes.at(offset + std::size_t(i)) = static_cast<unsigned char>(value >> (8 * i));
    }
}

} // namespace

TEST(SnapshotReader, ResolvesPointerFieldsAndNames)
{
    const std::vector<unsigned char> bytes = namedShapeSnapshot();
    klSnapshot snapshot;
    ASSERT_TRUE(parses(bytes, snapshot));
    // The record, its name and the schema chunk.
    ASSERT_EQ(snapshot.m_chunks.size(), 3u);
    EXPECT_EQ(snapshot.m_pointerSize, PTR);
    EXPECT_EQ(klChunkCodeText(snapshot.m_chunks[0].m_code), "SHAP");
    EXPECT_EQ(snapshot.chunkTypeName(0), "klCollisionShapeData");
    EXPECT_EQ(klChunkCodeText(snapshot.m_chunks[1].m_code), "ARAY");
    EXPECT_EQ(snapshot.chunkText(1), "box");
    // Records are indexed by chunk first and then by position within the chunk, so this is the
    // single record of chunk 0.
    const klSnapshotValue& record = snapshot.m_records[0].at(0);
    const klSnapshotValue* name = record.field("m_name", snapshot);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->m_kind, klSnapshotValue::KIND_POINTER);
    // The reader keeps both views of a pointer: the stored number (2) and the index of the chunk
    // whose old address equals it (1).
    EXPECT_EQ(name->m_targetChunk, 1);
    EXPECT_EQ(name->m_uint, snapshot.m_chunks[1].m_oldAddress);
    EXPECT_EQ(record.field("m_shapeType", snapshot)->m_int, 8);

    const std::string text = klFormatSnapshotText(snapshot);
    // The 2 is the stored unique number and the 1 is the chunk index, so the line fails if the two
    // are swapped.
    EXPECT_NE(text.find("char *m_name = 2 -> chunk 1 ARAY\n"), std::string::npos) << text;
    EXPECT_NE(text.find("text \"box\""), std::string::npos) << text;
    EXPECT_NE(text.find("int m_shapeType = 8"), std::string::npos) << text;
    const std::string json = klFormatSnapshotJson(snapshot);
    EXPECT_NE(json.find("\"m_name\": {\"pointer\": 2, \"chunk\": 1}"), std::string::npos) << json;
    EXPECT_NE(json.find("\"text\": \"box\""), std::string::npos) << json;
}

TEST(SnapshotReader, ListingGrowsWithTheFileNotWithThePointerGraph)
{
    // Every record points at one large text; the listing names the chunk and shows the text once.
    for (const int width : {4, 8})
    {
        SCOPED_TRACE(width);
        // 5000 records that all point at one name of 100000 characters. A listing that repeated
        // the text at each pointer would need 500 million characters.
        const std::vector<unsigned char> bytes = manyPointerSnapshot(width, 5000, 100000);
        klSnapshot snapshot;
        ASSERT_TRUE(parses(bytes, snapshot));
        ASSERT_EQ(snapshot.m_records.at(0).size(), 5000u);
        EXPECT_EQ(snapshot.m_records[0][4999].field("m_name", snapshot)->m_targetChunk, 1);
        const std::string text = klFormatSnapshotText(snapshot);
        const std::string json = klFormatSnapshotJson(snapshot);
        // The bound is tied to the file's size and leaves room for labels and indentation, but not
        // for output that multiplies pointers by text length.
        EXPECT_LT(text.size(), 8 * bytes.size());
        EXPECT_LT(json.size(), 8 * bytes.size());
        const std::string longText(100000, 'n');
        // When the first and the last match are at the same position, there is no second copy.
        EXPECT_EQ(text.find(longText), text.rfind(longText));
        EXPECT_EQ(json.find(longText), json.rfind(longText));
    }
}

TEST(SnapshotReader, BytesAfterTheSchemaChunkAreCountedNotListed)
{
    std::vector<unsigned char> bytes = namedShapeSnapshot();
    const std::size_t snapshotSize = bytes.size();
    // Appends 98304 zero bytes after the schema chunk, which ends the snapshot. The parser accepts
    // the file and reports where the surplus starts and how long it is.
    bytes.resize(snapshotSize + 96 * 1024, 0);
    klSnapshot snapshot;
    ASSERT_TRUE(parses(bytes, snapshot));
    EXPECT_EQ(snapshot.m_chunks.size(), 3u);
    EXPECT_EQ(snapshot.m_trailingOffset, snapshotSize);
    EXPECT_EQ(snapshot.m_trailingBytes, 96u * 1024u);
    const std::string text = klFormatSnapshotText(snapshot);
    EXPECT_NE(text.find("3 chunks\ntrailing data: 98304 bytes at offset"), std::string::npos) << text;
    // The surplus is far larger than the snapshot, so dumping it in the listing would break this
    // bound.
    EXPECT_LT(text.size(), snapshotSize);
}

TEST(SnapshotReader, RefusesInputsAboveTheSizeLimit)
{
    std::vector<unsigned char> bytes = namedShapeSnapshot();
    // One byte above the limit is refused, and exactly the limit is accepted. The snapshot at the
    // front is the same valid one in both cases, so only the size decides.
    bytes.resize(KL_SNAPSHOT_READ_LIMIT + 1, 0);
    klSnapshot snapshot;
    std::string error;
    EXPECT_FALSE(klParseSnapshot(bytes.data(), bytes.size(), snapshot, error));
    EXPECT_NE(error.find("are refused"), std::string::npos) << error;
    bytes.resize(KL_SNAPSHOT_READ_LIMIT);
    // This form takes over the vector instead of reading from a borrowed pointer, so bytes isn't
    // used again afterwards. It also shows that snapshot and error can be reused after a failed
    // parse.
    EXPECT_TRUE(klParseSnapshot(std::move(bytes), snapshot, error)) << error;
    EXPECT_EQ(snapshot.m_chunks.size(), 3u);
}

TEST(SnapshotReader, RejectsEveryTruncation)
{
    const std::vector<unsigned char> bytes = namedShapeSnapshot();
    // Runs through each shorter length from 0 up. The schema chunk comes last and is required, so
    // even a cut of one byte has to be noticed.
    for (std::size_t length = 0; length < bytes.size(); ++length)
    {
        // A copy ends exactly at the cut, whereas a pointer into the full buffer would still have
        // the valid remainder behind it.
        std::vector<unsigned char> prefix(bytes.begin(), bytes.begin() + long(length));
        klSnapshot snapshot;
        std::string error;
        ASSERT_FALSE(klParseSnapshot(prefix.data(), prefix.size(), snapshot, error)) << length;
        ASSERT_FALSE(error.empty()) << length;
    }
}

TEST(SnapshotReader, RejectsCorruptHeadersChunksAndSchemas)
{
    const std::vector<unsigned char> good = namedShapeSnapshot();
    const std::size_t chunk0 = 12;
    // Start of the schema block inside its chunk. Searching from here for the block's other tags
    // keeps matches in the record data out of the way.
    const std::size_t schemaData = findTag(good, "SDNA");
    const std::size_t strc = findTag(good, "STRC", schemaData);
    const std::size_t tlen = findTag(good, "TLEN", schemaData);
    // Record 3 (klVector3FloatData) is the fourth record after "STRC" and its count: records 0..2 have
    // 3, 3 and 2 fields.
    const std::size_t record3 = strc + 8 + (4 + 12) + (4 + 12) + (4 + 8);

    // One overwrite of width bytes at offset in an otherwise valid snapshot, and a part of the
    // error text it must produce. A record in the schema is a two-byte type index, a two-byte
    // field count and then 4 bytes for each field, type index before name index; hence 4 + 12
    // bytes for three fields, and record3 + 6 for the first field's name.
    struct CorruptCase
    {
        const char* name;
        std::size_t offset;
        std::uint64_t value;
        int width;
        const char* message;
    };

    // Several values sit just outside a range: record type 47 with records 0 to 46, type 58 with
    // types 0 to 57, name 177 with names 0 to 176, and 0xfffffffe, which is -2, below the -1 that
    // is allowed. Setting the count to 2 asks for two records where the data holds one. Type 13 is
    // klVector3FloatData, four floats or 16 bytes, so a stated size of 20 contradicts its fields.
    const CorruptCase CORRUPT_CASES[] = {
        {"magic", 0, 'X', 1, "not a snapshot"},
        {"pointer-width mark", 7, '+', 1, "not a snapshot"},
        {"negative chunk length", chunk0 + 4, 0xffffffffu, 4, "negative"},
        {"chunk length past the end", chunk0 + 4, 0x7fffffffu, 4, "past the end"},
        {"negative count", chunk0 + 12 + std::size_t(PTR), 0x80000000u, 4, "negative"},
        {"record type beyond the schema", chunk0 + 8 + std::size_t(PTR), 47, 4, "not in the schema"},
        {"record type below -1", chunk0 + 8 + std::size_t(PTR), 0xfffffffeu, 4, "not in the schema"},
        {"more records than bytes", chunk0 + 12 + std::size_t(PTR), 2, 4, "do not fit"},
        {"schema chunk renamed", findTag(good, "DNA1"), 'X', 1, "no schema chunk"},
        {"NAME tag", schemaData + 4, 'X', 1, "NAME"},
        {"name count beyond the block", schemaData + 8, 0x7fffffffu, 4, "name count"},
        {"type count beyond the block", findTag(good, "TYPE", schemaData) + 4, 0x10000000u, 4, "type count"},
        {"type size that the fields do not add up to", tlen + 4 + 2 * 13, 20, 2, "take 16 bytes"},
        {"record count beyond the block", strc + 4, 0x01000000u, 4, "record count"},
        {"record type index beyond the types", record3, 58, 2, "type index"},
        {"field name index beyond the names", record3 + 6, 177, 2, "absent"},
    };
    for (const CorruptCase& c : CORRUPT_CASES)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from the intact snapshot, so damage doesn't add up from one case to the
        // next.
        std::vector<unsigned char> bytes = good;
        writeLe(bytes, c.offset, c.value, c.width);
        klSnapshot snapshot;
        std::string error;
        EXPECT_FALSE(klParseSnapshot(bytes.data(), bytes.size(), snapshot, error));
        // Checking the text makes sure the file was refused for the intended reason and not by an
        // earlier, unrelated check.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(SnapshotReader, RejectsRecordThatContainsItself)
{
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    int object = 0;
    // The contents of the record don't matter here; a chunk of this type is needed so that the
    // reader has to expand the layout that is altered below.
    serializer.completeChunk(serializer.allocateChunk(16, 1), "klVector3FloatData", KL_CHUNK_SHAPE, &object);
    serializer.endSnapshot();
    std::vector<unsigned char> bytes = bytesOf(serializer);
    klSnapshot snapshot;
    // Parsed intact first, both to show that the input is valid and to get the name table for the
    // next step.
    ASSERT_TRUE(parses(bytes, snapshot));
    std::size_t origin = 0;
    // Finds the index of a name without an array suffix. Should the name vanish from the schema,
    // at() throws rather than letting the loop run on.
    while (snapshot.m_schema.m_names.at(origin) != "m_origin")
    {
        ++origin;
    }
    // Record 3 is klVector3FloatData (type 13) with the one field float m_floats[4]; it becomes a
    // klVector3FloatData m_origin, which has the same size but nests without end.
    const std::size_t strc = findTag(bytes, "STRC", findTag(bytes, "SDNA"));
    // Skips the tag and the record count (8 bytes), then records 0 to 2 with 3, 3 and 2 fields at
    // 4 bytes a field plus 4 bytes of type index and field count each.
    const std::size_t record3 = strc + 8 + (4 + 12) + (4 + 12) + (4 + 8);
    // Confirms that the offset really lands on klVector3FloatData before it is patched, so a
    // changed schema order fails here and not with a misleading error later.
    ASSERT_EQ(readLe(bytes, record3, 2), 13u);
    // The single field now has the record's own type, and the next line gives it a name with one
    // element. Its size stays 16, so the size check still passes and only the limit on nesting can
    // stop the expansion.
    writeLe(bytes, record3 + 4, 13, 2);
    writeLe(bytes, record3 + 6, origin, 2);
    std::string error;
    EXPECT_FALSE(klParseSnapshot(bytes.data(), bytes.size(), snapshot, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

namespace
{
// What one run of the command line tool left behind; the streams are kept apart because the tests
// check which one a message goes to.
struct ToolRun
{
    // The exit code, or -1 when the process did not end by exiting, for example when a signal
    // stopped it.
    int status;
    std::string out;
    std::string err;
};

// Returns the whole file as text, or an empty string if it can't be opened. Reading in binary mode
// and appending by length keeps zero bytes and line ends as they are.
std::string slurp(const char* path)
{
    std::string text;
    std::FILE* file = std::fopen(path, "rb");
    if (file)
    {
        char block[4096];
        std::size_t got;
        while ((got = std::fread(block, 1, sizeof(block), file)) > 0)
        {
            text.append(block, got);
        }
        std::fclose(file);
    }
    return text;
}

ToolRun runTool(const std::string& arguments)
{
    // The tool's path is quoted because it may contain spaces. The arguments are not, so the shell
    // splits them into words and one string can pass two files or an option with a file. The
    // output files have fixed names in the working directory, so runs have to follow one another.
    const std::string command = std::string("'") + KELVRA_SNAPSHOT_TOOL + "' " + arguments +
                                " >snapshot_tool.out 2>snapshot_tool.err";
    const int raw = std::system(command.c_str());
    ToolRun run;
    // system() returns a wait status, not the exit code, and it has to be unpacked first.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp("snapshot_tool.out");
    run.err = slurp("snapshot_tool.err");
    std::remove("snapshot_tool.out");
    std::remove("snapshot_tool.err");
    return run;
}

void writeBytes(const char* path, const std::vector<unsigned char>& bytes)
{
    // The function returns void because ASSERT_NE leaves it with a plain return. That ends only
    // this helper: the calling test goes on, with the failure recorded.
    std::FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}
} // namespace

TEST(SnapshotTool, ExitStatusAndStreams)
{
    const std::vector<unsigned char> good = namedShapeSnapshot();
    writeBytes("snapshot_tool_good.kelvra", good);
    // The last 9 bytes belong to the schema chunk, whose stated length now reaches past the end of
    // the file.
    writeBytes("snapshot_tool_bad.kelvra", std::vector<unsigned char>(good.begin(), good.end() - 9));
    std::vector<unsigned char> trailing = good;
    trailing.resize(good.size() + 96 * 1024, 0);
    writeBytes("snapshot_tool_trailing.kelvra", trailing);
    // A valid header, then a hole up to 1 GiB: refused by its size before it is read.
    writeBytes("snapshot_tool_huge.kelvra", good);
    // truncate extends the file without writing data, so the 1 GiB costs little disk space where
    // holes are supported.
    ASSERT_EQ(::truncate("snapshot_tool_huge.kelvra", 1LL << 30), 0);

    // A command line with its exit status and a piece of text expected on each stream. An empty
    // string as the expected text matches anything; for a failing run it also demands that
    // standard output is empty.
    struct ToolCase
    {
        const char* name;
        const char* arguments;
        int status;
        const char* inOut;
        const char* inErr;
    };

    // Status 0 means a full listing, 1 a file that can't be read or accepted, and 2 a wrong
    // command line, which prints the usage text. Trailing data is the mixed case: the listing is
    // printed and the status is still 1. /dev/zero never ends, so the run finishes only if the
    // tool stops reading by itself.
    const ToolCase TOOL_CASES[] = {
        {"listing", "snapshot_tool_good.kelvra", 0, "chunk 1 at offset", ""},
        {"json after the file", "snapshot_tool_good.kelvra --json", 0, "\"code\": \"ARAY\"", ""},
        {"json before the file", "--json snapshot_tool_good.kelvra", 0, "\"text\": \"box\"", ""},
        {"truncated file", "snapshot_tool_bad.kelvra", 1, "", "past the end"},
        {"missing file", "snapshot_tool_missing.kelvra", 1, "", "cannot read"},
        {"no file", "", 2, "", "usage:"},
        {"two files", "snapshot_tool_good.kelvra snapshot_tool_good.kelvra", 2, "", "usage:"},
        {"unknown option", "--yaml snapshot_tool_good.kelvra", 2, "", "usage:"},
        {"trailing zeros", "snapshot_tool_trailing.kelvra", 1, "3 chunks\ntrailing data: 98304 bytes",
         "98304 bytes of trailing data after the last chunk"},
        {"endless stream without a header", "/dev/zero", 1, "", "does not start with \"KELVRA\""},
        {"huge file", "snapshot_tool_huge.kelvra", 1, "",
         "snapshots above 16777216 bytes (16 MiB) are refused"},
        {"directory", ".", 1, "", "cannot read"},
    };
    for (const ToolCase& c : TOOL_CASES)
    {
        SCOPED_TRACE(c.name);
        const ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, c.status);
        // find("") returns 0, so cases without an expected text pass here, and the check below
        // covers their output.
        EXPECT_NE(run.out.find(c.inOut), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.inErr), std::string::npos) << run.err;
        // A failure lists nothing, except what it read before finding trailing data.
        if (c.status != 0 && c.inOut[0] == '\0')
        {
            EXPECT_TRUE(run.out.empty()) << run.out;
        }
    }
    std::remove("snapshot_tool_good.kelvra");
    std::remove("snapshot_tool_bad.kelvra");
    std::remove("snapshot_tool_trailing.kelvra");
    std::remove("snapshot_tool_huge.kelvra");
}

TEST(SnapshotReader, ReadsSnapshotsOfBuildsWithFourBytePointers)
{
    // A named cylinder record (60 bytes: 4-byte name pointer) as a 32-bit build writes it.
    std::vector<unsigned char> bytes(12);
    // The '_' announces 4-byte pointers, so the rest is laid out with fixed widths and the test
    // means the same on a 64-bit host.
    std::memcpy(bytes.data(), "KELVRAf_v277", 12);
    std::vector<unsigned char> cylinder;
    // The name pointer, holding number 3, which is the old address of the "ARAY" chunk appended
    // below. The shape type 13 and a zero word complete the first 12 bytes.
    appendLe(cylinder, 3, 4);
    appendLe(cylinder, 13, 4);
    appendLe(cylinder, 0, 4);
    // Four lanes of scaling, four of implicit dimensions and the margin, 36 bytes. With 12 bytes
    // before them and three words after, the record comes to 60.
    const float FLOATS[] = {1.0f, 2.0f, 1.0f, 0.0f, 0.96f, 1.96f, 0.96f, 0.0f, 0.04f};
    for (float value : FLOATS)
    {
        appendFloat(cylinder, value);
    }
    appendLe(cylinder, 0, 4);
    appendLe(cylinder, 0, 4); // m_upAxis
    appendLe(cylinder, 0, 4);
    ASSERT_EQ(cylinder.size(), 60u);
    // Old address 2, record type 28 (klCylinderShapeData) and one record. The record number has to
    // agree with the schema appended as the last chunk, since the reader has no other source for
    // the layout.
    appendChunk(bytes, "SHAP", 4, 2, 28, 1, cylinder);
    appendChunk(bytes, "ARAY", 4, 3, -1, 4, {'c', 'y', 'l', 0});
    // Must be the schema for 4-byte pointers: with the 8-byte one the cylinder would be stated as
    // 64 bytes and wouldn't match its data.
    appendChunk(bytes, "DNA1", 4, 4, -1, 1, schemaBlock(4));

    klSnapshot snapshot;
    ASSERT_TRUE(parses(bytes, snapshot));
    EXPECT_EQ(snapshot.m_pointerSize, 4);
    ASSERT_EQ(snapshot.m_chunks.size(), 3u);
    // The file header, a 20-byte chunk header and the 60-byte record put the second chunk at 92.
    // Using CHUNK_HEADER here would be wrong on a 64-bit host, since it follows the host's pointer
    // width.
    EXPECT_EQ(snapshot.m_chunks[1].m_offset, 12u + 20u + 60u);
    const klSnapshotValue& record = snapshot.m_records[0].at(0);
    const klSnapshotValue* convex = record.field("m_convexInternalShapeData", snapshot);
    ASSERT_NE(convex, nullptr);
    const klSnapshotValue* name = convex->field("m_collisionShapeData", snapshot)->field("m_name", snapshot);
    EXPECT_EQ(name->m_targetChunk, 1);
    const klSnapshotValue* dimensions =
        convex->field("m_implicitShapeDimensions", snapshot)->field("m_floats", snapshot);
    ASSERT_EQ(dimensions->m_elements.size(), 4u);
    // The reader widens floats to double, which is exact, so the comparison needs the widened
    // 1.96f; the double 1.96 is a slightly different number.
    EXPECT_EQ(dimensions->m_elements[1].m_float, double(1.96f));
    EXPECT_EQ(convex->field("m_collisionMargin", snapshot)->m_float, double(0.04f));
    EXPECT_EQ(record.field("m_upAxis", snapshot)->m_int, 0);

    // The same bytes read as an 8-byte-pointer file no longer match their schema.
    bytes[7] = '-';
    std::string error;
    // With the mark changed, chunk headers are taken as 24 bytes instead of 20, so the fields
    // after the old address are read from the wrong places.
    EXPECT_FALSE(klParseSnapshot(bytes.data(), bytes.size(), snapshot, error));
}

namespace
{
/// Expected record bytes, filled at the offsets the file format gives (P = pointer size).
class RecordImage
{
public:
    // All bytes start at zero, so whatever a test doesn't set, padding included, is expected to be
    // zero in the file.
    explicit RecordImage(int size)
        : m_bytes(std::size_t(size), 0)
    {
    }

    void u32(int offset, std::uint32_t value) { std::memcpy(&m_bytes.at(std::size_t(offset)), &value, 4); }

    void i32(int offset, int value) { u32(offset, std::uint32_t(value)); }

    void f32(int offset, float value) { std::memcpy(&m_bytes.at(std::size_t(offset)), &value, 4); }

    // Writes a unique number as wide as a pointer, lowest byte first. Offsets in the records are
    // given as a multiple of PTR plus a fixed part, which keeps the expectations valid for both
    // widths.
    void number(int offset, std::uint64_t value)
    {
        for (int i = 0; i < PTR; ++i)
        {
            m_bytes.at(std::size_t(offset + i)) = static_cast<unsigned char>(value >> (8 * i));
        }
    }

    /// All four lanes.
    void vec(int offset, const klVector3& v)
    {
        // Includes the fourth lane, which the three-component constructor doesn't take as an
        // argument but the record stores.
        for (int i = 0; i < 4; ++i)
        {
            f32(offset + 4 * i, v[i]);
        }
    }

    // Three basis rows of 16 bytes and then the origin at 48, 64 bytes in all.
    void transform(int offset, const klTransform& t)
    {
        for (int row = 0; row < 3; ++row)
        {
            vec(offset + 16 * row, t.getBasis()[row]);
        }
        vec(offset + 48, t.getOrigin());
    }

    const std::vector<unsigned char>& bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

std::vector<unsigned char> chunkData(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    // Takes the data length from the chunk's own header, so the tests compare that length
    // separately before they rely on the bytes.
    const RawChunk chunk = chunkAt(bytes, offset);
    const auto begin = bytes.begin() + long(offset) + CHUNK_HEADER;
    return std::vector<unsigned char>(begin, begin + chunk.length);
}

klTransform poseOf(float yawDegrees, const klVector3& origin)
{
    // Rotates about the z axis by the given degrees and then places the origin.
    klTransform pose;
    pose.setRotation(klQuaternion(klVector3(0.0f, 0.0f, 1.0f), klRadians(yawDegrees)));
    pose.setOrigin(origin);
    return pose;
}

// Record type of every chunk in order ("" for the schema chunk).
std::vector<std::string> chunkTypeNames(const klSnapshot& snapshot)
{
    std::vector<std::string> types;
    for (std::size_t c = 0; c < snapshot.m_chunks.size(); ++c)
    {
        types.push_back(snapshot.chunkTypeName(int(c)));
    }
    return types;
}

// A world whose shapes and objects are kept by the base fixture, with helpers to serialize it and
// to attach names.
class SnapshotWorld : public OwningWorldTest
{
protected:
    // Each call uses a new serializer, so numbering starts over and the names are registered
    // again. No beginSnapshot or endSnapshot is needed around serialize: an empty world already
    // yields the complete header and schema chunk. With a small capacity the result may be an
    // incomplete but bounded snapshot.
    std::vector<unsigned char> takeSnapshot(int capacity = KL_DEFAULT_SNAPSHOT_CAPACITY)
    {
        klDefaultSerializer serializer(capacity);
        for (const auto& name : m_names)
        {
            serializer.registerName(name.first, name.second);
        }
        m_world.serialize(&serializer);
        EXPECT_LE(serializer.bufferSize(), capacity);
        return bytesOf(serializer);
    }

    // Address of an object or shape and the name to register for it. Only pointers are held, so
    // the text must stay valid until the last snapshot is taken; the tests use static arrays.
    std::vector<std::pair<const void*, const char*>> m_names;
};
} // namespace

TEST_F(SnapshotWorld, EmptyWorldIsHeaderAndSchemaChunk)
{
    // An empty begin and end pair is the reference that the empty world must reproduce byte for
    // byte.
    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    serializer.beginSnapshot();
    serializer.endSnapshot();
    const std::vector<unsigned char> bytes = takeSnapshot();
    EXPECT_EQ(int(bytes.size()), 12 + CHUNK_HEADER + SCHEMA_LENGTH);
    EXPECT_EQ(bytes, bytesOf(serializer));
}

TEST_F(SnapshotWorld, PlainObjectAndXCylinderRecordsByteForByte)
{
    klCylinderShapeX* cylinder = keepShape(new klCylinderShapeX(klVector3(1.0f, 2.0f, 3.0f)));
    klTransform pose;
    // A quarter turn about z written as rows, so the basis holds exact zeros and ones and no
    // rounding enters the comparison.
    pose.getBasis().setValue(0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
    pose.setOrigin(klVector3(1.5f, -2.0f, 3.25f));
    // Spare lanes with values of their own prove that all four lanes are copied.
    pose.getBasis()[1][3] = 0.5f;
    pose.getOrigin()[3] = -7.0f;
    klCollisionObject* object = addObject(cylinder, pose);
    // Differs from the world transform, so the record check would notice if one of the two were
    // written in place of the other.
    object->setInterpolationWorldTransform(poseOf(90.0f, klVector3(4.0f, 5.0f, 6.0f)));
    object->setInterpolationLinearVelocity(klVector3(0.25f, 0.5f, 0.75f));
    object->setInterpolationAngularVelocity(klVector3(-1.0f, -2.0f, -3.0f));
    object->setAnisotropicFriction(klVector3(1.0f, 0.5f, 0.25f));
    // The two flags combine to the 9 expected in the record. The setters around this line use
    // distinct values where they can, so fields swapped in the record show up.
    object->setCollisionFlags(klCollisionObject::FLAG_STATIC_OBJECT |
                              klCollisionObject::FLAG_CUSTOM_MATERIAL);
    object->setActivationStateForced(ACTIVATION_ALWAYS_ACTIVE);
    object->setFriction(0.125f);
    object->setRestitution(0.375f);
    object->setContactProcessingThreshold(2.5f);
    object->setDeactivationTime(1.75f);
    object->setHitFraction(0.625f);
    object->setCcdSweptSphereRadius(0.3f);
    object->setCcdMotionThreshold(0.2f);
    object->setIslandTag(11);
    object->setCompanionId(12);
    object->setCheckCollideWith(true);

    const std::vector<unsigned char> bytes = takeSnapshot();
    // 264 bytes for the object and 64 for the cylinder with 8-byte pointers, the sizes the schema
    // states for these two types.
    const int objectSize = 4 * PTR + 232;
    const int cylinderSize = PTR + 56;
    ASSERT_EQ(int(bytes.size()),
              12 + CHUNK_HEADER + objectSize + CHUNK_HEADER + cylinderSize + CHUNK_HEADER + SCHEMA_LENGTH);

    // Unique numbers in order of first request: the shape (object's shape field), the object, the schema.
    const RawChunk objectChunk = chunkAt(bytes, 12);
    EXPECT_EQ(objectChunk.code, "COBJ");
    // The letters C, O, B, J as a little-endian number, with 'J' (0x4A) in the highest byte.
    EXPECT_EQ(readLe(bytes, 12, 4), 0x4A424F43u);
    EXPECT_EQ(objectChunk.length, objectSize);
    EXPECT_EQ(objectChunk.oldAddress, 3u);
    EXPECT_EQ(objectChunk.recordType, 35);
    EXPECT_EQ(objectChunk.count, 1);
    RecordImage objectRecord(objectSize);
    objectRecord.number(PTR, 2); // m_collisionShape; handle, root shape and name stay 0
    // The four pointers come first, then two transforms of 64 bytes, three vectors of 16 bytes,
    // and the scalars from 4 * PTR + 176 on.
    objectRecord.transform(4 * PTR, pose);
    objectRecord.transform(4 * PTR + 64, poseOf(90.0f, klVector3(4.0f, 5.0f, 6.0f)));
    objectRecord.vec(4 * PTR + 128, klVector3(0.25f, 0.5f, 0.75f));
    objectRecord.vec(4 * PTR + 144, klVector3(-1.0f, -2.0f, -3.0f));
    objectRecord.vec(4 * PTR + 160, klVector3(1.0f, 0.5f, 0.25f));
    objectRecord.f32(4 * PTR + 176, 2.5f);
    objectRecord.f32(4 * PTR + 180, 1.75f);
    objectRecord.f32(4 * PTR + 184, 0.125f);
    objectRecord.f32(4 * PTR + 188, 0.375f);
    objectRecord.f32(4 * PTR + 192, 0.625f);
    objectRecord.f32(4 * PTR + 196, 0.3f);
    objectRecord.f32(4 * PTR + 200, 0.2f);
    objectRecord.i32(4 * PTR + 204, 1); // m_hasAnisotropicFriction, set by setAnisotropicFriction
    objectRecord.i32(4 * PTR + 208, 9);
    objectRecord.i32(4 * PTR + 212, 11);
    objectRecord.i32(4 * PTR + 216, 12);
    objectRecord.i32(4 * PTR + 220, 4);
    objectRecord.i32(4 * PTR + 224, 1);
    objectRecord.i32(4 * PTR + 228, 1);
    // Compares the whole record at once, so bytes that no line above sets have to be zero.
    EXPECT_EQ(chunkData(bytes, 12), objectRecord.bytes());

    // The shape chunk follows the object chunk directly, because shapes are written after the
    // objects that use them.
    const std::size_t shapeOffset = 12 + std::size_t(CHUNK_HEADER + objectSize);
    const RawChunk shapeChunk = chunkAt(bytes, shapeOffset);
    EXPECT_EQ(shapeChunk.code, "SHAP");
    EXPECT_EQ(readLe(bytes, shapeOffset, 4), 0x50414853u);
    EXPECT_EQ(shapeChunk.length, cylinderSize);
    EXPECT_EQ(shapeChunk.oldAddress, 2u);
    EXPECT_EQ(shapeChunk.recordType, 28);
    EXPECT_EQ(shapeChunk.count, 1);
    RecordImage shapeRecord(cylinderSize);
    shapeRecord.i32(PTR, 13);
    shapeRecord.vec(PTR + 8, klVector3(1.0f, 1.0f, 1.0f));
    // The record holds the half extents reduced by the margin. The subtraction is done in float,
    // as literals such as 0.96f need not agree in the last bit.
    shapeRecord.vec(PTR + 24, klVector3(1.0f - 0.04f, 2.0f - 0.04f, 3.0f - 0.04f));
    shapeRecord.f32(PTR + 40, 0.04f);
    // Up axis 0 is x, which is what sets the x cylinder apart in the file; the shape type is 13
    // for cylinders along other axes too.
    shapeRecord.i32(PTR + 48, 0);
    EXPECT_EQ(chunkData(bytes, shapeOffset), shapeRecord.bytes());

    const RawChunk schemaChunk = chunkAt(bytes, shapeOffset + std::size_t(CHUNK_HEADER + cylinderSize));
    EXPECT_EQ(schemaChunk.code, "DNA1");
    // The shape took 2 and the object 3, so the schema chunk gets 4.
    EXPECT_EQ(schemaChunk.oldAddress, 4u);
}

TEST_F(SnapshotWorld, SharedShapesAreWrittenOnceInOrderOfFirstUse)
{
    klCylinderShape* shared = keepShape(new klCylinderShape(klVector3(1.0f, 2.0f, 1.0f)));
    klSphereShape* ball = keepShape(new klSphereShape(0.5f));
    klCollisionObject* first = addObject(shared, poseOf(0.0f, klVector3(0.0f, 0.0f, 0.0f)));
    klCollisionObject* second = addObject(ball, poseOf(10.0f, klVector3(5.0f, 0.0f, 0.0f)));
    klCollisionObject* third = addObject(shared, poseOf(20.0f, klVector3(-5.0f, 0.0f, 0.0f)));

    klSnapshot snapshot;
    ASSERT_TRUE(parses(takeSnapshot(), snapshot));
    std::vector<std::string> codes;
    for (const klSnapshotChunk& chunk : snapshot.m_chunks)
    {
        codes.push_back(klChunkCodeText(chunk.m_code));
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"COBJ", "COBJ", "COBJ", "SHAP", "SHAP", "DNA1"}));
    // Numbers: shared 2, first 3, ball 4, second 5, third 6; the shapes' chunks carry their numbers.
    const std::uint64_t OLD_ADDRESSES[] = {3, 5, 6, 2, 4, 7};
    // The order of chunks is not the order of numbers: a shape is numbered while the first object
    // using it is written, but its chunk comes after all the objects.
    for (std::size_t c = 0; c < snapshot.m_chunks.size(); ++c)
    {
        EXPECT_EQ(snapshot.m_chunks[c].m_oldAddress, OLD_ADDRESSES[c]) << c;
    }
    EXPECT_EQ(snapshot.chunkTypeName(3), "klCylinderShapeData");
    // A cylinder has a record type of its own, which adds the up axis; a sphere is written as the
    // plain convex record.
    EXPECT_EQ(snapshot.chunkTypeName(4), "klConvexInternalShapeData");
    const int SHAPE_CHUNK_OF_OBJECT[] = {3, 4, 3};
    for (int i = 0; i < 3; ++i)
    {
        // The three object chunks come first and in the order the objects were added, so i serves
        // as the chunk index.
        const klSnapshotValue* shape =
            snapshot.m_records[std::size_t(i)].at(0).field("m_collisionShape", snapshot);
        ASSERT_NE(shape, nullptr);
        EXPECT_EQ(shape->m_targetChunk, SHAPE_CHUNK_OF_OBJECT[i]) << i;
    }
    (void)first;
    (void)second;
    (void)third;
}

TEST_F(SnapshotWorld, CompoundWritesItsChildrenAndEachChildShapeOnce)
{
    klCylinderShape* cylinder = keepShape(new klCylinderShape(klVector3(1.0f, 2.0f, 1.0f)));
    klSphereShape* ball = keepShape(new klSphereShape(0.5f));
    // The ball is added twice as a child and once as an object's own shape, so one shape is
    // reached on three paths.
    klCompoundShape* compound = keepShape(new klCompoundShape());
    compound->addChildShape(poseOf(30.0f, klVector3(2.0f, 0.0f, 0.0f)), cylinder);
    compound->addChildShape(poseOf(0.0f, klVector3(-2.0f, 0.0f, 0.0f)), ball);
    compound->addChildShape(poseOf(0.0f, klVector3(0.0f, 3.0f, 0.0f)), ball);
    compound->setMargin(0.25f);
    addObject(compound, klTransform());
    addObject(ball, poseOf(0.0f, klVector3(9.0f, 0.0f, 0.0f)));

    klSnapshot snapshot;
    ASSERT_TRUE(parses(takeSnapshot(), snapshot));
    const std::vector<std::string> types = chunkTypeNames(snapshot);
    // The ball is a child and an object's shape, and is written once; the schema chunk has no record type.
    ASSERT_EQ(types, (std::vector<std::string>{"klCollisionObjectFloatData", "klCollisionObjectFloatData",
                                               "klCompoundShapeData", "klCompoundShapeChildData",
                                               "klCylinderShapeData", "klConvexInternalShapeData", ""}));
    const klSnapshotValue& record = snapshot.m_records[2].at(0);
    EXPECT_EQ(record.field("m_numChildShapes", snapshot)->m_int, 3);
    EXPECT_DOUBLE_EQ(record.field("m_collisionMargin", snapshot)->m_float, 0.25);
    // The child list is a separate chunk holding three records, and the compound's record points
    // to that chunk as a whole.
    EXPECT_EQ(record.field("m_childShapePtr", snapshot)->m_targetChunk, 3);
    const std::vector<klSnapshotValue>& children = snapshot.m_records[3];
    ASSERT_EQ(children.size(), 3u);
    // Chunk 4 is the cylinder and chunk 5 the ball, to which both the second and the third child
    // refer.
    const int SHAPE_CHUNK_OF_CHILD[] = {4, 5, 5};
    const int TYPE_OF_CHILD[] = {SHAPE_CYLINDER, SHAPE_SPHERE, SHAPE_SPHERE};
    for (int i = 0; i < 3; ++i)
    {
        const klSnapshotValue& child = children[std::size_t(i)];
        EXPECT_EQ(child.field("m_childShape", snapshot)->m_targetChunk, SHAPE_CHUNK_OF_CHILD[i]) << i;
        EXPECT_EQ(child.field("m_childShapeType", snapshot)->m_int, TYPE_OF_CHILD[i]) << i;
    }
    const klSnapshotValue* origin = children[0].field("m_transform", snapshot)->field("m_origin", snapshot);
    ASSERT_NE(origin, nullptr);
    EXPECT_DOUBLE_EQ(origin->field("m_floats", snapshot)->m_elements[0].m_float, 2.0);
    // The second object uses the ball directly and points to the same chunk as the children do.
    EXPECT_EQ(snapshot.m_records[1].at(0).field("m_collisionShape", snapshot)->m_targetChunk, 5);
}

TEST_F(SnapshotWorld, MeshWritesItsPartsVerticesAndIndicesOnce)
{
    // Mesh part 0: floats four apart and 32-bit indices; mesh part 1: doubles and 16-bit indices with room.
    const float floats[] = {0, 0, 0, 9, 1, 0, 0, 9, 0, 0, 1, 9, 0, 1, 0, 9};
    const int ints[] = {0, 1, 2, 0, 2, 3};
    // Three vertices of three doubles without a spare lane; the last one is (5, 1, 0.5).
    const double doubles[] = {5, 0, 0, 6, 0, 0, 5, 1, 0.5};
    // The 7 fills the gap that a stride of four shorts leaves behind each triangle; it must not
    // appear in the snapshot.
    const unsigned short shorts[] = {2, 1, 0, 7};
    // Two triangles with their indices three ints apart, and four vertices spaced four floats
    // apart, so the 9 behind each vertex lies in the gap.
    klTriangleIndexVertexArray storage(2, ints, 3 * int(sizeof(int)), 4, floats, 4 * int(sizeof(float)));
    klIndexedMesh part;
    part.m_triangleCount = 1;
    part.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(shorts);
    part.m_triangleIndexStride = 4 * int(sizeof(unsigned short));
    part.m_indexType = MESH_INDEX_INT16;
    part.m_vertexCount = 3;
    part.m_vertexBase = reinterpret_cast<const unsigned char*>(doubles);
    part.m_vertexStride = 3 * int(sizeof(double));
    part.m_vertexType = MESH_VERTEX_DOUBLE;
    storage.addIndexedMesh(part);
    // Mesh part 2 views mesh part 0's buffers with fewer vertices and triangles: arrays of its own size.
    klIndexedMesh prefix;
    prefix.m_triangleCount = 1;
    prefix.m_triangleIndexBase = reinterpret_cast<const unsigned char*>(ints);
    prefix.m_triangleIndexStride = 3 * int(sizeof(int));
    prefix.m_vertexCount = 3;
    prefix.m_vertexBase = reinterpret_cast<const unsigned char*>(floats);
    prefix.m_vertexStride = 4 * int(sizeof(float));
    storage.addIndexedMesh(prefix);
    storage.setScaling(klVector3(2.0f, 1.0f, 1.0f));
    // Both meshes view one storage, so the second must refer to the mesh parts already written for
    // the first.
    klBvhTriangleMeshShape* mesh = keepShape(new klBvhTriangleMeshShape(&storage));
    klBvhTriangleMeshShape* twin = keepShape(new klBvhTriangleMeshShape(&storage));
    klScaledBvhTriangleMeshShape* scaled =
        keepShape(new klScaledBvhTriangleMeshShape(twin, klVector3(3.0f, 3.0f, 3.0f)));
    mesh->setMargin(0.125f);
    addObject(mesh, klTransform());
    addObject(twin, klTransform());
    addObject(scaled, klTransform());

    klSnapshot snapshot;
    ASSERT_TRUE(parses(takeSnapshot(), snapshot));
    const std::vector<std::string> types = chunkTypeNames(snapshot);
    // Chunks 0 to 2 are the objects, 3 is the first mesh and 4 holds its three parts. Chunks 5 to
    // 10 are vertices and indices, one pair for each part, 11 is the twin and 12 the scaled mesh.
    // The indices used below come from this list.
    ASSERT_EQ(types, (std::vector<std::string>{"klCollisionObjectFloatData", "klCollisionObjectFloatData",
                                               "klCollisionObjectFloatData", "klTriangleMeshShapeData",
                                               "klMeshPartData", "klVector3FloatData", "klIntIndexData",
                                               "klVector3DoubleData", "klShortIntIndexTripletData",
                                               "klVector3FloatData", "klIntIndexData",
                                               "klTriangleMeshShapeData", "klTriangleMeshShapeData", ""}));
    const klSnapshotValue& record = snapshot.m_records[3].at(0);
    EXPECT_DOUBLE_EQ(record.field("m_collisionMargin", snapshot)->m_float, 0.125);
    const klSnapshotValue* storageRecord = record.field("m_meshInterface", snapshot);
    EXPECT_EQ(storageRecord->field("m_numMeshParts", snapshot)->m_int, 3);
    EXPECT_EQ(storageRecord->field("m_meshPartsPtr", snapshot)->m_targetChunk, 4);
    EXPECT_DOUBLE_EQ(
        storageRecord->field("m_scaling", snapshot)->field("m_floats", snapshot)->m_elements[0].m_float, 2.0);
    // The scaled mesh is written as its child's record under its own type, with the scaling the queries see.
    const klSnapshotValue& scaledRecord = snapshot.m_records[12].at(0);
    EXPECT_EQ(scaledRecord.field("m_collisionShapeData", snapshot)->field("m_shapeType", snapshot)->m_int,
              SHAPE_SCALED_TRIANGLE_MESH);
    const klSnapshotValue* scaledStorage = scaledRecord.field("m_meshInterface", snapshot);
    // The scaled mesh reuses the parts of the shared storage. Its own scaling multiplies the
    // storage's: 2 * 3 = 6 along x.
    EXPECT_EQ(scaledStorage->field("m_meshPartsPtr", snapshot)->m_targetChunk, 4);
    EXPECT_DOUBLE_EQ(
        scaledStorage->field("m_scaling", snapshot)->field("m_floats", snapshot)->m_elements[0].m_float, 6.0);
    // The second mesh refers to the same parts.
    EXPECT_EQ(snapshot.m_records[11]
                  .at(0)
                  .field("m_meshInterface", snapshot)
                  ->field("m_meshPartsPtr", snapshot)
                  ->m_targetChunk,
              4);
    const std::vector<klSnapshotValue>& parts = snapshot.m_records[4];
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].field("m_numTriangles", snapshot)->m_int, 2);
    EXPECT_EQ(parts[0].field("m_numVertices", snapshot)->m_int, 4);
    EXPECT_EQ(parts[0].field("m_vertices3f", snapshot)->m_targetChunk, 5);
    EXPECT_EQ(parts[0].field("m_indices32", snapshot)->m_targetChunk, 6);
    // A part fills only the pointers that match its vertex and index types; the others stay null,
    // which the reader reports as target -1.
    EXPECT_EQ(parts[0].field("m_vertices3d", snapshot)->m_targetChunk, -1);
    EXPECT_EQ(parts[1].field("m_vertices3d", snapshot)->m_targetChunk, 7);
    EXPECT_EQ(parts[1].field("m_3indices16", snapshot)->m_targetChunk, 8);
    EXPECT_EQ(parts[2].field("m_vertices3f", snapshot)->m_targetChunk, 9);
    EXPECT_EQ(parts[2].field("m_indices32", snapshot)->m_targetChunk, 10);
    // Part 2 starts at the same addresses as part 0 but owns shorter arrays: 3 vertices instead of
    // 4 and 3 indices instead of 6.
    EXPECT_EQ(snapshot.m_records[9].size(), 3u);
    EXPECT_EQ(snapshot.m_records[10].size(), 3u);
    // Unscaled values, packed whatever the strides.
    ASSERT_EQ(snapshot.m_records[5].size(), 4u);
    // Vertex 3 is (0, 1, 0). Were the data copied without regard to the stride, values would slip
    // by one float for each vertex before it.
    EXPECT_DOUBLE_EQ(snapshot.m_records[5][3].field("m_floats", snapshot)->m_elements[1].m_float, 1.0);
    std::vector<std::int64_t> indices;
    for (const klSnapshotValue& index : snapshot.m_records[6])
    {
        indices.push_back(index.field("m_value", snapshot)->m_int);
    }
    EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_DOUBLE_EQ(snapshot.m_records[7][2].field("m_floats", snapshot)->m_elements[2].m_float, 0.5);
    // 16-bit indices are stored a triangle at a time, here 2, 1, 0, whereas 32-bit ones get a
    // record for each index.
    const klSnapshotValue* triplet = snapshot.m_records[8].at(0).field("m_values", snapshot);
    ASSERT_EQ(triplet->m_elements.size(), 3u);
    EXPECT_EQ(triplet->m_elements[0].m_int, 2);
    EXPECT_EQ(triplet->m_elements[2].m_int, 0);
}

TEST_F(SnapshotWorld, RegisteredNamesFollowTheirRecords)
{
    klCylinderShape* cylinder = keepShape(new klCylinderShape(klVector3(1.0f, 1.0f, 1.0f)));
    klCollisionObject* named = addObject(cylinder, klTransform());
    addObject(cylinder, klTransform());
    static const char OBJECT_NAME[] = "cyl";
    static const char SHAPE_NAME[] = "tube";
    // Two objects share the cylinder, but only the first is named, so named and unnamed records
    // occur side by side.
    m_names = {{named, OBJECT_NAME}, {cylinder, SHAPE_NAME}};

    const std::vector<unsigned char> bytes = takeSnapshot();
    klSnapshot snapshot;
    ASSERT_TRUE(parses(bytes, snapshot));
    std::vector<std::string> codes;
    for (const klSnapshotChunk& chunk : snapshot.m_chunks)
    {
        codes.push_back(klChunkCodeText(chunk.m_code));
    }
    // A name's chunk comes right after the record it belongs to; the second object has no name and
    // therefore no chunk behind it.
    EXPECT_EQ(codes, (std::vector<std::string>{"COBJ", "ARAY", "COBJ", "SHAP", "ARAY", "DNA1"}));
    EXPECT_EQ(snapshot.m_chunks[1].m_byteLength, 4);
    // "tube" and its terminator take 5 bytes, padded to 8.
    EXPECT_EQ(snapshot.m_chunks[4].m_byteLength, 8);
    EXPECT_EQ(snapshot.chunkText(1), "cyl");
    EXPECT_EQ(snapshot.chunkText(4), "tube");

    const klSnapshotValue* objectName = snapshot.m_records[0].at(0).field("m_name", snapshot);
    ASSERT_NE(objectName, nullptr);
    EXPECT_EQ(objectName->m_targetChunk, 1);
    // An object without a registered name stores a null pointer.
    EXPECT_EQ(snapshot.m_records[2].at(0).field("m_name", snapshot)->m_uint, 0u);
    const klSnapshotValue* base = snapshot.m_records[3]
                                      .at(0)
                                      .field("m_convexInternalShapeData", snapshot)
                                      ->field("m_collisionShapeData", snapshot);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->field("m_name", snapshot)->m_targetChunk, 4);
    EXPECT_EQ(base->field("m_shapeType", snapshot)->m_int, 13);
}

namespace
{
::testing::AssertionResult vectorMatches(const klSnapshot& snapshot, const klSnapshotValue* record,
                                         const klVector3& v)
{
    // A missing record or field becomes a readable failure instead of a null access, so callers
    // may pass the result of field() on unchecked.
    const klSnapshotValue* floats = record ? record->field("m_floats", snapshot) : nullptr;
    if (!floats || floats->m_elements.size() != 4)
    {
        return ::testing::AssertionFailure() << "no m_floats[4]";
    }
    for (int i = 0; i < 4; ++i)
    {
        // Exact comparison is right here: the file stores the float's bits, and widening a float
        // to double loses nothing.
        if (floats->m_elements[std::size_t(i)].m_float != double(v[i]))
        {
            return ::testing::AssertionFailure()
                   << "lane " << i << ": " << floats->m_elements[std::size_t(i)].m_float << " != " << v[i];
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult transformMatches(const klSnapshot& snapshot, const klSnapshotValue* record,
                                            const klTransform& t)
{
    // The basis is nested as m_basis.m_el, an array of three vectors, and each step is checked for
    // null before the next.
    const klSnapshotValue* rows = record ? record->field("m_basis", snapshot) : nullptr;
    rows = rows ? rows->field("m_el", snapshot) : nullptr;
    if (!rows || rows->m_elements.size() != 3)
    {
        return ::testing::AssertionFailure() << "no m_basis.m_el[3]";
    }
    for (int row = 0; row < 3; ++row)
    {
        ::testing::AssertionResult result =
            vectorMatches(snapshot, &rows->m_elements[std::size_t(row)], t.getBasis()[row]);
        if (!result)
        {
            return result << " in row " << row;
        }
    }
    // record can't be null at this point, as the rows were found through it. The added text shows
    // only when the comparison fails.
    return vectorMatches(snapshot, record->field("m_origin", snapshot), t.getOrigin()) << " in the origin";
}
} // namespace

TEST_F(SnapshotWorld, RoundTripFindsEveryWrittenValue)
{
    klCollisionShape* shapes[] = {
        keepShape(new klCylinderShape(klVector3(1.0f, 2.0f, 1.0f))),
        keepShape(new klCylinderShapeX(klVector3(3.0f, 0.5f, 0.5f))),
        keepShape(new klCylinderShapeZ(klVector3(0.25f, 0.25f, 4.0f))),
        keepShape(new klSphereShape(1.5f)),
    };
    // Margin and scaling are changed after construction, so the snapshot has to show the shapes'
    // current values, not those of the constructor.
    shapes[0]->setMargin(0.1f);
    shapes[1]->setLocalScaling(klVector3(2.0f, 1.0f, 1.0f));
    static const char* const NAMES[] = {"alpha", "be", "gamma", "delta"};
    // Eight objects over four shapes, so each shape is used twice and objects i and i + 4 share
    // one. Only the first four get names.
    for (int i = 0; i < 8; ++i)
    {
        klCollisionObject* object =
            addObject(shapes[i % 4], poseOf(15.0f * float(i), klVector3(float(i), 2.0f * float(i), -1.0f)));
        object->setFriction(0.1f * float(i));
        object->setRestitution(1.0f / float(i + 1));
        object->setCollisionFlags(i % 3);
        object->setActivationStateForced(1 + i % 5);
        object->setCompanionId(100 + i);
        if (i < 4)
        {
            m_names.emplace_back(object, NAMES[i]);
        }
    }
    const std::vector<unsigned char> bytes = takeSnapshot();
    // Numbers follow the order of requests, not memory addresses, which is why two snapshots of an
    // unchanged world can be compared byte for byte.
    EXPECT_EQ(bytes, takeSnapshot()) << "the same world must give the same bytes";
    klSnapshot snapshot;
    ASSERT_TRUE(parses(bytes, snapshot));

    std::vector<int> objectChunks;
    for (std::size_t c = 0; c < snapshot.m_chunks.size(); ++c)
    {
        // Name chunks lie between the object chunks, so object i isn't chunk i; the positions are
        // collected by code instead.
        if (klChunkCodeText(snapshot.m_chunks[c].m_code) == "COBJ")
        {
            objectChunks.push_back(int(c));
        }
    }
    ASSERT_EQ(objectChunks.size(), 8u);
    for (int i = 0; i < 8; ++i)
    {
        SCOPED_TRACE(i);
        // Relies on m_objects and the file having the same order, that in which the objects were
        // added.
        const klCollisionObject* object = m_objects[std::size_t(i)].get();
        const klSnapshotValue& record = snapshot.m_records[std::size_t(objectChunks[std::size_t(i)])].at(0);
        EXPECT_TRUE(transformMatches(snapshot, record.field("m_worldTransform", snapshot),
                                     object->getWorldTransform()));
        EXPECT_EQ(record.field("m_friction", snapshot)->m_float, double(object->getFriction()));
        EXPECT_EQ(record.field("m_restitution", snapshot)->m_float, double(object->getRestitution()));
        EXPECT_EQ(record.field("m_collisionFlags", snapshot)->m_int, object->getCollisionFlags());
        EXPECT_EQ(record.field("m_activationState1", snapshot)->m_int, object->getActivationState());
        EXPECT_EQ(record.field("m_companionId", snapshot)->m_int, object->getCompanionId());
        EXPECT_EQ(record.field("m_internalType", snapshot)->m_int, 1);
        const klSnapshotValue* name = record.field("m_name", snapshot);
        if (i < 4)
        {
            ASSERT_GE(name->m_targetChunk, 0);
            EXPECT_EQ(snapshot.chunkText(name->m_targetChunk), NAMES[i]);
        }
        else
        {
            EXPECT_EQ(name->m_uint, 0u);
        }

        const int shapeChunk = record.field("m_collisionShape", snapshot)->m_targetChunk;
        ASSERT_GE(shapeChunk, 0);
        // The cast holds because the four shapes above are cylinders and a sphere, all of them
        // convex internal shapes. A shape of another family added to the list would need its own
        // branch.
        const klConvexInternalShape* shape =
            static_cast<const klConvexInternalShape*>(object->getCollisionShape());
        const klSnapshotValue& shapeRecord = snapshot.m_records[std::size_t(shapeChunk)].at(0);
        const bool isCylinder = shape->getShapeType() == SHAPE_CYLINDER;
        EXPECT_EQ(snapshot.chunkTypeName(shapeChunk),
                  isCylinder ? "klCylinderShapeData" : "klConvexInternalShapeData");
        // A cylinder's record contains the convex part as a field, while a sphere's record is the
        // convex part itself.
        const klSnapshotValue* convex =
            isCylinder ? shapeRecord.field("m_convexInternalShapeData", snapshot) : &shapeRecord;
        ASSERT_NE(convex, nullptr);
        EXPECT_EQ(convex->field("m_collisionShapeData", snapshot)->field("m_shapeType", snapshot)->m_int,
                  shape->getShapeType());
        EXPECT_TRUE(
            vectorMatches(snapshot, convex->field("m_localScaling", snapshot), shape->getLocalScaling()));
        EXPECT_TRUE(vectorMatches(snapshot, convex->field("m_implicitShapeDimensions", snapshot),
                                  shape->getImplicitShapeDimensions()));
        if (isCylinder)
        {
            EXPECT_EQ(convex->field("m_collisionMargin", snapshot)->m_float, double(shape->getMargin()));
            EXPECT_EQ(shapeRecord.field("m_upAxis", snapshot)->m_int,
                      static_cast<const klCylinderShape*>(shape)->getUpAxis());
        }
    }
}

TEST_F(SnapshotWorld, TooSmallBufferLeavesWellFormedPrefix)
{
    klCylinderShape* cylinder = keepShape(new klCylinderShape(klVector3(1.0f, 1.0f, 1.0f)));
    static const char NAME[] = "a-rather-long-object-name";
    for (int i = 0; i < 6; ++i)
    {
        klCollisionObject* object = addObject(cylinder, klTransform());
        // Each object gets a different suffix of one text, so the six names have different
        // addresses and each one has its own chunk, with lengths from 25 down to 20 characters.
        m_names.emplace_back(object, NAME + i);
    }
    const int full = int(takeSnapshot().size());
    // Starts at the size of an empty snapshot, the least that still holds the schema, and stays
    // below the full size, so something is dropped in each round. The odd step moves the limit
    // through headers, records and names at changing alignments.
    for (int capacity = 12 + CHUNK_HEADER + SCHEMA_LENGTH; capacity < full; capacity += 37)
    {
        const std::vector<unsigned char> bytes = takeSnapshot(capacity);
        klSnapshot parsed;
        ASSERT_TRUE(parses(bytes, parsed)) << capacity;
        EXPECT_LT(int(bytes.size()), full);
    }
}

TEST_F(SnapshotWorld, ReusedSerializerWritesEverySnapshotWhole)
{
    klCylinderShape* cylinder = keepShape(new klCylinderShape(klVector3(1.0f, 2.0f, 1.0f)));
    klSphereShape* ball = keepShape(new klSphereShape(0.5f));
    addObject(cylinder, poseOf(30.0f, klVector3(1.0f, 0.0f, 0.0f)));
    addObject(ball, poseOf(0.0f, klVector3(0.0f, 3.0f, 0.0f)));
    static const char NAME[] = "reused";
    m_names.emplace_back(m_objects[0].get(), NAME);
    // Comes from a serializer used once; the reused one must give these very bytes, with numbers
    // starting at 2 again.
    const std::vector<unsigned char> fresh = takeSnapshot();

    klDefaultSerializer serializer(KL_DEFAULT_SNAPSHOT_CAPACITY);
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        serializer.registerName(m_objects[0].get(), NAME);
        // serialize begins a new snapshot each time, which resets the position, the numbering and
        // the overflow flag left by the previous one.
        m_world.serialize(&serializer);
        ASSERT_FALSE(serializer.overflowed());
        EXPECT_EQ(bytesOf(serializer), fresh);
        klSnapshot snapshot;
        ASSERT_TRUE(parses(bytesOf(serializer), snapshot));
        for (const klSnapshotChunk& chunk : snapshot.m_chunks)
        {
            // The two conditions must differ, which says that a chunk lacks a record type exactly
            // when it is a name chunk or the schema chunk.
            EXPECT_NE(chunk.m_recordType == -1,
                      klChunkCodeText(chunk.m_code) != "ARAY" && klChunkCodeText(chunk.m_code) != "DNA1");
        }
    }

    // A chunk asked for after the snapshot ended would lie past the schema chunk: it is refused, and the
    // buffer is no longer offered as a snapshot file until the next one begins.
    EXPECT_EQ(serializer.allocateChunk(16, 1), nullptr);
    // The refusal is recorded in the flag, and that flag is what makes the file writer fail with
    // ENOBUFS below, although the finished bytes are still in the buffer.
    EXPECT_TRUE(serializer.overflowed());
    const char* path = "serializer_reuse_test.kelvra";
    errno = 0;
    EXPECT_FALSE(klWriteSnapshotFile(serializer, path));
    EXPECT_EQ(errno, ENOBUFS);
    serializer.registerName(m_objects[0].get(), NAME);
    m_world.serialize(&serializer);
    // Starting the next snapshot clears the flag, so one late request doesn't spoil the serializer
    // for good.
    EXPECT_FALSE(serializer.overflowed());
    EXPECT_EQ(bytesOf(serializer), fresh);

    // Chunks before any snapshot began are refused the same way.
    klDefaultSerializer unopened(4096);
    // The buffer has ample room for 16 bytes; the request fails only because no snapshot is open.
    EXPECT_EQ(unopened.allocateChunk(16, 1), nullptr);
    EXPECT_TRUE(unopened.overflowed());
}

TEST_F(SnapshotWorld, WorldSnapshotFileGrowsPastTheDefaultCapacity)
{
    klSphereShape* ball = keepShape(new klSphereShape(0.1f));
    // Each object takes a chunk header and a record, 24 + 264 = 288 bytes with 8-byte pointers.
    // The quotient alone nearly fills the default capacity, and the 10 more push the total past
    // it.
    const int objectCount = KL_DEFAULT_SNAPSHOT_CAPACITY / (CHUNK_HEADER + 4 * PTR + 232) + 10;
    for (int i = 0; i < objectCount; ++i)
    {
        addObject(ball, poseOf(0.0f, klVector3(float(i % 100), float(i / 100), 0.0f)));
    }
    const char* path = "serializer_world_test.kelvra";
    // Writes a world that doesn't fit the default capacity, so a single attempt with a buffer of
    // that size wouldn't do.
    ASSERT_TRUE(klWriteWorldSnapshot(&m_world, path)) << std::strerror(errno);
    std::FILE* file = std::fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    std::vector<unsigned char> bytes;
    unsigned char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof(block), file)) > 0)
    {
        bytes.insert(bytes.end(), block, block + got);
    }
    std::fclose(file);
    std::remove(path);
    EXPECT_GT(bytes.size(), std::size_t(KL_DEFAULT_SNAPSHOT_CAPACITY));
    klSnapshot parsed;
    ASSERT_TRUE(parses(bytes, parsed));
    // All the objects share one sphere, so the chunks are the objects, one shape and the schema.
    EXPECT_EQ(parsed.m_chunks.size(), std::size_t(objectCount + 2));

    errno = 0;
    EXPECT_FALSE(klWriteWorldSnapshot(&m_world, "no-such-directory/x.kelvra"));
    EXPECT_EQ(errno, ENOENT);
    // A null world is reported through the return value and EINVAL, apart from the errors that
    // come from the file system.
    EXPECT_FALSE(klWriteWorldSnapshot(nullptr, path));
    EXPECT_EQ(errno, EINVAL);
}
