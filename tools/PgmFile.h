#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>

/// Writes size x size gray bytes (row 0 first) as a binary PGM (P5) into file and closes it; false, with
/// errno from the first failure, when writing or closing fails (the close flushes, so a full disk may show
/// only there).
inline bool writePgm(std::FILE* file, const unsigned char* pixels, int size)
{
    const size_t count = (size_t)size * (size_t)size;
    bool written = std::fprintf(file, "P5\n%d %d\n255\n", size, size) > 0;
    written = written && std::fwrite(pixels, 1, count, file) == count;
    const int savedErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written)
    {
        errno = savedErrno;
    }
    return written && closed;
}
