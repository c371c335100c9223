#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan + UBSan) and runs
# each one for the given number of seconds (default 10) on its seed corpus.
#   tools/fuzz-smoke.sh [seconds]
# A crash, a leak, a sanitizer report or a time-out fails the run. Each line gives the
# target's runs and its executions per second.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
# The targets write small files on every run: their scratch folders go to a memory file
# system where there is one.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
if ! command -v clang++ >/dev/null; then
    echo "clang++ not found: fuzz targets skipped" >&2
    exit 0
fi
# Build output is held back and shown only when the build fails.
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! { cmake --preset fuzz -DKEST_WARNINGS_AS_ERRORS=ON && cmake --build --preset fuzz -j "$(nproc)"; } >"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "fuzz targets: build failed" >&2
    exit 1
fi
status=0
shopt -s nullglob
for bin in build/fuzz/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    corpus=fuzz/corpus/$name
    work=$(mktemp -d)
    seeds=()
    [ -d "$corpus" ] && seeds=("$corpus")
    if "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | awk '{print $2}')
        rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/log" | awk '{print $2}')
        printf '%-32s ok   %s runs, %s/s\n' "$name" "$runs" "$rate"
    else
        printf '%-32s FAIL (log follows)\n' "$name"
        tail -n 40 "$work/log"
        status=1
    fi
    rm -rf "$work"
done
exit "$status"
