// The executable part of a self-extracting archive.
//
// A self-extracting archive is a stub program followed by a container whose
// entry "KEDATA" holds the archive. These are the steps that make the stub part
// of such a file, in the order creation runs them: ExtractStubResource writes
// the stub from the application's resources (RT_RCDATA, 3000 by default),
// and StampVersionInformation replaces the strings of its version resource.
// The container code (WriteZNAHeader, media/CZNAFileSystem.h) then pads the
// stub, records the container's position in it and appends the container
// header; this layer knows nothing of the container. The media object's
// members of the same names forward to these functions.
#pragma once

#include "sfx/CVersionResource.h"

#include <cstdint>

namespace kest::sfx {

inline constexpr unsigned int kDefaultStubResourceId = 3000;

// Replaces `fileName` with the bytes of the application resource (RT_RCDATA,
// low 16 bits of `resourceId`): once the resource is found, the file is deleted
// (a failed delete is ignored) and written anew. Returns 0, or 1 when the
// resource is missing or empty (the file is then not touched; creation has
// deleted its target before) or the file cannot be created or fully written (a
// partly written file stays).
[[nodiscard]] int ExtractStubResource(const char* fileName,
                                      unsigned int resourceId = kDefaultStubResourceId);

// The version stamping of creation: loads version resource 1 of the stub
// `fileName`, replaces all its strings by the entries of `info` whose key is not
// empty (the first `count` entries, at most 32; 8-bit text in the process code
// page, converted to UTF-16), keeps its fixed information and translations, and
// writes it back as language 0x409. Returns 1 only when the resource was loaded
// and the file really rewritten; 0 otherwise.
[[nodiscard]] int StampVersionInformation(const char* fileName, const EXE_VERSION_INFO& info);

} // namespace kest::sfx
