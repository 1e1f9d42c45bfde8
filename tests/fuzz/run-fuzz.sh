#!/bin/sh
# Builds the snapshot reader's fuzzer with clang in build-fuzz, writes a seed corpus of real snapshots and
# fuzzes for SECONDS (default 60) with inputs up to 1 MB. Exits non-zero when the fuzzer finds a crash, a
# leak or a hang.
# usage: tests/fuzz/run-fuzz.sh [SECONDS]
set -eu

seconds=${1:-60}
case $seconds in
    ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
cxx=${CXX_FUZZ:-clang++-14}
command -v "$cxx" >/dev/null 2>&1 || cxx=clang++

mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVRA_BUILD_FUZZERS=ON -DKELVRA_BUILD_TESTS=ON -DKELVRA_BUILD_DEMO=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j4 --target fuzz_snapshot_reader kelvra_snapshot_seeds

seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$seeds" "$corpus" "$artifacts"
"$build/bin/kelvra_snapshot_seeds" "$seeds"

# New inputs go to the first directory; the seeds stay as they were written.
"$build/bin/fuzz_snapshot_reader" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=1048576 -dict="$root/tests/fuzz/snapshot.dict" -artifact_prefix="$artifacts/" \
    -print_final_stats=1 "$corpus" "$seeds"
