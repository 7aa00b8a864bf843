#!/usr/bin/env bash
# Pictures of kordavex-view following a live automatic-measurement session:
# kdx-live-session records (the operator program's automatic measurement
# over the library), the rig simulator plays view/tools/tour.rig, and
# kordavex-view --follow-pid watches, under Xvfb at scale 1.0 and 1.25.
#   view/tools/live-shots.sh [BUILD_BIN] [OUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/default/bin}" && pwd)
mkdir -p "${2:-$root/docs/img}"
out=$(cd "${2:-$root/docs/img}" && pwd)
source "$root/scripts/deps.sh"
source "$root/scripts/xvfb-display.sh"
kdx_install_packages "${KDX_SHOT_PACKAGES[@]}"

work=$(mktemp -d /tmp/kdx-live-shots-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
}
trap 'cleanup; [ -n "${KDX_KEEP_SHOTS_WORK:-}" ] || rm -rf "$work"' EXIT

# One session per scale; the geometry is in unscaled pixels, so both
# pictures show the same screen area.
shot() {
    local scale=$1 geometry=$2 d
    local link=$work/rig-link-$scale
    "$bin/kdx-live-session" --link "$link" --out "$work/$scale/session.txt" --seconds 90 >"$work/session-$scale.log" 2>&1 &
    local session=$!
    pids+=("$session")
    for _ in $(seq 100); do grep -q recording "$work/session-$scale.log" && break; sleep 0.1; done
    grep -q recording "$work/session-$scale.log" || { cat "$work/session-$scale.log" >&2; exit 1; }
    kdx_start_display "$work" "$scale" >"$work/display-number-$scale"
    d=$(cat "$work/display-number-$scale")
    (cd "$work" && DISPLAY=":$d" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale \
        "$bin/kordavex-view" --follow-pid "$session" --geometry "$geometry" >"$work/view-$scale.log" 2>&1) &
    pids+=($!)
    "$bin/kordavex-rig" --link "$link" --script "${KDX_TOUR:-$root/view/tools/tour.rig}" >"$work/rig-$scale.log" 2>&1
    sleep 2.5 # the last rest's measurement
    DISPLAY=":$d" import -window root "$out/view-$scale.png"
    echo "saved $out/view-$scale.png"
    cleanup
    sleep 1
}
mkdir -p "$work/1.0" "$work/1.25"
shot 1.0 1500x840+40+20
shot 1.25 1200x672+32+16
