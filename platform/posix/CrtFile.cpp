// POSIX backend: the C runtime file calls of containers and stubs (platform/CrtFile.h).
#include "platform/CrtFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kest::platform {

namespace {
// Carries out file operations on POSIX descriptors, translating the caller's flags and seek
// origins into system ones. Most failures return -1 after CrtFail copies errno into this
// per-thread variable, which CrtErrno reads back. Success does not clear it, so the value means
// something only right after a reported failure.
thread_local int g_crtErrno = 0;

int CrtFail() {
    g_crtErrno = errno;
    return -1;
}
} // namespace

int CrtOpen(const std::string& path, int flags, int permission) {
    int f = O_CLOEXEC;
    // The low two bits choose the access mode; anything but write-only or read-write opens for
    // reading.
    switch (flags & 3) {
    case kCrtWriteOnly:
        f |= O_WRONLY;
        break;
    case kCrtReadWrite:
        f |= O_RDWR;
        break;
    default:
        f |= O_RDONLY;
        break;
    }
    if ((flags & kCrtAppend) != 0) {
        f |= O_APPEND;
    }
    if ((flags & kCrtCreate) != 0) {
        f |= O_CREAT;
    }
    if ((flags & kCrtTruncate) != 0) {
        f |= O_TRUNC;
    }
    if ((flags & kCrtExclusive) != 0) {
        f |= O_EXCL;
    }
    // Matters only when the file is created: 0444, or 0666 with the write bit, less the process
    // umask.
    mode_t mode = 0444;
    if ((permission & 0x0080) != 0) { // _S_IWRITE
        mode |= 0222;
    }
    int fd = ::open(path.c_str(), f, mode);
    if (fd < 0) {
        return CrtFail();
    }
    // A read-only open succeeds on a directory, so directories are refused here.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may change errno itself.
        errno = EACCES;
        return CrtFail();
    }
    return fd;
}

int CrtClose(int fd) {
    if (::close(fd) != 0) {
        return CrtFail();
    }
    return 0;
}

// Returns 0 at end of file and may return fewer bytes than asked; only interrupted reads are
// repeated.
int CrtRead(int fd, void* buffer, unsigned int count) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return CrtFail();
        }
        return static_cast<int>(n);
    }
}

int CrtWrite(int fd, const void* buffer, unsigned int count) {
    unsigned int done = 0;
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (done < count) {
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // If 60 of 100 bytes went out before the error, the result is 60 and no error is
            // recorded, so callers must compare the result with `count`.
            return done > 0 ? static_cast<int>(done) : CrtFail();
        }
        if (n == 0) {
            break;
        }
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

std::int64_t CrtSeek(int fd, std::int64_t offset, int origin) {
    int whence = origin == kCrtSeekCur ? SEEK_CUR : origin == kCrtSeekEnd ? SEEK_END : SEEK_SET;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (r < 0) {
        return CrtFail();
    }
    return static_cast<std::int64_t>(r);
}

std::int64_t CrtFileLength(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return CrtFail();
    }
    return static_cast<std::int64_t>(st.st_size);
}

// Unlike its neighbours, returns the error number itself, not -1. Growing a file fills the new
// part with zeros.
int CrtChangeSize(int fd, std::int64_t size) {
    if (size < 0) {
        g_crtErrno = EINVAL;
        return EINVAL;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        g_crtErrno = errno;
        return errno;
    }
    return 0;
}

int CrtErrno() {
    return g_crtErrno;
}

} // namespace kest::platform
