#!/usr/bin/env bash
# The Windows build under Wine: cross-compiles the library, travik.exe and the
# test programs for 32-bit Windows (preset `windows`), runs every test program
# under Wine in a 32-bit prefix made for the run, and checks travik.exe itself.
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
ctest --preset windows || status=1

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

if ((status != 0)); then
    die "some checks failed (see above)"
fi
log "all checks passed"
