// The C runtime's low-level file calls, used by the container file system and
// for stub files.
//
// Handles are small non-negative integers; -1 is a failure, with the error
// number available from CrtErrno(). Flag values are those of the Windows C
// runtime (and are mapped to the POSIX ones on Linux), so that they mean the
// same on both platforms. Files are always binary.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <string>

namespace kest::platform {

inline constexpr int kCrtReadOnly = 0x0000;
inline constexpr int kCrtWriteOnly = 0x0001;
inline constexpr int kCrtReadWrite = 0x0002;
inline constexpr int kCrtAppend = 0x0008;
inline constexpr int kCrtCreate = 0x0100;
inline constexpr int kCrtTruncate = 0x0200;
inline constexpr int kCrtExclusive = 0x0400;
inline constexpr int kCrtBinary = 0x8000;

// Permission argument of CrtOpen with kCrtCreate (S_IREAD | S_IWRITE).
inline constexpr int kCrtPermReadWrite = 0x0180;

enum : int { kCrtSeekSet = 0, kCrtSeekCur = 1, kCrtSeekEnd = 2 };

[[nodiscard]] KEST_API int CrtOpen(const std::string& path, int flags,
                                   int permission = kCrtPermReadWrite);
[[nodiscard]] KEST_API int CrtClose(int fd);
// Returns the byte count, or -1.
[[nodiscard]] KEST_API int CrtRead(int fd, void* buffer, unsigned int count);
[[nodiscard]] KEST_API int CrtWrite(int fd, const void* buffer, unsigned int count);
// Returns the new position, or -1.
KEST_API std::int64_t CrtSeek(int fd, std::int64_t offset, int origin);
// The file's length, or -1.
KEST_API std::int64_t CrtFileLength(int fd);
// Cuts or extends the file to `size` bytes; 0 on success, else an error number.
[[nodiscard]] KEST_API int CrtChangeSize(int fd, std::int64_t size);
// The error number of the last failed Crt call on this thread (ENOENT 2,
// EBADF 9, EACCES 13, ... the same values on both platforms).
KEST_API int CrtErrno();

// Closes a C runtime handle on every way out.
class CrtHandle {
public:
    explicit CrtHandle(int fd) : fd_(fd) {}
    ~CrtHandle() {
        if (fd_ >= 0) {
            (void)CrtClose(fd_); // a way out that failed already has its status
        }
    }
    CrtHandle(const CrtHandle&) = delete;
    CrtHandle& operator=(const CrtHandle&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// True when all `size` bytes were written.
inline bool CrtWriteAll(int fd, const void* data, std::uint32_t size) {
    return CrtWrite(fd, data, size) == static_cast<int>(size);
}

} // namespace kest::platform
