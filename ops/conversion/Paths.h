// The folder and the name of a local path, stepped character by character
// (double-byte code pages).
#pragma once

#include <string>

namespace kest::conversion {

// The folder holding `path` ("." for a bare name; a root keeps its separator).
std::string DirectoryOf(const std::string& path);
// What follows the last separator.
std::string BaseNameOf(const std::string& path);

} // namespace kest::conversion
