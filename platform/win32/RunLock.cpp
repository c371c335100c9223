// Win32 run lock (LockFileEx on a lock file) and run directories.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/FileSystem.h"
#include "platform/RunLock.h"

#include <string>
#include <utility>
#include <vector>

namespace kest::platform {

namespace {

// Keeps one holder at a time in a run directory by locking one byte of a lock file there, and
// removes directories whose lock nobody holds. The system drops the lock when the holder's handle
// is closed, also when its process dies, so a lock file left behind does not mean a live run.
// RemoveStaleRunDirectories relies on this: it lists the parent, checks what each candidate
// contains and deletes only what it could lock. RemoveRunTree takes no lock at all.
HANDLE AsHandle(void* h) {
    return static_cast<HANDLE>(h);
}

// An empty directory means the current one, so the name is then put below ".".
std::string Join(const std::string& dir, const std::string& name) {
    std::string path = dir.empty() ? std::string(".") : dir;
    if (!IsPathSeparator(path.back())) {
        path.push_back(kPathSeparator);
    }
    return path + name;
}

// Every name in a directory (no "." and ".."), with its attribute word.
std::vector<std::pair<std::string, DWORD>> List(const std::string& dir) {
    // The names are gathered before a caller deletes any of them. A directory that cannot be read
    // gives the same empty list as an empty one.
    std::vector<std::pair<std::string, DWORD>> out;
    WIN32_FIND_DATAA data{};
    HANDLE h = ::FindFirstFileA(Join(dir, "*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
        return out;
    }
    do {
        const std::string name = data.cFileName;
        if (name != "." && name != "..") {
            out.emplace_back(name, data.dwFileAttributes);
        }
    } while (::FindNextFileA(h, &data) != 0);
    ::FindClose(h);
    return out;
}

} // namespace

RunLock::~RunLock() {
    Release();
}

// The source is left with INVALID_HANDLE_VALUE, so its destructor does not unlock what this object
// now holds.
RunLock::RunLock(RunLock&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)), path_(std::move(other.path_)),
      error_(other.error_) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        path_ = std::move(other.path_);
        error_ = other.error_;
    }
    return *this;
}

RunLock::Result RunLock::TryAcquire(const std::string& directory) {
    // A lock already held by this object is dropped first, even if the new attempt then fails.
    Release();
    const std::string path = Join(directory, kRunLockFileName);
    // A reparse point in place of the lock file is opened as itself, never
    // followed; FILE_SHARE_DELETE lets a cleaner remove the file.
    HANDLE h =
        ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = static_cast<int>(::GetLastError());
        return Result::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle, so the answer concerns the very object that would be locked.
    if (::GetFileInformationByHandle(h, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ::CloseHandle(h);
        error_ = ERROR_CANT_ACCESS_FILE;
        return Result::Failed;
    }
    OVERLAPPED ov{};
    // LOCKFILE_FAIL_IMMEDIATELY turns a lock held elsewhere into Busy instead of a wait. The byte
    // at offset 0 can be locked even in an empty file.
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) == 0) {
        // Read before CloseHandle, which may overwrite it.
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        error_ = static_cast<int>(err);
        return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? Result::Busy
                                                                      : Result::Failed;
    }
    handle_ = h;
    path_ = path;
    error_ = 0;
    return Result::Acquired;
}

void RunLock::Release() {
    if (AsHandle(handle_) != INVALID_HANDLE_VALUE) {
        OVERLAPPED ov{};
        (void)::UnlockFileEx(AsHandle(handle_), 0, 1, 0, &ov);
        ::CloseHandle(AsHandle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
    }
    path_.clear();
}

bool RunLock::Held() const {
    return AsHandle(handle_) != INVALID_HANDLE_VALUE;
}

std::string MakeRunDirectory(const std::string& parent, const std::string& prefix) {
    return MakeUniqueDirectory(parent, prefix);
}

bool RemoveRunDirectory(const std::string& directory) {
    // Only files directly inside are deleted. A subdirectory makes the final RemoveDirectoryA
    // fail, and the result is then false although the files may be gone.
    for (const auto& [name, attrs] : List(directory)) {
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            const std::string path = Join(directory, name);
            (void)::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            (void)::DeleteFileA(path.c_str());
        }
    }
    return ::RemoveDirectoryA(directory.c_str()) != 0;
}

int RemoveStaleRunDirectories(const std::string& parent, const std::string& prefix) {
    int removed = 0;
    for (const auto& [name, attrs] : List(parent)) {
        // The name must be longer than the prefix: with "run-", "run-7" is a candidate and "run-"
        // is not.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            continue;
        }
        const std::string dir = Join(parent, name);
        bool hasLock = false;
        bool foreign = false;
        // One file beside the lock file is accepted; a second one marks the directory as foreign.
        int others = 0;
        for (const auto& [inner, innerAttrs] : List(dir)) {
            if ((innerAttrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
                foreign = true;
            } else if (inner == kRunLockFileName) {
                hasLock = true;
            } else if (++others > 1) {
                foreign = true;
            }
        }
        // TryAcquire creates a missing lock file, so whether there is one has to be settled before
        // it is called.
        if (!hasLock || foreign) {
            continue;
        }
        RunLock lock;
        if (lock.TryAcquire(dir) != RunLock::Result::Acquired) {
            continue; // a run in progress
        }
        // Windows deletes an open file only at its last close: release first.
        lock.Release();
        if (RemoveRunDirectory(dir)) {
            ++removed;
        }
    }
    return removed;
}

namespace {

// Bounds the recursion: the top directory is depth 0, and one at depth 129 makes the removal fail.
constexpr int kMaxTreeDepth = 128;

bool RemoveTreeBelow(const std::string& directory, int depth) {
    if (depth > kMaxTreeDepth) {
        return false;
    }
    bool ok = true;
    for (const auto& [name, attrs] : List(directory)) {
        const std::string path = Join(directory, name);
        if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            ok = false; // not ours: never followed, never removed
        } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            // The removal stands before ok in the condition, so an earlier failure does not keep
            // the remaining entries from being tried.
            ok = RemoveTreeBelow(path, depth + 1) && ::RemoveDirectoryA(path.c_str()) != 0 && ok;
        } else {
            (void)::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            ok = ::DeleteFileA(path.c_str()) != 0 && ok;
        }
    }
    return ok;
}

} // namespace

bool RemoveRunTree(const std::string& directory) {
    const DWORD attrs = ::GetFileAttributesA(directory.c_str());
    // A link in place of the directory is refused, since listing it would reach the files of its
    // target.
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    return RemoveTreeBelow(directory, 0) && ::RemoveDirectoryA(directory.c_str()) != 0;
}

} // namespace kest::platform
