#!/usr/bin/env bash
# Every arrow points down: a room's code includes only from its own room or
# from rooms below it.  Tests, benchmarks and fuzzers stand above everything
# and are not checked.  Fails, naming each include that runs back up.
#
# usage: scripts/check-rooms.sh [SOURCE_DIR]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Rooms from the ground up: a room may include from rooms of a lower or
# equal floor; rooms of one floor may not include each other.
rooms=(
    "0 library/"
    "0 cmdline/"
    "1 rig/link/"
    "2 rig/model/"
    "2 points/"
    "3 features/core/"
    "4 features/model/"
    "5 features/cli/"
    "5 calibrate/core/"
    "6 calibrate/src/"
    "6 calibrate/cli/"
    "6 inspect/core/"
    "7 export/"
    "8 inspect/cli/"
    "8 app/"
    "8 rig/src/"
    "8 view/"
)

room_of() {
    local path=$1 best="" best_len=0 floor prefix
    for r in "${rooms[@]}"; do
        floor=${r%% *}
        prefix=${r#* }
        if [[ $path == "$prefix"* ]] && ((${#prefix} > best_len)); then
            best="$floor $prefix"
            best_len=${#prefix}
        fi
    done
    echo "$best"
}

mapfile -t sources < <(git ls-files --cached --others --exclude-standard '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
                       grep -v -e '/tests/' -e '^bench/' -e '^fuzz/' -e '^testsupport/' -e '/bench/' -e '/tools/')
mapfile -t headers < <(git ls-files --cached --others --exclude-standard '*.h' '*.hpp')

bad=0
for src in "${sources[@]}"; do
    from=$(room_of "$src")
    [ -z "$from" ] && continue
    from_floor=${from%% *}
    from_room=${from#* }
    while IFS= read -r inc; do
        # Where the include can come from: its own folder, else any header
        # whose path ends with what it names.
        dir=$(dirname "$src")
        if [ -f "$dir/$inc" ]; then
            candidates=("$dir/$inc")
        else
            mapfile -t candidates < <(printf '%s\n' "${headers[@]}" | grep -E "(^|/)${inc//./\\.}\$" || true)
        fi
        [ ${#candidates[@]} -eq 0 ] && continue
        ok=0
        for c in "${candidates[@]}"; do
            to=$(room_of "$c")
            if [ -z "$to" ]; then ok=1; break; fi
            to_floor=${to%% *}
            to_room=${to#* }
            if [ "$to_room" = "$from_room" ] || ((to_floor < from_floor)); then ok=1; break; fi
        done
        if [ $ok -eq 0 ]; then
            echo "$src includes \"$inc\" (${candidates[0]}): an arrow from $from_room up to $(room_of "${candidates[0]}" | cut -d' ' -f2)" >&2
            bad=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src")
done
if [ $bad -ne 0 ]; then
    echo "check-rooms: includes run back up (see above)" >&2
    exit 1
fi
echo "check-rooms: every include points down (${#sources[@]} files)"
