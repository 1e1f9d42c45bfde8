#include "tools/snapshot/klSnapshotReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

/// Any byte string: the reader either parses it or reports why not, and both listings of a parsed snapshot
/// can be produced. Crashes, hangs and reads outside the input are what the sanitizers catch.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    klSnapshot snapshot;
    std::string error;
    if (klParseSnapshot(data, size, snapshot, error))
    {
        const std::string text = klFormatSnapshotText(snapshot);
        const std::string json = klFormatSnapshotJson(snapshot);
        if (text.empty() || json.empty())
        {
            __builtin_trap();
        }
    }
    else if (error.empty())
    {
        // A refused input always says why.
        __builtin_trap();
    }
    return 0;
}
