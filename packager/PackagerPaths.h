// Path handling at the boundary between local files and entry names.
//
// Entry names inside an archive separate their parts with the backslash; local paths
// use the native separator (platform/FileSystem.h). These helpers derive an entry name
// from a local path and a base directory, turn an entry name into a local relative
// path, decide whether a stored name stays inside the directory it is extracted to,
// and create the directories of an output path. They step over text character by
// character (platform/Text.h), so a double-byte character that hides a separator byte
// is never split. Internal to the packager; nothing here touches an archive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kest::packager_paths {

// Length of the zero-terminated string `s`, or `limit + 1` when it is longer than `limit`
// (never reads more than `limit + 1` bytes).
std::size_t BoundedLength(const char* s, std::size_t limit);

// True when the last character of `path` is a local path separator.
bool EndsWithSeparator(std::string_view path);

// The entry name for `path` added relative to `baseDirectory` (empty counts as the
// root): the base gets a separator unless it ends in one; when the path begins with it
// (A-Z compared without regard to case, double-byte characters as units) the name is
// the rest of the path, else the part behind the path's last separator (or the whole
// path). Local separators in the name become backslashes.
std::string EntryNameFromPath(std::string_view path, std::string_view baseDirectory);

// An entry name as a local relative path: backslashes (and slashes) become the native
// separator.
std::string EntryNameToLocal(std::string_view name);

// False for a stored name that would leave the directory it is extracted into: one that
// begins with a separator (absolute or network path), one that begins with a drive
// letter and a colon, and one with a part made only of dots and spaces that holds two
// or more dots ("..", and forms such as ".. " or "..." that Windows reads as "..").
// Both the backslash and the slash count as separators here.
bool IsContainedEntryName(std::string_view name);

// Creates the directories of an output path, left to right, as far as it can: the text
// between double quotes when the path begins with one (nothing without the closing
// quote); for a path beginning with two separators only below \\server\share\; never a
// drive root (a separator behind ':'), never the last part (the file name). A directory
// that cannot be created and does not exist ends the walk; the caller then fails when
// it creates the file.
void CreateDirectoriesOf(std::string_view path);

} // namespace kest::packager_paths
