// Paths taken apart and put together, one character at a time.
//
// Names are 8-bit strings in the system code page. In a double-byte code page the
// second byte of a character may equal the byte of '\\', so a path is stepped
// character by character (CharLength) and never searched backwards byte by byte: a
// trail byte that equals '\\' is part of its character, never a separator.
//
// SplitPathParts serves entry names (whose separator is the backslash) and local
// paths alike, so it splits at both separators on every system. The other calls take
// a local path apart and know the separators of the system (IsPathSeparator: '\\' and
// '/' on Windows, '/' on POSIX, where a backslash is an ordinary byte of a name).
#pragma once

#include "platform/Export.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kest::platform {

// Splits `path` at every backslash and slash. Empty parts are kept, so "a\\\\b" gives
// "a", "", "b" and "" gives one empty part.
KEST_API std::vector<std::string> SplitPathParts(std::string_view path);

// `folder` and `part` joined with the native separator; no separator is doubled and
// an empty folder gives the part alone.
KEST_API std::string JoinPath(std::string_view folder, std::string_view part);

// Position of the last separator that is a character of its own; npos for none.
KEST_API std::size_t LastSeparator(std::string_view path);

// The folder `path` names its last part in: what stands before the last separator,
// without the separators that end it ("jobs//a.bin" gives "jobs"); "" when there is no
// separator. A root keeps its separator: "/a.bin" gives "/", and on Windows "C:\\a.bin"
// gives "C:\\" (never "C:", which names the drive's current folder).
KEST_API std::string FolderPart(std::string_view path);

// What follows the last separator: the whole path when there is none, "" when the
// path ends in a separator.
KEST_API std::string NamePart(std::string_view path);

// `path` without the separators that end it ("/tmp/x///" gives "/tmp/x"; "/" gives "").
KEST_API std::string WithoutTrailingSeparators(std::string_view path);

// `path` with each run of separators made one, as a path is shown or compared: the
// volume set names a volume "dir//job.3" when its folder ends in a separator, and
// "dir/job.3" is that file. On Windows two leading separators stay (a network path);
// on POSIX "//x" is "/x".
KEST_API std::string CollapseSeparators(std::string_view path);

} // namespace kest::platform
