#!/usr/bin/env python3
"""Checks the size rule of the workflow, packager and program folders.

No function of ops/, packager/ or app/ runs over 150 lines, and no file there over
800. Function extents come from Universal Ctags (its "end" field); without ctags the
check says so and passes, since the compilers do not need it.

    tools/check-sizes.py            check, print what is too long
    tools/check-sizes.py --all      also list every function over 100 lines
"""
import json
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ["ops", "packager", "app"]
MAX_FUNCTION = 150
MAX_FILE = 800


def main():
    show_all = "--all" in sys.argv[1:]
    files = [p for top in FOLDERS for p in sorted((ROOT / top).rglob("*"))
             if p.suffix in {".cpp", ".h"} and p.is_file()]
    bad = []
    for path in files:
        count = len(path.read_text(encoding="utf-8", errors="replace").splitlines())
        if count > MAX_FILE:
            bad.append(f"{path.relative_to(ROOT)}: {count} lines (at most {MAX_FILE})")
    ctags = shutil.which("ctags-universal") or shutil.which("ctags")
    if not ctags:
        print("check-sizes: no Universal Ctags here; function lengths not checked", file=sys.stderr)
    else:
        out = subprocess.run([ctags, "--output-format=json", "--fields=+ne", "--kinds-C++=f",
                              "--extras=-F", "-f", "-", *map(str, files)],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            tag = json.loads(line)
            if tag.get("_type") != "tag" or "end" not in tag:
                continue
            length = tag["end"] - tag["line"] + 1
            where = f"{pathlib.Path(tag['path']).relative_to(ROOT)}:{tag['line']}"
            name = tag.get("scope", "") + ("::" if tag.get("scope") else "") + tag["name"]
            if length > MAX_FUNCTION:
                bad.append(f"{where}: {name} is {length} lines (at most {MAX_FUNCTION})")
            elif show_all and length > 100:
                print(f"{where}: {name} {length} lines")
    for line in bad:
        print(line, file=sys.stderr)
    if bad:
        print(f"check-sizes: {len(bad)} over the limits", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
