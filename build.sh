#!/usr/bin/env bash
# Builds, converts the sample job file, and runs the tests.
#
#   ./build.sh sample   build if needed, then convert examples/sample-job.bin
#   ./build.sh test     install what is missing, build, run every test
#                       (normal build, sanitizer builds, fuzz smoke run, Windows build under Wine)
#   ./build.sh build    just build (default preset)
#
# Whatever the machine lacks is installed with apt-get (quietly, only once).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

# Debian packages the build and the tests need.
PACKAGES=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
          zlib1g-dev liblz4-dev libzstd-dev attr time python3 python3-pefile
          g++-mingw-w64-i686 binutils-mingw-w64-i686 libcli11-dev nlohmann-json3-dev pkg-config
          clang-format-14 universal-ctags)

# The formatter that checks the tracked sources against .clang-format.
CLANG_FORMAT=clang-format-14

log() { printf '== %s\n' "$*"; }

install_missing() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if ((${#missing[@]})); then
        log "installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

jobs() { nproc 2>/dev/null || echo 2; }

# Runs a command with its output held back; shows it when the command fails.
quietly() {
    local out rc=0
    out=$(mktemp)
    "$@" >"$out" 2>&1 || rc=$?
    if ((rc != 0)); then
        cat "$out" >&2
        printf '== failed (%d): %s\n' "$rc" "$*" >&2
    fi
    rm -f "$out"
    return "$rc"
}

build_preset() {
    local preset=$1; shift
    quietly cmake --preset "$preset" -DKEST_WARNINGS_AS_ERRORS=ON "$@"
    cmake --build --preset "$preset" -j "$(jobs)"
}

# Formatting and layering of the tracked sources.
check_sources() {
    local status=0
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 "$CLANG_FORMAT" --dry-run -Werror || status=1
    else
        echo "not a git work tree: format check skipped" >&2
    fi
    tools/check-layers.py || status=1
    tools/check-public-headers.py || status=1
    tools/check-sizes.py || status=1
    return "$status"
}

cmd_build() {
    install_missing
    build_preset default
}

# Builds only what the conversion and the README's examples need (the library, travik
# and kest), with the build's progress shown, then converts the sample job file.
cmd_sample() {
    install_missing
    if [ ! -f build/default/CMakeCache.txt ]; then
        log "configuring build/default"
        quietly cmake --preset default -DKEST_WARNINGS_AS_ERRORS=ON
    fi
    log "building the library, travik and kest ($(jobs) at once)"
    cmake --build --preset default --target travik kest_cli -j "$(jobs)"
    mkdir -p out
    log "converting examples/sample-job.bin to out/sample-job.bin"
    set +e
    build/default/app/travik examples/sample-job.bin out/sample-job.bin
    local rc=$?
    set -e
    printf '\n== travik exit code: %d\n' "$rc"
    log "the programs: build/default/app/travik and build/default/app/kest/kest; for this shell:"
    printf '   export PATH="%s/build/default/app:%s/build/default/app/kest:$PATH"\n' "$ROOT" "$ROOT"
    return "$rc"
}

cmd_test() {
    install_missing
    local status=0 logs=build/test-logs
    mkdir -p "$logs"
    log "formatting ($CLANG_FORMAT), layers, public headers and sizes"
    check_sources || status=1
    log "build and test: default preset"
    build_preset default
    ctest --preset default 2>&1 | tee "$logs/default.txt" || status=1
    log "the installed tree and its interface"
    tools/installed-kest-test.sh build/default || status=1
    log "build and test: asan preset (AddressSanitizer + UndefinedBehaviorSanitizer)"
    build_preset asan
    ctest --preset asan 2>&1 | tee "$logs/asan.txt" || status=1
    log "build and test: tsan preset (ThreadSanitizer, the packager tests)"
    build_preset tsan
    ctest --preset tsan 2>&1 | tee "$logs/tsan.txt" || status=1
    if [ -x tools/fuzz-smoke.sh ]; then
        log "fuzz targets: short run on the seed corpora"
        tools/fuzz-smoke.sh 10 || status=1
    fi
    if [ -x tools/windows-test.sh ]; then
        log "Windows build under Wine"
        tools/windows-test.sh 2>&1 | tee "$logs/windows.txt" || status=1
    fi
    log "summary"
    for f in "$logs"/default.txt "$logs"/asan.txt "$logs"/tsan.txt "$logs"/windows.txt; do
        [ -f "$f" ] || continue
        printf '%s: %s\n' "$(basename "$f" .txt)" "$(grep -E 'tests passed|tests failed out of' "$f" | tail -n 1)"
    done
    # The closing line is the CTest summary of the main suite.
    grep -E 'tests passed|tests failed out of' "$logs/default.txt" | tail -n 1
    return "$status"
}

case "${1:-}" in
    sample) cmd_sample ;;
    test) cmd_test ;;
    build) cmd_build ;;
    *) sed -n '2,9p' "$0"; exit 2 ;;
esac
