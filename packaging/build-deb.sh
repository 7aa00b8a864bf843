#!/usr/bin/env bash
# Builds the Debian package with Debian's own build flags (dpkg-buildflags
# with every hardening feature: fortified libc calls, stack protector,
# relro and immediate binding) in a build folder of its own, and prints the
# path of the .deb.  The default build stays as it is, for the tests.
#   packaging/build-deb.sh [BUILD_DIR]     (default: build/package)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/package}

flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
eval "$flags"
# shellcheck disable=SC2154 # set by the eval above
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKDX_WITH_BENCH=OFF \
    -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
    -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >&2
# Only what is installed; cpack then installs without building the rest.
cmake --build "$build" -j 2 --target kdx_package_content >&2
cd "$build"
rm -f kordavex_*.deb
cpack -G DEB >&2
debs=(kordavex_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "build-deb: expected one .deb, found: ${debs[*]}" >&2; exit 1; }
echo "$build/${debs[0]}"
