#!/usr/bin/env bash
# Peak memory (maximum resident set size, /usr/bin/time -v) of kest's read-only commands
# on a job file of ENTRIES entries whose descriptors all share one data area, and of
# kest compare on two archives that hold one table of TABLE_MB megabytes each (real
# data: the shared libraries of this machine, in current-format blocks).
#
#   tools/measure-read-memory.sh [ENTRIES=320000] [TABLE_MB=300] [KEST=build/default/app/kest/kest]
#
# Prints one line per command: its exit code and its peak resident set size in MB.
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-320000}
table_mb=${2:-300}
kest=${3:-$PWD/build/default/app/kest/kest}
maker=$PWD/build/default/tools/make-shared-area-job
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Real data for the shared area and for the table: library code, not one repeated file.
(cat /usr/lib/x86_64-linux-gnu/*.so* 2>/dev/null || true) | head -c $((40 * 1024)) >"$work/area"
"$maker" "$work/many.bin" "$entries" "$work/area"

peak() { # label, then the command
    local label=$1
    shift
    local rc=0
    /usr/bin/time -v "$@" >/dev/null 2>"$work/time" || rc=$?
    local kb
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
    printf '%-28s exit %d  peak %7.1f MB\n' "$label" "$rc" "$(echo "$kb / 1024" | bc -l)"
}

peak "list" "$kest" list "$work/many.bin"
peak "list --json" "$kest" list --json "$work/many.bin"
peak "list --all --json" "$kest" list --all --json "$work/many.bin"
peak "test" "$kest" test "$work/many.bin"
peak "test --json" "$kest" test --json "$work/many.bin"
peak "info" "$kest" info "$work/many.bin"
peak "info --json" "$kest" info --json "$work/many.bin"

if [ "$table_mb" -gt 0 ]; then
    (cat /usr/lib/x86_64-linux-gnu/*.so* 2>/dev/null || true) | head -c $((table_mb * 1024 * 1024)) >"$work/table"
    "$maker" "$work/a.bin" 1 "$work/table" >/dev/null
    cp "$work/a.bin" "$work/b.bin"
    peak "compare (${table_mb} MB table)" "$kest" compare "$work/a.bin" "$work/b.bin"
    peak "compare --json" "$kest" compare --json "$work/a.bin" "$work/b.bin"
fi
