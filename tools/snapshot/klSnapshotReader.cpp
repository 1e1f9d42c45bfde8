/*
 * Turns the bytes of a snapshot into trees of typed values, guided by the schema stored in the
 * same bytes, and prints them as text or JSON. Parsing runs through header, chunk table, schema
 * and records in that order: the schema lies in the last chunk read, so no record can be decoded
 * before the table is complete, and pointers are resolved through the table's address map. The
 * first error ends the parse with a message. Values hold indices into the schema rather than
 * names, so they can be read only together with their snapshot, and the formatters index its
 * tables without checking again.
 */
#include "tools/snapshot/klSnapshotReader.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
/// Deepest nesting of records inside records; the schema of this system nests five deep.
const int MAX_RECORD_DEPTH = 32;
/// Longest array a field may declare, and most array dimensions ("[a][b]...") it may have.
const long long MAX_ARRAY_ELEMENTS = 1LL << 28;
// Each dimension is one more level of recursion in Decoder::fieldValue, so this bounds the stack
// together with MAX_RECORD_DEPTH.
const std::size_t MAX_ARRAY_DIMENSIONS = 8;
/// Longest field or type name the schema may hold. The listing repeats names for every record, so a bound
/// on them keeps the listing's length proportional to the file; the names of this system are far shorter.
const std::size_t MAX_SCHEMA_NAME = 255;
/// Basic types that are numbers, by name.
const char* const INTEGER_TYPES[] = {"char", "uchar", "short", "ushort", "int", "long", "ulong"};

// Reads little-endian whatever the host's byte order, by starting at the last byte: 34 12 gives
// 0x12, then 0x1234. bytes must be from 0 to 8, and p needs no alignment.
std::uint64_t readUnsigned(const unsigned char* p, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
    {
        value = (value << 8) | p[i];
    }
    return value;
}

// Two's complement of the given width: FE FF reads as 0xFFFE, its top bit is set, and filling the
// upper 48 bits with ones gives -2.
std::int64_t readSigned(const unsigned char* p, int bytes)
{
    const std::uint64_t value = readUnsigned(p, bytes);
    // Eight bytes already fill the result, and a shift by 64 bits would be undefined, so that
    // width skips the sign extension.
    if (bytes < 8 && (value >> (8 * bytes - 1)) != 0)
    {
        return std::int64_t(value | (~std::uint64_t(0) << (8 * bytes)));
    }
    return std::int64_t(value);
}

std::int32_t readInt32(const unsigned char* p)
{
    return std::int32_t(readSigned(p, 4));
}

// All arguments travel as long long, so fmt may use only conversions of that width (%lld, %llu,
// %llx), three at most; %d or %s would read the wrong thing. The result is cut at 255 characters,
// so callers append schema names with + instead of passing them through here.
std::string format(const char* fmt, long long a = 0, long long b = 0, long long c = 0)
{
    char text[256];
    std::snprintf(text, sizeof(text), fmt, a, b, c);
    return text;
}

/// Bounds-checked reading of a byte range.
class Cursor
{
public:
    Cursor(const unsigned char* data, std::size_t size)
        : m_data(data)
        , m_size(size)
        , m_pos(0)
    {
    }

    std::size_t pos() const { return m_pos; }

    // m_pos never goes beyond m_size, since each step forward is checked first, so the subtraction
    // cannot wrap.
    std::size_t left() const { return m_size - m_pos; }

    // Compares with what is left instead of adding n to m_pos, a sum that could overflow. On
    // failure the position stays where it was, as in the other readers.
    bool skip(std::size_t n)
    {
        if (n > left())
        {
            return false;
        }
        m_pos += n;
        return true;
    }

    // Alignment counts from the start of the range, not from a memory address: position 5 skips 3
    // bytes, position 8 none. It fails if the padding itself is cut off.
    bool alignTo4() { return skip((4 - (m_pos & 3)) & 3); }

    // Moves on only when the tag matches, so a caller may try an optional tag and go on from the
    // same place.
    bool tag(const char* fourChars)
    {
        if (left() < 4 || std::memcmp(m_data + m_pos, fourChars, 4) != 0)
        {
            return false;
        }
        m_pos += 4;
        return true;
    }

    bool peekTag(const char* fourChars) const
    {
        return left() >= 4 && std::memcmp(m_data + m_pos, fourChars, 4) == 0;
    }

    bool int32(std::int32_t& value)
    {
        if (left() < 4)
        {
            return false;
        }
        value = readInt32(m_data + m_pos);
        m_pos += 4;
        return true;
    }

    // The result is widened to int and lies in 0 to 65535, so callers need to test indices against
    // the upper bound only. On failure value is left untouched.
    bool uint16(int& value)
    {
        if (left() < 2)
        {
            return false;
        }
        value = int(readUnsigned(m_data + m_pos, 2));
        m_pos += 2;
        return true;
    }

    // The search for the terminator ends with the range, so a name without one fails instead of
    // running on. An empty name is valid and takes one byte.
    bool text(std::string& value)
    {
        const void* zero = std::memchr(m_data + m_pos, 0, left());
        if (!zero)
        {
            return false;
        }
        const std::size_t length = std::size_t(static_cast<const unsigned char*>(zero) - (m_data + m_pos));
        value.assign(reinterpret_cast<const char*>(m_data + m_pos), length);
        // The extra byte steps over the terminator.
        m_pos += length + 1;
        return true;
    }

private:
    // Borrowed: the bytes must stay in place for as long as the cursor is used.
    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_pos;
};

/// Splits a schema field name into pointer depth, plain name and array dimensions.
bool parseFieldName(klSnapshotField& field, std::string& error)
{
    // "*m_next" gives depth 1 and the plain name "m_next"; "m_el[3][4]" gives "m_el", dimensions 3
    // and 4, and 12 elements. Depth and dimensions are added to what the field holds, so each
    // field may be parsed only once.
    const std::string& name = field.m_name;
    std::size_t i = 0;
    bool functionPointer = false;
    if (i < name.size() && name[i] == '(')
    {
        functionPointer = true;
        ++i;
    }
    while (i < name.size() && name[i] == '*')
    {
        ++field.m_pointerDepth;
        ++i;
    }
    if (functionPointer)
    {
        // A function pointer counts as a single pointer, however many stars follow the
        // parenthesis.
        field.m_pointerDepth = 1;
    }
    const std::size_t baseStart = i;
    // The stop at ')' serves function pointers. In any other name a ')' ends the plain name too,
    // and the loop below then refuses it as malformed.
    while (i < name.size() && name[i] != '[' && name[i] != ')')
    {
        ++i;
    }
    field.m_baseName = name.substr(baseStart, i - baseStart);
    // Leaves m_elementCount as it came with the field; parseSchema multiplies the pointer size by
    // it.
    if (functionPointer)
    {
        // "(*name)(arguments)": nothing after the name matters but its size, which is a pointer's.
        return true;
    }
    long long count = 1;
    while (i < name.size())
    {
        // After the plain name, or after a closing bracket, nothing but another '[' may follow.
        if (name[i] != '[' || field.m_dims.size() == MAX_ARRAY_DIMENSIONS)
        {
            error = "field name \"" + name + "\" is malformed";
            return false;
        }
        ++i;
        long long n = 0;
        const std::size_t digitsStart = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9')
        {
            n = n * 10 + (name[i] - '0');
            // Tested after every digit, so n is at most ten times the limit plus 9 and cannot
            // overflow, however long the row of digits.
            if (n > MAX_ARRAY_ELEMENTS)
            {
                error = "field \"" + name + "\" declares an array that is too long";
                return false;
            }
            ++i;
        }
        // Refuses "[]", which has no digit, and "[3", which has no closing bracket.
        if (i == digitsStart || i >= name.size() || name[i] != ']')
        {
            error = "field name \"" + name + "\" has a malformed array size";
            return false;
        }
        ++i;
        // Both factors are at most 2^28, so the product stays within 2^56 and can be tested after
        // the multiplication. A dimension of 0 is allowed and makes the whole count 0.
        count *= n;
        if (count > MAX_ARRAY_ELEMENTS)
        {
            error = "field \"" + name + "\" declares an array that is too long";
            return false;
        }
        field.m_dims.push_back(long(n));
    }
    field.m_elementCount = long(count);
    return true;
}

// The block holds, in this order, the field names, the type names, one 16-bit size per type, and
// the records, each a type index and a field count followed by pairs of type and name index.
// Counts come from the file and are compared with the bytes left before anything is allocated for
// them.
bool parseSchema(const unsigned char* data, std::size_t size, int pointerSize, klSnapshotSchema& schema,
                 std::string& error)
{
    Cursor in(data, size);
    schema.m_length = long(size);
    // The result is ignored on purpose: a block may start with NAME directly, and a failed match
    // leaves the cursor where it was.
    in.tag("SDNA");
    if (!in.tag("NAME"))
    {
        error = "schema: missing NAME section";
        return false;
    }
    std::int32_t nameCount = 0;
    // Each name takes at least its terminator, so a count above the bytes left cannot be met. The
    // test for a negative count comes first, because the cast would turn it into a huge number.
    if (!in.int32(nameCount) || nameCount < 0 || std::size_t(nameCount) > in.left())
    {
        error = "schema: bad field name count";
        return false;
    }
    schema.m_names.resize(std::size_t(nameCount));
    for (std::int32_t i = 0; i < nameCount; ++i)
    {
        if (!in.text(schema.m_names[std::size_t(i)]))
        {
            error = format("schema: field name %lld runs past the end of the block", i);
            return false;
        }
        if (schema.m_names[std::size_t(i)].size() > MAX_SCHEMA_NAME)
        {
            error = format("schema: field name %lld is longer than %lld characters", i,
                           (long long)MAX_SCHEMA_NAME);
            return false;
        }
    }
    // The names have any length, so the next tag starts at the next multiple of 4 and the padding
    // has to be skipped before it is compared.
    if (!in.alignTo4() || !in.tag("TYPE"))
    {
        error = "schema: missing TYPE section";
        return false;
    }
    std::int32_t typeCount = 0;
    if (!in.int32(typeCount) || typeCount < 0 || std::size_t(typeCount) > in.left())
    {
        error = "schema: bad type count";
        return false;
    }
    schema.m_types.resize(std::size_t(typeCount));
    for (std::int32_t i = 0; i < typeCount; ++i)
    {
        if (!in.text(schema.m_types[std::size_t(i)]))
        {
            error = format("schema: type name %lld runs past the end of the block", i);
            return false;
        }
        if (schema.m_types[std::size_t(i)].size() > MAX_SCHEMA_NAME)
        {
            error = format("schema: type name %lld is longer than %lld characters", i,
                           (long long)MAX_SCHEMA_NAME);
            return false;
        }
    }
    if (!in.alignTo4() || !in.tag("TLEN"))
    {
        error = "schema: missing TLEN section";
        return false;
    }
    schema.m_typeSizes.resize(std::size_t(typeCount));
    for (std::int32_t i = 0; i < typeCount; ++i)
    {
        int typeSize = 0;
        if (!in.uint16(typeSize))
        {
            error = "schema: TLEN section is truncated";
            return false;
        }
        schema.m_typeSizes[std::size_t(i)] = typeSize;
    }
    // Sizes take 2 bytes each, so an odd number of them is followed by 2 bytes of padding: three
    // types take 6 bytes and the next tag starts after 8.
    if ((typeCount & 1) != 0 && !in.skip(2))
    {
        error = "schema: TLEN section is truncated";
        return false;
    }
    if (!in.tag("STRC"))
    {
        error = "schema: missing STRC section";
        return false;
    }
    std::int32_t recordCount = 0;
    // A record takes at least 4 bytes, its type index and its field count.
    if (!in.int32(recordCount) || recordCount < 0 || std::size_t(recordCount) > in.left() / 4)
    {
        error = "schema: bad record count";
        return false;
    }
    // -1 marks a type that no record describes; Decoder::element treats such a type as a basic
    // one.
    schema.m_recordOfType.assign(std::size_t(typeCount), -1);
    schema.m_records.resize(std::size_t(recordCount));
    for (std::int32_t r = 0; r < recordCount; ++r)
    {
        klSnapshotRecordType& record = schema.m_records[std::size_t(r)];
        int fieldCount = 0;
        if (!in.uint16(record.m_typeIndex) || !in.uint16(fieldCount))
        {
            error = format("schema: record %lld is truncated", r);
            return false;
        }
        if (record.m_typeIndex >= typeCount)
        {
            error = format("schema: record %lld has type index %lld of %lld types", r, record.m_typeIndex,
                           typeCount);
            return false;
        }
        // A field takes exactly 4 bytes. This one test covers all fields of the record, which is
        // why the two reads in the loop below go unchecked.
        if (std::size_t(fieldCount) > in.left() / 4)
        {
            error = format("schema: record %lld is truncated", r);
            return false;
        }
        record.m_fields.resize(std::size_t(fieldCount));
        long long sum = 0;
        for (klSnapshotField& field : record.m_fields)
        {
            in.uint16(field.m_typeIndex);
            in.uint16(field.m_nameIndex);
            if (field.m_typeIndex >= typeCount || field.m_nameIndex >= nameCount)
            {
                error =
                    format("schema: a field of record %lld refers to type %lld or name %lld, which is absent",
                           r, field.m_typeIndex, field.m_nameIndex);
                return false;
            }
            field.m_name = schema.m_names[std::size_t(field.m_nameIndex)];
            if (!parseFieldName(field, error))
            {
                error = "schema: " + error;
                return false;
            }
            // A pointer takes the width given in the file's header, not that of the machine
            // reading it, and the size of the type it points to plays no part. Four floats in
            // "m_values[4]" take 16 bytes, while "*m_next" takes 8 in a file with 8-byte pointers.
            const long long elementSize =
                field.m_pointerDepth > 0 ? pointerSize : schema.m_typeSizes[std::size_t(field.m_typeIndex)];
            field.m_size = long(elementSize * field.m_elementCount);
            sum += field.m_size;
        }
        const long typeSize = schema.m_typeSizes[std::size_t(record.m_typeIndex)];
        // The decoder depends on this equality. It walks a record by its field sizes, while
        // parseChunks compares only the type's size with the chunk's length; were the fields to
        // take more, it would read beyond the chunk.
        if (sum != typeSize)
        {
            error = "schema: the fields of record " + schema.m_types[std::size_t(record.m_typeIndex)] +
                    format(" take %lld bytes but its type has %lld", sum, typeSize);
            return false;
        }
        // If several records describe the same type, the first one stands for it.
        if (schema.m_recordOfType[std::size_t(record.m_typeIndex)] < 0)
        {
            schema.m_recordOfType[std::size_t(record.m_typeIndex)] = r;
        }
    }
    return true;
}

/// Decodes records by the schema; every value it creates counts against a budget.
class Decoder
{
public:
    // Keeps references to the snapshot and to the caller's error text, so both must outlive the
    // decoder.
    Decoder(const klSnapshot& snapshot, long long budget, std::string& error)
        : m_snapshot(snapshot)
        , m_schema(snapshot.m_schema)
        , m_budget(budget)
        , m_error(error)
    {
    }

    /// Decodes one element of record type recordIndex from size bytes at p (size is the record's).
    bool record(int recordIndex, const unsigned char* p, int depth, klSnapshotValue& out)
    {
        if (!spend())
        {
            return false;
        }
        // A record whose only field has the record's own type passes the size check in parseSchema
        // and would nest for ever; this limit ends the recursion.
        if (depth > MAX_RECORD_DEPTH)
        {
            m_error = "records are nested too deeply";
            return false;
        }
        const klSnapshotRecordType& type = m_schema.m_records[std::size_t(recordIndex)];
        out.m_kind = klSnapshotValue::KIND_RECORD;
        out.m_recordIndex = recordIndex;
        // One element per field in the schema's order. field() and the formatters rely on this
        // pairing by index.
        out.m_elements.resize(type.m_fields.size());
        long offset = 0;
        for (std::size_t i = 0; i < type.m_fields.size(); ++i)
        {
            const klSnapshotField& field = type.m_fields[i];
            // Fields follow one another without gaps, so a field's offset is the sum of the sizes
            // before it; padding has to appear in the schema as a field.
            if (!fieldValue(field, 0, p + offset, field.m_size, depth, out.m_elements[i]))
            {
                return false;
            }
            offset += field.m_size;
        }
        return true;
    }

private:
    // Each record, array, single value and empty field costs one unit. The count runs on over all
    // chunks, since one decoder serves them all, and so limits the memory a small file can ask
    // for.
    bool spend()
    {
        if (--m_budget < 0)
        {
            m_error = "the records hold too many values";
            return false;
        }
        return true;
    }

    /// The field's value from dimension dim on: an array over m_dims[dim], or one element.
    bool fieldValue(const klSnapshotField& field, std::size_t dim, const unsigned char* p, long size,
                    int depth, klSnapshotValue& out)
    {
        // Covers arrays with a dimension of 0 and types of size 0. It costs one unit and stops
        // before any array is built, so a huge array of nothing stays cheap.
        if (size == 0)
        {
            out.m_kind = klSnapshotValue::KIND_EMPTY;
            return spend();
        }
        if (dim == field.m_dims.size())
        {
            return element(field, p, size, depth, out);
        }
        if (!spend())
        {
            return false;
        }
        const long count = field.m_dims[dim];
        // For twelve floats declared as [3][4] size is 48: the outer stride is 16 and the inner
        // one 4, which is the element's own size.
        const long stride = count > 0 ? size / count : 0;
        out.m_kind = klSnapshotValue::KIND_ARRAY;
        // size is not 0 here, so each element has at least one byte and count cannot exceed size;
        // the allocation stays in proportion to the data.
        out.m_elements.resize(std::size_t(count));
        for (long i = 0; i < count; ++i)
        {
            if (!fieldValue(field, dim + 1, p + i * stride, stride, depth, out.m_elements[std::size_t(i)]))
            {
                return false;
            }
        }
        return true;
    }

    // The order of the cases matters: a pointer to a record must be taken as a pointer before its
    // type is looked up, or the record would be decoded from the pointer's own bytes.
    bool element(const klSnapshotField& field, const unsigned char* p, long size, int depth,
                 klSnapshotValue& out)
    {
        if (field.m_pointerDepth > 0)
        {
            out.m_kind = klSnapshotValue::KIND_POINTER;
            out.m_uint = readUnsigned(p, int(size));
            // The stored address serves only as a key to look up and is never followed. -1 stands
            // both for null and for an address that no chunk has; m_uint tells the two apart.
            out.m_targetChunk = out.m_uint == 0 ? -1 : m_snapshot.findChunk(out.m_uint);
            return spend();
        }
        const int recordIndex = m_schema.m_recordOfType[std::size_t(field.m_typeIndex)];
        if (recordIndex >= 0)
        {
            // size is not passed on, as parseSchema has made sure that the record's fields add up
            // to it.
            return record(recordIndex, p, depth + 1, out);
        }
        const std::string& type = m_schema.m_types[std::size_t(field.m_typeIndex)];
        bool isInteger = false;
        for (const char* name : INTEGER_TYPES)
        {
            isInteger = isInteger || type == name;
        }
        // The width comes from the schema, so a "long" of 4 or of 8 bytes is read as the file has
        // it. An integer type of any other size is kept as raw bytes.
        if (isInteger && (size == 1 || size == 2 || size == 4 || size == 8))
        {
            // In INTEGER_TYPES exactly the unsigned names start with a u; a new name there has to
            // keep to this.
            const bool isUnsigned = type[0] == 'u';
            out.m_kind = isUnsigned ? klSnapshotValue::KIND_UINT : klSnapshotValue::KIND_INT;
            out.m_uint = readUnsigned(p, int(size));
            out.m_int = readSigned(p, int(size));
        }
        else if (type == "float" && size == 4)
        {
            float value;
            // Copied because p need not be aligned for a float.
            std::memcpy(&value, p, 4);
            out.m_kind = klSnapshotValue::KIND_FLOAT;
            out.m_float = double(value);
        }
        else if (type == "double" && size == 8)
        {
            std::memcpy(&out.m_float, p, 8);
            out.m_kind = klSnapshotValue::KIND_FLOAT;
        }
        else
        {
            // Any type not handled above keeps its bytes, so nothing in a record is dropped for
            // want of a known type.
            out.m_kind = klSnapshotValue::KIND_BYTES;
            out.m_bytes.assign(p, p + size);
        }
        return spend();
    }

    const klSnapshot& m_snapshot;
    const klSnapshotSchema& m_schema;
    long long m_budget;
    std::string& m_error;
};

// The header is 12 bytes: KELVRA, f or d for the precision, _ or - for the pointer width, a v and
// three digits. "KELVRAd-v100" means double precision, 8-byte pointers and version "100". The
// snapshot is changed only once all of this has been accepted.
bool parseHeader(const unsigned char* data, std::size_t size, klSnapshot& snapshot, std::string& error)
{
    // The size is tested first, so no byte is read from a buffer that is too short, and a null
    // pointer with size 0 is refused here as well.
    if (size < 12 || std::memcmp(data, "KELVRA", 6) != 0)
    {
        error = "not a snapshot: the file does not start with \"KELVRA\"";
        return false;
    }
    const char precision = char(data[6]);
    const char width = char(data[7]);
    bool digits = data[8] == 'v';
    for (int i = 9; i < 12; ++i)
    {
        digits = digits && data[i] >= '0' && data[i] <= '9';
    }
    if ((precision != 'f' && precision != 'd') || (width != '_' && width != '-') || !digits)
    {
        error = "not a snapshot: unknown header";
        return false;
    }
    snapshot.m_header.assign(reinterpret_cast<const char*>(data), 12);
    snapshot.m_doublePrecision = precision == 'd';
    snapshot.m_pointerSize = width == '-' ? 8 : 4;
    snapshot.m_version.assign(reinterpret_cast<const char*>(data) + 9, 3);
    return true;
}
} // namespace

// baseName is the plain name, without stars or brackets. Returns null for a value that is no
// record and for an unknown name. The pointer leads into this value's own elements, so it lasts
// only as long as they do, and snapshot must be the one the value was decoded from.
const klSnapshotValue* klSnapshotValue::field(const std::string& baseName, const klSnapshot& snapshot) const
{
    if (m_kind != KIND_RECORD || m_recordIndex < 0 ||
        std::size_t(m_recordIndex) >= snapshot.m_schema.m_records.size())
    {
        return nullptr;
    }
    const klSnapshotRecordType& type = snapshot.m_schema.m_records[std::size_t(m_recordIndex)];
    for (std::size_t i = 0; i < type.m_fields.size() && i < m_elements.size(); ++i)
    {
        if (type.m_fields[i].m_baseName == baseName)
        {
            return &m_elements[i];
        }
    }
    return nullptr;
}

// Finds the exact old address at which a chunk began, so an address inside a chunk counts as
// absent and gives -1. The decoder relies on this for the targets of pointers.
int klSnapshot::findChunk(std::uint64_t number) const
{
    const auto it = m_chunkByAddress.find(number);
    return it == m_chunkByAddress.end() ? -1 : it->second;
}

// An empty text means that the chunk has no record type. The chunk index is not checked, and the
// type must already have been accepted by parseChunks.
std::string klSnapshot::chunkTypeName(int chunkIndex) const
{
    const int record = m_chunks[std::size_t(chunkIndex)].m_recordType;
    if (record < 0)
    {
        return "";
    }
    return m_schema.m_types[std::size_t(m_schema.m_records[std::size_t(record)].m_typeIndex)];
}

// Ends at the first zero byte or, if there is none, at the end of the chunk. parseChunks has
// checked that the chunk's bytes lie within m_bytes.
std::string klSnapshot::chunkText(int chunkIndex) const
{
    const klSnapshotChunk& chunk = m_chunks[std::size_t(chunkIndex)];
    const char* begin = reinterpret_cast<const char*>(m_bytes.data()) + chunk.m_dataOffset;
    const void* zero = std::memchr(begin, 0, std::size_t(chunk.m_byteLength));
    const std::size_t length =
        zero ? std::size_t(static_cast<const char*>(zero) - begin) : std::size_t(chunk.m_byteLength);
    return std::string(begin, length);
}

// Starts with the lowest byte, which is the first one in the file, since codes are read
// little-endian: 0x31414E44 gives 44 4E 41 31, shown as DNA1.
std::string klChunkCodeText(std::uint32_t code)
{
    std::string text;
    for (int i = 0; i < 4; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(code >> (8 * i));
        // Quote and backslash are written in hex too, so a backslash in the result always starts
        // an escape.
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
        {
            text += char(c);
        }
        else
        {
            text += format("\\x%02llx", c);
        }
    }
    return text;
}

// Needs just the first 12 bytes, so a caller can refuse a file before reading the rest. What
// parseHeader learns goes into a temporary and is dropped.
bool klCheckSnapshotHeader(const unsigned char* data, std::size_t size, std::string& error)
{
    klSnapshot facts;
    return parseHeader(data, size, facts, error);
}

namespace
{
// True means refused, with error set. Callers test the header first, so a large file of another
// kind is reported as no snapshot rather than as too large.
bool refusedForSize(std::size_t size, std::string& error)
{
    if (size <= KL_SNAPSHOT_READ_LIMIT)
    {
        return false;
    }
    error =
        format("the snapshot is %lld bytes; snapshots above %lld bytes (%lld MiB) are refused",
               (long long)size, (long long)KL_SNAPSHOT_READ_LIMIT, (long long)(KL_SNAPSHOT_READ_LIMIT >> 20));
    return true;
}

/// Parses snapshot.m_bytes, whose header parseHeader has already accepted.
bool parseChunks(klSnapshot& snapshot, std::string& error)
{
    // Points into m_bytes, which therefore must not change until the parse is over.
    const unsigned char* data = snapshot.m_bytes.data();
    const std::size_t size = snapshot.m_bytes.size();
    // 20 or 24 bytes: code, length, old address, record type and count, 4 bytes each except for
    // the address. With 8-byte pointers the type lies at 16, the count at 20 and the data at 24.
    const std::size_t headerSize = std::size_t(16 + snapshot.m_pointerSize);
    std::size_t pos = 12;
    // The schema chunk is the last one a writer makes; whatever follows it is not read as chunks.
    while (pos < size && snapshot.m_schemaChunk < 0)
    {
        const int index = int(snapshot.m_chunks.size());
        if (size - pos < headerSize)
        {
            error = format("chunk %lld at offset %lld: the chunk header is truncated", index, (long long)pos);
            return false;
        }
        const unsigned char* p = data + pos;
        klSnapshotChunk chunk;
        chunk.m_offset = pos;
        chunk.m_code = std::uint32_t(readUnsigned(p, 4));
        chunk.m_byteLength = readInt32(p + 4);
        chunk.m_oldAddress = readUnsigned(p + 8, snapshot.m_pointerSize);
        chunk.m_recordType = readInt32(p + 8 + snapshot.m_pointerSize);
        chunk.m_count = readInt32(p + 12 + snapshot.m_pointerSize);
        chunk.m_dataOffset = pos + headerSize;
        // Must come before the length is cast to an unsigned type below, where a negative one
        // would turn huge.
        if (chunk.m_byteLength < 0 || chunk.m_count < 0)
        {
            error = format("chunk %lld at offset %lld: negative length or count", index, (long long)pos);
            return false;
        }
        // m_dataOffset cannot exceed size after the header check above, so the subtraction does
        // not wrap.
        if (std::size_t(chunk.m_byteLength) > size - chunk.m_dataOffset)
        {
            error = format("chunk %lld at offset %lld: its %lld data bytes run past the end of the file",
                           index, (long long)pos, chunk.m_byteLength);
            return false;
        }
        snapshot.m_chunks.push_back(chunk);
        snapshot.m_chunkByAddress.emplace(chunk.m_oldAddress, index);
        // The four bytes DNA1 read as a little-endian number. Setting the index also ends the
        // loop.
        if (chunk.m_code == 0x31414E44u)
        {
            snapshot.m_schemaChunk = index;
        }
        // Moves on by at least the chunk header, even for a chunk without data, so the loop always
        // ends.
        pos = chunk.m_dataOffset + std::size_t(chunk.m_byteLength);
    }
    // Without a schema chunk the loop has used up all the bytes and this records none left over,
    // but the parse fails just below.
    snapshot.m_trailingOffset = pos;
    snapshot.m_trailingBytes = size - pos;
    if (snapshot.m_schemaChunk < 0)
    {
        error = "the snapshot has no schema chunk (DNA1)";
        return false;
    }
    const klSnapshotChunk& schemaChunk = snapshot.m_chunks[std::size_t(snapshot.m_schemaChunk)];
    if (!parseSchema(data + schemaChunk.m_dataOffset, std::size_t(schemaChunk.m_byteLength),
                     snapshot.m_pointerSize, snapshot.m_schema, error))
    {
        return false;
    }

    // A real snapshot yields at most about one value per data byte (char arrays); the slack covers tiny
    // files.
    Decoder decoder(snapshot, 2LL * (long long)size + 65536, error);
    // Runs parallel to m_chunks; a chunk without records keeps an empty list, so one index serves
    // both.
    snapshot.m_records.resize(snapshot.m_chunks.size());
    for (std::size_t c = 0; c < snapshot.m_chunks.size(); ++c)
    {
        const klSnapshotChunk& chunk = snapshot.m_chunks[c];
        // -1 marks raw data, such as the schema itself; the formatters treat these chunks
        // separately.
        if (chunk.m_recordType == -1)
        {
            continue;
        }
        if (chunk.m_recordType < -1 || std::size_t(chunk.m_recordType) >= snapshot.m_schema.m_records.size())
        {
            error =
                format("chunk %lld: record type %lld is not in the schema", (long long)c, chunk.m_recordType);
            return false;
        }
        const klSnapshotRecordType& type = snapshot.m_schema.m_records[std::size_t(chunk.m_recordType)];
        const long long elementSize = snapshot.m_schema.m_typeSizes[std::size_t(type.m_typeIndex)];
        // Multiplied as long long, which holds any 32-bit count times a 16-bit size. Bytes beyond
        // the last record are tolerated and ignored. A type of size 0 lets any count pass; the
        // decoder's budget then ends the loop.
        if ((long long)chunk.m_count * elementSize > chunk.m_byteLength)
        {
            error = format("chunk %lld: %lld records do not fit in its %lld data bytes", (long long)c,
                           chunk.m_count, chunk.m_byteLength);
            return false;
        }
        std::vector<klSnapshotValue>& records = snapshot.m_records[c];
        for (long i = 0; i < chunk.m_count; ++i)
        {
            // Records are added one at a time and not reserved by the count, which the file could
            // set high for a type of size 0.
            records.emplace_back();
            if (!decoder.record(chunk.m_recordType, data + chunk.m_dataOffset + std::size_t(i * elementSize),
                                0, records.back()))
            {
                // error is the very text the decoder has just written to, so this puts the chunk
                // in front of its message.
                error = format("chunk %lld: ", (long long)c) + error;
                return false;
            }
        }
    }
    return true;
}
} // namespace

// Copies the bytes, so the caller's buffer may go afterwards. The snapshot is emptied first and
// keeps nothing of an earlier parse if this one fails; data must therefore not point into that
// snapshot's own bytes.
bool klParseSnapshot(const unsigned char* data, std::size_t size, klSnapshot& snapshot, std::string& error)
{
    snapshot = klSnapshot();
    if (!data && size > 0)
    {
        error = "no data";
        return false;
    }
    if (!parseHeader(data, size, snapshot, error) || refusedForSize(size, error))
    {
        return false;
    }
    // Copied only after the header and the size have been accepted, so a refused buffer costs no
    // memory.
    snapshot.m_bytes.assign(data, data + size);
    return parseChunks(snapshot, error);
}

// Takes over the buffer instead of copying it. If the header or the size is refused, bytes is left
// as it was; after that point it has been moved from, even if the parse then fails.
bool klParseSnapshot(std::vector<unsigned char>&& bytes, klSnapshot& snapshot, std::string& error)
{
    snapshot = klSnapshot();
    if (!parseHeader(bytes.data(), bytes.size(), snapshot, error) || refusedForSize(bytes.size(), error))
    {
        return false;
    }
    snapshot.m_bytes = std::move(bytes);
    return parseChunks(snapshot, error);
}

namespace
{
// Gives an empty text for pointers, empty values, arrays and records; scalarText and jsonValue
// deal with those before they call it.
std::string formatNumber(const klSnapshotValue& value)
{
    switch (value.m_kind)
    {
        case klSnapshotValue::KIND_INT:
            return format("%lld", (long long)value.m_int);
        case klSnapshotValue::KIND_UINT:
            // The cast keeps the bits and %llu reads them as unsigned again, so the largest 64-bit
            // value prints as 18446744073709551615 and not as -1.
            return format("%llu", (long long)value.m_uint);
        case klSnapshotValue::KIND_FLOAT:
        {
            char text[64];
            // Nine significant digits are enough to tell any two floats apart; a double is rounded
            // to them.
            std::snprintf(text, sizeof(text), "%.9g", value.m_float);
            return text;
        }
        case klSnapshotValue::KIND_BYTES:
        {
            std::string hex;
            for (unsigned char b : value.m_bytes)
            {
                hex += format("%02llx", b);
            }
            return hex;
        }
        default:
            return "";
    }
}

// Null and an address without a chunk are kept apart here, since m_targetChunk is -1 for both.
std::string pointerTarget(const klSnapshot& snapshot, const klSnapshotValue& value)
{
    if (value.m_uint == 0)
    {
        return " (null)";
    }
    if (value.m_targetChunk < 0)
    {
        return " -> no chunk";
    }
    const klSnapshotChunk& chunk = snapshot.m_chunks[std::size_t(value.m_targetChunk)];
    std::string text = format(" -> chunk %lld ", value.m_targetChunk) + klChunkCodeText(chunk.m_code);
    const std::string typeName = snapshot.chunkTypeName(value.m_targetChunk);
    if (!typeName.empty())
    {
        text += " " + typeName;
    }
    // Only a reference: the target's content is listed once, with its own chunk, however many pointers
    // name it.
    return text;
}

// Pointers, raw bytes and empty values count as scalars too: each fits on the line of its field.
bool isScalar(const klSnapshotValue& value)
{
    return value.m_kind != klSnapshotValue::KIND_RECORD && value.m_kind != klSnapshotValue::KIND_ARRAY;
}

std::string scalarText(const klSnapshot& snapshot, const klSnapshotValue& value)
{
    if (value.m_kind == klSnapshotValue::KIND_POINTER)
    {
        return format("%llu", (long long)value.m_uint) + pointerTarget(snapshot, value);
    }
    if (value.m_kind == klSnapshotValue::KIND_EMPTY)
    {
        return "(empty)";
    }
    return formatNumber(value);
}

// Declared ahead because textValue and textChildren call each other. The depth of this recursion
// is bounded by the limits the decoder kept.
void textValue(const klSnapshot& snapshot, const klSnapshotValue& value, int indent, std::string& out);

// Writes the start of each child's line, the type and full name of a field or the index of an
// element, and leaves it to textValue to finish the line.
void textChildren(const klSnapshot& snapshot, const klSnapshotValue& value, int indent, std::string& out)
{
    if (value.m_kind == klSnapshotValue::KIND_RECORD)
    {
        const klSnapshotRecordType& type = snapshot.m_schema.m_records[std::size_t(value.m_recordIndex)];
        for (std::size_t i = 0; i < type.m_fields.size(); ++i)
        {
            const klSnapshotField& field = type.m_fields[i];
            out += std::string(std::size_t(indent), ' ') +
                   snapshot.m_schema.m_types[std::size_t(field.m_typeIndex)] + " " + field.m_name;
            textValue(snapshot, value.m_elements[i], indent, out);
        }
        return;
    }
    for (std::size_t i = 0; i < value.m_elements.size(); ++i)
    {
        out += std::string(std::size_t(indent), ' ') + format("[%lld]", (long long)i);
        textValue(snapshot, value.m_elements[i], indent, out);
    }
}

/// Writes " = value" for a scalar or an array of scalars, otherwise a line end and the children indented.
void textValue(const klSnapshot& snapshot, const klSnapshotValue& value, int indent, std::string& out)
{
    if (isScalar(value))
    {
        out += " = " + scalarText(snapshot, value) + "\n";
        return;
    }
    // Numbers stay together on one line, as in " = [1, 2, 3]". A record is never flat, and an
    // array of pointers is not either, because each pointer carries the description of its target.
    bool flat = value.m_kind == klSnapshotValue::KIND_ARRAY;
    for (const klSnapshotValue& element : value.m_elements)
    {
        flat = flat && isScalar(element) && element.m_kind != klSnapshotValue::KIND_POINTER;
    }
    if (flat)
    {
        out += " = [";
        for (std::size_t i = 0; i < value.m_elements.size(); ++i)
        {
            out += (i > 0 ? ", " : "") + scalarText(snapshot, value.m_elements[i]);
        }
        out += "]\n";
        return;
    }
    out += "\n";
    textChildren(snapshot, value, indent + 2, out);
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += char(c);
        }
        else if (c < 0x20 || c >= 0x7f)
        {
            // Bytes outside printable ASCII are written as code points, so the output is always valid UTF-8.
            out += format("\\u%04llx", c);
        }
        else
        {
            out += char(c);
        }
    }
    return out + "\"";
}

void jsonValue(const klSnapshot& snapshot, const klSnapshotValue& value, std::string& out)
{
    switch (value.m_kind)
    {
        case klSnapshotValue::KIND_INT:
        case klSnapshotValue::KIND_UINT:
            out += formatNumber(value);
            return;
        case klSnapshotValue::KIND_FLOAT:
            // JSON has no notation for infinity or NaN, so these are written as strings, such as
            // "inf", and readers must expect a string in place of a number.
            out += std::isfinite(value.m_float) ? formatNumber(value) : jsonString(formatNumber(value));
            return;
        case klSnapshotValue::KIND_BYTES:
            out += jsonString(formatNumber(value));
            return;
        case klSnapshotValue::KIND_EMPTY:
            out += "null";
            return;
        case klSnapshotValue::KIND_POINTER:
            out += format("{\"pointer\": %llu, \"chunk\": ", (long long)value.m_uint);
            // The chunk is null both for a null pointer and for an address without a chunk; the
            // pointer value beside it tells which.
            out += value.m_targetChunk < 0 ? std::string("null") : format("%lld", value.m_targetChunk);
            out += "}";
            return;
        case klSnapshotValue::KIND_ARRAY:
            out += "[";
            for (std::size_t i = 0; i < value.m_elements.size(); ++i)
            {
                out += i > 0 ? ", " : "";
                jsonValue(snapshot, value.m_elements[i], out);
            }
            out += "]";
            return;
        case klSnapshotValue::KIND_RECORD:
        {
            const klSnapshotRecordType& type = snapshot.m_schema.m_records[std::size_t(value.m_recordIndex)];
            out += "{";
            for (std::size_t i = 0; i < type.m_fields.size(); ++i)
            {
                // Keys are plain names, without stars or array sizes, just as
                // klSnapshotValue::field expects them.
                out += (i > 0 ? ", " : "") + jsonString(type.m_fields[i].m_baseName) + ": ";
                jsonValue(snapshot, value.m_elements[i], out);
            }
            out += "}";
            return;
        }
    }
}
} // namespace

// Expects a snapshot that klParseSnapshot has accepted, since chunk, record and type indices are
// used unchecked. Chunks appear in the order of the file.
std::string klFormatSnapshotText(const klSnapshot& snapshot)
{
    std::string out = "header \"" + snapshot.m_header +
                      "\": " + format("%lld-byte pointers, ", snapshot.m_pointerSize) +
                      (snapshot.m_doublePrecision ? "double" : "single") + " precision, version " +
                      snapshot.m_version + "\n";
    const klSnapshotSchema& schema = snapshot.m_schema;
    out += format("schema: %lld field names, %lld types, %lld records", (long long)schema.m_names.size(),
                  (long long)schema.m_types.size(), (long long)schema.m_records.size()) +
           format(", %lld bytes\n", schema.m_length);
    out += format("%lld chunks\n", (long long)snapshot.m_chunks.size());
    if (snapshot.m_trailingBytes > 0)
    {
        out += format("trailing data: %lld bytes at offset %lld, after the schema chunk (not read)\n",
                      (long long)snapshot.m_trailingBytes, (long long)snapshot.m_trailingOffset);
    }
    for (std::size_t c = 0; c < snapshot.m_chunks.size(); ++c)
    {
        const klSnapshotChunk& chunk = snapshot.m_chunks[c];
        // The old address goes through long long and is printed with %llu, so high addresses do
        // not come out negative.
        out += format("chunk %lld at offset %lld: code ", (long long)c, (long long)chunk.m_offset) +
               klChunkCodeText(chunk.m_code) +
               format(", length %lld, old address %llu, record type ", chunk.m_byteLength,
                      (long long)chunk.m_oldAddress);
        const std::string typeName = snapshot.chunkTypeName(int(c));
        out += typeName.empty() ? std::string("-1 (none)") : format("%lld ", chunk.m_recordType) + typeName;
        out += format(", count %lld\n", chunk.m_count);
        // A chunk with a record type lists its records; the chunk codes below matter only for
        // chunks without one.
        if (chunk.m_recordType >= 0)
        {
            const std::vector<klSnapshotValue>& records = snapshot.m_records[c];
            for (std::size_t i = 0; i < records.size(); ++i)
            {
                out += "  " + typeName + format(" [%lld]\n", (long long)i);
                // Fields are indented by 4, two more than the line that names their record.
                textChildren(snapshot, records[i], 4, out);
            }
        }
        else if (int(c) == snapshot.m_schemaChunk)
        {
            out += "  schema block\n";
        }
        else if (chunk.m_code == 0x59415241u)
        {
            out += "  text " + jsonString(snapshot.chunkText(int(c))) + "\n";
        }
    }
    return out;
}

// Writes the same content as the text listing as one JSON object, with a line for each chunk, and
// has the same need for an accepted snapshot.
std::string klFormatSnapshotJson(const klSnapshot& snapshot)
{
    const klSnapshotSchema& schema = snapshot.m_schema;
    std::string out = "{\"header\": {\"magic\": " + jsonString(snapshot.m_header) +
                      format(", \"pointerSize\": %lld, \"precision\": ", snapshot.m_pointerSize) +
                      (snapshot.m_doublePrecision ? "\"double\"" : "\"float\"") +
                      ", \"version\": " + jsonString(snapshot.m_version) + "},\n";
    out += format(" \"schema\": {\"names\": %lld, \"types\": %lld, \"records\": %lld",
                  (long long)schema.m_names.size(), (long long)schema.m_types.size(),
                  (long long)schema.m_records.size()) +
           format(", \"length\": %lld},\n", schema.m_length);
    // Always present, with length 0 when nothing follows the schema chunk, whereas the text
    // listing leaves the line out in that case.
    out += format(" \"trailing\": {\"offset\": %lld, \"length\": %lld},\n \"chunks\": [",
                  (long long)snapshot.m_trailingOffset, (long long)snapshot.m_trailingBytes);
    for (std::size_t c = 0; c < snapshot.m_chunks.size(); ++c)
    {
        const klSnapshotChunk& chunk = snapshot.m_chunks[c];
        out += c > 0 ? ",\n  " : "\n  ";
        out += format("{\"index\": %lld, \"offset\": %lld, \"code\": ", (long long)c,
                      (long long)chunk.m_offset) +
               jsonString(klChunkCodeText(chunk.m_code)) +
               format(", \"length\": %lld, \"oldAddress\": %llu, \"recordType\": %lld", chunk.m_byteLength,
                      (long long)chunk.m_oldAddress, chunk.m_recordType);
        const std::string typeName = snapshot.chunkTypeName(int(c));
        out += ", \"typeName\": " + (typeName.empty() ? std::string("null") : jsonString(typeName));
        out += format(", \"count\": %lld", chunk.m_count);
        // At most one of the keys records, schema and text follows. A raw chunk of any other code
        // has none of them, so readers must not count on one.
        if (chunk.m_recordType >= 0)
        {
            out += ", \"records\": [";
            const std::vector<klSnapshotValue>& records = snapshot.m_records[c];
            for (std::size_t i = 0; i < records.size(); ++i)
            {
                out += i > 0 ? ", " : "";
                jsonValue(snapshot, records[i], out);
            }
            out += "]";
        }
        else if (int(c) == snapshot.m_schemaChunk)
        {
            out += ", \"schema\": true";
        }
        else if (chunk.m_code == 0x59415241u)
        {
            out += ", \"text\": " + jsonString(snapshot.chunkText(int(c)));
        }
        out += "}";
    }
    out += "\n ]}\n";
    return out;
}
