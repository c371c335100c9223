#!/usr/bin/env bash
# The installed tree is complete and its interface is enough for another program:
# installs a build tree into a temporary prefix, checks what is there (programs,
# headers, manual pages, completion, CMake package, pkg-config), runs the installed
# programs (which carry the library themselves), and builds a small program with
# nothing but the pkg-config flags (<kest/...> includes, no -std option of its own).
#
#   tools/installed-kest-test.sh [build-dir]      (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-$ROOT/build/default}
SAMPLE=$ROOT/examples/sample-job.bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

log() { printf '== installed: %s\n' "$*"; }
die() {
    printf '== installed: FAILED: %s\n' "$*" >&2
    exit 1
}

prefix=$work/prefix
cmake --install "$BUILD" --prefix "$prefix" >"$work/install.log" || die "cmake --install $BUILD"
for f in bin/kest bin/travik share/man/man1/kest.1 share/man/man1/travik.1 \
    share/bash-completion/completions/kest \
    include/kest/archive/CKestArchive.h include/kest/platform/LibraryInfo.h; do
    [ -e "$prefix/$f" ] || die "not installed: $f"
done
pc=$(find "$prefix" -name kest.pc | head -n 1)
[ -n "$pc" ] || die "not installed: kest.pc"
[ -n "$(find "$prefix" -name kestConfig.cmake)" ] || die "not installed: kestConfig.cmake"
# Exactly the listed headers (tools/check-public-headers.py keeps tool helpers and test
# seams off the list): nothing internal is installed beside them.
installed=$(cd "$prefix/include/kest" && find . -name '*.h' | sed 's|^\./||' | LC_ALL=C sort)
listed=$(grep -v '^#' cmake/public-headers.txt | grep . | LC_ALL=C sort)
[ "$installed" = "$listed" ] ||
    die "the installed headers are not cmake/public-headers.txt: $(diff <(echo "$listed") <(echo "$installed") | grep '^[<>]' | tr '\n' ' ')"
log "installed tree complete ($(grep -c . <<<"$installed") headers)"

# The installed programs run from the prefix without any library path.
"$prefix/bin/kest" --version >"$work/installed-version" || die "installed kest --version"

# The programs link the library in: none needs the installed shared library.
for program in kest travik; do
    if readelf -d "$prefix/bin/$program" 2>/dev/null | grep -q 'NEEDED.*libkest'; then
        die "bin/$program loads libkest: the programs link the library's internal target"
    fi
done
"$prefix/bin/kest" list "$SAMPLE" >"$work/list" || die "installed kest list on the sample"
log "installed kest: $(cat "$work/installed-version"), lists $(grep -c . "$work/list") lines"

# The installed default stub is the one the installed kest uses.
if [ -f "$prefix/share/kest/kest_sfx.exe" ]; then
    "$prefix/bin/kest" create "$work/s.bin" --sfx -C "$ROOT/examples" README.md || die "create --sfx with the default stub"
    "$prefix/bin/kest" list "$work/s.bin" | head -n 1 | grep -qx 'Storage: sfx' || die "the sfx archive does not list as sfx"
    log "create --sfx with the default stub"
fi

# pkg-config: the flags it gives are all a program needs.
export LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046
c++ -o "$work/pc-consumer" "$ROOT/tests/package/pkgconfig_consumer.cpp" $(pkg-config --cflags --libs kest) ||
    die "build with the pkg-config flags alone"
out=$("$work/pc-consumer" "$SAMPLE") || die "pkg-config consumer: $out"
log "pkg-config consumer (flags: $(pkg-config --cflags kest)): $out"
