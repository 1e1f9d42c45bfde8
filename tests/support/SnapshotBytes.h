#pragma once

// Hand assembly of snapshot bytes in the layout of any build (4- or 8-byte pointers, little-endian), for
// the snapshot reader's tests and the fuzzer's seed corpus.

#include "math/klSerializer.h"

#include <cstdint>
#include <cstring>
#include <vector>

/// The low `width` bytes of value, least significant first.
inline void appendLe(std::vector<unsigned char>& bytes, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
    {
        bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

inline void appendFloat(std::vector<unsigned char>& bytes, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    appendLe(bytes, bits, 4);
}

/// A chunk in the layout of a build with pointerSize-byte pointers.
inline void appendChunk(std::vector<unsigned char>& bytes, const char* code, int pointerSize,
                        std::uint64_t oldAddress, int recordType, int count,
                        const std::vector<unsigned char>& data)
{
    bytes.insert(bytes.end(), code, code + 4);
    appendLe(bytes, data.size(), 4);
    appendLe(bytes, oldAddress, pointerSize);
    appendLe(bytes, std::uint64_t(std::int64_t(recordType)), 4);
    appendLe(bytes, std::uint64_t(count), 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
}

/// A well-formed snapshot in the layout of a build with pointerSize-byte pointers whose one chunk of
/// pointerCount klCollisionShapeData records names, in every record, the same "ARAY" chunk of textBytes
/// characters: a small file with a dense pointer graph.
inline std::vector<unsigned char> manyPointerSnapshot(int pointerSize, int pointerCount, int textBytes)
{
    const char* header = pointerSize == 8 ? "KELVRAf-v277" : "KELVRAf_v277";
    std::vector<unsigned char> bytes(header, header + 12);
    const std::uint64_t textAddress = 3;
    std::vector<unsigned char> records;
    for (int i = 0; i < pointerCount; ++i)
    {
        appendLe(records, textAddress, pointerSize); // m_name
        appendLe(records, 8, 4);                     // m_shapeType
        appendLe(records, 0, 4);                     // m_padding
    }
    const int shapeRecord = 15; // klCollisionShapeData
    appendChunk(bytes, "SHAP", pointerSize, 2, shapeRecord, pointerCount, records);
    std::vector<unsigned char> text(std::size_t(textBytes), 'n');
    text.push_back(0);
    appendChunk(bytes, "ARAY", pointerSize, textAddress, -1, int(text.size()), text);
    std::vector<unsigned char> schema(std::size_t(klBuildSchemaBlock(pointerSize, nullptr, 0)));
    klBuildSchemaBlock(pointerSize, schema.data(), int(schema.size()));
    appendChunk(bytes, "DNA1", pointerSize, 4, -1, 1, schema);
    return bytes;
}
