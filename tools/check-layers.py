#!/usr/bin/env python3
"""Checks that the library folders include only the folders below them.

The allowed folder edges are the block between the "layers:begin" and
"layers:end" markers of docs/README.md, one "from -> to to ..." line each.
Every `#include "..."` of app/ and the library folders is resolved to a
folder (a bare name is the including file's own folder); any edge not in
that list fails the run.

    tools/check-layers.py           check, print the offending includes
    tools/check-layers.py --graph   also print the folder include graph
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["app", "ops", "packager", "archive", "media", "sfx", "compress", "platform"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = {".h", ".hpp", ".cpp", ".c", ".inc", ".rc"}


def allowed_edges():
    text = (ROOT / "docs" / "README.md").read_text(encoding="utf-8")
    block = re.search(r"layers:begin(.*?)layers:end", text, re.S)
    if not block:
        sys.exit("docs/README.md: no layers:begin / layers:end block")
    edges = {}
    for line in block.group(1).splitlines():
        if "->" not in line:
            continue
        left, right = line.split("->", 1)
        edges[left.strip()] = set(right.split())
    return edges


def main():
    show_graph = "--graph" in sys.argv[1:]
    allowed = allowed_edges()
    graph, bad = {}, []
    for top in FOLDERS:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            rel = path.relative_to(ROOT)
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                first = target.split("/", 1)[0] if "/" in target else top
                if first not in FOLDERS:
                    # Relative to the including file's folder (app/kest/Open.h, posix/...).
                    first = top
                if first == top:
                    continue
                graph[(top, first)] = graph.get((top, first), 0) + 1
                if first not in allowed.get(top, set()):
                    bad.append(f"{rel}:{number}: {top} -> {first} ({target})")
    if show_graph:
        for (src, dst), count in sorted(graph.items(), key=lambda e: (FOLDERS.index(e[0][0]), FOLDERS.index(e[0][1]))):
            mark = "" if dst in allowed.get(src, set()) else "   <-- not allowed"
            print(f"{src:>9} -> {dst:<9} {count:3d}{mark}")
    for line in bad:
        print(line, file=sys.stderr)
    if bad:
        print(f"check-layers: {len(bad)} include(s) break the layers of docs/README.md", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
