#!/usr/bin/env bash
# Pictures of kordavex-view inspecting the test part, under Xvfb with
# openbox at 1600x900, scale 1.0 and 1.25 (kdx-inspect-shots takes them).
#   view/tools/inspect-shots.sh [BUILD_BIN] [OUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/default/bin}" && pwd)
mkdir -p "${2:-$root/docs/img}"
out=$(cd "${2:-$root/docs/img}" && pwd)
source "$root/scripts/xvfb-display.sh"
work=$(mktemp -d /tmp/kdx-inspect-shots-XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for scale in 1.0 1.25; do
    kdx_start_display "$work" "$scale" >"$work/display-number-$scale"
    d=$(cat "$work/display-number-$scale")
    DISPLAY=":$d" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale "$bin/kdx-inspect-shots" "$out" "$scale"
done
