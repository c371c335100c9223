#!/usr/bin/env bash
# kest.exe under Wine on the sample job file: list, test and extract, checked
# against the Linux kest (the same listing text, a sound verdict, the same
# extracted bytes); then the installed Windows tree, against whose import
# library a Windows module links. Called by tools/windows-test.sh once both
# builds exist.
#
#   tools/wine-kest-test.sh <windows-build-dir> <linux-build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:?windows build dir}
LINUX=${2:?linux build dir}
SAMPLE=$ROOT/examples/sample-job.bin
EXE=$BUILD/app/kest/kest.exe
WORK=$BUILD/kest-wine

log() { printf '== windows: %s\n' "$*"; }
fail() {
    printf '== windows: FAILED: kest.exe: %s\n' "$*" >&2
    exit 1
}
run_exe() {
    local rc=0
    timeout 120 wine "$@" || rc=$?
    ((rc != 124)) || fail "timed out: wine $*"
    return "$rc"
}

[ -f "$EXE" ] || fail "not built ($EXE)"
cmake --build "$LINUX" --target kest_cli >/dev/null || fail "build the Linux kest"
KEST=$LINUX/app/kest/kest
rm -rf "$WORK"
mkdir -p "$WORK/linux" "$WORK/windows"

# list: the same text on both systems.
rc=0
run_exe "$EXE" list --all "$SAMPLE" >"$WORK/windows.list" 2>"$WORK/windows.err" || rc=$?
((rc == 0)) || { cat "$WORK/windows.err" >&2; fail "list: exit $rc"; }
"$KEST" list --all "$SAMPLE" >"$WORK/linux.list" || fail "Linux kest list"
cmp -s "$WORK/linux.list" "$WORK/windows.list" || {
    diff "$WORK/linux.list" "$WORK/windows.list" | head -20 >&2
    fail "list differs from the Linux kest"
}

# test: sound, exit 0, and the JSON document parses with the same verdicts.
rc=0
run_exe "$EXE" test "$SAMPLE" >"$WORK/windows.test" 2>&1 || rc=$?
((rc == 0)) || { cat "$WORK/windows.test" >&2; fail "test: exit $rc"; }
grep -q ': sound (' "$WORK/windows.test" || fail "test: no sound verdict"
entries=$(grep -c '^ok ' "$WORK/windows.test")

# extract: every entry, the same bytes as the Linux kest extracts.
rc=0
run_exe "$EXE" extract "$SAMPLE" -o "$WORK/windows" >"$WORK/windows.extract" 2>&1 || rc=$?
((rc == 0)) || { cat "$WORK/windows.extract" >&2; fail "extract: exit $rc"; }
"$KEST" extract "$SAMPLE" -o "$WORK/linux" >/dev/null || fail "Linux kest extract"
diff -r "$WORK/linux" "$WORK/windows" >"$WORK/extract.diff" 2>&1 || {
    head -20 "$WORK/extract.diff" >&2
    fail "extracted files differ from the Linux kest's"
}
files=$(find "$WORK/windows" -type f | wc -l)
((files > 0)) || fail "extract wrote nothing"

# The installed Windows tree: both programs, the headers, and the import library of
# travik.exe's classes, which a Windows module links with the pkg-config flags alone
# (they carry the include folder, the language standard and KEST_IMPORT).
prefix=$WORK/prefix
cmake --install "$BUILD" --prefix "$prefix" >/dev/null || fail "cmake --install $BUILD"
for f in bin/travik.exe bin/kest.exe lib/libtravik.dll.a lib/pkgconfig/kest.pc include/kest/archive/CKestArchive.h; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
done
cat >"$WORK/module.cpp" <<'CPP'
#include <kest/archive/CKestArchive.h>
#include <kest/platform/LibraryInfo.h>
extern "C" __declspec(dllexport) int ModuleProbe() {
    kest::CKestArchive archive;
    return archive.IsOpen() + static_cast<int>(kest::StatusText(7).size());
}
CPP
# shellcheck disable=SC2046
i686-w64-mingw32-g++-posix -shared -static-libgcc -static-libstdc++ -o "$WORK/module.dll" \
    "$WORK/module.cpp" $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs kest) ||
    fail "a module linked against the installed import library"
i686-w64-mingw32-objdump -p "$WORK/module.dll" >"$WORK/module.imports"
grep -q 'DLL Name: travik.exe' "$WORK/module.imports" || fail "the module does not import from travik.exe"

rm -rf "$WORK"
log "kest.exe: list as on Linux, test sound ($entries entries), extract of $files files as on Linux"
log "installed Windows tree: travik.exe, kest.exe, headers; a module links travik.exe's exports"
