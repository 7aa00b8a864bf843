#!/usr/bin/env bash
# Builds the Debian package (packaging/build-deb.sh: Debian's hardening
# flags, in build/package), checks it with lintian, installs it with
# apt-get, checks the installed files from outside the build tree, then
# purges the package and checks that nothing is left.
# Needs root (apt-get).  Called by .ci/run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)

# Every program of the package (one more program: one more name), and those
# of them with a menu entry.
programs=(kordavexinterface kordavex-rig kordavex-view kordavex-calibrate kordavex-fit kordavex-inspect)
window_programs=(kordavexinterface kordavex-rig kordavex-view)

fail() { echo "package-check: FAILED: $*" >&2; exit 1; }
step() { echo "=== package-check: $*"; }

step "packaging/build-deb.sh"
deb=$("$root/packaging/build-deb.sh")
debname=$(basename "$deb")
version=$(dpkg-deb -f "$deb" Version)
[ "$debname" = "kordavex_${version}_amd64.deb" ] || fail "file name $debname does not match version $version"
dpkg-deb -f "$deb" Package Version Architecture Maintainer Installed-Size Depends Recommends Section
echo "package size: $(stat -c %s "$deb") bytes"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -q '^libkordavex 1 kordavex' ||
    fail "shlibs does not name libkordavex 1"
description=$(dpkg-deb -f "$deb" Description)
for prog in "${programs[@]}"; do
    grep -qw -- "$prog" <<<"$description" || fail "the package description does not name $prog"
done
grep -q 'Apache' <<<"$description" || fail "the package description does not name the licence"
dpkg-deb -f "$deb" Maintainer | grep -qv 'example' || fail "the maintainer is a placeholder"
dpkg-deb -f "$deb" Recommends | grep -qw 'bash-completion' || fail "bash-completion is not recommended"

step "the symbols file lists exactly the library's exports"
ctrl=$(mktemp -d)
dpkg-deb -e "$deb" "$ctrl"
pkgfiles=$(mktemp -d)
dpkg-deb -x "$deb" "$pkgfiles"
lib=$(find "$pkgfiles" -name 'libkordavex.so.1.*' -type f)
exports=$(nm -D --defined-only "$lib" | awk '{ print $3 "@Base" }' | LC_ALL=C sort)
listed=$(awk '/^ / { print $1 }' "$ctrl/symbols" | LC_ALL=C sort)
[ "$exports" = "$listed" ] || fail "packaging/debian/symbols and the library differ:
$(diff <(echo "$listed") <(echo "$exports") || true)"

step "the copyright file declares every GPL part of a packaged binary"
copyright=$pkgfiles/usr/share/doc/kordavex/copyright
[ -f "$copyright" ] || fail "no /usr/share/doc/kordavex/copyright"
# The licence of the last Files paragraph whose patterns match PATH, as the
# copyright format reads it (only * and ? are special in a pattern).
declared_licence() {
    awk -v path="$1" '
        function matches(g) { gsub(/[.]/, "[.]", g); gsub(/[*]/, ".*", g); gsub(/[?]/, ".", g); return path ~ ("^" g "$") }
        /^$/ { files = ""; infiles = 0; next }
        /^Files:/ { files = substr($0, 7); infiles = 1; next }
        infiles && /^[ \t]/ { files = files " " $0; next }
        /^License:/ {
            if (files != "") { n = split(files, f, /[ \t]+/); for (i = 1; i <= n; i++) if (f[i] != "" && matches(f[i])) lic = substr($0, 9) }
            infiles = 0; next
        }
        { infiles = 0 }
        END { sub(/^[ \t]+/, "", lic); print lic }' "$copyright"
}
# What a NEEDED library is licensed under and the name the copyright file
# knows it by; a library not in this table fails the check until it is
# added here and to the copyright file.
needed_licence() {
    case $1 in
    ld-linux*.so.* | libc.so.* | libm.so.* | libdl.so.* | libpthread.so.* | librt.so.* | libstdc++.so.* | libgcc_s.so.*) echo "system" ;;
    libkordavex.so.*) echo "Apache-2.0|libkordavex" ;;
    libQt6*) echo "LGPL-3|Qt 6" ;;
    libTK*) echo "LGPL-2.1 with exception|Open CASCADE" ;;
    libtbb*) echo "Apache-2.0|oneTBB" ;;
    libcrypto.so.* | libssl.so.*) echo "Apache-2.0|OpenSSL" ;;
    libgmp.so.*) echo "LGPL-3+ or GPL-2+|GMP" ;;
    libmpfr.so.*) echo "LGPL-3+|MPFR" ;;
    *) echo "unknown" ;;
    esac
}
# The stripped packaged programs are judged by their unstripped copies in the
# build folder: CGAL code compiled in shows as CGAL:: symbols.
build_bin=$(dirname "$deb")/bin
for path in $(cd "$pkgfiles" && find usr/bin usr/lib -type f | sort); do
    file -b "$pkgfiles/$path" | grep -q '^ELF' || continue
    licence=$(declared_licence "$path")
    [ -n "$licence" ] || fail "$path: the copyright file declares no licence for it"
    gpl_parts=()
    if [ "${path#usr/bin/}" != "$path" ]; then
        unstripped=$build_bin/$(basename "$path")
        [ -f "$unstripped" ] || fail "$path: no $unstripped to look into"
        [ -n "$(nm "$unstripped" 2>/dev/null | head -1)" ] || fail "$unstripped has no symbols to look into"
        # (grep -c reads to the end: grep -q would cut nm off, failing the pipe.)
        [ "$(nm -C "$unstripped" | grep -c ' CGAL::')" -gt 0 ] && gpl_parts+=("CGAL (compiled in)")
    fi
    for lib in $(objdump -p "$pkgfiles/$path" | awk '$1 == "NEEDED" { print $2 }'); do
        entry=$(needed_licence "$lib")
        [ "$entry" != unknown ] || fail "$path links $lib, whose licence scripts/package-check.sh does not know: add it there and to packaging/debian/copyright"
        [ "$entry" = system ] && continue
        grep -qF -- "${entry#*|}" "$copyright" || fail "$path links $lib (${entry#*|}, ${entry%|*}), which the copyright file does not name"
        case ${entry%|*} in GPL*) gpl_parts+=("$lib (linked)") ;; esac
    done
    if [ ${#gpl_parts[@]} -gt 0 ]; then
        case $licence in
        GPL-3+*) ;;
        *) fail "$path holds ${gpl_parts[*]} under the GPL, but the copyright file declares it $licence" ;;
        esac
    fi
    echo "  /$path: $licence${gpl_parts:+ (GPL: ${gpl_parts[*]})}"
done
grep -q '/usr/share/common-licenses/GPL-3' "$copyright" || fail "the copyright file does not refer to the GPL's text"
rm -rf "$ctrl" "$pkgfiles"

step "lintian --pedantic"
# Errors fail the check; the warnings and the pedantic notes left are listed
# in the README ("Install"), each with its reason.
lintian_root=()
[ "$(id -u)" -eq 0 ] && lintian_root=(--allow-root)
lintian_status=0
lintian_out=$(lintian --pedantic --fail-on error "${lintian_root[@]}" "$deb") || lintian_status=$?
[ -z "$lintian_out" ] || echo "$lintian_out"
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"
for tag in hardening-no-bindnow hardening-no-fortify-functions; do
    ! grep -q "$tag" <<<"$lintian_out" || fail "lintian: $tag (packaging/build-deb.sh's flags did not reach a program)"
done

work=$(mktemp -d)
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then
        "${sudo[@]}" apt-get purge -y -q kordavex >/dev/null || true
    fi
    [ -n "${prog_pid:-}" ] && kill "$prog_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

step "apt-get install $deb"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort > "$work/contents"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "$deb"
installed=1

# Everything below runs outside the build tree, with nothing from it on any
# search path.
cd "$work"
unset LD_LIBRARY_PATH
export KORDAVEX_RIG=$work/rig KORDAVEX_CARD=emulated
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ "$(readlink "$libdir/libkordavex.so.1")" = "libkordavex.so.$version" ] || fail "$libdir/libkordavex.so.1 is not a link to libkordavex.so.$version"
[ "$(readlink "$libdir/libkordavex.so")" = "libkordavex.so.1" ] || fail "$libdir/libkordavex.so is not a link to libkordavex.so.1"
# Every program in the package: on the path, --version and --help without a
# display, and a man page.
in_bin=$(grep '^/usr/bin/' "$work/contents" | xargs -n1 basename)
for prog in "${programs[@]}"; do
    grep -qx "$prog" <<<"$in_bin" || fail "/usr/bin/$prog is not in the package"
    grep -qx "/usr/share/bash-completion/completions/$prog" "$work/contents" || fail "no bash completion for $prog"
done
for prog in "${window_programs[@]}"; do
    grep -qx "/usr/share/applications/$prog.desktop" "$work/contents" || fail "no menu entry for $prog"
done
for f in /usr/share/kordavex/scenarios/demo.rig /usr/share/kordavex/scenarios/bar-poses.rig \
         /usr/share/kordavex/examples/plate.txt /usr/share/kordavex/examples/kordavex.cfg; do
    grep -qx "$f" "$work/contents" || fail "$f is not in the package"
done
for prog in $in_bin; do
    [ "$(command -v "$prog")" = "/usr/bin/$prog" ] || fail "$prog is not /usr/bin/$prog"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prog" --version | grep -qF "$version" || fail "$prog --version"
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prog" --help | grep -q "$prog" || fail "$prog --help"
    # (In the package rather than through man: a minimal image may exclude
    # /usr/share/man from installs.)
    grep -qx "/usr/share/man/man1/$prog.1.gz" "$work/contents" || fail "no man page for $prog"
done
desktop-file-validate /usr/share/applications/kordavex*.desktop

step "the installed operator program binds $libdir/libkordavex.so.1, started as the menu starts it"
mkdir -m 700 "$work/home"
menu_exec=$(sed -n 's/^Exec=//p' /usr/share/applications/kordavexinterface.desktop)
# shellcheck disable=SC2086 # the entry's command line, split as a launcher does
HOME=$work/home QT_QPA_PLATFORM=offscreen $menu_exec >"$work/prog.out" 2>"$work/prog.err" &
prog_pid=$!
bound=0
for _ in $(seq 1 100); do
    kill -0 "$prog_pid" 2>/dev/null || break
    if grep -q " $libdir/libkordavex.so.$version\$" "/proc/$prog_pid/maps" 2>/dev/null; then
        bound=1
        break
    fi
    sleep 0.2
done
sleep 2 # still up a moment later: no start-up failure after binding
if [ "$bound" -ne 1 ] || ! kill -0 "$prog_pid" 2>/dev/null; then
    cat "$work/prog.err" >&2
    fail "the operator program did not stay up with $libdir/libkordavex.so.$version loaded"
fi
if grep -q "measurement library" "$work/prog.err"; then
    cat "$work/prog.err" >&2
    fail "the operator program reported a library problem"
fi
[ "$(readlink "/proc/$prog_pid/cwd")" = "$work/home/kordavex" ] ||
    fail "started from the menu, the operator program works in $(readlink "/proc/$prog_pid/cwd"), not ~/kordavex"
kill "$prog_pid"
wait "$prog_pid" 2>/dev/null || true
prog_pid=

step "a C program built with pkg-config"
[ "$(pkg-config --modversion kordavex)" = "$version" ] || fail "pkg-config --modversion kordavex"
cat >"$work/read.c" <<'C'
#include <kordavex.h>
#include <stdio.h>

int main(void) {
    CountTriple c = {{-1, -1, -1}};
    configure_encoders("0", "500"); /* no card at address 0: an empty bus */
    read_encoders_(&c);
    printf("%d %d %d\n", c.c[0], c.c[1], c.c[2]);
    configure_encoders("768", "500"); /* the emulated card, zeroed, no rig */
    read_encoders_(&c);
    printf("%d %d %d\n", c.c[0], c.c[1], c.c[2]);
    return 0;
}
C
# shellcheck disable=SC2046 # the flags are words
cc -Wall -Werror -o "$work/read" "$work/read.c" $(pkg-config --cflags --libs kordavex)
# (The loader may name it through /lib, a link to /usr/lib on a merged system.)
used=$(ldd "$work/read" | awk '$1 == "libkordavex.so.1" { print $3 }')
[ -n "$used" ] && [ "$(readlink -f "$used")" = "$(readlink -f "$libdir/libkordavex.so.1")" ] ||
    fail "the C program uses '$used', not $libdir/libkordavex.so.1"
[ "$("$work/read")" = $'16777215 16777215 16777215\n0 0 0' ] || fail "read_encoders_ from C: $("$work/read")"

step "a CMake project with find_package(kordavex)"
mkdir -p "$work/cmake-user"
cp "$work/read.c" "$work/cmake-user/read.c"
cat >"$work/cmake-user/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(kordavex_user C)
find_package(kordavex $version REQUIRED)
add_executable(read read.c)
target_link_libraries(read PRIVATE kordavex::kordavex)
CM
cmake -S "$work/cmake-user" -B "$work/cmake-user/build" >/dev/null
cmake --build "$work/cmake-user/build" >/dev/null
[ "$("$work/cmake-user/build/read")" = $'16777215 16777215 16777215\n0 0 0' ] || fail "read_encoders_ through find_package"

step "apt-get purge kordavex"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -q kordavex
installed=0
if dpkg-query -W -f='${Status}' kordavex 2>/dev/null | grep -q installed; then
    fail "kordavex is still installed"
fi
[ -z "$(dpkg -L kordavex 2>/dev/null)" ] || fail "dpkg still lists files of kordavex"
left=()
while read -r path; do
    [ -d "$path" ] && [ ! -L "$path" ] && continue # shared directories stay
    [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done <"$work/contents"
for dir in /usr/share/doc/kordavex /usr/share/kordavex "$libdir/cmake/kordavex"; do
    [ -e "$dir" ] && left+=("$dir")
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
step "passed"
