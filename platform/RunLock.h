// Run locks and run directories: one conversion at a time per directory.
//
// A run lock is an exclusive lock on a lock file inside a directory (POSIX:
// flock on "<dir>/.travik.lock"; Windows: LockFileEx on the same file). The
// lock belongs to the open file, so the system releases it when the process
// ends however it ends; the file itself stays and is reused by the next run.
// The lock file is opened without following a symbolic link, so a planted link
// cannot point the lock (or its creation) elsewhere.
//
// A run directory is a new private directory with a unique name, for a run
// that needs temporary copies of its own (several conversions at once, each in
// a directory of its own).
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kest::platform {

// The name of the lock file inside a locked directory.
inline constexpr const char* kRunLockFileName = ".travik.lock";

class KEST_API RunLock {
public:
    RunLock() = default;
    ~RunLock();
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;

    enum class Result { Acquired, Busy, Failed };

    // Takes the lock without waiting: Acquired, Busy (another holder has it)
    // or Failed (the lock file could not be opened or created; LastError()).
    Result TryAcquire(const std::string& directory);

    // Takes the lock, waiting for another holder. When the lock is busy,
    // `onWait` is called once before the wait starts (for a "waiting for
    // another conversion" line). False only when the lock file could not be
    // opened or locked (LastError()).
    bool Acquire(const std::string& directory, const std::function<void()>& onWait);

    void Release();
    bool Held() const;
    // The lock file's path while held.
    const std::string& Path() const { return path_; }
    int LastError() const { return error_; }

private:
#if defined(_WIN32)
    void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    int handle_ = -1;
#endif
    std::string path_;
    int error_ = 0;
};

// Creates a new private directory `<parent>/<prefix>XXXXXX` (mode 0700 on
// POSIX); its path, or empty on failure (LastErrorNumber()).
KEST_API std::string MakeRunDirectory(const std::string& parent, const std::string& prefix);

// Removes a run directory made by MakeRunDirectory together with its lock file
// and the files named in it at the top level only; a subdirectory or anything
// else left inside keeps the directory (false).
[[nodiscard]] KEST_API bool RemoveRunDirectory(const std::string& directory);

// Removes the run directories `<parent>/<prefix>*` that an interrupted run
// left: only real directories (no links) that hold our lock file, whose lock
// nobody holds, and that hold nothing but the lock file and at most one
// regular file. Anything else (a user's own directory of that name) is never
// touched. Returns how many were removed.
KEST_API int RemoveStaleRunDirectories(const std::string& parent, const std::string& prefix);

// Removes a run directory made by MakeRunDirectory with everything in it: its regular
// files and its folders, at any depth, each reached without following a link. Anything
// else inside (a link, a device) stays, and so does every folder above it (false).
[[nodiscard]] KEST_API bool RemoveRunTree(const std::string& directory);

} // namespace kest::platform
