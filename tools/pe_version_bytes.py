#!/usr/bin/python3
"""Compares the version resources (RT_VERSION) of PE files, read by pefile.

    pe_version_bytes.py STAMPED_A STAMPED_B ORIGINAL

Exit 0 when A and B hold the same version resources (id, language and every
byte) and those differ from ORIGINAL's, so a stamp really happened; else 1,
with what differs."""
import sys

import pefile

RT_VERSION = 16


def version_resources(path):
    pe = pefile.PE(path)
    found = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if rtype.id != RT_VERSION:
            continue
        for name in rtype.directory.entries:
            for lang in name.directory.entries:
                entry = lang.data.struct
                found.append((name.id, lang.id, pe.get_data(entry.OffsetToData, entry.Size)))
    return found


def describe(resources):
    return ", ".join("id %s language 0x%x: %d bytes" % (i, l, len(d)) for i, l, d in resources) or "none"


def main(a_path, b_path, original_path):
    a, b, original = (version_resources(p) for p in (a_path, b_path, original_path))
    print("version resources:", describe(a))
    if not a:
        print("no version resource in", a_path)
        return 1
    if a != b:
        print("differ:", a_path, "has", describe(a), "and", b_path, "has", describe(b))
        for (ia, la, da), (ib, lb, db) in zip(a, b):
            for i, (x, y) in enumerate(zip(da, db)):
                if x != y:
                    print("first difference in id %s at byte %d" % (ia, i))
                    break
        return 1
    if a == original:
        print("the stamped files hold the original version resource: nothing was stamped")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
