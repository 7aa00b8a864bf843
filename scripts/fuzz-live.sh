#!/usr/bin/env bash
# Runs every libFuzzer target in BUILD_DIR/fuzz for SECONDS each, starting
# from the checked-in corpus.
set -euo pipefail
build_dir=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build_dir"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets built"
    exit 0
fi
for target in "${targets[@]}"; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    work=$(mktemp -d)
    if [ -d "$root/fuzz/corpus/${name#fuzz_}" ]; then
        cp "$root/fuzz/corpus/${name#fuzz_}"/* "$work"/ 2>/dev/null || true
    fi
    echo "--- $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -timeout=5 -print_final_stats=1 "$work"
    rm -rf "$work"
done
