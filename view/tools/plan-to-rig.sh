#!/usr/bin/env bash
# A pose plan (kordavex-calibrate --plan N: "x1 y1 z1 x2 y2 z2" a line) as
# a rig scenario that holds the probe 3 s on each end, in order, as the
# rig's "Bar poses" does with its own plan.  With --misplace POSE MM (given
# once a pose) the second end of that pose (1-based) lies MM further along
# the bar, as with a probe not seated in the end's cone, and the pose
# follows again correctly: what the operator does once the points view
# flags it.  With --no-redo the plan goes on instead, the pose left flagged.
#   view/tools/plan-to-rig.sh PLAN [--misplace POSE MM]... [--no-redo] > bar.rig
#   kordavex-rig --link LINK --script bar.rig
set -euo pipefail
usage() { echo "usage: $0 PLAN [--misplace POSE MM]... [--no-redo]" >&2; exit 2; }
[ $# -ge 1 ] || usage
plan=$1
shift
misplace="" redo=1
while [ $# -gt 0 ]; do
    case $1 in
    --misplace)
        [ $# -ge 3 ] || usage
        [[ $2 =~ ^[1-9][0-9]*$ ]] || usage
        [[ $3 =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || usage
        misplace+="$2:$3 "
        shift 3 ;;
    --no-redo) redo=0; shift ;;
    *) usage ;;
    esac
done
[ -f "$plan" ] && [ -r "$plan" ] || { echo "$0: cannot read the plan $plan" >&2; exit 2; }
awk -v misplace="$misplace" -v redo="$redo" -v name="$plan" '
function end_at(x, y, z) { printf "point %.4f %.4f %.4f\nrest 3000\n", x, y, z }
BEGIN {
    k = split(misplace, pairs, " ")
    for (i = 1; i <= k; ++i) {
        split(pairs[i], pm, ":")
        off[pm[1] + 0] = pm[2]
        if (pm[1] + 0 > last) last = pm[1] + 0
    }
    print "# Bar poses of the plan " name " (view/tools/plan-to-rig.sh)."
    print "mode probe"
}
/^[ \t]*(#|$)/ { next }
NF != 6 { printf "%s: line %d is not \"x1 y1 z1 x2 y2 z2\"\n", name, NR > "/dev/stderr"; failed = 1; exit 2 }
{
    ++n
    printf "# pose %d\n", n
    end_at($1, $2, $3)
    if (n in off) {
        dx = $4 - $1; dy = $5 - $2; dz = $6 - $3; l = sqrt(dx * dx + dy * dy + dz * dz)
        printf "# the second end %s mm off along the bar%s\n", off[n], redo ? ", then the pose again" : ", left so"
        end_at($4 + dx / l * off[n], $5 + dy / l * off[n], $6 + dz / l * off[n])
        if (!redo) next
        printf "# pose %d again\n", n
        end_at($1, $2, $3)
    }
    end_at($4, $5, $6)
}
END {
    if (failed) exit 2
    if (last > n) { printf "%s: no pose %d to misplace (%d poses)\n", name, last, n > "/dev/stderr"; exit 2 }
}' "$plan"
