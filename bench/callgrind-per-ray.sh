#!/bin/sh
# Instructions per ray of the demo's fine image (256x256 at the demo's defaults), counted by callgrind:
# one render of the fine image minus one render of a 1x1 image (start-up, scene and output cost the same
# in both), divided by the 65535 extra rays. The same for the analytic floor and, where it was built with
# ODE, for ODE's ray-versus-cylinder test over the same rays.
#
#   bench/callgrind-per-ray.sh [BUILD_DIR]      (default: build-render; needs a Release build with
#                                               -DKELVRA_BUILD_BENCHMARKS=ON for kelvra-render-peer)
set -eu

BUILD_DIR=${1:-build-render}
BIN="$BUILD_DIR/bin"
SIZE=256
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

per_ray() {
    label=$1
    shift
    fine=$(count "$label-fine" "$@" --size "$SIZE" --out "$WORK/$label-fine.pgm")
    one=$(count "$label-one" "$@" --size 1 --out "$WORK/$label-one.pgm")
    rays=$((SIZE * SIZE - 1))
    awk -v label="$label" -v fine="$fine" -v one="$one" -v rays="$rays" \
        'BEGIN { printf "%-8s %8.1f instructions per ray  (%d - %d over %d rays)\n", label, (fine - one) / rays, fine, one, rays }'
}

per_ray kelvra "$BIN/kelvra-render" --repeat 1
if [ -x "$BIN/kelvra-render-peer" ]; then
    per_ray floor "$BIN/kelvra-render-peer" --peer floor
    if "$BIN/kelvra-render-peer" --peer ode --size 1 --out "$WORK/probe.pgm" 2>/dev/null; then
        per_ray ode "$BIN/kelvra-render-peer" --peer ode
    else
        echo "ode      not built (libode-dev not found at configure time)"
    fi
fi
