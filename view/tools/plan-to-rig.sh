#!/usr/bin/env bash
# A pose plan (kordavex-calibrate --plan N: "x1 y1 z1 x2 y2 z2" a line) as
# a rig scenario that holds the probe 3 s on each end, in order, as the
# rig's "Bar poses" does with its own plan.  With --misplace POSE MM the
# second end of that pose (1-based) lies MM further along the bar, as with
# a probe not seated in the end's cone, and the pose follows again
# correctly: what the operator does once the points view flags it.
#   view/tools/plan-to-rig.sh PLAN [--misplace POSE MM] > bar.rig
#   kordavex-rig --link LINK --script bar.rig
set -euo pipefail
usage() { echo "usage: $0 PLAN [--misplace POSE MM]" >&2; exit 2; }
[ $# -eq 1 ] || [ $# -eq 4 ] || usage
plan=$1
bad=0 off=0
if [ $# -eq 4 ]; then
    [ "$2" = --misplace ] || usage
    bad=$3 off=$4
    [[ $bad =~ ^[1-9][0-9]*$ ]] || usage
    [[ $off =~ ^-?[0-9]+(\.[0-9]+)?$ ]] || usage
fi
[ -f "$plan" ] && [ -r "$plan" ] || { echo "$0: cannot read the plan $plan" >&2; exit 2; }
awk -v bad="$bad" -v off="$off" -v name="$plan" '
function end_at(x, y, z) { printf "point %.4f %.4f %.4f\nrest 3000\n", x, y, z }
BEGIN {
    print "# Bar poses of the plan " name " (view/tools/plan-to-rig.sh)."
    print "mode probe"
}
/^[ \t]*(#|$)/ { next }
NF != 6 { printf "%s: line %d is not \"x1 y1 z1 x2 y2 z2\"\n", name, NR > "/dev/stderr"; failed = 1; exit 2 }
{
    ++n
    printf "# pose %d\n", n
    end_at($1, $2, $3)
    if (n == bad) {
        dx = $4 - $1; dy = $5 - $2; dz = $6 - $3; l = sqrt(dx * dx + dy * dy + dz * dz)
        printf "# the second end %s mm off along the bar, then the pose again\n", off
        end_at($4 + dx / l * off, $5 + dy / l * off, $6 + dz / l * off)
        printf "# pose %d again\n", n
        end_at($1, $2, $3)
    }
    end_at($4, $5, $6)
}
END {
    if (failed) exit 2
    if (bad > n) { printf "%s: no pose %d to misplace (%d poses)\n", name, bad, n > "/dev/stderr"; exit 2 }
}' "$plan"
