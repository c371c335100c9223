// Win32 backend of SameFileIdentity: volume serial number and file index.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/FileSystem.h"

namespace kest::platform {

namespace {

bool Identity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    // No access to the data is needed: attributes only, shared with everyone, and
    // FILE_FLAG_BACKUP_SEMANTICS so that a directory opens as well.
    HANDLE h = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    return ok;
}

} // namespace

bool SameFileIdentity(const std::string& a, const std::string& b, bool& same) {
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    if (!Identity(a, ia) || !Identity(b, ib)) {
        return false;
    }
    same = ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    return true;
}

} // namespace kest::platform
