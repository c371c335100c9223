#!/usr/bin/env bash
# The installed surface is enough: installs a build tree into a temporary prefix,
# checks what is there, builds kest on its own against it (find_package(kest)),
# builds a small program with nothing but the pkg-config flags (<kest/...>
# includes, no -std option of its own), and runs both on the sample job file.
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
log "installed tree complete"

# The installed programs run from the prefix without any library path.
"$prefix/bin/kest" --version >"$work/installed-version" || die "installed kest --version"

# kest on its own against the installed library.
cmake -S "$ROOT/app/kest" -B "$work/kest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/kest-configure.log" 2>&1 ||
    { tail -20 "$work/kest-configure.log" >&2; die "configure kest against the installed tree"; }
cmake --build "$work/kest" >"$work/kest-build.log" 2>&1 ||
    { grep -E 'error|undefined' "$work/kest-build.log" | head -20 >&2; die "build kest against the installed tree"; }
export LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}"
"$work/kest/kest" --version >"$work/version" || die "kest --version"
cmp -s "$work/version" "$work/installed-version" || die "kest --version differs: $(cat "$work/version")"
"$work/kest/kest" list "$SAMPLE" >"$work/list" || die "kest list on the sample"
"$prefix/bin/kest" list "$SAMPLE" >"$work/list-installed" || die "installed kest list on the sample"
cmp -s "$work/list" "$work/list-installed" || die "the two builds of kest list the sample differently"
log "kest built against the installed tree: $(cat "$work/version"), lists $(grep -c . "$work/list") lines"

# The installed package's default stub reaches a program built against it.
if [ -f "$prefix/share/kest/kest_sfx.exe" ]; then
    "$work/kest/kest" create "$work/s.bin" --sfx -C "$ROOT/examples" README.md || die "create --sfx with the installed stub"
    "$work/kest/kest" list "$work/s.bin" | head -n 1 | grep -qx 'Storage: sfx' || die "the sfx archive does not list as sfx"
    log "create --sfx with the installed default stub"
fi

# pkg-config: the flags it gives are all a program needs.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046
c++ -o "$work/pc-consumer" "$ROOT/tests/package/pkgconfig_consumer.cpp" $(pkg-config --cflags --libs kest) ||
    die "build with the pkg-config flags alone"
out=$("$work/pc-consumer" "$SAMPLE") || die "pkg-config consumer: $out"
log "pkg-config consumer (flags: $(pkg-config --cflags kest)): $out"
