#!/usr/bin/python3
"""Prints the version resource of a PE file as an independent parser sees it.

Used by the sfx tests to check stamped stubs. One "name value" pair a line:
the fixed information, every string table entry, every translation, and
whether the file still parses cleanly and its checksum matches."""
import sys

import pefile


def main(path):
    pe = pefile.PE(path)
    # The share of zero bytes in a small program is no fault of the file.
    warnings = [w for w in pe.get_warnings() if not w.startswith("Byte 0x")]
    print("warnings", len(warnings))
    print("checksum", "ok" if pe.verify_checksum() else "bad")
    print("size_of_image", pe.OPTIONAL_HEADER.SizeOfImage)
    last = pe.sections[-1]
    print("image_end", last.VirtualAddress + max(last.Misc_VirtualSize, last.SizeOfRawData))
    for section in pe.sections:
        print("section", section.Name.rstrip(b"\0").decode(), hex(section.VirtualAddress),
              hex(section.Misc_VirtualSize), hex(section.PointerToRawData), hex(section.SizeOfRawData))
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for reloc in block.entries:
            if reloc.type != 0:
                print("relocation", hex(reloc.rva), reloc.type)
    fixed = pe.VS_FIXEDFILEINFO[0]
    for field in ("FileVersionMS", "FileVersionLS", "ProductVersionMS", "ProductVersionLS",
                  "FileFlagsMask", "FileFlags", "FileOS", "FileType"):
        print(field, hex(getattr(fixed, field)))
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                print("table", table.LangID.decode())
                for key, value in table.entries.items():
                    print("string", key.decode() + "=" + value.decode())
        elif info.Key == b"VarFileInfo":
            for var in info.Var:
                for pair in var.entry.values():
                    print("translation", pair)
    # Every language of RT_VERSION 1.
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == 16:
            for name in entry.directory.entries:
                for lang in name.directory.entries:
                    print("version_resource", name.id, hex(lang.id), lang.data.struct.Size)


if __name__ == "__main__":
    main(sys.argv[1])
