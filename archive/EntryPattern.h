// Selecting archive entries by name pattern.
//
// The archive layer's face of the name patterns of the media layer
// (media/NamePattern.h): the same syntax, matched against an entry's whole
// stored name, backslashes included, with the letters A to Z taken as equal to
// a to z. Layers above the archive (the packager's extraction, the tools)
// select entries through these two calls and need nothing of the media layer.
#pragma once

#include "platform/Export.h"

namespace kest {

// 1 when `pattern` is well formed (see media/NamePattern.h; the empty pattern
// is), 0 when it is not or is null.
KEST_API int IsValidEntryPattern(const char* pattern);

// 1 when the stored entry name `name` matches `pattern` as a whole, 0 when it
// does not, the pattern is invalid or either is null.
KEST_API int MatchEntryName(const char* pattern, const char* name);

} // namespace kest
