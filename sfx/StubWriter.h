// The executable part of a self-extracting archive.
//
// A self-extracting archive is a stub program followed by a container whose
// entry "KEDATA" holds the archive. These are the steps that make the stub part
// of such a file, in the order creation runs them: ExtractStubResource writes
// the stub from the application's resources (RT_RCDATA, 3000 by default),
// StampVersionInformation replaces the strings of its version resource, and
// WriteZNAHeader pads the stub to a multiple of 1024 bytes, records the
// container's position (in KiB) as the 16-bit word at file offset 18 of the DOS
// header and appends the empty 20-byte container header there. The container
// itself is then attached and filled by the container file system. The media
// object's members of the same names forward to these functions.
#pragma once

#include "sfx/CVersionResource.h"

#include <cstdint>

namespace kest::sfx {

inline constexpr unsigned int kDefaultStubResourceId = 3000;
// The container sits at a multiple of this, and its position is stored in
// these units in 16 bits: a padded stub must stay below 65536 units (64 MiB).
inline constexpr std::uint32_t kContainerAlignment = 1024;
inline constexpr std::uint32_t kStubPositionOffset = 18;

// Replaces `fileName` with the bytes of the application resource (RT_RCDATA,
// low 16 bits of `resourceId`): once the resource is found, the file is deleted
// (a failed delete is ignored) and written anew. Returns 0, or 1 when the
// resource is missing or empty (the file is then not touched; creation has
// deleted its target before) or the file cannot be created or fully written (a
// partly written file stays).
int ExtractStubResource(const char* fileName, unsigned int resourceId = kDefaultStubResourceId);

// Pads `fileName` with zero bytes to P, its length rounded up to a multiple of
// 1024, stores P / 1024 as a little-endian 16-bit word at offset 18 and appends
// the 20-byte container header ("ZNAF", 0x00010000, 0, 0, 1) at P. Returns 0;
// 22 when the file cannot be opened or a seek fails; 6 when a write is short,
// or when P would be 64 MiB or more (the position does not fit the word; the
// file is then left as it was). The file is closed whatever happens; what was
// already written stays.
int WriteZNAHeader(const char* fileName);

// The version stamping of creation: loads version resource 1 of the stub
// `fileName`, replaces all its strings by the entries of `info` whose key is not
// empty (the first `count` entries, at most 32; 8-bit text in the process code
// page, converted to UTF-16), keeps its fixed information and translations, and
// writes it back as language 0x409. Returns 1 only when the resource was loaded
// and the file really rewritten; 0 otherwise.
int StampVersionInformation(const char* fileName, const EXE_VERSION_INFO& info);

} // namespace kest::sfx
