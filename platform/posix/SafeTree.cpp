// POSIX backend of the path facility: folder descriptors, openat / mkdirat / renameat2
// relative to them, openat2 beneath the root where the kernel has it.
#include "platform/SafeTree.h"

#include "platform/FaultInjection.h"
#include "platform/posix/Identity.h"
#include "platform/posix/SystemError.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define KEST_HAVE_OPENAT2 1
#endif

namespace kest::platform {

void File::Adopt(NativeHandle handle, const std::string& path) {
    Close();
    handle_ = handle;
    path_ = path;
    error_ = 0;
    position_ = 0;
}

namespace {

Result Fail(int status, int error, std::string path) {
    posix::RecordError(error);
    return Result::Failure(status, error, std::move(path));
}

ObjectKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) {
        return ObjectKind::Regular;
    }
    if (S_ISDIR(mode)) {
        return ObjectKind::Directory;
    }
    if (S_ISLNK(mode)) {
        return ObjectKind::Link;
    }
    if (S_ISFIFO(mode)) {
        return ObjectKind::Pipe;
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return ObjectKind::Device;
    }
    if (S_ISSOCK(mode)) {
        return ObjectKind::Socket;
    }
    return ObjectKind::Other;
}

// The process's umask, read once (reading it means setting it, so it is done while
// the extraction alone runs, before any file is made).
mode_t Umask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0077);
        ::umask(m);
        return m;
    }();
    return mask;
}

// The attribute word as the file services keep it (SetAttributes): the settable bits,
// FILE_ATTRIBUTE_NORMAL only alone, and nothing stored for a normal file.
std::uint32_t StoredWord(std::uint32_t attributes) {
    std::uint32_t word = attributes & kSettableAttributes;
    return (word & ~kAttrNormal) != 0 ? (word & ~kAttrNormal) : 0;
}

std::string RandomTail() {
    // Unique enough for an exclusive create, which is retried on a clash: the process,
    // a counter and the clock, mixed.
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t value = (static_cast<std::uint64_t>(::getpid()) << 40) ^
                          (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                          static_cast<std::uint64_t>(now.tv_sec) ^
                          (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    value ^= value >> 31;
    value *= 0xBF58476D1CE4E5B9ull;
    value ^= value >> 29;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// openat2 beneath `dirfd` with no link anywhere; -1 with errno (ENOSYS where the kernel
// or the headers lack it).
int OpenBeneath(int dirfd, const std::string& relative) {
#if defined(KEST_HAVE_OPENAT2) && defined(SYS_openat2)
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how));
#else
    (void)dirfd;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

SafeFolder::~SafeFolder() {
    Close();
}

SafeFolder::SafeFolder(SafeFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool SafeFolder::IsOpen() const {
    return handle_ >= 0;
}

void SafeFolder::Close() {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
}

ObjectIdentity SafeFolder::Identity() const {
    struct stat st {};
    if (handle_ < 0 || ::fstat(handle_, &st) != 0) {
        return {};
    }
    return posix::IdentityOf(st);
}

Result SafeFolder::OpenRoot(const std::string& directory, bool create, SafeFolder& root) {
    root.Close();
    (void)Umask();
    const std::string path = directory.empty() ? std::string(".") : directory;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // The user's own path: its missing folders are made left to right.
        for (std::size_t i = 1; i <= path.size(); ++i) {
            if (i == path.size() || path[i] == '/') {
                const std::string prefix = path.substr(0, i);
                if (FaultHit(FaultOp::Create)) {
                    return Fail(KEST_OUTPUT_NOT_CREATED, EIO, directory);
                }
                if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                    return Fail(KEST_OUTPUT_NOT_CREATED, errno, prefix);
                }
            }
        }
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        return Fail(KEST_OUTPUT_NOT_CREATED, errno, directory);
    }
    root.handle_ = fd;
    root.path_ = directory;
    return Result::Success();
}

Result SafeFolder::OpenChild(std::string_view name, bool create, SafeFolder& child, bool* created,
                             ObjectKind* blocker) const {
    child.Close();
    if (created != nullptr) {
        *created = false;
    }
    const std::string part(name);
    const std::string shown = PathOf(name);
    if (!IsPlainPart(part)) {
        return Fail(KEST_OUTPUT_NOT_CREATED, EINVAL, shown);
    }
    safe_tree_detail::CallHook(SafeTreeStep::OpenFolder, shown);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(handle_, part.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            child.handle_ = fd;
            child.path_ = shown;
            return Result::Success();
        }
        const int error = errno;
        if (error == ENOENT && create && attempt == 0) {
            if (FaultHit(FaultOp::Create)) {
                return Fail(KEST_OUTPUT_NOT_CREATED, EIO, shown);
            }
            if (::mkdirat(handle_, part.c_str(), 0777) == 0) {
                if (created != nullptr) {
                    *created = true;
                }
            } else if (errno != EEXIST) {
                return Fail(KEST_OUTPUT_NOT_CREATED, errno, shown);
            }
            continue; // open what is there now, never through a link
        }
        // ELOOP: a link; ENOTDIR: something else. Say what it is.
        struct stat st {};
        if (blocker != nullptr && ::fstatat(handle_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            *blocker = KindOf(st.st_mode);
        }
        return Fail(KEST_OUTPUT_NOT_CREATED, error, shown);
    }
    return Fail(KEST_OUTPUT_NOT_CREATED, ENOENT, shown);
}

Result SafeFolder::Inspect(std::string_view name, ObjectInfo& info) const {
    info = ObjectInfo{};
    const std::string part(name);
    struct stat st {};
    if (::fstatat(handle_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return Result::Success();
        }
        return Fail(KEST_OUTPUT_NOT_CREATED, errno, PathOf(name));
    }
    info.kind = KindOf(st.st_mode);
    info.identity = posix::IdentityOf(st);
    info.links = static_cast<std::uint32_t>(st.st_nlink);
    return Result::Success();
}

Result SafeFolder::CreatePrivateFile(File& file, std::string& privateName) const {
    safe_tree_detail::CallHook(SafeTreeStep::CreateFile, path_);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = std::string(kPrivateFilePrefix) + RandomTail();
        if (FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, EIO, PathOf(name));
        }
        const int fd = ::openat(handle_, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Fail(KEST_OUTPUT_NOT_CREATED, errno, PathOf(name));
        }
        // The lock says "a writer is at work": a later run removes only unlocked ones.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        file.Adopt(fd, PathOf(name));
        privateName = name;
        return Result::Success();
    }
    return Fail(KEST_OUTPUT_NOT_CREATED, EEXIST, path_);
}

Result SafeFolder::SetFinalAttributes(File& file, std::uint32_t attributes) const {
    const int fd = file.Native();
    const std::uint32_t word = StoredWord(attributes);
    mode_t mode = 0666 & ~Umask();
    if ((word & kAttrReadOnly) != 0) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    }
    if (::fchmod(fd, mode) != 0) {
        return Fail(KEST_OUTPUT_NOT_CREATED, errno, path_);
    }
    if (word != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(word));
        // Best effort, as everywhere: a file system without extended attributes keeps
        // the read-only bit in the mode alone.
        (void)::fsetxattr(fd, "user.DOSATTRIB", text, std::strlen(text), 0);
    }
    return Result::Success();
}

Result SafeFolder::Publish(File& file, const std::string& privateName, std::string_view finalName,
                           bool replace) const {
    // The lock stays until the name is gone: no cleaner takes the file meanwhile.
    struct CloseAfter {
        File& file;
        ~CloseAfter() { file.Close(); }
    } closeAfter{file};
    const std::string target(finalName);
    safe_tree_detail::CallHook(SafeTreeStep::PublishFile, path_);
    if (FaultHit(FaultOp::Rename)) {
        return Fail(KEST_OUTPUT_NOT_CREATED, EIO, PathOf(finalName));
    }
    if (!replace) {
        if (::renameat2(handle_, privateName.c_str(), handle_, target.c_str(), RENAME_NOREPLACE) ==
            0) {
            return Result::Success();
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return Fail(KEST_OUTPUT_NOT_CREATED, errno, PathOf(finalName));
        }
        // A file system without the no-replace rename: a hard link fails when the name
        // exists, and the private name then goes.
        if (::linkat(handle_, privateName.c_str(), handle_, target.c_str(), 0) != 0) {
            return Fail(KEST_OUTPUT_NOT_CREATED, errno, PathOf(finalName));
        }
        (void)::unlinkat(handle_, privateName.c_str(), 0);
        return Result::Success();
    }
    if (::renameat(handle_, privateName.c_str(), handle_, target.c_str()) != 0) {
        return Fail(KEST_OUTPUT_NOT_CREATED, errno, PathOf(finalName));
    }
    return Result::Success();
}

void SafeFolder::RemoveFile(std::string_view name) const {
    (void)::unlinkat(handle_, std::string(name).c_str(), 0);
}

bool SafeFolder::RemoveEmptyFolder(std::string_view name) const {
    return ::unlinkat(handle_, std::string(name).c_str(), AT_REMOVEDIR) == 0;
}

int SafeFolder::RemoveStalePrivateFiles() const {
    const int dupfd = ::openat(handle_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dupfd < 0) {
        return 0;
    }
    DIR* d = ::fdopendir(dupfd);
    if (d == nullptr) {
        ::close(dupfd);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() > kPrivateFilePrefix.size() && name.starts_with(kPrivateFilePrefix)) {
            names.emplace_back(name);
        }
    }
    ::closedir(d);
    int removed = 0;
    for (const std::string& name : names) {
        const int fd = ::openat(handle_, name.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        struct stat now {};
        // Only a regular file of ours whose writer has gone (the lock is free), and still
        // the same file under that name when it is removed.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(handle_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
            ::unlinkat(handle_, name.c_str(), 0) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

Result WalkFolders(const SafeFolder& root, std::span<const std::string> parts, bool create,
                   SafeFolder& folder, std::size_t* createdFrom, ObjectKind* blocker) {
    if (createdFrom != nullptr) {
        *createdFrom = parts.size();
    }
    folder.Close();
    if (parts.empty()) {
        // The root itself, as a handle of its own.
        const int fd = ::openat(root.handle_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return Fail(KEST_OUTPUT_NOT_CREATED, errno, root.Path());
        }
        folder.handle_ = fd;
        folder.path_ = root.Path();
        return Result::Success();
    }
    std::string relative;
    std::string shown = root.Path();
    for (const std::string& part : parts) {
        if (!IsPlainPart(part)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, EINVAL, JoinPath(shown, part));
        }
        relative = relative.empty() ? part : relative + "/" + part;
        shown = JoinPath(shown, part);
    }
    // One call when the kernel resolves beneath the root: the folders that exist are
    // opened at once, any link on the way fails it. (A test acting between the steps
    // gets the walk below, which has them.)
    const int fd = safe_tree_detail::HookInstalled() ? -1 : OpenBeneath(root.handle_, relative);
    if (fd >= 0) {
        folder.handle_ = fd;
        folder.path_ = shown;
        return Result::Success();
    }
    // Otherwise one part at a time: what is missing is made, and the part that is a link
    // or no folder is named.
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
        current = std::move(next);
        parent = &current;
    }
    folder = std::move(current);
    return Result::Success();
}

} // namespace kest::platform
