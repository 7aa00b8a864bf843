#!/usr/bin/env bash
# Runs a sanitizer preset's tests.  LeakSanitizer stops every thread with
# ptrace at exit; when that fails it aborts with "LeakSanitizer has
# encountered a fatal error" although no leak was found, and the test fails
# for a reason outside the code.  Such tests, and only when every failure
# is of that kind, are run once more; any other failure stands as it is.
#   scripts/ctest-sanitizer.sh PRESET
set -euo pipefail
preset=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ctest --preset "$preset"; then
    exit 0
fi

log=$(ls build/"$preset"/Testing/Temporary/LastTest*.log | head -n 1)
verdict=$(awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name) }
    /LeakSanitizer has encountered a fatal error/ { tracer[name] = 1 }
    /^Test Failed\.|^Test Passed\./ { if ($0 ~ /Failed/) failed[name] = 1 }
    END {
        n = 0; other = 0
        for (t in failed) { n++; if (!(t in tracer)) other++ }
        print (n > 0 && other == 0) ? "tracer" : "other"
    }' "$log")

if [ "$verdict" != tracer ]; then
    exit 1
fi
echo "=== $preset: the failures were LeakSanitizer's own tracer failing; running those tests once more ==="
ctest --preset "$preset" --rerun-failed
