// Windows backend: the C runtime file calls of containers and stubs (platform/CrtFile.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/CrtFile.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

namespace kest::platform {

// The interface uses the Windows C runtime's flag values, so they pass
// through unchanged.
static_assert(kCrtWriteOnly == _O_WRONLY && kCrtReadWrite == _O_RDWR && kCrtAppend == _O_APPEND &&
              kCrtCreate == _O_CREAT && kCrtTruncate == _O_TRUNC && kCrtExclusive == _O_EXCL &&
              kCrtBinary == _O_BINARY);
static_assert(kCrtPermReadWrite == (_S_IREAD | _S_IWRITE));
static_assert(kCrtSeekSet == SEEK_SET && kCrtSeekCur == SEEK_CUR && kCrtSeekEnd == SEEK_END);

namespace {
// Holds the errno of the last failed call on this thread. Successful calls do not clear it, so it
// means something only right after a failure.
thread_local int g_crtErrno = 0;

// Must run directly after the failing call, before anything else can change errno.
int CrtFail() {
    g_crtErrno = errno;
    return -1;
}
} // namespace

int CrtOpen(const std::string& path, int flags, int permission) {
    // Always binary, and never inherited by child processes.
    const int f = flags | _O_BINARY | _O_NOINHERIT;
    // The mask drops permission bits other than read and write, which the C runtime does not
    // accept.
    const int fd = ::_open(path.c_str(), f, permission & (_S_IREAD | _S_IWRITE));
    if (fd < 0) {
        return CrtFail();
    }
    return fd;
}

int CrtClose(int fd) {
    if (::_close(fd) != 0) {
        return CrtFail();
    }
    return 0;
}

// Makes a single read, so fewer bytes than asked may come back; 0 means end of file.
int CrtRead(int fd, void* buffer, unsigned int count) {
    const int n = ::_read(fd, buffer, count);
    if (n < 0) {
        return CrtFail();
    }
    return n;
}

// Repeats short writes until everything is written. If 60 of 100 bytes are out when an error
// comes, it returns 60 and records no error, so callers must compare the result with the count.
int CrtWrite(int fd, const void* buffer, unsigned int count) {
    unsigned int done = 0;
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (done < count) {
        const int n = ::_write(fd, p + done, count - done);
        if (n < 0) {
            return done > 0 ? static_cast<int>(done) : CrtFail();
        }
        // A write that makes no progress ends the loop, which would otherwise never finish.
        if (n == 0) {
            break;
        }
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

std::int64_t CrtSeek(int fd, std::int64_t offset, int origin) {
    const std::int64_t r = ::_lseeki64(fd, offset, origin);
    if (r < 0) {
        return CrtFail();
    }
    return r;
}

std::int64_t CrtFileLength(int fd) {
    const std::int64_t r = ::_filelengthi64(fd);
    if (r < 0) {
        return CrtFail();
    }
    return r;
}

// Unlike the other calls, returns the error code itself rather than -1; _chsize_s hands it back
// directly, so errno is not consulted.
int CrtChangeSize(int fd, std::int64_t size) {
    const errno_t rc = ::_chsize_s(fd, size);
    if (rc != 0) {
        g_crtErrno = rc;
    }
    return rc;
}

int CrtErrno() {
    return g_crtErrno;
}

} // namespace kest::platform
