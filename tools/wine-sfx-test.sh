#!/usr/bin/env bash
# The real self-extracting stub under Wine, on archives made by the Linux build:
# extraction with -o DIR (every file byte for byte, write and access times kept),
# the program beside itself with no argument (existing files kept and listed),
# -l against the Linux build's listing, -t, a cut and a damaged copy (nonzero exit,
# a message, nothing written outside DIR), a spanned archive with its volumes beside
# it (and one volume missing), a path the code page cannot write (the short name),
# the version resource as pefile reads it, the stub's size and imports, and an
# archive made by `kest create --sfx` with the default stub.
#
#   tools/wine-sfx-test.sh [LINUX_BUILD [WORK_DIR]]
#
# Called by tools/windows-test.sh, which installs Wine and runs its server; run
# alone it uses the prefix in $WINEPREFIX (default build/windows/wineprefix). Every
# Wine step has a time limit and reads standard input from /dev/null.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LINUX=$(realpath -m "${1:-$ROOT/build/default}")
WORK=$(realpath -m "${2:-$ROOT/build/windows/sfx}")
PYTHON=/usr/bin/python3 # Debian's, which has pefile

export WINEARCH=win32
export WINEPREFIX=${WINEPREFIX:-$ROOT/build/windows/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

log() { printf '== sfx: %s\n' "$*"; }
failures=0
fail() {
    printf '== sfx: FAILED: %s\n' "$*" >&2
    failures=$((failures + 1))
}
die() {
    printf '== sfx: FAILED: %s\n' "$*" >&2
    exit 1
}

# A path as Wine's drive Z: (the Unix root) shows it.
wpath() {
    local p=$1
    printf 'Z:%s' "${p//\//\\}"
}

# Runs `wine PROGRAM ARGS...` in the current directory with a time limit, no
# input, its output in $WORK/out and $WORK/err; the exit code is kept in $rc.
rc=0
run() {
    rc=0
    timeout 120 wine "$@" </dev/null >"$WORK/out" 2>"$WORK/err" || rc=$?
    ((rc != 124)) || die "timed out: wine $*"
    tr -d '\r' <"$WORK/out" >"$WORK/out.txt"
    tr -d '\r' <"$WORK/err" >"$WORK/err.txt"
}

# Every path below $1, with its kind, sorted: what a run may not change outside DIR.
snapshot() {
    (cd "$1" && find . -path ./out -prune -o -printf '%y %p\n' | sort)
}

# ---- the Linux programs ----

(cd "$ROOT" && timeout 1800 cmake --build --preset default -j 8 --target sfx-tool kest_sfx_stub >/dev/null) ||
    die "build the Linux sfx-tool and the stub"
STUB=$LINUX/sfx-stub/kest_sfx.exe
TOOL=$LINUX/tools/sfx-tool
KEST=$LINUX/app/kest/kest
[ -f "$STUB" ] || die "no stub was built ($STUB): is mingw-w64 installed?"

size=$(stat -c %s "$STUB")
log "stub: $STUB, $size bytes ($((size / 1024)) KiB)"
((size < 512 * 1024)) || fail "the stub is $size bytes, not under 512 KiB"
bad_dlls=$(i686-w64-mingw32-objdump -p "$STUB" | sed -n 's/^\s*DLL Name: //p' |
    grep -viE '^(kernel32|user32|comdlg32|msvcrt|advapi32|gdi32|shell32|ole32|oleaut32|version|ntdll)\.dll$' || true)
[ -z "$bad_dlls" ] || fail "the stub needs DLLs that Windows does not ship: $bad_dlls"

# ---- the files ----

rm -rf "$WORK"
mkdir -p "$WORK/src/sub/deeper" "$WORK/run"
cat "$ROOT/docs/sfx.md" "$ROOT/README.md" "$ROOT/platform/posix/PeResources.cpp" | head -c 300000 >"$WORK/src/notes.txt"
cp "$TOOL" "$WORK/src/sub/program.bin"
cp "$ROOT/examples/sample-job.bin" "$WORK/src/sub/deeper/job.bin"
head -c 70000 /dev/urandom >"$WORK/src/sub/noise.bin"
: >"$WORK/src/empty.txt"
printf 'a file with a space in its name\n' >"$WORK/src/with space.txt"
FILES=(notes.txt sub/program.bin sub/deeper/job.bin sub/noise.bin empty.txt "with space.txt")
n=0
for f in "${FILES[@]}"; do
    n=$((n + 1))
    # Access later than write, so that reading the file does not move its access time.
    touch -m -d "2021-03-0$n 05:06:07.123456${n}" "$WORK/src/$f"
    touch -a -d "2022-01-0$n 03:04:05.765432${n}" "$WORK/src/$f"
done
times_of() { (cd "$1" && for f in "${FILES[@]}"; do stat -c '%n|%y|%x' "$f"; done); }
times_of "$WORK/src" >"$WORK/src.times"

timeout 300 "$TOOL" create "$WORK/a.exe" -s CompanyName="Wine check" -s FileVersion=2.5.0.17 \
    -s ProductName="Self-extracting test" -C "$WORK/src" "${FILES[@]}" || die "sfx-tool create"
timeout 300 "$TOOL" list "$WORK/a.exe" >"$WORK/linux.list" || die "sfx-tool list"
mkdir -p "$WORK/span"
(cd "$WORK/span" && timeout 300 "$TOOL" create span.exe -v 250000 -C "$WORK/src" "${FILES[@]}") || die "sfx-tool create -v"
if [ -x "$KEST" ] && "$KEST" create --help 2>/dev/null | grep -q -- '--sfx'; then
    timeout 300 "$KEST" create --sfx "$WORK/k.exe" -C "$WORK/src" "${FILES[@]}" >/dev/null || fail "kest create --sfx"
fi
# Making the archives must not have changed the source times (they are compared below).
times_of "$WORK/src" | cmp -s - "$WORK/src.times" || die "making the archives changed the source times"

same_tree() { # SRC DIR: every file with the same times and byte for byte
    local f ok=1
    # The times first: reading a file may move its access time.
    if ! times_of "$2" | cmp -s - "$WORK/src.times"; then
        diff "$WORK/src.times" <(times_of "$2") | head -10 >&2
        fail "write or access times not kept in $2"
        ok=0
    fi
    for f in "${FILES[@]}"; do
        cmp -s "$1/$f" "$2/$f" || { fail "$2/$f differs from the source"; ok=0; }
    done
    ((ok))
}

cd "$WORK/run"
cp "$WORK/a.exe" setup.exe

# ---- -o DIR ----
before=$(snapshot "$WORK/run")
run setup.exe -o "$(wpath "$WORK/run/out")"
if ((rc != 0)); then
    cat "$WORK/err.txt" >&2
    fail "setup.exe -o DIR: exit $rc"
elif same_tree "$WORK/src" "$WORK/run/out"; then
    log "-o DIR: ${#FILES[@]} files byte for byte, write and access times kept"
fi
[ "$before" = "$(snapshot "$WORK/run")" ] || fail "-o DIR wrote outside DIR"
grep -q "^6 files extracted to " "$WORK/out.txt" || fail "-o DIR: no closing line: $(cat "$WORK/out.txt")"

# ---- no argument: beside the program, existing files kept and listed ----
rm -rf out
run setup.exe
if ((rc != 0)) || ! same_tree "$WORK/src" "$WORK/run/setup"; then
    cat "$WORK/err.txt" >&2
    fail "setup.exe without arguments: exit $rc or files differ"
else
    log "no argument: extracted into the folder setup beside the program"
fi
printf 'mine\n' >setup/notes.txt
run setup.exe
if ((rc != 0)) || [ "$(cat setup/notes.txt)" != mine ] ||
    ! grep -q "^Kept ${#FILES[@]} existing files (not replaced):" "$WORK/out.txt" ||
    ! grep -q 'setup\\notes.txt$' "$WORK/out.txt"; then
    cat "$WORK/out.txt" "$WORK/err.txt" >&2
    fail "existing files without console input: not kept and listed (exit $rc)"
else
    log "existing files kept and listed when no one can be asked"
fi
run setup.exe -y -q
{ ((rc == 0)) && cmp -s "$WORK/src/notes.txt" setup/notes.txt && [ ! -s "$WORK/out.txt" ]; } ||
    fail "-y -q: exit $rc, file not replaced or output not quiet"
printf 'mine\n' >setup/notes.txt
run setup.exe -k
{ ((rc == 0)) && [ "$(cat setup/notes.txt)" = mine ] && ! grep -q '^Kept' "$WORK/out.txt"; } ||
    fail "-k: exit $rc, the file was replaced or kept files were listed"
run setup.exe --overwrite -q
{ ((rc == 0)) && cmp -s "$WORK/src/notes.txt" setup/notes.txt; } ||
    fail "--overwrite: exit $rc or the file was not replaced"
run setup.exe -y -k
((rc == 1)) || fail "-y -k: exit $rc, expected 1"
run setup.exe --help
{ ((rc == 0)) && grep -q -- '-k, --keep' "$WORK/out.txt"; } || fail "--help: exit $rc"
log "-k keeps without a word, --overwrite replaces, -y with -k is refused, --help"
ls -A setup | grep -q '^\.kest-part-' && fail "a private file was left in setup"
rm -rf setup

# ---- a program named only dots before its extension: the folder "extracted" ----
cp setup.exe ..exe
run ..exe -q
if ((rc != 0)) || ! same_tree "$WORK/src" "$WORK/run/extracted"; then
    cat "$WORK/err.txt" >&2
    fail "..exe: exit $rc, or not extracted into the folder extracted"
else
    log "a program named ..exe extracts into the folder extracted beside it"
fi
rm -rf extracted ..exe

# ---- -l and -t ----
run setup.exe -l
if ((rc != 0)) || ! cmp -s "$WORK/linux.list" "$WORK/out.txt"; then
    diff "$WORK/linux.list" "$WORK/out.txt" | head -10 >&2
    fail "-l: exit $rc or not the Linux build's listing"
else
    log "-l: the Linux build's listing, line for line ($(($(wc -l <"$WORK/out.txt") - 3)) entries)"
fi
run setup.exe -t
if ((rc != 0)) || [ "$(grep -c '^  OK      ' "$WORK/out.txt")" -ne ${#FILES[@]} ] ||
    ! grep -q '^6 entries tested, all sound.$' "$WORK/out.txt"; then
    cat "$WORK/out.txt" "$WORK/err.txt" >&2
    fail "-t: exit $rc"
else
    log "-t: ${#FILES[@]} entries sound"
fi
run setup.exe -h
{ ((rc == 0)) && grep -q '^Usage: setup.exe' "$WORK/out.txt"; } || fail "-h: exit $rc"
run setup.exe -x
{ ((rc == 1)) && grep -q 'unknown option -x' "$WORK/err.txt"; } || fail "-x: exit $rc, expected 1"

# ---- cut and damaged copies ----
whole=$(stat -c %s setup.exe)
head -c $((whole * 2 / 3)) setup.exe >cut.exe
# Damage the bit stream behind the third framed block's magic (21 17 36 DC) in the
# archive, which starts at the container (the stub's own code holds the bytes too).
cp setup.exe damaged.exe
"$PYTHON" - damaged.exe <<'EOF' || die "damaging the copy"
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
at = int.from_bytes(data[18:20], "little") * 1024
for _ in range(3):
    at = data.index(b"\x21\x17\x36\xdc", at + 1)
data[at + 8:at + 400] = b"\xff" * 392
open(path, "wb").write(data)
EOF
for copy in cut damaged; do
    rm -rf out
    before=$(snapshot "$WORK/run")
    run "$copy.exe" -o "$(wpath "$WORK/run/out")"
    if ((rc == 0)) || [ ! -s "$WORK/err.txt" ]; then
        fail "$copy copy: exit $rc without a message"
    else
        log "$copy copy: exit $rc, $(head -1 "$WORK/err.txt")"
    fi
    [ "$before" = "$(snapshot "$WORK/run")" ] || fail "$copy copy: something was written outside DIR"
    # With -y over files that are there: each one is either the whole entry or still
    # the file that was there, never a part.
    for f in "${FILES[@]}"; do
        mkdir -p "out/$(dirname "$f")"
        printf 'mine\n' >"out/$f"
    done
    run "$copy.exe" -y -o "$(wpath "$WORK/run/out")"
    for f in "${FILES[@]}"; do
        if ! cmp -s "$WORK/src/$f" "out/$f" && [ "$(cat "out/$f")" != mine ]; then
            fail "$copy copy -y: out/$f is neither the entry nor the file that was there"
        fi
    done
    find out -name '.kest-part-*' | grep -q . && fail "$copy copy -y: a private file was left"
    run "$copy.exe" -t
    { ((rc != 0)) && [ -s "$WORK/err.txt" ]; } || fail "$copy copy -t: exit $rc without a message"
done
rm -rf out cut.exe damaged.exe

# ---- a path that the code page cannot write: the short (8.3) name ----
cp setup.exe "$WORK/run/архив.exe"
run "$(wpath "$WORK/run/архив.exe")" -h
# The help names the program as the library got its path: the short name.
grep -q '^Usage: [^ ]*~[^ ]*\.EXE ' "$WORK/out.txt" ||
    fail "a program named in Cyrillic letters (outside code page 1252) is not known by its short name: $(sed -n 3p "$WORK/out.txt")"
run "$(wpath "$WORK/run/архив.exe")" -t
if ((rc != 0)); then
    cat "$WORK/err.txt" >&2
    fail "a program whose path the code page cannot write: exit $rc"
else
    log "program named in characters outside the code page: read through its short name"
fi
rm -f "$WORK/run/архив.exe"

# ---- spanned ----
volumes=$(find "$WORK/span" -name 'span.[0-9]*' | wc -l)
cd "$WORK/span"
run span.exe -o "$(wpath "$WORK/span/out")"
if ((rc != 0)) || ! same_tree "$WORK/src" "$WORK/span/out"; then
    cat "$WORK/err.txt" >&2
    fail "spanned archive with $volumes volumes beside it: exit $rc"
else
    log "spanned: span.exe and $volumes volume files beside it, every file byte for byte"
fi
rm -rf out
mv span.2 span.2.away
run span.exe -o "$(wpath "$WORK/span/out")"
{ ((rc != 0)) && [ -s "$WORK/err.txt" ]; } || fail "spanned, a volume missing: exit $rc without a message"
log "spanned, span.2 missing: exit $rc, $(head -1 "$WORK/err.txt")"
mv span.2.away span.2
cd "$WORK"

# ---- the version resource as pefile reads it ----
dump=$("$PYTHON" "$ROOT/tests/sfx/pe_version_dump.py" "$WORK/a.exe") || die "pefile cannot read a.exe"
expected=$'string CompanyName=Wine check\nstring FileVersion=2.5.0.17\nstring ProductName=Self-extracting test'
if [ "$(grep '^string ' <<<"$dump")" != "$expected" ] || ! grep -qx 'FileVersionMS 0x20005' <<<"$dump" ||
    ! grep -qx 'FileVersionLS 0x11' <<<"$dump" || ! grep -qx 'translation 0x0409 0x04b0' <<<"$dump"; then
    printf '%s\n' "$dump" | grep -v '^relocation' >&2
    fail "pefile does not read the stamped version resource"
else
    log "pefile reads the stamped version resource: three strings, file version 2.5.0.17"
fi

# ---- kest create --sfx, with the default stub ----
if [ -f "$WORK/k.exe" ]; then
    cd "$WORK"
    run k.exe -o "$(wpath "$WORK/k")"
    if ((rc != 0)) || ! same_tree "$WORK/src" "$WORK/k"; then
        fail "kest create --sfx: the archive does not extract under Wine (exit $rc)"
    else
        log "kest create --sfx (the default stub): extracts under Wine"
    fi
fi

if ((failures != 0)); then
    die "$failures check(s) of the self-extracting stub failed"
fi
log "all checks of the self-extracting stub passed"
