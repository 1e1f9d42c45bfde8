/*
 * Decodes a PNG held in memory in two stages: a walk over the chunks checks bounds and CRCs and
 * gathers the IDAT bytes, then a single inflate yields the rows, which are copied out without
 * their filter bytes. The image stays untouched until the inflate has succeeded, but a bad filter
 * byte can leave it partly filled, so use it only when the result is true.
 */
#pragma once

#include "tools/harness/klWindowHarness.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

/// Test-side PNG reader for what the harness writes (8-bit RGB, no interlace, every row with filter 0),
/// built on zlib so that the writer is checked by an independent inflater. Checks the signature, the
/// chunk order and every CRC; false with `error` set otherwise.
inline bool klReadPng(const std::vector<uint8_t>& png, klImage& image, std::string& error)
{
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8 || std::memcmp(png.data(), SIGNATURE, 8) != 0)
    {
        error = "no PNG signature";
        return false;
    }
    auto readU32 = [&png](size_t at)
    {
        return (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) | (uint32_t(png[at + 2]) << 8) |
               uint32_t(png[at + 3]);
    };
    std::string order;
    std::vector<uint8_t> compressed;
    int width = 0, height = 0;
    size_t at = 8;
    // A chunk takes 12 bytes besides its data: length, type and CRC, 4 each.
    while (at + 12 <= png.size())
    {
        const uint32_t length = readU32(at);
        if (at + 12 + length > png.size())
        {
            error = "chunk runs past the end of the file";
            return false;
        }
        const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        // The CRC covers type and data but not the length field, hence 4 + length bytes from at +
        // 4.
        if (uint32_t(crc32(0, &png[at + 4], uInt(4 + length))) != readU32(at + 8 + length))
        {
            error = "bad CRC on chunk " + type;
            return false;
        }
        if (type == "IHDR")
        {
            const uint8_t* h = &png[at + 8];
            if (length != 13 || h[8] != 8 || h[9] != 2 || h[10] != 0 || h[11] != 0 || h[12] != 0)
            {
                error = "not an 8-bit RGB non-interlaced header";
                return false;
            }
            width = int(readU32(at + 8));
            height = int(readU32(at + 12));
        }
        else if (type == "IDAT")
        {
            compressed.insert(compressed.end(), png.begin() + long(at + 8),
                              png.begin() + long(at + 8 + length));
        }
        // A run of equal chunks is recorded once, so IHDR, IDAT, IDAT, IEND still gives
        // "IHDRIDATIEND".
        if (order.empty() || order.substr(order.size() - 4) != type)
        {
            order += type;
        }
        at += 12 + length;
    }
    // Fewer than 12 trailing bytes end the loop without an error; the position test catches them.
    if (at != png.size() || order != "IHDRIDATIEND")
    {
        error = "unexpected chunk layout " + order;
        return false;
    }
    const size_t rowBytes = 1 + 3 * size_t(width);
    // The spare byte exposes overlong data: a 2x2 image needs 14 bytes, and a 15th would make
    // rawSize differ.
    std::vector<uint8_t> raw(rowBytes * size_t(height) + 1);
    uLongf rawSize = uLongf(raw.size());
    if (uncompress(raw.data(), &rawSize, compressed.data(), uLong(compressed.size())) != Z_OK ||
        rawSize != raw.size() - 1)
    {
        error = "image data does not inflate to " + std::to_string(raw.size() - 1) + " bytes";
        return false;
    }
    image.width = width;
    image.height = height;
    image.rgb.clear();
    for (int y = 0; y < height; ++y)
    {
        const uint8_t* row = &raw[size_t(y) * rowBytes];
        if (row[0] != 0)
        {
            error = "row " + std::to_string(y) + " has filter type " + std::to_string(row[0]);
            return false;
        }
        image.rgb.insert(image.rgb.end(), row + 1, row + rowBytes);
    }
    return true;
}
