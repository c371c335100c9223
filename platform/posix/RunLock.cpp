// POSIX run lock (flock on a lock file) and run directories.
#include "platform/RunLock.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kest::platform {

RunLock::~RunLock() {
    Release();
}

RunLock::RunLock(RunLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)),
      error_(other.error_) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
        error_ = other.error_;
    }
    return *this;
}

RunLock::Result RunLock::TryAcquire(const std::string& directory) {
    Release();
    const std::string path =
        (directory.empty() ? std::string(".") : directory) + "/" + kRunLockFileName;
    // O_NOFOLLOW: a link planted in place of the lock file is refused, not
    // followed (the directories we lock are private or our own).
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        error_ = errno;
        return Result::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = errno != 0 ? errno : EINVAL;
        ::close(fd);
        return Result::Failed;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        error_ = errno;
        ::close(fd);
        return error_ == EWOULDBLOCK ? Result::Busy : Result::Failed;
    }
    handle_ = fd;
    path_ = path;
    error_ = 0;
    return Result::Acquired;
}

void RunLock::Release() {
    if (handle_ >= 0) {
        ::close(handle_); // releases the flock
        handle_ = -1;
    }
    path_.clear();
}

bool RunLock::Held() const {
    return handle_ >= 0;
}

std::string MakeRunDirectory(const std::string& parent, const std::string& prefix) {
    return MakeUniqueDirectory(parent, prefix);
}

bool RemoveRunDirectory(const std::string& directory) {
    DIR* d = ::opendir(directory.c_str());
    if (d == nullptr) {
        return false;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            (void)SetAttributes(path, kAttrNormal);
            (void)::unlink(path.c_str());
        }
    }
    ::closedir(d);
    return ::rmdir(directory.c_str()) == 0;
}

} // namespace kest::platform

namespace kest::platform {

namespace {

// The paths of the entries of `parent` ("" is the current folder) whose names start
// with `prefix` and go on after it; none when the folder cannot be read.
std::vector<std::string> PrefixedEntries(const std::string& parent, const std::string& prefix) {
    const std::string base = parent.empty() ? std::string(".") : parent;
    std::vector<std::string> found;
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) {
        return found;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(base + "/" + name);
        }
    }
    ::closedir(d);
    return found;
}

} // namespace

int RemoveStaleRunDirectories(const std::string& parent, const std::string& prefix) {
    const std::vector<std::string> candidates = PrefixedEntries(parent, prefix);
    int removed = 0;
    for (const std::string& dir : candidates) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        // What is inside: our lock file and at most one regular file.
        DIR* inner = ::opendir(dir.c_str());
        if (inner == nullptr) {
            continue;
        }
        bool hasLock = false;
        bool foreign = false;
        int others = 0;
        while (const dirent* e = ::readdir(inner)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            struct stat est {};
            if (::lstat((dir + "/" + name).c_str(), &est) != 0 || !S_ISREG(est.st_mode)) {
                foreign = true;
            } else if (name == kRunLockFileName) {
                hasLock = true;
            } else if (++others > 1) {
                foreign = true;
            }
        }
        ::closedir(inner);
        if (!hasLock || foreign) {
            continue;
        }
        RunLock lock;
        if (lock.TryAcquire(dir) != RunLock::Result::Acquired) {
            continue; // a run in progress
        }
        // Removed while still locked, so no run can take it up meanwhile.
        if (RemoveRunDirectory(dir)) {
            ++removed;
        }
    }
    return removed;
}

} // namespace kest::platform

namespace kest::platform {

namespace {

// Deep enough for any run's tree; deeper ones are not ours.
constexpr int kMaxTreeDepth = 128;

// Visits the entries of the folder `dirfd` (not followed: links are reported as they
// are): `regular` for each regular file, `folder` with the opened subfolder.
template <typename Regular, typename Folder>
bool ForEachEntry(int dirfd, Regular regular, Folder folder) {
    const int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listfd < 0) {
        return false;
    }
    DIR* d = ::fdopendir(listfd);
    if (d == nullptr) {
        ::close(listfd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(d);
    bool ok = true;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
        } else if (S_ISREG(st.st_mode)) {
            ok = regular(name) && ok;
        } else if (S_ISDIR(st.st_mode)) {
            const int sub =
                ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = folder(name, sub) && ok;
            ::close(sub);
        } else {
            ok = false; // a link or a device: not ours
        }
    }
    return ok;
}

// Removes the regular files and folders below `dirfd`; false when anything stays.
bool RemoveTreeBelow(int dirfd, int depth) {
    if (depth > kMaxTreeDepth) {
        return false;
    }
    return ForEachEntry(
        dirfd,
        [dirfd](const std::string& name) {
            (void)::fchmodat(dirfd, name.c_str(), 0600, 0);
            return ::unlinkat(dirfd, name.c_str(), 0) == 0;
        },
        [dirfd, depth](const std::string& name, int sub) {
            return RemoveTreeBelow(sub, depth + 1) &&
                   ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0;
        });
}

} // namespace

bool RemoveRunTree(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool emptied = RemoveTreeBelow(fd, 0);
    ::close(fd);
    return emptied && ::rmdir(directory.c_str()) == 0;
}

} // namespace kest::platform
