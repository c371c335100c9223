#!/usr/bin/env bash
# Writes job files for the batch-conversion benchmark: COUNT job files of about
# SIZE_MB megabytes each, every one holding the 40 job tables, made with
# `kest create` from real data (header text and shared-library code of this
# machine, a different slice per table and file).
#
#   tools/make-bench-jobs.sh OUTDIR [COUNT=64] [SIZE_MB=4] [KEST=build/default/app/kest/kest]
#
# The benchmark itself (docs/kest.md) is then
#   kest convert -j N -o OUT OUTDIR/*.bin
# against a shell loop of travik over the same files.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
out=${1:?output directory}
count=${2:-64}
size_mb=${3:-4}
kest=${4:-$ROOT/build/default/app/kest/kest}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The 40 table names, from the library's list.
mapfile -t names < <(grep -o '"~[^"]*"' "$ROOT/ops/JobTables.h" | tr -d '"')
((${#names[@]} == 40)) || { echo "expected 40 table names, found ${#names[@]}" >&2; exit 1; }

# A corpus of real bytes: text and machine code, about 3 parts text to 1 of code.
corpus=$work/corpus
find /usr/include -type f -name '*.h' -size -200k 2>/dev/null | sort | sed -n '1,3000p' | xargs cat >"$corpus"
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -name '*.so*' -type f -size +100k -size -4M 2>/dev/null |
    sort | sed -n '1,40p' | xargs cat >>"$corpus"
corpus_size=$(stat -c %s "$corpus")

python3 - "$corpus" "$corpus_size" "$work" "$count" "$size_mb" "${names[@]}" <<'PY'
import os, sys
corpus, size, work, count, size_mb = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
names = sys.argv[6:]
data = open(corpus, 'rb').read()
# Stored at a little under half their size: about 2.1 x SIZE_MB of tables per job file.
per_table = 21 * size_mb * 1024 * 1024 // (10 * len(names))
for j in range(count):
    d = os.path.join(work, 'job%02d' % j)
    os.makedirs(d)
    for t, name in enumerate(names):
        # Sizes vary around the mean; slices start at different places for every file.
        n = per_table // 2 + (per_table * ((t * 7 + j) % 11)) // 10
        start = ((j * 40 + t) * 7919 * 4096) % max(1, size - n)
        with open(os.path.join(d, name), 'wb') as f:
            f.write(data[start:start + n])
PY

for ((j = 0; j < count; j++)); do
    dir=$(printf '%s/job%02d' "$work" "$j")
    rm -f "$out/$(basename "$dir").bin"
    "$kest" -q create "$out/$(basename "$dir").bin" -C "$dir" "${names[@]}"
done
du -sh "$out"
