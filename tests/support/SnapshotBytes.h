#pragma once

// Hand assembly of snapshot bytes in the layout of any build (4- or 8-byte pointers, little-endian), for
// the snapshot reader's tests and the fuzzer's seed corpus.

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
