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

# Every program (one more program: one more name), and those with a window.
programs=(kordavexinterface kordavex-rig kordavex-view kordavex-calibrate kordavex-fit kordavex-inspect)
window_programs=(kordavexinterface kordavex-rig kordavex-view)

expected=("$libdir/libkordavex.so.$version" include/kordavex.h \
          "$libdir/pkgconfig/kordavex.pc" "$libdir/cmake/kordavex/kordavexConfig.cmake" \
          "$libdir/cmake/kordavex/kordavexConfigVersion.cmake" "$libdir/cmake/kordavex/kordavexTargets.cmake" \
          share/icons/hicolor/scalable/apps/kordavex.svg share/icons/hicolor/scalable/apps/kordavex-rig.svg \
          share/kordavex/scenarios/demo.rig share/kordavex/scenarios/bar-poses.rig \
          share/kordavex/examples/plate.txt share/kordavex/examples/kordavex.cfg \
          share/doc/kordavex/README.md share/doc/kordavex/copyright share/doc/kordavex/changelog.gz)
for prog in "${programs[@]}"; do
    expected+=("bin/$prog" "share/man/man1/$prog.1.gz" "share/bash-completion/completions/$prog")
done
for prog in "${window_programs[@]}"; do
    expected+=("share/applications/$prog.desktop")
done
for f in "${expected[@]}"; do
    [ -f "$f" ] || fail "$f is missing"
done
[ "$(ls bin | sort)" = "$(printf '%s\n' "${programs[@]}" | sort)" ] || fail "bin holds $(ls bin | xargs), not ${programs[*]}"
grep -q '^License: Apache-2.0' share/doc/kordavex/copyright || fail "the copyright file names no licence"
grep -q '^License: GPL-3+$' share/doc/kordavex/copyright || fail "the copyright file declares no program GPL-3+"
[ "$(readlink "$libdir/libkordavex.so.1")" = "libkordavex.so.$version" ] || fail "libkordavex.so.1 link"
[ "$(readlink "$libdir/libkordavex.so")" = "libkordavex.so.1" ] || fail "libkordavex.so link"
objdump -p "$libdir/libkordavex.so.$version" | grep -q "SONAME *libkordavex.so.1$" || fail "SONAME"
[ "$(ls "$libdir" | grep -v -e '^libkordavex\.so' -e '^pkgconfig$' -e '^cmake$' || true)" = "" ] || fail "$libdir holds $(ls "$libdir")"

desktop-file-validate share/applications/*.desktop
grep -qx 'Exec=kordavexinterface --menu-start' share/applications/kordavexinterface.desktop ||
    fail "the operator program's menu entry does not start it in its own folder"

# The completion offers each program's options (bash-completion's helpers
# stubbed: only what the script itself decides is checked).
complete_words() { # PROGRAM WORD...: what completing the last word offers
    bash -c '
        _init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; cword=$COMP_CWORD; }
        _filedir() { COMPREPLY=(FILES); }
        _pids() { COMPREPLY=(PIDS); }
        source "$0"
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        _kordavex "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        echo "${COMPREPLY[*]}"' "share/bash-completion/completions/$1" "$@"
}
[ "$(complete_words kordavex-rig --se)" = "--setup --seed" ] || fail "completion: kordavex-rig --se -> $(complete_words kordavex-rig --se)"
[ "$(complete_words kordavex-rig --setup w)" = "workshop" ] || fail "completion: kordavex-rig --setup w"
[ "$(complete_words kordavex-calibrate --w)" = "--write" ] || fail "completion: kordavex-calibrate --w"
[ "$(complete_words kordavex-calibrate --bar 696.73 b)" = "FILES" ] || fail "completion: kordavex-calibrate's file"
[ "$(complete_words kordavex-view --follow-pid "")" = "PIDS" ] || fail "completion: kordavex-view --follow-pid"
[ "$(complete_words kordavex-fit cy)" = "cylinder" ] || fail "completion: kordavex-fit's feature"
[ "$(complete_words kordavex-fit circle --j)" = "--json" ] || fail "completion: kordavex-fit --j"
[ "$(complete_words kordavexinterface --m)" = "--menu-start" ] || fail "completion: kordavexinterface --m"
[ "$(complete_words kordavex-inspect --t)" = "--tip-radius --tolerance" ] || fail "completion: kordavex-inspect --t -> $(complete_words kordavex-inspect --t)"
[ "$(complete_words kordavex-inspect --align b)" = "FILES best-fit" ] || fail "completion: kordavex-inspect --align b -> $(complete_words kordavex-inspect --align b)"
[ "$(complete_words kordavex-inspect part.step --pairs "")" = "FILES" ] || fail "completion: kordavex-inspect --pairs"
[ -z "$(complete_words kordavex-inspect --tolerance "")" ] || fail "completion: kordavex-inspect --tolerance offers words"
for prog in "${programs[@]}"; do
    [ -n "$(complete_words "$prog" --)" ] || fail "completion: no options for $prog"
    bash -c 'source "$0"; complete -p "$1"' "share/bash-completion/completions/$prog" "$prog" >/dev/null ||
        fail "completion: $prog is not registered by its own file"
done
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
