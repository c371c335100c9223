// Windows backend: start-up of an application (platform/Startup.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Startup.h"
#include "platform/win32/BinaryStreams.h"

namespace kest::platform {

bool InitializeApplication() {
    win32::EnsureBinaryStreams();
    // A console tool must not stop on a system dialog ("no disk in drive"):
    // the library asks its own questions through the prompt handler.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The process code page decides how 8-bit names become UTF-16; a process
    // without one cannot convert any name.
    CPINFO info{};
    return ::GetCPInfo(CP_ACP, &info) != 0;
}

} // namespace kest::platform
