// File identities, renames that never replace, directory listings (POSIX).
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/posix/Identity.h"
#include "platform/posix/SystemError.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kest::platform {

// Identifies files by handle or path, renames without overwriting and lists directories. The
// functions stand alone and share only the per-thread error number, set through RecordError.
// Identities come from stat data through IdentityOf, and a failed lookup returns an empty
// ObjectIdentity.
ObjectIdentity IdentityOfFile(const File& file) {
    struct stat st {};
    if (!file.IsOpen() || ::fstat(file.Native(), &st) != 0) {
        posix::RecordError(file.IsOpen() ? errno : EBADF);
        return {};
    }
    return posix::IdentityOf(st);
}

ObjectIdentity IdentityOfPath(const std::string& path, LinkRule links) {
    struct stat st {};
    const int rc =
        links == LinkRule::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        posix::RecordError(errno);
        return {};
    }
    return posix::IdentityOf(st);
}

// Fails with EEXIST when the target name is taken. Kernel and file system decide in one step, so
// no separate check can be overtaken.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (FaultHit(FaultOp::Rename)) {
        posix::RecordError(EIO);
        return false;
    }
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
        0) {
        return true;
    }
    // These two errors mean that the call or its flag is not supported, so the link method gets
    // its turn.
    if (errno != EINVAL && errno != ENOSYS) {
        posix::RecordError(errno);
        return false;
    }
#endif
    // A hard link never replaces either; the old name goes once the new one is there.
    if (::link(from.c_str(), to.c_str()) != 0) {
        posix::RecordError(errno);
        return false;
    }
    if (::unlink(from.c_str()) != 0) {
        // Saved because undoing the new link may change errno.
        const int err = errno;
        (void)::unlink(to.c_str());
        posix::RecordError(err);
        return false;
    }
    return true;
}

bool ListDirectory(const std::string& directory, std::vector<std::string>& names) {
    names.clear();
    DIR* d = ::opendir(directory.c_str());
    if (d == nullptr) {
        posix::RecordError(errno);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on failure; only a cleared errno tells them
        // apart. After a failure, names keeps the entries read so far.
        errno = 0;
        const struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            break;
        }
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) {
        posix::RecordError(err);
        return false;
    }
    return true;
}

} // namespace kest::platform
