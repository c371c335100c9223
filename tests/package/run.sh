#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix and uses it the
# ways another program does:
#  - find_package(kest) with CMake: builds the consumer and runs it;
#  - pkg-config: one include folder and the flags the headers need, so that
#    `c++ x.cpp $(pkg-config --cflags --libs kest)` builds with no other flag;
#    every installed header includes the others as <kest/...>;
#  - the bash completion and kest(1) name every option that each command's --help
#    shows, and travik(1) every exit code of the README's table.
#   run.sh <build-dir> <source-dir>
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    printf 'FAILED: %s\n' "$*" >&2
    exit 1
}
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
export LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64:${LD_LIBRARY_PATH:-}"

# CMake.
cmake -S "$src/tests/package" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
mkdir -p "$work/run"
"$work/consumer/consumer" "$work/run"

# pkg-config.
pc=$(find "$prefix" -name kest.pc | head -n 1)
[ -n "$pc" ] || fail "kest.pc is not installed"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
read -r -a includes <<<"$(pkg-config --cflags-only-I kest)"
if [ "${#includes[@]}" -ne 1 ] || [ "$(realpath -m "${includes[0]#-I}")" != "$(realpath "$prefix/include")" ]; then
    fail "pkg-config --cflags-only-I kest gives '${includes[*]}', not one folder $prefix/include"
fi
quoted=$(grep -rl '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$prefix/include" || true)
[ -z "$quoted" ] || fail "installed headers with a quoted include: $quoted"
# Every installed header at once, with the pkg-config flags only.
(cd "$prefix/include" && find kest -name '*.h' | sort | sed 's|.*|#include <&>|') >"$work/all.cpp"
echo 'int main() { return 0; }' >>"$work/all.cpp"
# shellcheck disable=SC2046
c++ -o "$work/all" "$work/all.cpp" $(pkg-config --cflags --libs kest) ||
    fail "the installed headers do not compile with the pkg-config flags alone"
# shellcheck disable=SC2046
c++ -o "$work/pc-consumer" "$src/tests/package/pkgconfig_consumer.cpp" $(pkg-config --cflags --libs kest) ||
    fail "the pkg-config consumer does not build"
out=$("$work/pc-consumer" "$src/examples/sample-job.bin") || fail "pkg-config consumer: $out"
[ "${out%% *}" = "$(pkg-config --modversion kest)" ] || fail "pkg-config consumer: $out"

# bash completion: each option of each command's --help is offered after "kest CMD -".
completion=$prefix/share/bash-completion/completions/kest
[ -f "$completion" ] || fail "the bash completion is not installed"
kest=$prefix/bin/kest
commands=$("$kest" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "no commands in kest --help"
for cmd in $commands; do
    offered=$(bash -c '
        source "$1"
        COMP_WORDS=(kest "$2" -)
        COMP_CWORD=2
        _kest
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$cmd")
    for opt in $("$kest" "$cmd" --help | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' | tr -d ' ,' | sort -u); do
        grep -qx -- "$opt" <<<"$offered" || fail "completion of 'kest $cmd -' lacks $opt"
    done
done
# The manual pages.
man1=$prefix/share/man/man1
for cmd in $commands; do
    for opt in $("$kest" "$cmd" --help | grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' | tr -d ' ,' | sort -u); do
        grep -qF -- "${opt//-/\\-}" "$man1/kest.1" || fail "kest(1) does not name $opt of $cmd"
    done
    grep -qE "^\.SS \"$cmd( |\")" "$man1/kest.1" || fail "kest(1) has no section for $cmd"
done
for code in $(sed -n '/^### Exit codes$/,/^#/p' "$src/README.md" | grep -oE '^\| [0-9]+ ' | tr -d '| '); do
    grep -qx "\.B $code" "$man1/travik.1" || fail "travik(1) does not list exit code $code"
done
offered=$(bash -c 'source "$1"; COMP_WORDS=(kest ""); COMP_CWORD=1; _kest; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion")
for cmd in $commands; do
    grep -qx -- "$cmd" <<<"$offered" || fail "completion of 'kest ' lacks the command $cmd"
done
echo "installed package: CMake and pkg-config consumers, headers, completion"
