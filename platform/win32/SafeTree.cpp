// Windows backend of the path facility: folder handles opened with
// FILE_FLAG_OPEN_REPARSE_POINT and without FILE_SHARE_DELETE, held for as long as
// anything below them is used, reparse points refused, files renamed with MoveFileExW.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/SafeTree.h"

#include "platform/FaultInjection.h"
#include "platform/Text.h"
#include "platform/win32/Identity.h"

#include <atomic>
#include <cstdio>
#include <utility>

namespace kest::platform {

void File::Adopt(NativeHandle handle, const std::string& path) {
    Close();
    handle_ = handle;
    path_ = path;
    error_ = 0;
    position_ = 0;
}

namespace {

Result Fail(int status, DWORD error, std::string path) {
    ::SetLastError(error);
    return Result::Failure(status, static_cast<int>(error), std::move(path));
}

std::wstring Wide(std::string_view text) {
    const std::optional<std::u16string> u = MultiByteToUtf16(text);
    if (!u) {
        return {};
    }
    return std::wstring(u->begin(), u->end());
}

ObjectKind KindOfAttributes(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return ObjectKind::Link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ObjectKind::Directory;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return ObjectKind::Device;
    }
    return ObjectKind::Regular;
}

// The \\?\ form of a full path, so that no length limit but the system's applies.
std::wstring LongForm(const std::wstring& path) {
    const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return path;
    }
    std::wstring full(n, L'\0');
    const DWORD m = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(m);
    if (full.rfind(L"\\\\?\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

std::wstring Child(const std::wstring& folder, std::wstring_view name) {
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\') {
        path.push_back(L'\\');
    }
    // Windows drops trailing dots and spaces from a name, except in the \\?\ form used
    // here: dropped the same way, "a." stays the file "a" that any program can open.
    while (name.size() > 1 && (name.back() == L'.' || name.back() == L' ')) {
        name.remove_suffix(1);
    }
    path.append(name);
    return path;
}

HANDLE OpenFolderHandle(const std::wstring& path) {
    // No FILE_SHARE_DELETE: nobody renames or removes the folder while it is held.
    return ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string RandomTail() {
    // Unique enough for an exclusive create, which is retried on a clash: the process,
    // a counter and the clock, mixed.
    static std::atomic<std::uint64_t> counter{0};
    LARGE_INTEGER now{};
    (void)::QueryPerformanceCounter(&now);
    std::uint64_t value = (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40) ^
                          static_cast<std::uint64_t>(now.QuadPart) ^
                          (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    value ^= value >> 31;
    value *= 0xBF58476D1CE4E5B9ull;
    value ^= value >> 29;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

SafeFolder::~SafeFolder() {
    Close();
}

SafeFolder::SafeFolder(SafeFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), ancestors_(std::move(other.ancestors_)),
      native_(std::move(other.native_)), path_(std::move(other.path_)) {
    other.ancestors_.clear();
}

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        ancestors_ = std::move(other.ancestors_);
        other.ancestors_.clear();
        native_ = std::move(other.native_);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool SafeFolder::IsOpen() const {
    return handle_ != nullptr;
}

void SafeFolder::Close() {
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    for (void* h : ancestors_) {
        ::CloseHandle(static_cast<HANDLE>(h));
    }
    ancestors_.clear();
}

ObjectIdentity SafeFolder::Identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle_ == nullptr ||
        ::GetFileInformationByHandle(static_cast<HANDLE>(handle_), &info) == 0) {
        return {};
    }
    return win32::IdentityOf(info);
}

Result SafeFolder::OpenRoot(const std::string& directory, bool create, SafeFolder& root) {
    root.Close();
    const std::string path = directory.empty() ? std::string(".") : directory;
    const std::wstring wide = Wide(path);
    if (wide.empty()) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_NO_UNICODE_TRANSLATION, directory);
    }
    const std::wstring full = LongForm(wide);
    HANDLE h = OpenFolderHandle(full);
    if (h == INVALID_HANDLE_VALUE && create &&
        (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
        // The user's own path: its missing folders are made left to right (below the
        // \\?\ prefix and the drive or share).
        std::size_t start = full.rfind(L"\\\\?\\UNC\\", 0) == 0 ? 8 : 4;
        for (std::size_t i = full.find(L'\\', start); i != std::wstring::npos;
             i = full.find(L'\\', i + 1)) {
            const std::wstring prefix = full.substr(0, i);
            if (prefix.size() > start + 2) {
                (void)::CreateDirectoryW(prefix.c_str(), nullptr);
            }
        }
        if (FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_WRITE_FAULT, directory);
        }
        if (::CreateDirectoryW(full.c_str(), nullptr) == 0 &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), directory);
        }
        h = OpenFolderHandle(full);
    }
    if (h == INVALID_HANDLE_VALUE) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), directory);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::CloseHandle(h);
        return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_DIRECTORY, directory);
    }
    root.handle_ = h;
    root.native_ = full;
    root.path_ = directory;
    return Result::Success();
}

Result SafeFolder::OpenChild(std::string_view name, bool create, SafeFolder& child, bool* created,
                             ObjectKind* blocker) const {
    child.Close();
    if (created != nullptr) {
        *created = false;
    }
    const std::string shown = PathOf(name);
    const std::wstring wide = Wide(name);
    if (!IsPlainPart(name) || wide.empty()) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_INVALID_NAME, shown);
    }
    safe_tree_detail::CallHook(SafeTreeStep::OpenFolder, shown);
    const std::wstring path = Child(native_, wide);
    HANDLE h = OpenFolderHandle(path);
    if (h == INVALID_HANDLE_VALUE && create && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_WRITE_FAULT, shown);
        }
        if (::CreateDirectoryW(path.c_str(), nullptr) != 0) {
            if (created != nullptr) {
                *created = true;
            }
        } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), shown);
        }
        h = OpenFolderHandle(path);
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (blocker != nullptr && attributes != INVALID_FILE_ATTRIBUTES) {
            *blocker = KindOfAttributes(attributes);
        }
        return Fail(KEST_OUTPUT_NOT_CREATED, error, shown);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) == 0) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(h);
        return Fail(KEST_OUTPUT_NOT_CREATED, error, shown);
    }
    const ObjectKind kind = KindOfAttributes(info.dwFileAttributes);
    if (kind != ObjectKind::Directory) {
        ::CloseHandle(h);
        if (blocker != nullptr) {
            *blocker = kind;
        }
        return Fail(KEST_OUTPUT_NOT_CREATED,
                    kind == ObjectKind::Link ? ERROR_CANT_ACCESS_FILE : ERROR_DIRECTORY, shown);
    }
    child.handle_ = h;
    child.native_ = path;
    child.path_ = shown;
    return Result::Success();
}

Result SafeFolder::Inspect(std::string_view name, ObjectInfo& info) const {
    info = ObjectInfo{};
    const std::wstring path = Child(native_, Wide(name));
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return Result::Success();
        }
        return Fail(KEST_OUTPUT_NOT_CREATED, error, PathOf(name));
    }
    info.kind = KindOfAttributes(attributes);
    info.attributes = attributes;
    const HANDLE h = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION byHandle{};
        if (::GetFileInformationByHandle(h, &byHandle) != 0) {
            info.identity = win32::IdentityOf(byHandle);
            info.links = byHandle.nNumberOfLinks;
        }
        if (info.kind == ObjectKind::Regular && ::GetFileType(h) == FILE_TYPE_CHAR) {
            info.kind = ObjectKind::Device;
        }
        ::CloseHandle(h);
    }
    return Result::Success();
}

Result SafeFolder::CreatePrivateFile(File& file, std::string& privateName) const {
    safe_tree_detail::CallHook(SafeTreeStep::CreateFile, path_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = std::string(kPrivateFilePrefix) + RandomTail();
        if (FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_WRITE_FAULT, PathOf(name));
        }
        // Shared for reading only: while it is held no one can remove it, which is how a
        // later run tells a live writer's file from a stale one.
        const HANDLE h =
            ::CreateFileW(Child(native_, Wide(name)).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), PathOf(name));
        }
        file.Adopt(h, PathOf(name));
        privateName = name;
        return Result::Success();
    }
    return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_FILE_EXISTS, path_);
}

Result SafeFolder::SetFinalAttributes(File& file, std::uint32_t attributes) const {
    std::uint32_t word = attributes & kSettableAttributes;
    word = (word & ~kAttrNormal) != 0 ? (word & ~kAttrNormal) : FILE_ATTRIBUTE_NORMAL;
    FILE_BASIC_INFO basic{}; // zero times: left as they are
    basic.FileAttributes = word;
    if (::SetFileInformationByHandle(static_cast<HANDLE>(file.Native()), FileBasicInfo, &basic,
                                     sizeof basic) == 0) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), path_);
    }
    return Result::Success();
}

Result SafeFolder::Publish(File& file, const std::string& privateName, std::string_view finalName,
                           bool replace) const {
    // Windows renames no file that is open without delete sharing: close it first.
    file.Close();
    safe_tree_detail::CallHook(SafeTreeStep::PublishFile, path_);
    if (FaultHit(FaultOp::Rename)) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_WRITE_FAULT, PathOf(finalName));
    }
    const std::wstring from = Child(native_, Wide(privateName));
    const std::wstring to = Child(native_, Wide(finalName));
    DWORD restore = INVALID_FILE_ATTRIBUTES;
    if (replace) {
        // The user chose to replace it: a read-only file is replaced too.
        const DWORD attributes = ::GetFileAttributesW(to.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            restore = attributes;
            (void)::SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        }
    }
    if (::MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0) == 0) {
        const DWORD error = ::GetLastError();
        if (restore != INVALID_FILE_ATTRIBUTES) {
            (void)::SetFileAttributesW(to.c_str(), restore);
        }
        return Fail(KEST_OUTPUT_NOT_CREATED, error, PathOf(finalName));
    }
    return Result::Success();
}

void SafeFolder::RemoveFile(std::string_view name) const {
    (void)::DeleteFileW(Child(native_, Wide(name)).c_str());
}

bool SafeFolder::RemoveEmptyFolder(std::string_view name) const {
    return ::RemoveDirectoryW(Child(native_, Wide(name)).c_str()) != 0;
}

int SafeFolder::RemoveStalePrivateFiles() const {
    const std::wstring pattern = Child(native_, Wide(std::string(kPrivateFilePrefix) + "*"));
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return 0;
    }
    int removed = 0;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
            0) {
            continue;
        }
        // A live writer holds its file without delete sharing: only stale ones go. One
        // left just before its rename may carry its final read-only attribute.
        const std::wstring path = Child(native_, found.cFileName);
        if (::DeleteFileW(path.c_str()) != 0) {
            ++removed;
        } else if (::GetLastError() == ERROR_ACCESS_DENIED &&
                   (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                   ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) != 0) {
            if (::DeleteFileW(path.c_str()) != 0) {
                ++removed;
            } else {
                (void)::SetFileAttributesW(path.c_str(), found.dwFileAttributes);
            }
        }
    } while (::FindNextFileW(find, &found) != 0);
    ::FindClose(find);
    return removed;
}

Result WalkFolders(const SafeFolder& root, std::span<const std::string> parts, bool create,
                   SafeFolder& folder, std::size_t* createdFrom, ObjectKind* blocker) {
    if (createdFrom != nullptr) {
        *createdFrom = parts.size();
    }
    folder.Close();
    if (!root.IsOpen()) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_INVALID_HANDLE, root.Path());
    }
    if (parts.empty()) {
        // The root itself, as a handle of its own.
        HANDLE copy = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), static_cast<HANDLE>(root.handle_),
                              ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), root.Path());
        }
        folder.handle_ = copy;
        folder.native_ = root.native_;
        folder.path_ = root.path_;
        return Result::Success();
    }
    SafeFolder current;
    const SafeFolder* parent = &root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SafeFolder next;
        bool made = false;
        Result r = parent->OpenChild(parts[i], create, next, &made, blocker);
        if (!r.Ok()) {
            return r;
        }
        if (made && createdFrom != nullptr && *createdFrom == parts.size()) {
            *createdFrom = i;
        }
        // The folder above stays open, held by the one below it.
        if (current.IsOpen()) {
            next.ancestors_ = std::move(current.ancestors_);
            current.ancestors_.clear();
            next.ancestors_.push_back(std::exchange(current.handle_, nullptr));
        }
        current = std::move(next);
        parent = &current;
    }
    folder = std::move(current);
    return Result::Success();
}

} // namespace kest::platform
