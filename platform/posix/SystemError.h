// The POSIX backend's record of the last system error (LastErrorNumber()),
// shared by its source files. Internal to the backend.
#pragma once

namespace kest::platform::posix {

// Records `err` for LastErrorNumber() on this thread and returns it.
int RecordError(int err);

} // namespace kest::platform::posix
