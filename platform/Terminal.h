// Terminal detection and system text for display.
//
// A command-line program draws a progress line only where a person watches it,
// and shows names, which are 8-bit strings in the system code page (Windows:
// the ANSI code page; POSIX: the character set of the process locale, set by
// InitializeApplication), as UTF-8 text.
#pragma once

#include "platform/Export.h"

#include <string>
#include <string_view>

namespace kest::platform {

enum class StandardStream { Output, Error };

// True when the stream is a terminal (a console on Windows, a TTY on POSIX);
// false for files, pipes and the null device.
KEST_API bool IsTerminal(StandardStream stream);

// Columns of the terminal behind standard error, or 0 when unknown.
KEST_API int TerminalColumns();

// `text` (system code page) as UTF-8. Every character that does not convert
// becomes U+FFFD, one per byte that could not be read as a character, so the
// result is always valid UTF-8; ASCII stays as it is.
KEST_API std::string SystemTextToUtf8(std::string_view text);

} // namespace kest::platform
