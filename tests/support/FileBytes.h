#pragma once

// Whole-file reads for tests that check what a program or a key press wrote.

#include <cstdio>
#include <vector>

/// The file's bytes; false when it cannot be opened or read (bytes then hold what was read).
inline bool readFileBytes(const char* path, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
    {
        return false;
    }
    unsigned char block[4096];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof(block), file)) > 0)
    {
        bytes.insert(bytes.end(), block, block + got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}
