// Splitting the 8-bit paths travik is given, in the system code page: the path facility
// of the platform layer (platform/PathParts.h) under the names the tool uses.
#pragma once

#include <cstddef>
#include <string>

namespace travik {

// Position of the last path separator character, or npos.
std::size_t LastSeparator(const std::string& path);

// The path without its trailing separator characters.
std::string StripTrailingSeparators(const std::string& path);

// The directory part ("." when there is none; a root keeps its separator) and the file
// name part.
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

} // namespace travik
