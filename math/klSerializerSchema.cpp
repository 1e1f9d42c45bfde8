/*
 * Turns the schema tables into the byte block that describes a snapshot's records, and checks at
 * compile time that the tables and the chunk header keep to the layout the format needs. The block
 * holds field names, type names, type sizes and record descriptions, in that order. One pass over
 * the tables serves both to measure and to write, because BlockWriter counts bytes even when it
 * stores none.
 */
#include "math/klSerializerSchema.h"

#include "math/klSerializer.h"
#include "math/klTransform.h"

#include <cstddef>
#include <cstring>

static_assert(klSchemaIsConsistent(), "snapshot schema tables are inconsistent");
// The block stores indices as 16-bit values that are read back as signed shorts, so 32767 is the
// largest usable one.
static_assert(KL_SCHEMA_TYPE_COUNT < 32768 && KL_SCHEMA_FIELD_COUNT < 32768,
              "schema indices must fit in 16 bits");

// Headers are copied to the buffer as raw bytes, so padding would become part of the format.
static_assert(sizeof(klChunk) == 16 + sizeof(void*) && offsetof(klChunk, m_oldAddress) == 8 &&
                  offsetof(klChunk, m_recordType) == 8 + sizeof(void*) &&
                  offsetof(klChunk, m_count) == 12 + sizeof(void*),
              "the chunk header must have no padding");

KL_CHECK_RECORD_SIZE(klVector3FloatData);
KL_CHECK_RECORD_FIELD(klVector3FloatData, m_floats);
KL_CHECK_RECORD_SIZE(klVector3DoubleData);
KL_CHECK_RECORD_FIELD(klVector3DoubleData, m_floats);
KL_CHECK_RECORD_SIZE(klMatrix3x3FloatData);
KL_CHECK_RECORD_FIELD(klMatrix3x3FloatData, m_el);
KL_CHECK_RECORD_SIZE(klMatrix3x3DoubleData);
KL_CHECK_RECORD_FIELD(klMatrix3x3DoubleData, m_el);
KL_CHECK_RECORD_SIZE(klTransformFloatData);
KL_CHECK_RECORD_FIELD(klTransformFloatData, m_basis);
KL_CHECK_RECORD_FIELD(klTransformFloatData, m_origin);
KL_CHECK_RECORD_SIZE(klTransformDoubleData);
KL_CHECK_RECORD_FIELD(klTransformDoubleData, m_basis);
KL_CHECK_RECORD_FIELD(klTransformDoubleData, m_origin);

namespace
{
/// Appends bytes to a block whose length is counted even when there is no room to store them.
class BlockWriter
{
public:
    BlockWriter(unsigned char* out, int capacity)
        : m_out(out)
        , m_capacity(capacity)
        , m_length(0)
    {
    }

    void bytes(const void* data, int count)
    {
        if (m_out && m_length + count <= m_capacity)
        {
            std::memcpy(m_out + m_length, data, std::size_t(count));
        }
        // Advances even when nothing was stored; this is what makes a measuring pass return the
        // full length.
        m_length += count;
    }

    // The terminating zero is included, since a reader finds the next text by it.
    void text(const char* s) { bytes(s, int(std::strlen(s)) + 1); }

    void tag(const char* fourChars) { bytes(fourChars, 4); }

    // Writes the low byte first whatever the host's byte order, as readInt32 in the serializer
    // expects.
    void int32(int value)
    {
        const unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
        bytes(b, 4);
    }

    // Higher bits are dropped, so values must fit in 16 bits.
    void int16(int value)
    {
        const unsigned char b[2] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8)};
        bytes(b, 2);
    }

    void alignTo4()
    {
        const unsigned char zeros[3] = {0, 0, 0};
        // The outer mask turns 4 into 0 for an aligned length: 13 gets 3 zeros, 16 gets none.
        bytes(zeros, (4 - (m_length & 3)) & 3);
    }

    int length() const { return m_length; }

private:
    unsigned char* m_out;
    int m_capacity;
    int m_length;
};
} // namespace

int klBuildSchemaBlock(int pointerSize, unsigned char* out, int outCapacity)
{
    if (pointerSize != 4 && pointerSize != 8)
    {
        return 0;
    }
    // Field names in order of first appearance; nameOfField maps every field to its name index.
    const char* names[KL_SCHEMA_FIELD_COUNT];
    int nameOfField[KL_SCHEMA_FIELD_COUNT];
    int nameCount = 0;
    for (int f = 0; f < KL_SCHEMA_FIELD_COUNT; ++f)
    {
        int n = 0;
        // Fields that share a name share one entry: fields a, b, a give names a, b and indices 0,
        // 1, 0.
        while (n < nameCount && std::strcmp(names[n], KL_SCHEMA_FIELDS[f].m_name) != 0)
        {
            ++n;
        }
        if (n == nameCount)
        {
            names[nameCount++] = KL_SCHEMA_FIELDS[f].m_name;
        }
        nameOfField[f] = n;
    }

    // The schema is measured first and written only when it fits whole.
    const int length = out ? klBuildSchemaBlock(pointerSize, nullptr, 0) : 0;
    // A buffer that is too small is left untouched, while the return value still tells the length
    // needed.
    BlockWriter block(out && length <= outCapacity ? out : nullptr, outCapacity);
    block.tag("SDNA");
    block.tag("NAME");
    block.int32(nameCount);
    for (int n = 0; n < nameCount; ++n)
    {
        block.text(names[n]);
    }
    block.alignTo4();
    block.tag("TYPE");
    block.int32(KL_SCHEMA_TYPE_COUNT);
    for (int t = 0; t < KL_SCHEMA_TYPE_COUNT; ++t)
    {
        block.text(KL_SCHEMA_TYPES[t].m_name);
    }
    block.alignTo4();
    block.tag("TLEN");
    for (int t = 0; t < KL_SCHEMA_TYPE_COUNT; ++t)
    {
        // Sizes follow the requested pointer width, not that of the running build.
        block.int16(klSchemaTypeSize(t, pointerSize));
    }
    // Brings the next tag back to a 4-byte boundary: 3 sizes take 6 bytes and are padded to 8.
    if (KL_SCHEMA_TYPE_COUNT & 1)
    {
        block.int16(0);
    }
    block.tag("STRC");
    block.int32(KL_SCHEMA_RECORD_COUNT);
    for (int r = 0; r < KL_SCHEMA_RECORD_COUNT; ++r)
    {
        const klSchemaRecord& record = KL_SCHEMA_RECORDS[r];
        block.int16(klSchemaTypeIndex(record.m_type));
        block.int16(record.m_fieldCount);
        for (int i = 0; i < record.m_fieldCount; ++i)
        {
            // A record's fields are a contiguous run in KL_SCHEMA_FIELDS, each written as a type
            // index and a name index.
            const int f = record.m_firstField + i;
            block.int16(klSchemaTypeIndex(KL_SCHEMA_FIELDS[f].m_type));
            block.int16(nameOfField[f]);
        }
    }
    return block.length();
}
