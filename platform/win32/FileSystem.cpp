// Win32 backend of the file services: the file model of the library is the
// Win32 one, so these are thin wrappers over the real calls. Errors are Win32
// error codes (GetLastError).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/PathParts.h"
#include "platform/Text.h"
#include "platform/win32/Identity.h"

#include <cctype>
#include <cstring>
#include <random>
#include <string>

namespace kest::platform {
namespace {

thread_local int g_lastError = 0;

int Fail(DWORD err) {
    g_lastError = static_cast<int>(err);
    return g_lastError;
}

int FailLast() {
    return Fail(::GetLastError());
}

HANDLE AsHandle(File::NativeHandle h) {
    return static_cast<HANDLE>(h);
}

FILETIME ToFiletime(std::uint64_t t) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

std::uint64_t FromFiletime(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

DWORD DesiredAccess(Access access) {
    switch (access) {
    case Access::Read:
        return GENERIC_READ;
    case Access::Write:
        return GENERIC_WRITE;
    case Access::ReadWrite:
        return GENERIC_READ | GENERIC_WRITE;
    }
    return GENERIC_READ;
}

DWORD CreationDisposition(Disposition disposition) {
    switch (disposition) {
    case Disposition::CreateAlways:
        return CREATE_ALWAYS;
    case Disposition::OpenExisting:
        return OPEN_EXISTING;
    case Disposition::OpenAlways:
        return OPEN_ALWAYS;
    case Disposition::CreateNew:
        return CREATE_NEW;
    }
    return OPEN_EXISTING;
}

bool HasWildcard(const std::string& path) {
    return FindFirstOfChars(path, "?*") != std::string::npos;
}

// Whether the last character (not merely the last byte: 0x5C can be the
// second byte of a double-byte character) is a separator.
bool EndsWithSeparator(const std::string& path) {
    return !path.empty() && LastSeparator(path) == path.size() - 1;
}

} // namespace

void ClearLastErrorNumber() {
    g_lastError = 0;
}

int LastErrorNumber() {
    return g_lastError;
}

File::~File() {
    Close();
}

File::File(File&& other) noexcept
    : handle_(other.handle_), error_(other.error_), path_(std::move(other.path_)) {
    other.handle_ = INVALID_HANDLE_VALUE;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        error_ = other.error_;
        path_ = std::move(other.path_);
        other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
}

bool File::Open(const std::string& path, Access access, Share share, Disposition disposition,
                std::uint32_t options) {
    Close();
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    const bool noFollow = (options & kOpenNoFollow) != 0;
    if (noFollow) {
        // A reparse point (symbolic link or junction) in the last component is
        // refused: checked before the open and, on the handle, after it.
        const DWORD attrs = ::GetFileAttributesA(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            error_ = Fail(ERROR_CANT_ACCESS_FILE);
            return false;
        }
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    if (access != Access::Read) {
        // Windows refuses write access to a read-only file and CREATE_ALWAYS
        // over a hidden or system one. Wine run by root lets both through
        // (root may write any file), so the rule is applied here as well.
        const DWORD attrs = ::GetFileAttributesA(path.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            ((attrs & FILE_ATTRIBUTE_READONLY) != 0 ||
             (disposition == Disposition::CreateAlways &&
              (attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0))) {
            error_ = Fail(ERROR_ACCESS_DENIED);
            return false;
        }
    }
    if (disposition != Disposition::OpenExisting && FaultHit(FaultOp::Create)) {
        error_ = Fail(ERROR_WRITE_FAULT);
        return false;
    }
    // The share bits of the interface are FILE_SHARE_READ / FILE_SHARE_WRITE.
    HANDLE h = ::CreateFileA(path.c_str(), DesiredAccess(access), static_cast<DWORD>(share),
                             nullptr, CreationDisposition(disposition), flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = FailLast();
        return false;
    }
    if (noFollow) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(h, &info) != 0 &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            ::CloseHandle(h);
            error_ = Fail(ERROR_CANT_ACCESS_FILE);
            return false;
        }
    }
    if (access == Access::Read) {
        // Reading must not change the last access time: the packager records
        // that time before it reads the contents. (All bits set: "do not
        // update on this handle"; best effort.)
        FILETIME keep{0xFFFFFFFFu, 0xFFFFFFFFu};
        (void)::SetFileTime(h, nullptr, &keep, nullptr);
    }
    handle_ = h;
    path_ = path;
    error_ = 0;
    return true;
}

bool File::IsOpen() const {
    return AsHandle(handle_) != INVALID_HANDLE_VALUE;
}

void File::Close() {
    if (IsOpen()) {
        ::CloseHandle(AsHandle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
    }
    path_.clear();
}

bool File::Read(void* buffer, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    if (!IsOpen()) {
        error_ = Fail(ERROR_INVALID_HANDLE);
        return false;
    }
    if (FaultHit(FaultOp::Read)) {
        error_ = Fail(ERROR_READ_FAULT);
        return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    while (done < size) {
        DWORD n = 0;
        if (::ReadFile(AsHandle(handle_), p + done, size - done, &n, nullptr) == 0) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_HANDLE_EOF) {
                break;
            }
            error_ = Fail(err);
            return false;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return true;
}

bool File::Write(const void* buffer, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    if (!IsOpen()) {
        error_ = Fail(ERROR_INVALID_HANDLE);
        return false;
    }
    if (FaultHit(FaultOp::Write)) {
        error_ = Fail(ERROR_WRITE_FAULT);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (done < size) {
        DWORD n = 0;
        if (::WriteFile(AsHandle(handle_), p + done, size - done, &n, nullptr) == 0) {
            error_ = FailLast();
            return false;
        }
        if (n == 0) {
            error_ = Fail(ERROR_DISK_FULL);
            return false;
        }
        done += n;
    }
    return true;
}

// Windows has no gathered write for buffered files (WriteFileGather wants unbuffered,
// page-aligned I/O): one call per buffer, with the same result.
bool File::ReadAt(void* buffer, std::uint32_t size, std::uint64_t offset, std::uint32_t& done,
                  int* error) const {
    done = 0;
    if (!IsOpen()) {
        if (error != nullptr) {
            *error = ERROR_INVALID_HANDLE;
        }
        return false;
    }
    if (FaultHit(FaultOp::Read)) {
        if (error != nullptr) {
            *error = ERROR_READ_FAULT;
        }
        return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    while (done < size) {
        const std::uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (::ReadFile(AsHandle(handle_), p + done, size - done, &n, &where) == 0) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_HANDLE_EOF) {
                break;
            }
            if (error != nullptr) {
                *error = static_cast<int>(err);
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return true;
}

bool File::WriteParts(std::span<const WritePart> parts, std::uint64_t& done) {
    done = 0;
    for (const WritePart& part : parts) {
        std::uint32_t n = 0;
        const bool ok = Write(part.data, part.size, n);
        done += n;
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool File::Seek(std::int64_t offset, SeekOrigin origin, std::int64_t* newPosition) {
    if (!IsOpen()) {
        error_ = Fail(ERROR_INVALID_HANDLE);
        return false;
    }
    const DWORD method = origin == SeekOrigin::Begin     ? FILE_BEGIN
                         : origin == SeekOrigin::Current ? FILE_CURRENT
                                                         : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER result;
    result.QuadPart = 0;
    // SetFilePointerEx itself refuses a negative resulting position.
    if (::SetFilePointerEx(AsHandle(handle_), distance, &result, method) == 0) {
        error_ = FailLast();
        return false;
    }
    if (newPosition != nullptr) {
        *newPosition = result.QuadPart;
    }
    return true;
}

bool File::Size(std::uint64_t& size) const {
    if (!IsOpen()) {
        Fail(ERROR_INVALID_HANDLE);
        return false;
    }
    DWORD high = 0;
    const DWORD low = ::GetFileSize(AsHandle(handle_), &high);
    if (low == INVALID_FILE_SIZE) {
        // 0xFFFFFFFF is also a valid low half; only an error code tells.
        const DWORD err = ::GetLastError();
        if (err != NO_ERROR) {
            Fail(err);
            return false;
        }
    }
    size = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
}

bool File::SetEndOfFile() {
    if (!IsOpen()) {
        error_ = Fail(ERROR_INVALID_HANDLE);
        return false;
    }
    if (::SetEndOfFile(AsHandle(handle_)) == 0) {
        error_ = FailLast();
        return false;
    }
    return true;
}

bool File::Flush() {
    if (IsOpen() && FaultHit(FaultOp::Flush)) {
        error_ = Fail(ERROR_WRITE_FAULT);
        return false;
    }
    if (!IsOpen()) {
        error_ = Fail(ERROR_INVALID_HANDLE);
        return false;
    }
    if (::FlushFileBuffers(AsHandle(handle_)) == 0) {
        error_ = FailLast();
        return false;
    }
    return true;
}

bool File::GetTimes(FileTimes& times) const {
    if (!IsOpen()) {
        Fail(ERROR_INVALID_HANDLE);
        return false;
    }
    FILETIME c{}, a{}, w{};
    if (::GetFileTime(AsHandle(handle_), &c, &a, &w) == 0) {
        FailLast();
        return false;
    }
    times.creation = FromFiletime(c);
    times.lastAccess = FromFiletime(a);
    times.lastWrite = FromFiletime(w);
    return true;
}

bool File::SetTimes(const FileTimes& times) {
    if (!IsOpen()) {
        error_ = Fail(ERROR_INVALID_HANDLE);
        return false;
    }
    // A null pointer leaves that time as it is, which is what 0 means here.
    // (Passing a FILETIME of 0 itself would mean something else to Windows.)
    const FILETIME c = ToFiletime(times.creation);
    const FILETIME a = ToFiletime(times.lastAccess);
    const FILETIME w = ToFiletime(times.lastWrite);
    if (::SetFileTime(AsHandle(handle_), times.creation != 0 ? &c : nullptr,
                      times.lastAccess != 0 ? &a : nullptr,
                      times.lastWrite != 0 ? &w : nullptr) == 0) {
        error_ = FailLast();
        return false;
    }
    return true;
}

std::uint32_t GetAttributes(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        FailLast();
        return kInvalidAttributes;
    }
    return static_cast<std::uint32_t>(attrs);
}

bool SetAttributes(const std::string& path, std::uint32_t attributes) {
    std::uint32_t word = attributes & kSettableAttributes;
    if ((word & ~kAttrNormal) != 0) {
        word &= ~kAttrNormal; // NORMAL is valid only alone
    } else {
        word = kAttrNormal;
    }
    if (::SetFileAttributesA(path.c_str(), word) == 0) {
        FailLast();
        return false;
    }
    return true;
}

bool GetPathTimes(const std::string& path, FileTimes& times) {
    // Backup semantics let CreateFileA open a directory; only the attributes
    // are asked for, so no data access is needed and nothing is changed.
    HANDLE h = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FailLast();
        return false;
    }
    FILETIME c{}, a{}, w{};
    const bool ok = ::GetFileTime(h, &c, &a, &w) != 0;
    if (!ok) {
        FailLast();
    }
    ::CloseHandle(h);
    if (!ok) {
        return false;
    }
    times.creation = FromFiletime(c);
    times.lastAccess = FromFiletime(a);
    times.lastWrite = FromFiletime(w);
    return true;
}

bool MakeDirectory(const std::string& path) {
    if (FaultHit(FaultOp::Create)) {
        Fail(ERROR_WRITE_FAULT);
        return false;
    }
    if (::CreateDirectoryA(path.c_str(), nullptr) == 0) {
        FailLast();
        return false;
    }
    return true;
}

bool RemoveFile(const std::string& path) {
    // DeleteFileA refuses directories and read-only files by itself.
    if (::DeleteFileA(path.c_str()) == 0) {
        FailLast();
        return false;
    }
    return true;
}

bool PathExists(const std::string& path) {
    // FindFirstFileA would read "?" and "*" as a pattern; such a name cannot
    // exist on Windows.
    if (path.empty() || HasWildcard(path)) {
        Fail(ERROR_INVALID_NAME);
        return false;
    }
    WIN32_FIND_DATAA data{};
    HANDLE h = ::FindFirstFileA(path.c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        ::FindClose(h);
        return true;
    }
    // FindFirstFileA does not find a drive's root or a path ending in a
    // separator; those still exist when they have attributes.
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {
bool MoveReplacing(const std::string& from, const std::string& to);
} // namespace

bool MoveFileReplacing(const std::string& from, const std::string& to) {
    if (FaultHit(FaultOp::Rename)) {
        Fail(ERROR_WRITE_FAULT);
        return false;
    }
    return MoveReplacing(from, to);
}

namespace {

bool MoveReplacing(const std::string& from, const std::string& to) {
    // The new contents reach the disk before the name is switched, so a crash
    // leaves either the old file or the complete new one. (Best effort: a file
    // that cannot be opened for writing is moved unflushed.)
    HANDLE h = ::CreateFileA(from.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        (void)::FlushFileBuffers(h);
        ::CloseHandle(h);
    }
    if (::MoveFileExA(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        FailLast();
        return false;
    }
    return true;
}

} // namespace

bool RemoveEmptyDirectory(const std::string& path) {
    if (::RemoveDirectoryA(path.c_str()) == 0) {
        FailLast();
        return false;
    }
    return true;
}

std::string MakeUniqueDirectory(const std::string& parent, const std::string& prefix) {
    // CreateDirectoryA fails for a name that exists (directory, file or
    // link), so a planted name is never used, only skipped. The directory
    // keeps the permissions it inherits from `parent`: a file made inside and
    // moved out then carries the same inherited permissions as one made in
    // `parent` itself.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    if (FaultHit(FaultOp::Create)) {
        Fail(ERROR_WRITE_FAULT);
        return {};
    }
    std::string base = parent.empty() ? std::string(".") : parent;
    if (!EndsWithSeparator(base)) {
        base.push_back(kPathSeparator);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = base + prefix;
        for (int i = 0; i < 6; ++i) {
            path.push_back(kChars[random() % (sizeof kChars - 1)]);
        }
        if (::CreateDirectoryA(path.c_str(), nullptr) != 0) {
            return path;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            FailLast();
            return {};
        }
    }
    Fail(ERROR_ALREADY_EXISTS);
    return {};
}

bool FlushFileToDisk(const std::string& path) {
    if (FaultHit(FaultOp::Flush)) {
        Fail(ERROR_WRITE_FAULT);
        return false;
    }
    // FlushFileBuffers needs a handle with write access.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FailLast();
        return false;
    }
    const bool ok = ::FlushFileBuffers(h) != 0;
    if (!ok) {
        FailLast();
    }
    ::CloseHandle(h);
    return ok;
}

bool FlushWhileWriting(const std::string& path) {
    if (FaultHit(FaultOp::Flush)) {
        Fail(ERROR_WRITE_FAULT);
        return false;
    }
    // The lazy writer writes the cached pages behind; FlushFileBuffers would need a
    // handle with write access, which the writer's share mode refuses.
    if (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        FailLast();
        return false;
    }
    return true;
}

bool CopyPermissions(const std::string& /*model*/, const std::string& /*path*/) {
    // Windows files carry no POSIX permission bits; the read-only attribute
    // travels with the attribute word.
    return true;
}

namespace {

// The reserved device names, which name a device in every directory and with
// any extension ("C:\jobs\nul.bin" is the null device).
bool IsReservedDeviceName(const std::string& path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size();) {
        const std::size_t len = CharLength(std::string_view(path).substr(i));
        if (len == 1 && (IsPathSeparator(path[i]) || path[i] == ':')) {
            start = i + 1;
        }
        i += len == 0 ? 1 : len;
    }
    std::string stem = path.substr(start);
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == ':')) {
        stem.pop_back();
    }
    for (char& c : stem) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
        stem == "CONOUT$") {
        return true;
    }
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool HasDevicePrefix(const std::string& path, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (path.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char a = path[i] == '/'
                           ? '\\'
                           : static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
        if (a != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

PathKind GetPathKind(const std::string& path, bool followLinks) {
    if (HasDevicePrefix(path, "\\\\.\\pipe\\") || HasDevicePrefix(path, "\\\\?\\pipe\\")) {
        return PathKind::Pipe;
    }
    // The device namespace ("\\.\COM1", "\\.\PhysicalDrive0") is never a file.
    if (HasDevicePrefix(path, "\\\\.\\") || IsReservedDeviceName(path)) {
        return PathKind::Device;
    }
    const DWORD attrs = ::GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
            err == ERROR_INVALID_NAME) {
            return PathKind::Missing;
        }
        Fail(err);
        return PathKind::Error;
    }
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && followLinks) {
        // The link's target decides; opening for no access reads nothing.
        HANDLE h =
            ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
                return PathKind::Missing;
            }
            Fail(err);
            return PathKind::Error;
        }
        const DWORD type = ::GetFileType(h);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool haveInfo = ::GetFileInformationByHandle(h, &info) != 0;
        ::CloseHandle(h);
        if (type == FILE_TYPE_CHAR) {
            return PathKind::Device;
        }
        if (type == FILE_TYPE_PIPE) {
            return PathKind::Pipe;
        }
        if (haveInfo && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return PathKind::Directory;
        }
        return PathKind::Regular;
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return PathKind::Directory;
    }
    return PathKind::Regular;
}

bool IsSymbolicLink(const std::string& path) {
    const DWORD attrs = ::GetFileAttributesA(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string ResolveLinkChain(const std::string& path) {
    if (!IsSymbolicLink(path)) {
        return path;
    }
    HANDLE h =
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FailLast();
        return {};
    }
    char buf[MAX_PATH * 2] = {};
    const DWORD n = ::GetFinalPathNameByHandleA(h, buf, static_cast<DWORD>(sizeof buf),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (n == 0 || n >= sizeof buf) {
        Fail(n == 0 ? err : ERROR_FILENAME_EXCED_RANGE);
        return {};
    }
    std::string target(buf, n);
    if (target.compare(0, 4, "\\\\?\\") == 0) {
        target.erase(0, 4);
    }
    return target;
}

bool FlushDirectory(const std::string& /*directory*/) {
    // MoveFileExA with MOVEFILE_WRITE_THROUGH and ReplaceFileA return only
    // once the rename is on the disk.
    if (FaultHit(FaultOp::Flush)) {
        Fail(ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

bool CopyOwnerAndExtendedAttributes(const std::string& /*model*/, const std::string& /*path*/) {
    // ReplaceFileKeeping keeps the replaced file's ACL, owner and attributes.
    return true;
}

bool FreeSpace(const std::string& directory, std::uint64_t& bytes) {
    ULARGE_INTEGER avail{};
    if (::GetDiskFreeSpaceExA(directory.empty() ? "." : directory.c_str(), &avail, nullptr,
                              nullptr) == 0) {
        FailLast();
        return false;
    }
    bytes = avail.QuadPart;
    return true;
}

bool SameFileSystem(const std::string& a, const std::string& b) {
    const auto serial = [](const std::string& p, DWORD& out) {
        HANDLE h =
            ::CreateFileA(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
        ::CloseHandle(h);
        out = info.dwVolumeSerialNumber;
        return ok;
    };
    DWORD sa = 0;
    DWORD sb = 0;
    return serial(a, sa) && serial(b, sb) && sa == sb;
}

bool ReplaceFileKeeping(const std::string& staged, const std::string& destination) {
    if (FaultHit(FaultOp::Rename)) {
        Fail(ERROR_WRITE_FAULT);
        return false;
    }
    if (::GetFileAttributesA(destination.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return MoveReplacing(staged, destination);
    }
    (void)FlushFileToDisk(staged);
    // ReplaceFileA keeps the replaced file's ACL, owner, attributes and
    // alternate streams; without a backup name a failure leaves the old file
    // under its name, so the plain move is tried then.
    if (::ReplaceFileA(destination.c_str(), staged.c_str(), nullptr,
                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0) {
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        Fail(err); // cannot happen without a backup name; never guess
        return false;
    }
    return MoveReplacing(staged, destination);
}

std::string ErrorText(int error) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s =
        n != 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(error);
    if (text != nullptr) {
        ::LocalFree(text);
    }
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) {
        s.pop_back();
    }
    return s;
}

bool IsNoSpaceError(int error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

TempDirectory GetTempDirectory() {
    TempDirectory result;
    char buf[MAX_PATH + 2] = {};
    const DWORD n = ::GetTempPathA(static_cast<DWORD>(sizeof buf), buf);
    if (n == 0 || n >= sizeof buf) {
        FailLast();
        result.error = n == 0
                           ? "GetTempPathA failed (error " + std::to_string(::GetLastError()) + ")"
                           : "the temporary directory path is too long";
        return result;
    }
    std::string dir(buf, n);
    // Strip trailing separators, but keep a drive root ("C:\") whole. In a
    // double-byte code page 0x5C can be the second byte of a character, so
    // the separators are found character by character.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < dir.size();) {
        const std::size_t len = CharLength(std::string_view(dir).substr(i));
        if (len != 1 || !IsPathSeparator(dir[i]) || i == 0 || (i == 2 && dir[1] == ':')) {
            keep = i + len;
        }
        i += len;
    }
    dir.resize(keep);
    if (!IsDirectory(dir)) {
        result.error = "the temporary directory " + dir + " does not exist";
        return result;
    }
    if (dir.size() == 3 && dir[1] == ':') {
        dir.pop_back();
    }
    result.path = dir;
    return result;
}

ObjectIdentity IdentityOfFile(const File& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.IsOpen() || ::GetFileInformationByHandle(AsHandle(file.Native()), &info) == 0) {
        Fail(file.IsOpen() ? ::GetLastError() : ERROR_INVALID_HANDLE);
        return {};
    }
    return win32::IdentityOf(info);
}

ObjectIdentity IdentityOfPath(const std::string& path, LinkRule links) {
    // No access rights are needed to read the identity.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS |
                        (links == LinkRule::NoFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h =
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        FailLast();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    if (!ok) {
        FailLast();
    }
    ::CloseHandle(h);
    return ok ? win32::IdentityOf(info) : ObjectIdentity{};
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (FaultHit(FaultOp::Rename)) {
        Fail(ERROR_WRITE_FAULT);
        return false;
    }
    if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
        FailLast();
        return false;
    }
    return true;
}

bool ListDirectory(const std::string& directory, std::vector<std::string>& names) {
    names.clear();
    std::string pattern = directory;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') {
        pattern += '\\';
    }
    pattern += '*';
    WIN32_FIND_DATAA data{};
    HANDLE h = ::FindFirstFileA(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) {
            return true; // no entry at all (not even "." on some file systems)
        }
        Fail(err);
        return false;
    }
    do {
        const std::string name = data.cFileName;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (::FindNextFileA(h, &data) != 0);
    const DWORD err = ::GetLastError();
    ::FindClose(h);
    if (err != ERROR_NO_MORE_FILES) {
        Fail(err);
        return false;
    }
    return true;
}

} // namespace kest::platform
