// The start-up step of the process.
//
// On Windows this initialises the console program (binary standard streams, the
// process code page); on POSIX it sets the process locale from the environment,
// which decides how 8-bit names are turned into UTF-16 text. It can only fail
// where the platform's initialisation can.
#pragma once

#include "platform/Export.h"

namespace kest::platform {

[[nodiscard]] KEST_API bool InitializeApplication();

} // namespace kest::platform
