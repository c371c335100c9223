// Splitting 8-bit paths in the system code page. In a double-byte code page
// the second byte of a character may equal the byte of '\', so paths are
// stepped character by character, never searched backwards byte by byte.
#pragma once

#include <cstddef>
#include <string>

namespace travik {

// Position of the last path separator character, or npos.
std::size_t LastSeparator(const std::string& path);

// The path without its trailing separator characters.
std::string StripTrailingSeparators(const std::string& path);

// The directory part ("." when there is none) and the file name part.
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

} // namespace travik
