#!/bin/sh
# Instructions per ray of the demo's images at the demo's defaults, counted by callgrind: one render of
# the fine image (256x256) minus one render of a 1x1 image (start-up, scene and output cost the same in
# both), divided by the 65535 extra rays; likewise the coarse image (64x64, 4095 extra rays). The same for
# the analytic floor, the public klCollisionWorld::castRay called once per pixel and, where it was built
# with ODE, for ODE's ray-versus-cylinder test over the same rays.
#
#   bench/callgrind-per-ray.sh [BUILD_DIR]      (default: build-render in the source tree; needs a Release build with
#                                               -DKELVRA_BUILD_BENCHMARKS=ON for kelvra-render-peer)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build-render}
BIN="$BUILD_DIR/bin"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Total instructions (Ir) of one program run.
count() {
    name=$1
    shift
    valgrind --tool=callgrind --callgrind-out-file="$WORK/$name.out" "$@" >/dev/null 2>"$WORK/$name.log" || {
        cat "$WORK/$name.log" >&2
        exit 1
    }
    sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$WORK/$name.out"
}

# per_ray LABEL SIZE PROGRAM ARGS...
per_ray() {
    label=$1
    size=$2
    shift 2
    full=$(count "$label-$size" "$@" --size "$size" --out "$WORK/$label-$size.pgm")
    one=$(count "$label-1" "$@" --size 1 --out "$WORK/$label-1.pgm")
    rays=$((size * size - 1))
    awk -v label="$label" -v size="$size" -v full="$full" -v one="$one" -v rays="$rays" \
        'BEGIN { printf "%-8s %4dx%-4d %8.1f instructions per ray  (%d - %d over %d rays)\n", label, size, size, (full - one) / rays, full, one, rays }'
}

for size in 256 64; do
    per_ray kelvra "$size" "$BIN/kelvra-render" --repeat 1
done
if [ -x "$BIN/kelvra-render-peer" ]; then
    per_ray floor 256 "$BIN/kelvra-render-peer" --peer floor
    per_ray castray 256 "$BIN/kelvra-render-peer" --peer castray
    if "$BIN/kelvra-render-peer" --peer ode --size 1 --out "$WORK/probe.pgm" 2>/dev/null; then
        per_ray ode 256 "$BIN/kelvra-render-peer" --peer ode
    else
        echo "ode      not built (libode-dev not found at configure time)"
    fi
fi
