// The identity of a file as the Windows backend reads it from a handle's information.
// Internal to the backend.
#pragma once

#include "platform/FileSystem.h"

#include <cstdint>
#include <windows.h>

namespace kest::platform::win32 {

inline ObjectIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return ObjectIdentity{
        info.dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
}

} // namespace kest::platform::win32
