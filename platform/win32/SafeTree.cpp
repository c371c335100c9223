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

// Opens, creates, renames and removes files and folders below a root, opening a link as itself
// instead of following it. OpenRoot gives the first folder; OpenChild and WalkFolders go down from
// it by plain names. Paths are built from native_ of an open SafeFolder, whose handles keep those
// folders from being renamed meanwhile. A new file goes from MakeExclusiveFile to
// SetFinalAttributes, which needs it open, and then to PublishHere, which closes it. RemoveOwnFile
// and RemoveOwnTree compare an ObjectIdentity before they delete. Adopt closes what the File held
// and starts the new handle at position 0.
void File::Adopt(NativeHandle handle, const std::string& path) {
    Close();
    handle_ = handle;
    path_ = path;
    error_ = 0;
    position_ = 0;
}

namespace {

// Puts the code back as the thread's last error as well, since cleanup such as CloseHandle may
// have changed it before the failure is reported.
Result Fail(int status, DWORD error, std::string path) {
    ::SetLastError(error);
    return Result::Failure(status, static_cast<int>(error), std::move(path));
}

// Empty means either empty input or text that does not convert; OpenRoot and OpenChild test for it
// before they build a path. wchar_t is 16 bits on Windows, so the UTF-16 units are copied one to
// one.
std::wstring Wide(std::string_view text) {
    const std::optional<std::u16string> u = MultiByteToUtf16(text);
    if (!u) {
        return {};
    }
    return std::wstring(u->begin(), u->end());
}

// The order decides: a junction carries both the reparse and the directory bit (0x400 | 0x10 =
// 0x410) and has to come out as Link, or it would be entered like a real folder.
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
    // Tested before the plain "\\" case, which this prefix would match too. A share "\\srv\data"
    // becomes "\\?\UNC\srv\data", its two leading backslashes dropped by substr(2), and "C:\out"
    // becomes "\\?\C:\out".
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
    // A drive root such as "\\?\C:\" already ends in a backslash, and a second one would not be
    // folded away in this form.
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

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all, but an ordinary file
// or a link opens here too, so callers check the attributes of the handle. Failure is
// INVALID_HANDLE_VALUE, whereas a closed SafeFolder holds nullptr.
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
    // The counter is multiplied by an odd number, so two calls in one process at the same clock
    // reading still start from different values.
    std::uint64_t value = (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40) ^
                          static_cast<std::uint64_t>(now.QuadPart) ^
                          (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    // Each mixing step maps different 64-bit values to different results, so it spreads the bits
    // without adding clashes. The text has 16 hex digits, zero-padded, plus the NUL.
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
      native_(std::move(other.native_)), path_(std::move(other.path_)),
      record_(std::move(other.record_)) {
    // No handle may stay listed in the source, or its Close would close folders that now belong to
    // this object.
    other.ancestors_.clear();
}

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
    if (this != &other) {
        // The folders held so far are closed before the new ones are taken over; without the self
        // check above, a self-assignment would close the very handles it is meant to keep.
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
        ancestors_ = std::move(other.ancestors_);
        other.ancestors_.clear();
        native_ = std::move(other.native_);
        path_ = std::move(other.path_);
        record_ = std::move(other.record_);
    }
    return *this;
}

bool SafeFolder::IsOpen() const {
    return handle_ != nullptr;
}

void SafeFolder::Close() {
    // EndRecord runs first, while the folder and its ancestors are still held open.
    EndRecord();
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    for (void* h : ancestors_) {
        ::CloseHandle(static_cast<HANDLE>(h));
    }
    // With the handle nulled and this list emptied, a second Close closes no handle twice. native_
    // and path_ keep their old text, so only IsOpen tells whether the folder may be used.
    ancestors_.clear();
}

ObjectIdentity SafeFolder::Identity() const {
    // A closed folder, or one whose data cannot be read, gives a default ObjectIdentity.
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle_ == nullptr ||
        ::GetFileInformationByHandle(static_cast<HANDLE>(handle_), &info) == 0) {
        return {};
    }
    return win32::IdentityOf(info);
}

// An existing folder is opened as it is; folders are made only if create is set and the open found
// nothing. root is closed at the start and filled in at the end, so after a failure it is closed.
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
        // For "\\?\C:\a\b" start is 4. The first backslash is at 6 and its prefix "\\?\C:" has
        // length 6, not more than start + 2, so the drive is skipped. The next is at 8 and
        // "\\?\C:\a" is created. The last folder is left to the call after the loop. Results are
        // ignored here because most prefixes may exist already; a real failure shows in that last
        // call.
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
        // A folder that appeared in the meantime is accepted; the open and the attribute check
        // below decide whether it is usable.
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
    // The open also succeeds on an ordinary file, so the directory bit has to be checked on the
    // handle.
    if (::GetFileInformationByHandle(h, &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::CloseHandle(h);
        return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_DIRECTORY, directory);
    }
    root.handle_ = h;
    // native_ is absolute, so later work does not depend on the current directory; path_ keeps the
    // caller's spelling for messages.
    root.native_ = full;
    root.path_ = directory;
    return Result::Success();
}

// Goes down exactly one level. child must be another object than this folder, because it is closed
// before native_ is used. created reports only a folder made by this very call, and blocker is set
// when something found under the name stands in the way.
Result SafeFolder::OpenChild(std::string_view name, bool create, SafeFolder& child, bool* created,
                             ObjectKind* blocker) const {
    child.Close();
    if (created != nullptr) {
        *created = false;
    }
    const std::string shown = PathOf(name);
    const std::wstring wide = Wide(name);
    // A name that is not one plain part is refused before it can reach the path, so it cannot lead
    // out of this folder.
    if (!IsPlainPart(name) || wide.empty()) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_INVALID_NAME, shown);
    }
    safe_tree_detail::CallHook(SafeTreeStep::OpenFolder, shown);
    const std::wstring path = Child(native_, wide);
    HANDLE h = OpenFolderHandle(path);
    // Only a missing last name leads to a create; a missing folder above it is reported as an
    // error.
    if (h == INVALID_HANDLE_VALUE && create && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_WRITE_FAULT, shown);
        }
        // If another process makes the folder first, created stays false and the open below takes
        // that folder, subject to the same checks.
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
        // Saved at once, since the attribute query for blocker may replace the last error.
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
    // The kind comes from the handle that will be kept, not from a second look at the path, so
    // what is checked is what child holds. A link put there between the create and the open is
    // caught here.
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

// A missing name is a success that leaves info at its defaults. Links are described as themselves,
// not by their targets.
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
    // Asks for attributes only and shares everything, so a file in use elsewhere can be described
    // as well. If the open still fails, the result stays a success with the kind and attributes
    // known but identity and links at their defaults.
    const HANDLE h = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION byHandle{};
        if (::GetFileInformationByHandle(h, &byHandle) != 0) {
            info.identity = win32::IdentityOf(byHandle);
            info.links = byHandle.nNumberOfLinks;
        }
        // The attributes alone can make a character device look like a regular file; the handle
        // type tells them apart.
        if (info.kind == ObjectKind::Regular && ::GetFileType(h) == FILE_TYPE_CHAR) {
            info.kind = ObjectKind::Device;
        }
        ::CloseHandle(h);
    }
    return Result::Success();
}

Result SafeFolder::MakeExclusiveFile(std::string_view prefix, File& file, std::string& name,
                                     bool counted) const {
    // CREATE_NEW makes the check for a free name and the creation one step. Only a name clash
    // draws a new tail, up to 16 times; other errors end the search at once. file and name are set
    // only on success, and FaultHit is asked on each attempt only if counted is set.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = std::string(prefix) + RandomTail();
        if (counted && FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_WRITE_FAULT, PathOf(candidate));
        }
        // Shared for reading only: while it is held no one can remove it or open it for
        // writing, which is how a later run tells a live writer's file from a stale one.
        const HANDLE h = ::CreateFileW(
            Child(native_, Wide(candidate)).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
            FILE_SHARE_READ, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS) {
                continue;
            }
            return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), PathOf(candidate));
        }
        // From here file owns the handle, and the sharing limits last until it is closed.
        file.Adopt(h, PathOf(candidate));
        name = candidate;
        return Result::Success();
    }
    return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_FILE_EXISTS, path_);
}

Result SafeFolder::MakePrivateFolder(std::string_view prefix, SafeFolder& inner,
                                     std::string& name) const {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = std::string(prefix) + RandomTail();
        if (FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_WRITE_FAULT, PathOf(candidate));
        }
        // CreateDirectoryW fails on an existing name, so a success means that this call made the
        // folder.
        if (::CreateDirectoryW(Child(native_, Wide(candidate)).c_str(), nullptr) == 0) {
            if (::GetLastError() == ERROR_ALREADY_EXISTS) {
                continue;
            }
            return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), PathOf(candidate));
        }
        // Opened without create: if the new folder has vanished by now, that is an error and not a
        // reason to make another under the same name. If the open fails, the folder is taken away
        // again where possible.
        Result r = OpenChild(candidate, false, inner);
        if (!r.Ok()) {
            (void)::RemoveDirectoryW(Child(native_, Wide(candidate)).c_str());
            return r;
        }
        name = candidate;
        return Result::Success();
    }
    return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_FILE_EXISTS, path_);
}

bool SafeFolder::WriteRecordAt(const File& record, std::uint64_t offset, std::string_view text,
                               int& error) {
    while (!text.empty()) {
        // The offset travels with each call instead of the file pointer. It is split into two
        // 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD done = 0;
        // A short write goes round again with the rest of the text. A write of 0 bytes counts as a
        // failure, since the loop would otherwise not end.
        if (::WriteFile(static_cast<HANDLE>(record.Native()), text.data(),
                        static_cast<DWORD>(text.size()), &done, &at) == 0 ||
            done == 0) {
            error = static_cast<int>(::GetLastError());
            return false;
        }
        text.remove_prefix(done);
        offset += done;
    }
    return true;
}

// Sets the end of the file directly through the handle, with no seek before it; the bytes from
// size onwards are cut off.
bool SafeFolder::CutRecord(const File& record, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(static_cast<HANDLE>(record.Native()), FileEndOfFileInfo,
                                        &end, sizeof end) != 0;
}

bool SafeFolder::ReadRecord(const File& record, std::string& text, std::uint64_t maxSize) {
    LARGE_INTEGER size{};
    const HANDLE h = static_cast<HANDLE>(record.Native());
    // The limit is checked before the buffer is allocated, and text is unchanged when the record
    // is refused.
    if (::GetFileSizeEx(h, &size) == 0 || static_cast<std::uint64_t>(size.QuadPart) > maxSize) {
        return false;
    }
    text.assign(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(done);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(done) >> 32);
        DWORD n = 0;
        if (::ReadFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, &at) ==
                0 ||
            n == 0) {
            // A failed or early-ending read is not an error here: text is cut to what arrived.
            // With 100 bytes expected and 60 read, the caller gets 60 and true, so the content has
            // to show whether it is complete.
            break;
        }
        done += n;
    }
    text.resize(done);
    return true;
}

Result SafeFolder::SetFinalAttributes(File& file, std::uint32_t attributes) const {
    std::uint32_t word = attributes & kSettableAttributes;
    // FILE_ATTRIBUTE_NORMAL is valid only by itself, so it is dropped beside any other bit. It is
    // used when nothing else remains, because a word of 0 would mean "leave unchanged" to the
    // system.
    word = (word & ~kAttrNormal) != 0 ? (word & ~kAttrNormal) : FILE_ATTRIBUTE_NORMAL;
    FILE_BASIC_INFO basic{}; // zero times: left as they are
    basic.FileAttributes = word;
    if (::SetFileInformationByHandle(static_cast<HANDLE>(file.Native()), FileBasicInfo, &basic,
                                     sizeof basic) == 0) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), path_);
    }
    return Result::Success();
}

// file is closed even if the rename then fails; the data stays under privateName and the caller
// has to deal with it there.
Result SafeFolder::PublishHere(File& file, const std::string& privateName,
                               std::string_view finalName, bool replace) const {
    // Windows renames no file that is open without delete sharing: close it first.
    file.Close();
    return RenameBetween(*this, privateName, *this, finalName, replace);
}

// Both names are resolved below folders that the caller keeps open. Without replace an existing
// target makes the move fail, and a target on another volume fails too, since no copying is
// allowed.
Result SafeFolder::RenameBetween(const SafeFolder& fromFolder, std::string_view fromName,
                                 const SafeFolder& toFolder, std::string_view toName,
                                 bool replace) {
    safe_tree_detail::CallHook(SafeTreeStep::PublishFile, toFolder.path_);
    if (FaultHit(FaultOp::Rename)) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ERROR_WRITE_FAULT, toFolder.PathOf(toName));
    }
    const std::wstring from = Child(fromFolder.native_, Wide(fromName));
    const std::wstring to = Child(toFolder.native_, Wide(toName));
    DWORD restore = INVALID_FILE_ATTRIBUTES;
    if (replace) {
        // The user chose to replace it: a read-only file is replaced too.
        const DWORD attributes = ::GetFileAttributesW(to.c_str());
        // MoveFileExW does not replace a read-only target, so the bit is cleared first and the old
        // word is remembered in case the move fails.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            restore = attributes;
            (void)::SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        }
    }
    if (::MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0) == 0) {
        // Saved before the attributes are restored, which may change the last error. After a
        // successful move nothing is restored, as the name now belongs to the new file with its
        // own attributes.
        const DWORD error = ::GetLastError();
        if (restore != INVALID_FILE_ATTRIBUTES) {
            (void)::SetFileAttributesW(to.c_str(), restore);
        }
        return Fail(KEST_OUTPUT_NOT_CREATED, error, toFolder.PathOf(toName));
    }
    return Result::Success();
}

// FlushFileBuffers needs write access, so the file is opened again by name. A file from
// MakeExclusiveFile has to be closed before this, because its handle shares reading only. A failed
// open and a failed flush give different status codes.
Result SafeFolder::FlushHere(std::string_view name) const {
    const HANDLE h = ::CreateFileW(Child(native_, Wide(name)).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return Fail(KEST_OUTPUT_NOT_CREATED, ::GetLastError(), PathOf(name));
    }
    const bool failed = FaultHit(FaultOp::Flush) || ::FlushFileBuffers(h) == 0;
    // An injected fault may leave no error code, hence the fallback. The code is read before
    // CloseHandle.
    const DWORD error = failed ? (::GetLastError() != 0 ? ::GetLastError() : ERROR_WRITE_FAULT) : 0;
    ::CloseHandle(h);
    if (failed) {
        return Fail(KEST_WRITE_FAILED, error, PathOf(name));
    }
    return Result::Success();
}

Result SafeFolder::FlushFolder() const {
    return Result::Success(); // a rename is written through
}

// Goes by the name alone, without the identity check of RemoveOwnFile. A missing file gives false
// here but true there.
bool SafeFolder::RemoveName(std::string_view name) const {
    return ::DeleteFileW(Child(native_, Wide(name)).c_str()) != 0;
}

// RemoveDirectoryW refuses a folder that still has entries, so this cannot take contents with it.
bool SafeFolder::RemoveEmptyFolder(std::string_view name) const {
    return ::RemoveDirectoryW(Child(native_, Wide(name)).c_str()) != 0;
}

namespace {

std::string Narrow(const wchar_t* wide) {
    // With a length of -1 the count includes the NUL: 0 is a failure and 1 an empty name.
    // WC_NO_BEST_FIT_CHARS keeps a character without an exact match from turning into a similar
    // one, which would name another file.
    const int n =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return {};
    }
    // For "ab" n is 3 and the string has 2 characters; the NUL written by the second call lands on
    // the string's own terminator.
    std::string text(static_cast<std::size_t>(n - 1), '\0');
    (void)::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, text.data(), n, nullptr,
                                nullptr);
    return text;
}

// The entries of the folder `native` ("." and ".." left out) with their attributes.
std::vector<std::pair<std::wstring, DWORD>> EntriesOf(const std::wstring& native,
                                                      const std::wstring& pattern) {
    // The whole list is built and the search closed before returning, so callers may delete
    // entries while they walk it. A failed search looks like an empty folder.
    std::vector<std::pair<std::wstring, DWORD>> out;
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileW(Child(native, pattern).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return out;
    }
    do {
        const std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..") {
            out.emplace_back(std::wstring(name), found.dwFileAttributes);
        }
    } while (::FindNextFileW(find, &found) != 0);
    ::FindClose(find);
    return out;
}

// Removes the file `path` through a handle of its own: read-only is cleared only on a file
// with one link, so that a hard link elsewhere keeps its file as it is.
bool RemoveFileAt(const std::wstring& path, const ObjectIdentity* expected) {
    // The identity check, the attribute change and the deletion use this one handle, so a rename
    // in between cannot turn them to another file. FILE_FLAG_OPEN_REPARSE_POINT makes a link go
    // instead of its target.
    const HANDLE h =
        ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // A file that is already gone counts as removed.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    if (ok && expected != nullptr && !(win32::IdentityOf(info) == *expected)) {
        ::CloseHandle(h);
        return true; // another file under that name: not touched
    }
    if (ok && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO basic{};
        // A read-only file cannot be marked for deletion this way. FILE_ATTRIBUTE_NORMAL keeps the
        // word from being 0, which would change nothing: 0x01 becomes 0x80. With more than one
        // link the file is left alone and the result is false, because the attribute is shared by
        // all its names.
        basic.FileAttributes =
            (info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) | FILE_ATTRIBUTE_NORMAL;
        ok = info.nNumberOfLinks == 1 &&
             ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
    }
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    ok = ok && ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
    ::CloseHandle(h);
    return ok;
}

// Limits the recursion; the top folder is depth 0 and one at depth 129 is refused.
constexpr int kMaxTreeDepth = 128;

// Removes everything below the folder `native`; a reparse point is removed as itself,
// never followed.
bool RemoveBelow(const std::wstring& native, int depth) {
    if (depth > kMaxTreeDepth) {
        return false;
    }
    bool ok = true;
    for (const auto& [name, attributes] : EntriesOf(native, L"*")) {
        const std::wstring path = Child(native, name);
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // A folder link is not entered, but the RemoveDirectoryW below still runs for it and
            // removes the link alone. The calls stand before ok so that one failure does not stop
            // the rest.
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                ok = RemoveBelow(path, depth + 1) && ok;
            }
            ok = ::RemoveDirectoryW(path.c_str()) != 0 && ok;
        } else {
            ok = RemoveFileAt(path, nullptr) && ok;
        }
    }
    return ok;
}

} // namespace

std::vector<std::string> SafeFolder::NamesStartingWith(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : EntriesOf(native_, Wide(std::string(prefix) + "*"))) {
        std::string name = Narrow(entry.first.c_str());
        // The search ignores case and may also match a short 8.3 name, so the real name is
        // compared again, case included. Names that do not convert are left out.
        if (!name.empty() && name.starts_with(prefix)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

// False covers a missing record as well as one in use. On success record owns a handle with the
// rights that ReadRecord and RemoveRecordFile need.
bool SafeFolder::OpenFreeRecord(std::string_view name, File& record) const {
    // A live run holds its record open for writing and shares reading only: this open
    // fails while it lives, and keeps any other cleaner out while it is held.
    const HANDLE h = ::CreateFileW(Child(native_, Wide(name)).c_str(),
                                   GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // A folder, a link or a device under the record's name is not taken for a record.
    if (::GetFileInformationByHandle(h, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        ::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return false;
    }
    record.Adopt(h, PathOf(name));
    return true;
}

void SafeFolder::RemoveRecordFile(File& record, std::string_view name) const {
    (void)name;
    // Through its own handle, which names this very file.
    FILE_DISPOSITION_INFO gone{};
    // This only marks the file; it disappears once the last handle is closed, which is why Close
    // follows. The handle must have been opened with DELETE access.
    gone.DeleteFile = TRUE;
    if (record.IsOpen()) {
        (void)::SetFileInformationByHandle(static_cast<HANDLE>(record.Native()),
                                           FileDispositionInfo, &gone, sizeof gone);
    }
    record.Close();
}

// identity is that of the file the caller means. If the name now belongs to another file, that one
// stays and the result is true.
bool SafeFolder::RemoveOwnFile(std::string_view name, const ObjectIdentity& identity) const {
    return RemoveFileAt(Child(native_, Wide(name)), &identity);
}

// The identity of the top folder is checked once; what lies below it is then removed without
// further checks of identity. A missing folder counts as removed.
bool SafeFolder::RemoveOwnTree(std::string_view name, const ObjectIdentity& identity) const {
    const std::wstring path = Child(native_, Wide(name));
    const HANDLE h = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ours = ::GetFileInformationByHandle(h, &info) != 0 &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                      win32::IdentityOf(info) == identity;
    ::CloseHandle(h);
    if (!ours) {
        return true; // another folder under that name: not touched
    }
    // The top folder goes only if everything below it went.
    return RemoveBelow(path, 0) && ::RemoveDirectoryW(path.c_str()) != 0;
}

// root is not among the handles that folder takes over, so it has to stay open while folder is
// used. The two must be different objects, since folder is closed first. After a failure the
// handles opened on the way are closed, but folders already created remain.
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
        // A duplicate is needed because both objects close their handle; sharing one would close
        // it twice.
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
            // For a, b, c the list is empty at a, {a} at b and {a, b} at c, with c itself in
            // handle_. Holding them all keeps every folder between root and the last one in place.
            next.ancestors_ = std::move(current.ancestors_);
            current.ancestors_.clear();
            next.ancestors_.push_back(std::exchange(current.handle_, nullptr));
        }
        // current has given up its handles by now, so the Close inside this assignment closes none
        // of the folders above.
        current = std::move(next);
        parent = &current;
    }
    folder = std::move(current);
    return Result::Success();
}

} // namespace kest::platform
