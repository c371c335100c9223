// Console output of the command-line tool.
//
// Bytes are written exactly as given: on Windows both streams are switched to
// binary mode at start-up, so "\r\n" in the product's texts is not doubled.
#pragma once

#include "platform/Export.h"

#include <string_view>

namespace kest::platform {

// True when every byte was written. Not [[nodiscard]]: a message that cannot be shown has
// nowhere else to go, so the tool's printing does not look; a caller that can act on it may.
KEST_API bool WriteStdout(std::string_view bytes);
KEST_API bool WriteStderr(std::string_view bytes);
KEST_API void FlushStdout();
KEST_API void FlushStderr();

} // namespace kest::platform
