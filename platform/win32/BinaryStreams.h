// The Windows backend's switch of stdout and stderr to binary mode, shared by
// the console calls and start-up. Internal to the backend.
#pragma once

namespace kest::platform::win32 {

// Puts stdout and stderr into binary mode, once per process: text mode would
// turn every "\n" into "\r\n".
void EnsureBinaryStreams();

} // namespace kest::platform::win32
