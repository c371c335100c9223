#!/usr/bin/env python3
"""Checks the installed headers listed in cmake/public-headers.txt.

- Each one exists and includes only headers of the list (or of the standard
  library), so that the installed tree builds on its own.
- None is a tool helper of the project's own programs or a test seam: those are
  internal, and another program never gets them.
- Nothing declared in one needs an unexported symbol: a function declared at
  namespace scope is KEST_API (or inline/constexpr), and a class or struct that
  declares member functions defined elsewhere is KEST_API.

The scan is line-based and fits how these headers are written (clang-format,
declarations at the left margin); it is a guard, not a C++ parser.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
OPEN_TYPE = re.compile(r"^(class|struct)\s+(KEST_API\s+)?(\w+)[^;]*\{\s*$")
# What travik and kest use beside the library's interface (terminal, start-up, the file
# system, run locks, interruption with its test hook, processors, locks and the tick counter,
# text conversion, bytes, resources).
TOOL_HELPERS = {f"platform/{name}.h" for name in (
    "Bytes", "Console", "FileSystem", "Interrupt", "Processors", "Resources", "RunLock", "Startup",
    "Sync", "Terminal", "TerminalInput", "Text")}
SKIP = ("KEST_API", "inline", "constexpr", "template", "static_assert", "using", "typedef",
        "namespace", "#", "//", "}", "enum", "friend", "[[", "public:", "protected:", "private:")


def public_headers():
    lines = (ROOT / "cmake" / "public-headers.txt").read_text(encoding="utf-8").splitlines()
    return [l.strip() for l in lines if l.strip() and not l.lstrip().startswith("#")]


def statements(text):
    """Top-level lines joined into statements that end with ';' or '{'."""
    current = []
    for line in text.splitlines():
        if not current and (not line or line[0].isspace() or line.startswith(SKIP)):
            yield None, line
            continue
        current.append(line.strip())
        if line.rstrip().endswith((";", "{", "}")):
            yield " ".join(current), line
            current = []


def check(header, listed, problems):
    path = ROOT / header
    if not path.is_file():
        problems.append(f"{header}: listed but missing")
        return
    text = path.read_text(encoding="utf-8")
    for number, line in enumerate(text.splitlines(), 1):
        match = INCLUDE.match(line)
        if match and match.group(1) not in listed:
            problems.append(f"{header}:{number}: includes {match.group(1)}, which is not installed")
    # Free functions at the left margin.
    for statement, _ in statements(text):
        if statement and "(" in statement and statement.endswith(";") and not OPEN_TYPE.match(statement):
            if not statement.startswith(SKIP) and "=" not in statement.split("(")[0]:
                problems.append(f"{header}: not exported: {statement[:90]}")
    # Types whose member functions are defined out of line.
    lines = text.splitlines()
    for i, line in enumerate(lines):
        match = OPEN_TYPE.match(line)
        if not match or match.group(2):
            continue
        depth = 0
        for body in lines[i:]:
            depth += body.count("{") - body.count("}")
            stripped = body.strip()
            if (body is not line and stripped.endswith(");") and "(" in stripped and "{" not in stripped
                    and "= delete" not in stripped and "= default" not in stripped
                    and not stripped.startswith(("//", "static_assert", "using", "friend"))):
                problems.append(f"{header}:{i + 1}: {match.group(1)} {match.group(3)} declares "
                                f"out-of-line members but is not KEST_API: {stripped[:60]}")
                break
            if depth <= 0 and body is not line:
                break


def main():
    listed = set(public_headers())
    problems = []
    for header in sorted(listed):
        if header in TOOL_HELPERS or "/seam/" in header:
            problems.append(f"{header}: a tool helper or test seam, never installed")
        check(header, listed, problems)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-public-headers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
