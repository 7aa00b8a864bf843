#!/usr/bin/env bash
# Pictures of kordavex-view's calibration mode during a live session:
# kdx-live-session records (the operator program's automatic measurement
# over the library, the setup saved beside the file), kordavex-calibrate
# --plan plans the poses for that setup, the rig simulator plays them
# (view/tools/plan-to-rig.sh) with one end misplaced and the pose then
# measured again, and kordavex-view --follow-pid --calibrate-plan watches,
# under Xvfb with openbox at 1600x900, scale 1.0 and 1.25.  Three pictures
# a scale: the misplaced end flagged, the plan done with the redo in
# place, and after "Apply" (Alt+A).
#   view/tools/calibration-shots.sh [BUILD_BIN] [OUT_DIR]
# KDX_PLAN_POSES (default 12), KDX_MISPLACE "POSE MM [POSE MM]..." (default
# "10 3"), KDX_REDO (default 1; 0: the misplaced poses are not measured
# again, and the pictures stop before "Apply", which would ask about them).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/default/bin}" && pwd)
mkdir -p "${2:-$root/docs/img}"
out=$(cd "${2:-$root/docs/img}" && pwd)
source "$root/scripts/deps.sh"
source "$root/scripts/xvfb-display.sh"
kdx_install_packages "${KDX_SHOT_PACKAGES[@]}"
poses=${KDX_PLAN_POSES:-12}
redo=${KDX_REDO:-1}
read -r -a misplace <<<"${KDX_MISPLACE:-10 3}"
[ $((${#misplace[@]} % 2)) -eq 0 ] || { echo "calibration-shots: KDX_MISPLACE holds POSE MM pairs" >&2; exit 2; }
rig_args=() bad=0 redone=0
for ((i = 0; i < ${#misplace[@]}; i += 2)); do
    rig_args+=(--misplace "${misplace[i]}" "${misplace[i + 1]}")
    [ "${misplace[i]}" -gt "$bad" ] && bad=${misplace[i]}
done
[ "$redo" = 1 ] || rig_args+=(--no-redo)
# Lines when the last misplaced pair is complete, and when the plan is done.
count=$((${#misplace[@]} / 2))
[ "$redo" = 1 ] && redone=$count
flagged_lines=$((2 * bad + 2 * (redone > 0 ? redone - 1 : 0)))
done_lines=$((2 * poses + 2 * redone))
# The misplaced pairs, each followed by its redo: what the command is given without them.
drop="" j=0
for m in $(for ((i = 0; i < ${#misplace[@]}; i += 2)); do echo "${misplace[i]}"; done | sort -n); do
    drop+="$((2 * (m + j) - 1)),$((2 * (m + j)))d;"
    j=$((j + 1))
done

work=$(mktemp -d /tmp/kdx-calibration-shots-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    pids=()
}
trap 'cleanup; [ -n "${KDX_KEEP_SHOTS_WORK:-}" ] || rm -rf "$work"' EXIT

lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
wait_lines() { # FILE N SECONDS
    for _ in $(seq $((10 * $3))); do [ "$(lines "$1")" -ge "$2" ] && return 0; sleep 0.1; done
    echo "calibration-shots: $1 has $(lines "$1") lines, not $2" >&2
    exit 1
}

shot() {
    local scale=$1 geometry=$2 d
    local link=$work/rig-link-$scale dir=$work/$scale
    mkdir -p "$dir"
    "$bin/kdx-live-session" --link "$link" --out "$dir/bar.txt" --seconds 600 >"$work/session-$scale.log" 2>&1 &
    local session=$!
    pids+=("$session")
    for _ in $(seq 100); do grep -q recording "$work/session-$scale.log" && break; sleep 0.1; done
    grep -q recording "$work/session-$scale.log" || { cat "$work/session-$scale.log" >&2; exit 1; }
    "$bin/kordavex-calibrate" --plan "$poses" --cfg "$dir/kordavex.cfg" >"$dir/plan.txt" 2>"$work/plan-$scale.log"
    "$root/view/tools/plan-to-rig.sh" "$dir/plan.txt" "${rig_args[@]}" >"$dir/bar.rig"

    kdx_start_display "$work" "$scale" >"$work/display-number-$scale"
    d=$(cat "$work/display-number-$scale")
    (cd "$dir" && DISPLAY=":$d" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale \
        "$bin/kordavex-view" --follow-pid "$session" --calibrate-plan "$dir/plan.txt" --geometry "$geometry" \
        >"$work/view-$scale.log" 2>&1) &
    pids+=($!)
    "$bin/kordavex-rig" --link "$link" --script "$dir/bar.rig" >"$work/rig-$scale.log" 2>&1 &
    local rig=$!
    pids+=("$rig")
    # The last misplaced pair is complete: its pose is flagged at once.
    wait_lines "$dir/bar.txt" "$flagged_lines" 600
    sleep 1
    DISPLAY=":$d" import -window root "$out/calibration-flagged-$scale.png"
    echo "saved $out/calibration-flagged-$scale.png"
    wait "$rig"
    wait_lines "$dir/bar.txt" "$done_lines" 30
    sleep 1
    DISPLAY=":$d" import -window root "$out/calibration-done-$scale.png"
    echo "saved $out/calibration-done-$scale.png"
    if [ "$redo" != 1 ]; then
        cleanup
        sleep 1
        return
    fi
    cp "$dir/kordavex.cfg" "$work/cfg-before-$scale"
    local win
    win=$(DISPLAY=":$d" xdotool search --name "Kordavex points" | head -1)
    DISPLAY=":$d" xdotool windowactivate --sync "$win" key alt+a
    for _ in $(seq 50); do [ -f "$dir/kordavex.cfg.bak" ] && break; sleep 0.1; done
    [ -f "$dir/kordavex.cfg.bak" ] || { echo "calibration-shots: Apply wrote nothing" >&2; exit 1; }
    sleep 1
    DISPLAY=":$d" import -window root "$out/calibration-applied-$scale.png"
    echo "saved $out/calibration-applied-$scale.png"
    # The same points through the command give the same file.
    cp "$work/cfg-before-$scale" "$work/cli-$scale.cfg"
    sed "$drop" "$dir/bar.txt" >"$work/cli-$scale.txt"
    "$bin/kordavex-calibrate" --cfg "$work/cli-$scale.cfg" --write "$work/cli-$scale.txt" >"$work/cli-$scale.log" 2>&1 || true
    if cmp -s "$work/cli-$scale.cfg" "$dir/kordavex.cfg"; then echo "Apply wrote what kordavex-calibrate --write writes"
    else echo "calibration-shots: Apply and kordavex-calibrate --write differ" >&2; exit 1; fi
    cleanup
    sleep 1
}
shot 1.0 1500x840+40+20
shot 1.25 1200x672+32+16
