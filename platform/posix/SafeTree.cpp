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
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)),
      record_(std::move(other.record_)) {}

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, -1);
        path_ = std::move(other.path_);
        record_ = std::move(other.record_);
    }
    return *this;
}

bool SafeFolder::IsOpen() const {
    return handle_ >= 0;
}

void SafeFolder::Close() {
    EndRecord();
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

Result SafeFolder::MakeExclusiveFile(std::string_view prefix, File& file, std::string& name,
                                     bool counted) const {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = std::string(prefix) + RandomTail();
        if (counted && FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, EIO, PathOf(candidate));
        }
        const int fd = ::openat(handle_, candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Fail(KEST_OUTPUT_NOT_CREATED, errno, PathOf(candidate));
        }
        // The lock says "a writer is at work": a later run leaves it alone.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        file.Adopt(fd, PathOf(candidate));
        name = candidate;
        return Result::Success();
    }
    return Fail(KEST_OUTPUT_NOT_CREATED, EEXIST, path_);
}

Result SafeFolder::MakePrivateFolder(std::string_view prefix, SafeFolder& inner,
                                     std::string& name) const {
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string candidate = std::string(prefix) + RandomTail();
        if (FaultHit(FaultOp::Create)) {
            return Fail(KEST_OUTPUT_NOT_CREATED, EIO, PathOf(candidate));
        }
        if (::mkdirat(handle_, candidate.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Fail(KEST_OUTPUT_NOT_CREATED, errno, PathOf(candidate));
        }
        const int fd =
            ::openat(handle_, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            (void)::unlinkat(handle_, candidate.c_str(), AT_REMOVEDIR);
            return Fail(KEST_OUTPUT_NOT_CREATED, error, PathOf(candidate));
        }
        inner.Close();
        inner.handle_ = fd;
        inner.path_ = PathOf(candidate);
        name = candidate;
        return Result::Success();
    }
    return Fail(KEST_OUTPUT_NOT_CREATED, EEXIST, path_);
}

bool SafeFolder::WriteRecordAt(const File& record, std::uint64_t offset, std::string_view text,
                               int& error) {
    while (!text.empty()) {
        const ssize_t n =
            ::pwrite(record.Native(), text.data(), text.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool SafeFolder::CutRecord(const File& record, std::uint64_t size) {
    return ::ftruncate(record.Native(), static_cast<off_t>(size)) == 0;
}

bool SafeFolder::ReadRecord(const File& record, std::string& text, std::uint64_t maxSize) {
    struct stat st {};
    if (::fstat(record.Native(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > maxSize) {
        return false;
    }
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(record.Native(), text.data() + done, text.size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return true;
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

Result SafeFolder::PublishHere(File& file, const std::string& privateName,
                               std::string_view finalName, bool replace) const {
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

Result SafeFolder::RenameBetween(const SafeFolder& from, std::string_view fromName,
                                 const SafeFolder& to, std::string_view toName, bool replace) {
    const std::string source(fromName);
    const std::string target(toName);
    safe_tree_detail::CallHook(SafeTreeStep::PublishFile, to.path_);
    if (FaultHit(FaultOp::Rename)) {
        return Fail(KEST_OUTPUT_NOT_CREATED, EIO, to.PathOf(toName));
    }
    if (replace) {
        if (::renameat(from.handle_, source.c_str(), to.handle_, target.c_str()) != 0) {
            return Fail(KEST_OUTPUT_NOT_CREATED, errno, to.PathOf(toName));
        }
        return Result::Success();
    }
    if (::renameat2(from.handle_, source.c_str(), to.handle_, target.c_str(), RENAME_NOREPLACE) ==
        0) {
        return Result::Success();
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return Fail(KEST_OUTPUT_NOT_CREATED, errno, to.PathOf(toName));
    }
    // A file system without the no-replace rename: a hard link fails when the name exists.
    if (::linkat(from.handle_, source.c_str(), to.handle_, target.c_str(), 0) != 0) {
        return Fail(KEST_OUTPUT_NOT_CREATED, errno, to.PathOf(toName));
    }
    (void)::unlinkat(from.handle_, source.c_str(), 0);
    return Result::Success();
}

Result SafeFolder::FlushHere(std::string_view name) const {
    const int fd = ::openat(handle_, std::string(name).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return Fail(KEST_OUTPUT_NOT_CREATED, errno, PathOf(name));
    }
    const bool ok = FaultHit(FaultOp::Flush) ? (errno = EIO, false) : ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) {
        return Fail(KEST_WRITE_FAILED, error, PathOf(name));
    }
    return Result::Success();
}

Result SafeFolder::FlushFolder() const {
    if (::fsync(handle_) != 0 && errno != EINVAL) {
        return Fail(KEST_WRITE_FAILED, errno, path_);
    }
    return Result::Success();
}

bool SafeFolder::RemoveName(std::string_view name) const {
    return ::unlinkat(handle_, std::string(name).c_str(), 0) == 0;
}

bool SafeFolder::RemoveEmptyFolder(std::string_view name) const {
    return ::unlinkat(handle_, std::string(name).c_str(), AT_REMOVEDIR) == 0;
}

namespace {

// The names in the folder `dirfd` ("." and ".." left out) that start with `prefix`.
std::vector<std::string> NamesIn(int dirfd, std::string_view prefix) {
    std::vector<std::string> names;
    const int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listfd < 0) {
        return names;
    }
    DIR* d = ::fdopendir(listfd);
    if (d == nullptr) {
        ::close(listfd);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != ".." && name.starts_with(prefix)) {
            names.emplace_back(name);
        }
    }
    ::closedir(d);
    return names;
}

// Deep enough for any run's tree; deeper ones are not ours.
constexpr int kMaxTreeDepth = 128;

// Removes everything below the folder `dirfd`, reaching each folder without following a
// link and removing a link as itself. No file's mode is touched (a hard link elsewhere
// keeps its file as it is); a folder of the tree that refuses is opened up to its owner.
bool RemoveBelow(int dirfd, int depth) {
    if (depth > kMaxTreeDepth) {
        return false;
    }
    bool ok = true;
    bool opened = false;
    for (const std::string& name : NamesIn(dirfd, {})) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
        if (S_ISDIR(st.st_mode)) {
            const int sub =
                ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 && errno == EACCES && ::fchmodat(dirfd, name.c_str(), S_IRWXU, 0) == 0) {
                // A folder (never hard-linked) of the tree itself.
                return RemoveBelow(dirfd, depth);
            }
            if (sub < 0) {
                ok = false;
                continue;
            }
            struct stat mine {};
            if (::fstat(sub, &mine) == 0 && (mine.st_mode & S_IRWXU) != S_IRWXU) {
                (void)::fchmod(sub, S_IRWXU);
            }
            ok = RemoveBelow(sub, depth + 1) && ok;
            ::close(sub);
        }
        if (::unlinkat(dirfd, name.c_str(), flags) != 0) {
            if (errno == EACCES && !opened && ::fchmod(dirfd, S_IRWXU) == 0) {
                opened = true;
                if (::unlinkat(dirfd, name.c_str(), flags) == 0) {
                    continue;
                }
            }
            ok = false;
        }
    }
    return ok;
}

} // namespace

std::vector<std::string> SafeFolder::NamesStartingWith(std::string_view prefix) const {
    return NamesIn(handle_, prefix);
}

bool SafeFolder::OpenFreeRecord(std::string_view name, File& record) const {
    const int fd = ::openat(handle_, std::string(name).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    record.Adopt(fd, PathOf(name));
    return true;
}

void SafeFolder::RemoveRecordFile(File& record, std::string_view name) const {
    // Removed while still locked, and only while the name is still this file.
    const ObjectIdentity id = IdentityOfFile(record);
    ObjectInfo info;
    if (Inspect(name, info).Ok() && info.kind == ObjectKind::Regular && info.identity == id) {
        (void)RemoveName(name);
    }
    record.Close();
}

bool SafeFolder::RemoveOwnFile(std::string_view name, const ObjectIdentity& identity) const {
    ObjectInfo info;
    if (!Inspect(name, info).Ok()) {
        return false;
    }
    if (info.kind == ObjectKind::Missing) {
        return true;
    }
    if (info.kind != ObjectKind::Regular || !(info.identity == identity)) {
        return true; // no longer ours: not touched
    }
    return RemoveName(name) || errno == ENOENT;
}

bool SafeFolder::RemoveOwnTree(std::string_view name, const ObjectIdentity& identity) const {
    const std::string part(name);
    const int fd = ::openat(handle_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Gone, or no longer a folder: nothing of ours is there.
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(posix::IdentityOf(st) == identity)) {
        ::close(fd);
        return true; // another folder under that name: not touched
    }
    const bool emptied = RemoveBelow(fd, 0);
    ::close(fd);
    struct stat now {};
    if (!emptied || ::fstatat(handle_, part.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(posix::IdentityOf(now) == identity)) {
        return false;
    }
    return ::unlinkat(handle_, part.c_str(), AT_REMOVEDIR) == 0;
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
