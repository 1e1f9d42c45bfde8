#!/usr/bin/env bash
# Installs a built Kelvra into a scratch prefix and builds and runs tests/consumer three ways: through
# find_package(Kelvra), through pkg-config, and with Kelvra added by add_subdirectory.
# Usage: check.sh KELVRA_SOURCE_DIR KELVRA_BUILD_DIR WORK_DIR [VERSION]
# CXX picks the compiler (default c++); VERSION, when given, must be the installed package's exact version.
set -euo pipefail
SOURCE_DIR="$(cd "$1" && pwd)"
BUILD_DIR="$(cd "$2" && pwd)"
WORK_DIR="$(realpath -m "$3")"
VERSION="${4:-}"
CONSUMER="$SOURCE_DIR/tests/consumer"
CXX="${CXX:-c++}"
# The scratch trees are small; two jobs keep this quick without crowding a parallel ctest.
JOBS=2

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
PREFIX="$WORK_DIR/prefix"

fail() {
    echo "consumer check: $*" >&2
    exit 1
}

# Runs a command with its output in WORK_DIR/LOG, and shows that log only when the command fails.
quietly() {
    local log="$WORK_DIR/$1"
    shift
    "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

echo "== README's API example"
# The README shows main.cpp from its first include on; the two must not drift apart.
awk '/^## API example/ { section = 1 } section && /^```cpp/ { inBlock = 1; next }
     inBlock && /^```/ { exit } inBlock { print }' "$SOURCE_DIR/README.md" >"$WORK_DIR/readme-example.cpp"
sed -n '/^#include/,$p' "$CONSUMER/main.cpp" >"$WORK_DIR/main-example.cpp"
cmp -s "$WORK_DIR/readme-example.cpp" "$WORK_DIR/main-example.cpp" ||
    fail "the API example in README.md differs from tests/consumer/main.cpp (diff $WORK_DIR/readme-example.cpp $WORK_DIR/main-example.cpp)"

echo "== install into $PREFIX"
quietly install.log cmake --install "$BUILD_DIR" --prefix "$PREFIX"
PC_FILE="$(find "$PREFIX" -name kelvra.pc -print -quit)"
CONFIG_FILE="$(find "$PREFIX" -name KelvraConfig.cmake -print -quit)"
[ -n "$PC_FILE" ] || fail "no kelvra.pc installed"
[ -n "$CONFIG_FILE" ] || fail "no KelvraConfig.cmake installed"
[ -f "$(dirname "$CONFIG_FILE")/KelvraConfigVersion.cmake" ] || fail "no KelvraConfigVersion.cmake installed"
[ -n "$(find "$PREFIX" -name libkelvra.a -print -quit)" ] || fail "no libkelvra.a installed"
[ -f "$PREFIX/include/kelvra/collision/world/klCollisionWorld.h" ] || fail "headers not in the source layout"
# The package is the library only: no GL framework, demo, tool or test files.
for folder in shell demo tools tests bench; do
    [ ! -e "$PREFIX/include/kelvra/$folder" ] || fail "$folder/ was installed"
done

echo "== find_package(Kelvra)"
quietly package-configure.log cmake -S "$CONSUMER" -B "$WORK_DIR/package" -DCMAKE_CXX_COMPILER="$CXX" \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DKELVRA_EXPECTED_VERSION="$VERSION"
quietly package-build.log cmake --build "$WORK_DIR/package" -j "$JOBS"
"$WORK_DIR/package/kelvra-consumer"

echo "== pkg-config kelvra"
export PKG_CONFIG_PATH="$(dirname "$PC_FILE")"
if [ -n "$VERSION" ]; then
    [ "$(pkg-config --modversion kelvra)" = "$VERSION" ] || fail "kelvra.pc has version $(pkg-config --modversion kelvra)"
fi
# shellcheck disable=SC2046
quietly pkg-config-build.log "$CXX" -std=c++17 $(pkg-config --cflags kelvra) "$CONSUMER/main.cpp" \
    -o "$WORK_DIR/consumer-pkg-config" $(pkg-config --libs kelvra)
"$WORK_DIR/consumer-pkg-config"
# Every installed header compiles with nothing but the installed tree.
(cd "$PREFIX/include/kelvra" && find . -name '*.h' | sed 's|^\./|#include "|; s|$|"|' | sort) >"$WORK_DIR/all-headers.cpp"
# shellcheck disable=SC2046
quietly all-headers.log "$CXX" -std=c++17 -fsyntax-only $(pkg-config --cflags kelvra) "$WORK_DIR/all-headers.cpp"

echo "== add_subdirectory"
# No build type: Kelvra must not pick one for its parent.
quietly subdirectory-configure.log cmake -S "$CONSUMER" -B "$WORK_DIR/subdirectory" -DCMAKE_CXX_COMPILER="$CXX" \
    -DKELVRA_CONSUMER_MODE=subdirectory -DKELVRA_SOURCE_DIR="$SOURCE_DIR"
quietly subdirectory-build.log cmake --build "$WORK_DIR/subdirectory" -j "$JOBS"
"$WORK_DIR/subdirectory/kelvra-consumer"
echo "consumer check: all three ways work"
