#!/usr/bin/env bash
# The Windows build under Wine: cross-compiles the library, travik.exe and the
# test programs for 32-bit Windows (preset `windows`), runs every test program
# under Wine in a 32-bit prefix made for the run, and checks travik.exe itself:
# its imports, its usage text byte for byte, the sample conversion against the
# Linux travik (same entries, contents, times and blocks), and a stub stamped
# through UpdateResourceA against one stamped by our own PE rewriter (pefile
# reads both).
#
#   tools/windows-test.sh           install what is missing, build, test
#
# Whatever the machine lacks (mingw-w64, Wine with its 32-bit part, GoogleTest
# built for mingw) is installed or built once, quietly. Every step that could
# wait on Wine has a time limit, and every failure says which step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/windows
DEPS=$ROOT/build/windows-deps
TOOLCHAIN=$ROOT/cmake/toolchain-mingw-i686.cmake

export WINEARCH=win32
export WINEPREFIX=$BUILD/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# No window may ever appear: without a display Wine answers window calls at once.
unset DISPLAY WAYLAND_DISPLAY

log() { printf '== windows: %s\n' "$*"; }
die() {
    printf '== windows: FAILED: %s\n' "$*" >&2
    exit 1
}
jobs() {
    local n
    n=$(nproc 2>/dev/null || echo 2)
    ((n > 8)) && n=8
    echo "$n"
}

# ---- what the machine needs ----

PACKAGES=(cmake ninja-build googletest g++-mingw-w64-i686 g++-mingw-w64-i686-posix
          binutils-mingw-w64-i686 wine wine32:i386 locales python3 python3-pefile)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

install_missing() {
    local missing=() sudo=""
    for p in "${PACKAGES[@]}"; do
        installed "$p" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    log "installing: ${missing[*]}"
    # wine32 is an i386 package.
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
    fi
    timeout 600 $sudo apt-get update -qq >/dev/null || die "apt-get update"
    DEBIAN_FRONTEND=noninteractive timeout 1200 $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null || die "apt-get install ${missing[*]}"
}

# GoogleTest from Debian's sources, built once with the same toolchain.
build_gtest() {
    local stamp=$DEPS/.built-with
    local want
    want=$(sha256sum "$TOOLCHAIN" | cut -c1-16)-$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)
    if [ -f "$DEPS/lib/cmake/GTest/GTestConfig.cmake" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
        return 0
    fi
    log "building GoogleTest for mingw-w64"
    rm -rf "$DEPS"
    {
        cmake -S /usr/src/googletest -B "$DEPS/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$DEPS" &&
            cmake --build "$DEPS/build" -j "$(jobs)" &&
            cmake --install "$DEPS/build"
    } >"$ROOT/build/windows-gtest.log" 2>&1 || die "GoogleTest build (see build/windows-gtest.log)"
    echo "$want" >"$stamp"
}

# ---- Wine ----

wine_ready=0
start_wine() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        log "making the 32-bit Wine prefix"
        mkdir -p "$WINEPREFIX"
        timeout 300 wineboot -i >/dev/null 2>&1 || die "wineboot -i (Wine prefix $WINEPREFIX)"
        timeout 120 wineserver -w || true
    fi
    # One persistent server for the whole run (stopped on exit): hundreds of
    # short test processes then start quickly. It also keeps Wine's own
    # background processes alive, which the first program starts: started by a
    # test, they would inherit its output pipe and CTest would wait for them.
    # (It fails when a server of this prefix is running already: that one
    # serves as well.)
    wineserver -p 2>/dev/null || true
    wine_ready=1
    # That first program, which also brings the prefix up to date if Wine
    # wants to, before test discovery starts its clock.
    timeout 300 wine cmd.exe /c exit >/dev/null 2>&1 || die "Wine does not start programs (prefix $WINEPREFIX)"
}
stop_wine() {
    if ((wine_ready)); then
        wineserver -k >/dev/null 2>&1 || true
    fi
}
trap stop_wine EXIT
trap 'exit 1' INT TERM HUP

# Runs a Windows program under Wine with a time limit; its exit code is kept.
run_exe() {
    local rc=0
    timeout 120 wine "$@" || rc=$?
    ((rc != 124)) || die "timed out: wine $*"
    return "$rc"
}

# ---- checks of travik.exe itself ----

check_usage() {
    local exe=$BUILD/app/travik.exe out rc expected
    out=$(mktemp -d)
    expected=$out/expected
    printf '%s' \
        $'Updates an exported Norvane Job .bin file to 6.9 SP3 compatibility.\r\n\r\n' \
        $'Travik.exe source destination\r\n\r\n' \
        $'If the destination file already exists, it will be overwritten.\r\n\r\n' \
        $'The destination file name may be the same as the source,\r\n' \
        $'in this case an in-place conversion will be performed.\r\n' >"$expected"
    local args
    for args in "" "only-one-argument"; do
        rc=0
        # shellcheck disable=SC2086
        run_exe "$exe" $args >"$out/stdout" 2>"$out/stderr" || rc=$?
        [ "$rc" -eq 1 ] || die "travik.exe ${args:-(no arguments)}: exit $rc, expected 1"
        cmp -s "$expected" "$out/stdout" || {
            diff <(od -c "$expected") <(od -c "$out/stdout") | head -20 >&2
            die "travik.exe ${args:-(no arguments)}: usage text differs"
        }
        [ ! -s "$out/stderr" ] || die "travik.exe ${args:-(no arguments)}: wrote to standard error"
    done
    rm -rf "$out"
    log "travik.exe usage text: byte for byte, exit 1"
}

check_imports() {
    # Nothing but Windows' own DLLs.
    local exe=$BUILD/app/travik.exe dll bad=()
    while read -r dll; do
        case "${dll,,}" in
        kernel32.dll | user32.dll | comdlg32.dll | msvcrt.dll | advapi32.dll | gdi32.dll | shell32.dll | \
            ole32.dll | oleaut32.dll | version.dll | ntdll.dll) ;;
        *) bad+=("$dll") ;;
        esac
    done < <(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
    ((${#bad[@]} == 0)) || die "travik.exe needs DLLs that Windows does not ship: ${bad[*]}"
    log "travik.exe imports only system DLLs"
}

# ---- main ----

mkdir -p "$ROOT/build"
install_missing
build_gtest

log "configure and build (preset windows)"
cmake --preset windows -DKEST_WARNINGS_AS_ERRORS=ON >"$ROOT/build/windows-configure.log" 2>&1 ||
    { tail -30 "$ROOT/build/windows-configure.log" >&2; die "configure (see build/windows-configure.log)"; }
cmake --build --preset windows -j "$(jobs)" || die "build"

check_imports
start_wine

status=0
log "test programs under Wine"
# Under load Wine itself now and then crashes a test program on its way out, after the
# test has passed (seen once in about a dozen runs: "[  PASSED  ]", then a segfault in
# the process's exit). A second run of that one test tells Wine's flake from ours: a
# test that fails twice is a failure, and the first failure stays in the log.
ctest --preset windows --repeat until-pass:2 || status=1

# The code-page-aware text functions, in a double-byte code page (Japanese,
# 932): Wine takes the process code page from the locale, which must exist
# for file names to be converted; a private copy is made with localedef. The
# tests skip themselves in a single-byte code page, so a skip here is a
# failure.
check_double_byte() {
    local exe=$BUILD/tests/kest_test_platform.exe log=$BUILD/double-byte.log rc=0
    local locales=$BUILD/locale
    [ -f "$exe" ] || return 0
    if [ ! -d "$locales/ja_JP.UTF-8" ]; then
        mkdir -p "$locales"
        localedef -i ja_JP -f UTF-8 "$locales/ja_JP.UTF-8" >/dev/null 2>&1 ||
            [ -d "$locales/ja_JP.UTF-8" ] || {
            printf '== windows: FAILED: localedef ja_JP.UTF-8 (package locales)\n' >&2
            return 1
        }
    fi
    LOCPATH=$locales LC_ALL=ja_JP.UTF-8 timeout 120 wine "$exe" --gtest_filter='*DoubleByte*' >"$log" 2>&1 || rc=$?
    if ((rc != 0)) || ! grep -q '^\[  PASSED  \] [1-9]' "$log" || grep -q '^\[  SKIPPED \]' "$log"; then
        cat "$log" >&2
        printf '== windows: FAILED: double-byte code page tests (code page 932)\n' >&2
        return 1
    fi
    log "double-byte code page tests (code page 932): $(grep -c '^\[       OK \]' "$log") passed"
}
check_double_byte || status=1

check_usage || status=1

# ---- the Windows build against the Linux build ----

LINUX=$ROOT/build/default
PYTHON=/usr/bin/python3 # Debian's, which has pefile

# The Linux programs the comparisons need, built if missing.
linux_tools() {
    if [ ! -f "$LINUX/build.ninja" ]; then
        cmake --preset default -DKEST_WARNINGS_AS_ERRORS=ON >"$ROOT/build/windows-linux-configure.log" 2>&1 ||
            { printf '== windows: FAILED: configure the default preset\n' >&2; return 1; }
    fi
    cmake --build --preset default -j "$(jobs)" --target travik job-dump stamp-stub kest_test_stub >/dev/null ||
        { printf '== windows: FAILED: build the Linux travik, job-dump and stamp-stub\n' >&2; return 1; }
}

fail() {
    printf '== windows: FAILED: %s\n' "$*" >&2
    return 1
}

# The sample job file converted by travik.exe under Wine and by the Linux
# travik: the same entries, contents, sizes, attributes, last-access and
# last-write times and block payloads. Wine reports the last-write time as the
# creation time, so creation times are left out of the comparison.
check_end_to_end() {
    local sample=$ROOT/examples/sample-job.bin dir=$BUILD/e2e rc=0
    [ -f "$sample" ] || fail "examples/sample-job.bin is missing" || return 1
    rm -rf "$dir"
    mkdir -p "$dir/linux" "$dir/windows" "$dir/tmp"
    TMPDIR=$dir/tmp "$LINUX/app/travik" "$sample" "$dir/linux/sample-job.bin" >"$dir/linux.out" 2>&1 || rc=$?
    ((rc == 0)) || { cat "$dir/linux.out" >&2; fail "Linux travik: exit $rc"; return 1; }
    run_exe "$BUILD/app/travik.exe" "$sample" "$dir/windows/sample-job.bin" >"$dir/windows.out" 2>&1 || rc=$?
    ((rc == 0)) || { cat "$dir/windows.out" >&2; fail "travik.exe: exit $rc"; return 1; }
    local side
    for side in linux windows; do
        "$LINUX/tools/job-dump" "$dir/$side/sample-job.bin" >"$dir/$side.dump" ||
            { fail "job-dump cannot read the $side result"; return 1; }
        grep -v '^  creation ' "$dir/$side.dump" >"$dir/$side.compared"
    done
    if ! cmp -s "$dir/linux.compared" "$dir/windows.compared"; then
        diff "$dir/linux.compared" "$dir/windows.compared" | head -20 >&2
        fail "travik.exe and the Linux travik wrote different archives (see $dir)"
        return 1
    fi
    local entries blocks
    entries=$(grep -c '^entry ' "$dir/linux.dump")
    blocks=$(grep -c '^  block ' "$dir/linux.dump")
    ((entries > 0)) || { fail "the converted sample holds no entry"; return 1; }
    log "end to end: travik.exe and the Linux travik agree on $entries entries, $blocks blocks"
}

# One stub stamped through the system's UpdateResourceA (stamp-stub.exe under
# Wine) and by our own PE rewriter (the Linux stamp-stub): the same version
# resource bytes, read back by pefile.
check_resources() {
    local stub=$LINUX/stub/kest_stub.exe dir=$BUILD/stamp rc=0
    [ -f "$stub" ] || { fail "no test stub ($stub)"; return 1; }
    rm -rf "$dir"
    mkdir -p "$dir"
    "$LINUX/tools/stamp-stub" "$stub" "$dir/linux.exe" || { fail "Linux stamp-stub"; return 1; }
    run_exe "$BUILD/tools/stamp-stub.exe" "$stub" "$dir/windows.exe" >"$dir/windows.out" 2>&1 || rc=$?
    ((rc == 0)) || { cat "$dir/windows.out" >&2; fail "stamp-stub.exe: exit $rc"; return 1; }
    local out
    out=$("$PYTHON" "$ROOT/tools/pe_version_bytes.py" "$dir/linux.exe" "$dir/windows.exe" "$stub" 2>&1) ||
        { printf '%s\n' "$out" >&2; fail "version resources of the two stamped stubs"; return 1; }
    log "resources: UpdateResourceA and our PE rewriter wrote the same ${out#version resources: }"
}

if linux_tools; then
    check_end_to_end || status=1
    "$ROOT/tools/wine-kest-test.sh" "$BUILD" "$LINUX" || status=1
    check_resources || status=1
    "$ROOT/tools/wine-sfx-test.sh" "$LINUX" "$BUILD/sfx" || status=1
else
    status=1
fi

if ((status != 0)); then
    die "some checks failed (see above)"
fi
log "all checks passed"
