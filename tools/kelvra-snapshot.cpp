#include "tools/snapshot/klSnapshotReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace
{
const char* const USAGE =
    "usage: kelvra-snapshot FILE [--json]\n"
    "Lists a snapshot's header, chunks and records, using the schema stored in the file.\n"
    "Files above 16 MiB are refused; bytes after the last chunk are reported (exit status 1).\n"
    "  --json  print the same content as JSON\n";

int usageError(const char* message)
{
    std::fprintf(stderr, "kelvra-snapshot: %s\n%s", message, USAGE);
    return 2;
}

/// Bytes of the header checked before anything else is read.
const std::size_t KL_SNAPSHOT_HEADER_BYTES = 12;

/// The refusal of a file above the size limit; size 0 when the size is only known to be larger.
std::string tooLarge(unsigned long long size)
{
    char text[160];
    const unsigned long long limit = KL_SNAPSHOT_READ_LIMIT;
    if (size > 0)
    {
        std::snprintf(text, sizeof(text),
                      "the file is %llu bytes; snapshots above %llu bytes (%llu MiB) are refused", size,
                      limit, limit >> 20);
    }
    else
    {
        std::snprintf(text, sizeof(text),
                      "the file holds more than %llu bytes (%llu MiB); larger snapshots are refused", limit,
                      limit >> 20);
    }
    return text;
}

/// Why a snapshot file could not be read: the message, and whether errno explains it.
struct ReadFailure
{
    std::string m_message;
    bool m_withErrno = false;
};

/// Reads a snapshot file: its 12-byte header first, which must be a snapshot's, then the rest in blocks up
/// to KL_SNAPSHOT_READ_LIMIT, so neither an endless stream nor a huge file is read whole to be refused.
bool readSnapshotFile(const char* path, std::vector<unsigned char>& bytes, ReadFailure& failure)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
    {
        failure.m_withErrno = true;
        return false;
    }
    bool ok = true;
    unsigned char block[65536];
    std::size_t got = std::fread(block, 1, KL_SNAPSHOT_HEADER_BYTES, file);
    if (std::ferror(file))
    {
        failure.m_withErrno = true;
        ok = false;
    }
    else if (!klCheckSnapshotHeader(block, got, failure.m_message))
    {
        ok = false;
    }
    struct stat info;
    if (ok && ::fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
        (unsigned long long)info.st_size > KL_SNAPSHOT_READ_LIMIT)
    {
        failure.m_message = tooLarge((unsigned long long)info.st_size);
        ok = false;
    }
    if (ok)
    {
        bytes.assign(block, block + got);
    }
    while (ok && (got = std::fread(block, 1, sizeof(block), file)) > 0)
    {
        if (bytes.size() + got > KL_SNAPSHOT_READ_LIMIT)
        {
            failure.m_message = tooLarge(0);
            ok = false;
            break;
        }
        bytes.insert(bytes.end(), block, block + got);
    }
    if (ok && std::ferror(file))
    {
        failure.m_withErrno = true;
        ok = false;
    }
    const int savedErrno = errno;
    std::fclose(file);
    errno = savedErrno ? savedErrno : EIO;
    return ok;
}
} // namespace

int main(int argc, char** argv)
{
    const char* path = nullptr;
    bool json = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--json")
        {
            json = true;
        }
        else if (arg == "--help" || arg == "-h")
        {
            std::fputs(USAGE, stdout);
            return 0;
        }
        else if (arg.size() > 1 && arg[0] == '-')
        {
            return usageError(("unknown option " + arg).c_str());
        }
        else if (path)
        {
            return usageError("more than one FILE given");
        }
        else
        {
            path = argv[i];
        }
    }
    if (!path)
    {
        return usageError("no FILE given");
    }

    std::vector<unsigned char> bytes;
    ReadFailure failure;
    if (!readSnapshotFile(path, bytes, failure))
    {
        if (failure.m_withErrno)
        {
            std::fprintf(stderr, "kelvra-snapshot: cannot read %s: %s\n", path, std::strerror(errno));
        }
        else
        {
            std::fprintf(stderr, "kelvra-snapshot: %s: %s\n", path, failure.m_message.c_str());
        }
        return 1;
    }
    klSnapshot snapshot;
    std::string error;
    if (!klParseSnapshot(std::move(bytes), snapshot, error))
    {
        std::fprintf(stderr, "kelvra-snapshot: %s: %s\n", path, error.c_str());
        return 1;
    }
    const std::string text = json ? klFormatSnapshotJson(snapshot) : klFormatSnapshotText(snapshot);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    {
        std::fprintf(stderr, "kelvra-snapshot: cannot write the listing: %s\n", std::strerror(errno));
        return 1;
    }
    // The listing shows what was read, but a file with bytes after its last chunk is not a clean snapshot.
    if (snapshot.m_trailingBytes > 0)
    {
        std::fprintf(
            stderr, "kelvra-snapshot: %s: %llu bytes of trailing data after the last chunk, at offset %llu\n",
            path, (unsigned long long)snapshot.m_trailingBytes,
            (unsigned long long)snapshot.m_trailingOffset);
        return 1;
    }
    return 0;
}
