#include "tools/snapshot/klSnapshotReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
const char* const USAGE =
    "usage: kelvra-snapshot FILE [--json]\n"
    "Lists a snapshot's header, chunks and records, using the schema stored in the file.\n"
    "  --json  print the same content as JSON\n";

int usageError(const char* message)
{
    std::fprintf(stderr, "kelvra-snapshot: %s\n%s", message, USAGE);
    return 2;
}

/// Reads a whole file; false with errno set on failure.
bool readFile(const char* path, std::vector<unsigned char>& bytes)
{
    std::FILE* file = std::fopen(path, "rb");
    if (!file)
    {
        return false;
    }
    unsigned char block[65536];
    std::size_t got;
    while ((got = std::fread(block, 1, sizeof(block), file)) > 0)
    {
        bytes.insert(bytes.end(), block, block + got);
    }
    const bool failed = std::ferror(file) != 0;
    const int savedErrno = errno;
    std::fclose(file);
    if (failed)
    {
        errno = savedErrno ? savedErrno : EIO;
        return false;
    }
    return true;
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
    if (!readFile(path, bytes))
    {
        std::fprintf(stderr, "kelvra-snapshot: cannot read %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    klSnapshot snapshot;
    std::string error;
    if (!klParseSnapshot(bytes.data(), bytes.size(), snapshot, error))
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
    return 0;
}
