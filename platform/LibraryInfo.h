// What the library says about itself: its version and the meaning of its statuses.
//
// LibraryVersion is the version of the library that is linked at run time (the
// shared library, or the objects linked into the program on Windows), so a
// program built against older headers still reports the library it runs with.
// StatusName and StatusText turn a status of platform/Status.h into the text a
// program shows its user; every number is accepted, including ones this
// library does not know.
#pragma once

#include "platform/Export.h"

#include <string>

namespace kest {

// "MAJOR.MINOR.PATCH", e.g. "1.0.0". Never null; the string lives as long as the process.
KEST_API const char* LibraryVersion();

// The status's symbolic name ("KEST_READ_FAILED" for 7), or "KEST_UNKNOWN_STATUS" for a
// number the library does not define. Never null.
KEST_API const char* StatusName(int status);

// The name, the number and the meaning, for messages:
//   "KEST_READ_FAILED (7): a read failed or the structure cannot be read"
// An unknown number gives "KEST_UNKNOWN_STATUS (99): not a status of this library".
KEST_API std::string StatusText(int status);

} // namespace kest
