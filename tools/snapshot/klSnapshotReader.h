#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct klSnapshot;

/// One field of a record type as the snapshot's schema describes it.
struct klSnapshotField
{
    std::string m_name;     ///< as the schema spells it: "*m_data", "m_floats[4]"
    std::string m_baseName; ///< without pointer marks and array suffixes: "m_data", "m_floats"
    int m_typeIndex = 0;
    int m_nameIndex = 0;
    int m_pointerDepth = 0;   ///< leading '*' marks (a function pointer counts as 1)
    std::vector<long> m_dims; ///< the "[n]" suffixes in order; empty for a single value
    long m_elementCount = 1;  ///< product of m_dims
    long m_size = 0;          ///< bytes the field takes in its record
};

/// A record type of the schema: its type and its fields in order.
struct klSnapshotRecordType
{
    int m_typeIndex = 0;
    std::vector<klSnapshotField> m_fields;
};

/// The schema block of a snapshot ("DNA1" chunk), fully checked against itself.
struct klSnapshotSchema
{
    std::vector<std::string> m_names;
    std::vector<std::string> m_types;
    std::vector<long> m_typeSizes;
    std::vector<klSnapshotRecordType> m_records;
    std::vector<int> m_recordOfType; ///< record index of each type, or -1
    long m_length = 0;
};

/// One chunk header, with the position of its data in the file.
struct klSnapshotChunk
{
    std::size_t m_offset = 0;
    std::uint32_t m_code = 0;
    long m_byteLength = 0;
    std::uint64_t m_oldAddress = 0;
    int m_recordType = -1;
    long m_count = 0;
    std::size_t m_dataOffset = 0;
};

/// A decoded value: a number, a pointer (unique number and the chunk that carries it), a nested record, an
/// array, raw bytes of a type the reader cannot interpret, or nothing (a zero-size field).
struct klSnapshotValue
{
    enum Kind
    {
        KIND_INT,
        KIND_UINT,
        KIND_FLOAT,
        KIND_POINTER,
        KIND_RECORD,
        KIND_ARRAY,
        KIND_BYTES,
        KIND_EMPTY
    };

    Kind m_kind = KIND_EMPTY;
    std::int64_t m_int = 0;
    std::uint64_t m_uint = 0; ///< unsigned values and pointers' unique numbers
    double m_float = 0.0;
    int m_targetChunk = -1;                  ///< chunk whose old address equals a pointer's number, or -1
    int m_recordIndex = -1;                  ///< record type of a KIND_RECORD value
    std::vector<klSnapshotValue> m_elements; ///< fields of a record (schema order) or array elements
    std::vector<unsigned char> m_bytes;

    /// Field of a record by its plain name (m_baseName), or null.
    const klSnapshotValue* field(const std::string& baseName, const klSnapshot& snapshot) const;
};

/// A parsed snapshot: header facts, schema, chunks and every record decoded by the schema in the file.
struct klSnapshot
{
    std::string m_header;
    int m_pointerSize = 0;
    bool m_doublePrecision = false;
    std::string m_version;
    klSnapshotSchema m_schema;
    int m_schemaChunk = -1;
    std::vector<klSnapshotChunk> m_chunks;
    std::vector<std::vector<klSnapshotValue>> m_records; ///< per chunk: its decoded elements (records only)
    std::map<std::uint64_t, int> m_chunkByAddress;       ///< old address to the first chunk carrying it
    std::vector<unsigned char> m_bytes;                  ///< the whole file
    std::size_t m_trailingOffset = 0;                    ///< where the bytes after the schema chunk start
    std::size_t m_trailingBytes = 0; ///< bytes after the schema chunk, which are not read as chunks

    /// Chunk whose old address is number, or -1.
    int findChunk(std::uint64_t number) const;

    /// Record type name of a chunk, or "" when its data is not a record.
    std::string chunkTypeName(int chunkIndex) const;

    /// Text of an "ARAY" chunk up to its first zero byte.
    std::string chunkText(int chunkIndex) const;
};

/// Largest snapshot the reader accepts, in bytes (16 MiB): decoding costs memory in proportion to the size.
constexpr std::size_t KL_SNAPSHOT_READ_LIMIT = std::size_t(16) << 20;

/// Whether data starts with a snapshot header ("KELVRA", precision, pointer width, "v" and three digits);
/// otherwise false with a one-line reason in error. Needs only the first 12 bytes.
bool klCheckSnapshotHeader(const unsigned char* data, std::size_t size, std::string& error);

/// Parses a snapshot from memory using only the schema embedded in it. On failure returns false and sets
/// error to a one-line reason; every read is bounds-checked, nesting and value counts are capped, and
/// inputs above KL_SNAPSHOT_READ_LIMIT are refused. Chunks end with the schema chunk: the bytes after it
/// are only counted (m_trailingBytes).
bool klParseSnapshot(const unsigned char* data, std::size_t size, klSnapshot& snapshot, std::string& error);

/// The same, taking over the bytes instead of copying them.
bool klParseSnapshot(std::vector<unsigned char>&& bytes, klSnapshot& snapshot, std::string& error);

/// Human-readable listing: header, schema summary, every chunk and every record's fields with values.
std::string klFormatSnapshotText(const klSnapshot& snapshot);

/// The same content as one JSON document.
std::string klFormatSnapshotJson(const klSnapshot& snapshot);

/// The four characters of a chunk code, non-printable bytes escaped as \xNN.
std::string klChunkCodeText(std::uint32_t code);
