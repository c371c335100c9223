// Formatted output of travik: bytes exactly as formatted, written through the
// platform console (platform/Console.h).
#pragma once

#include <string_view>

namespace travik {

void Out(std::string_view bytes);
// printf-style formatting ("%s", "%u") to standard output.
[[gnu::format(printf, 1, 2)]] void Printf(const char* format, ...);

} // namespace travik
