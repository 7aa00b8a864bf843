#!/usr/bin/env bash
# `cmake --install` into a private prefix, then checks what landed there:
# the layout, the menu entries, the man pages, kordavex.pc and the CMake
# package used by a small C program, and the operator program binding the
# library from the installed library directory.
#   install_tree_test.sh BUILD_DIR LIBDIR VERSION
set -euo pipefail
build=$1 libdir=$2 version=$3
prefix=$(mktemp -d)
trap 'kill "${prog_pid:-}" 2>/dev/null || true; rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
cd "$prefix"
unset LD_LIBRARY_PATH
export KORDAVEX_RIG=$prefix/rig KORDAVEX_CARD=emulated

for f in bin/kordavexinterface bin/kordavex-rig "$libdir/libkordavex.so.$version" include/kordavex.h \
         "$libdir/pkgconfig/kordavex.pc" "$libdir/cmake/kordavex/kordavexConfig.cmake" \
         "$libdir/cmake/kordavex/kordavexConfigVersion.cmake" "$libdir/cmake/kordavex/kordavexTargets.cmake" \
         share/applications/kordavexinterface.desktop share/applications/kordavex-rig.desktop \
         share/icons/hicolor/scalable/apps/kordavex.svg share/icons/hicolor/scalable/apps/kordavex-rig.svg \
         share/man/man1/kordavexinterface.1.gz share/man/man1/kordavex-rig.1.gz \
         share/doc/kordavex/README.md share/doc/kordavex/copyright share/doc/kordavex/changelog.gz; do
    [ -f "$f" ] || fail "$f is missing"
done
[ "$(readlink "$libdir/libkordavex.so.1")" = "libkordavex.so.$version" ] || fail "libkordavex.so.1 link"
[ "$(readlink "$libdir/libkordavex.so")" = "libkordavex.so.1" ] || fail "libkordavex.so link"
objdump -p "$libdir/libkordavex.so.$version" | grep -q "SONAME *libkordavex.so.1$" || fail "SONAME"
# Only the programs: no tests, benchmarks or picture tools.
[ -z "$(ls bin | grep -v '^kordavex' || true)" ] || fail "bin holds $(ls bin)"
[ "$(ls "$libdir" | grep -v -e '^libkordavex\.so' -e '^pkgconfig$' -e '^cmake$' || true)" = "" ] || fail "$libdir holds $(ls "$libdir")"

desktop-file-validate share/applications/*.desktop
for page in share/man/man1/*.1.gz; do
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
done

# kordavex.pc names this prefix, not the configured one.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --variable=prefix kordavex)" = "$prefix" ] || fail "kordavex.pc prefix: $(pkg-config --variable=prefix kordavex)"
cat >read.c <<'C'
#include <kordavex.h>
#include <stdio.h>
int main(void) {
    CountTriple c = {{-1, -1, -1}};
    configure_encoders("768", "500");
    read_encoders_(&c);
    printf("%d %d %d\n", c.c[0], c.c[1], c.c[2]);
    return 0;
}
C
# shellcheck disable=SC2046
cc -Wall -Werror -o read read.c $(pkg-config --cflags --libs kordavex) -Wl,-rpath,"$prefix/$libdir"
[ "$(./read)" = "0 0 0" ] || fail "read_encoders_ through pkg-config: $(./read)"

mkdir user && cp read.c user/
cat >user/CMakeLists.txt <<CM
cmake_minimum_required(VERSION 3.25)
project(kordavex_user C)
find_package(kordavex $version REQUIRED)
add_executable(read read.c)
target_link_libraries(read PRIVATE kordavex::kordavex)
CM
cmake -S user -B user/build -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build user/build >/dev/null
[ "$(user/build/read)" = "0 0 0" ] || fail "read_encoders_ through find_package"

# The installed operator program binds the installed library.
QT_QPA_PLATFORM=offscreen bin/kordavexinterface 2>prog.err &
prog_pid=$!
real_lib=$(readlink -f "$libdir/libkordavex.so.$version")
for _ in $(seq 1 150); do
    grep -qF " $real_lib" "/proc/$prog_pid/maps" 2>/dev/null && break
    kill -0 "$prog_pid" 2>/dev/null || break
    sleep 0.2
done
grep -qF " $real_lib" "/proc/$prog_pid/maps" 2>/dev/null || { cat prog.err >&2; fail "the installed program did not load $real_lib"; }
echo "install tree: passed"
