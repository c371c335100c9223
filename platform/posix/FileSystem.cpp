// POSIX backend of the file services: Win32 file semantics over open/read/
// write/lseek, utimensat and extended attributes.
#include "platform/FileSystem.h"
#include "platform/posix/SystemError.h"

#include "platform/FaultInjection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace kest::platform {

namespace {
// Offers file handles and path operations over POSIX calls, and keeps what plain POSIX lacks, the
// DOS attribute word and exact 100 ns times, in two extended attributes. File owns one descriptor
// and tracks its offset in position_, where -1 means closed or unknown. Path functions and File
// methods share helpers that take a descriptor, or -1 to work by path. Failures come back as false
// or a marker value, usually with the errno left in this per-thread number. A success does not
// reset it, so clear it first when it must tell about one call.
thread_local int g_lastError = 0;
} // namespace

// Lets the other POSIX sources reach g_lastError, which is private to this one. Returning err
// allows recording and storing it in one statement, as in error_ = Fail(errno).
int posix::RecordError(int err) {
    g_lastError = err;
    return err;
}

namespace {

int Fail(int err) {
    return posix::RecordError(err);
}

// Every flush of a file or folder to the disk. The fuzz build (KEST_FUZZ_NO_FLUSH)
// flushes nothing: nothing it writes must outlast a power cut, and one flush costs
// more than the run of an input.
int SyncToDisk(int fd) {
#if defined(KEST_FUZZ_NO_FLUSH)
    // Asking for the descriptor flags still fails with EBADF on a bad descriptor, so callers see
    // the same error path as with a real fsync.
    return ::fcntl(fd, F_GETFD) == -1 ? -1 : 0;
#else
    return ::fsync(fd);
#endif
}

// Holds the attribute word as hex text such as "0x2"; SetAttributes writes it and
// StoredAttributeWord parses it.
constexpr const char* kAttrXattr = "user.DOSATTRIB";
constexpr const char* kTimesXattr = "user.kest.filetimes";

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

// FILETIME -> timespec, exact to 100 ns (floor division keeps times before
// 1970 exact as well).
timespec ToTimespec(std::uint64_t ft) {
    // FILETIME values are at most 2^63 - 1; anything above is clamped.
    const std::int64_t t = static_cast<std::int64_t>(
        ft > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : ft);
    // t - epoch cannot overflow: t >= 0 and epoch is positive.
    const std::int64_t rel = t - kUnixEpochTicks;
    // Division truncates toward zero, so a time before 1970 needs the correction below. For ft =
    // 116444735999999999, rel is -1, giving sec 0 and rem -1; the fix turns that into sec -1 and
    // rem 9999999, hence tv_nsec 999999900. Without it tv_nsec would be negative, which the kernel
    // refuses.
    std::int64_t sec = rel / kTicksPerSecond;
    std::int64_t rem = rel % kTicksPerSecond;
    if (rem < 0) {
        rem += kTicksPerSecond;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

// Inverse of ToTimespec for the range FILETIME can hold; times outside it are clamped to 0 or to
// the largest signed 64-bit value. Anything finer than 100 ns is cut off: second 1 with 250 ns
// becomes 10000000 + 2 + 116444736000000000 = 116444736010000002.
std::uint64_t ToFiletime(const timespec& ts) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t sec = static_cast<std::int64_t>(ts.tv_sec);
    if (sec < -(kUnixEpochTicks / kTicksPerSecond)) {
        return 0; // before 1601
    }
    // The extra - 1 leaves a full second of headroom, so that adding the fraction of a second
    // cannot overflow the sum below.
    if (sec > (kMax - kUnixEpochTicks) / kTicksPerSecond - 1) {
        return static_cast<std::uint64_t>(kMax);
    }
    return static_cast<std::uint64_t>(sec * kTicksPerSecond + ts.tv_nsec / 100 + kUnixEpochTicks);
}

// The exact times last set through this layer, with the file system's own
// times as they read back right after that set. Binary little-endian record.
struct StoredTimes {
    // Format number of the record; ReadStoredTimes ignores a record with any other value, so raise
    // it when the meaning of a field changes.
    std::uint32_t version = 1;
    std::uint32_t reserved = 0;
    std::uint64_t creation = 0;
    std::uint64_t lastAccess = 0;
    std::uint64_t lastWrite = 0;
    // The file system's access and write times as fstat gave them after the set. TimesFrom
    // compares them with the present ones to learn whether the exact values above still apply.
    std::int64_t atimeSec = 0;
    std::int64_t atimeNsec = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNsec = 0;
};
// 8 bytes of header, 24 of FILETIME values and 32 of seconds and nanoseconds, without padding. The
// struct is written to disk as raw memory, and its size is part of the check on reading, so a
// change of layout makes existing records unreadable.
static_assert(sizeof(StoredTimes) == 64);

// Fills out only from a whole record of version 1. A shorter value gives a smaller n and a longer
// one makes the call fail with ERANGE, so both count as no record. By path, the l-variant reads
// from a link itself instead of following it.
bool ReadStoredTimes(int fd, const std::string& path, StoredTimes& out) {
    StoredTimes st;
    ssize_t n = fd >= 0 ? fgetxattr(fd, kTimesXattr, &st, sizeof st)
                        : lgetxattr(path.c_str(), kTimesXattr, &st, sizeof st);
    if (n != static_cast<ssize_t>(sizeof st) || st.version != 1) {
        return false;
    }
    out = st;
    return true;
}

void WriteStoredTimes(int fd, const std::string& path, const StoredTimes& st) {
    // Best effort: file systems without user extended attributes keep only
    // what they can hold themselves.
    if (fd >= 0) {
        (void)fsetxattr(fd, kTimesXattr, &st, sizeof st, 0);
    } else {
        (void)lsetxattr(path.c_str(), kTimesXattr, &st, sizeof st, 0);
    }
}

// Drops the recorded times and the attribute word. Failure is ignored, as a file that has neither
// is the ordinary case.
void RemoveXattrs(int fd) {
    (void)fremovexattr(fd, kTimesXattr);
    (void)fremovexattr(fd, kAttrXattr);
}

// Asks statx for the creation time. Where the call, the kernel or the file system cannot give one,
// the last write time stands in, so callers get a plausible non-zero date for ordinary files.
std::uint64_t BirthTime(int fd, const std::string& path, const struct stat& st) {
#if defined(STATX_BTIME)
    struct statx sx {};
    int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx)
                     : statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx);
    // statx can succeed without knowing the birth time; the mask bit tells whether stx_btime was
    // really filled in.
    if (rc == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
        ts.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
        return ToFiletime(ts);
    }
#else
    (void)fd;
    (void)path;
#endif
    return ToFiletime(st.st_mtim);
}

// Starts with the file system's times and puts the recorded exact values over them where they
// still hold. Access and write time are judged separately: after a plain write the recorded
// lastWrite is dropped, while lastAccess stays if the access time did not move. The recorded
// creation time needs no such check, since reads and writes do not change it.
bool TimesFrom(int fd, const std::string& path, const struct stat& st, FileTimes& times) {
    times.lastAccess = ToFiletime(st.st_atim);
    times.lastWrite = ToFiletime(st.st_mtim);
    StoredTimes stored;
    if (ReadStoredTimes(fd, path, stored)) {
        times.creation = stored.creation;
        // The exact values hold only while the file's own times are still the
        // ones that were set; a later write or access replaces them.
        if (stored.atimeSec == st.st_atim.tv_sec && stored.atimeNsec == st.st_atim.tv_nsec) {
            times.lastAccess = stored.lastAccess;
        }
        if (stored.mtimeSec == st.st_mtim.tv_sec && stored.mtimeNsec == st.st_mtim.tv_nsec) {
            times.lastWrite = stored.lastWrite;
        }
        // A zero creation time in the record means none was known, so it is looked up as if there
        // were no record.
        if (times.creation == 0) {
            times.creation = BirthTime(fd, path, st);
        }
    } else {
        times.creation = BirthTime(fd, path, st);
    }
    return true;
}

// Parses the stored hex text, with or without the 0x prefix: "0x21" gives 33. A missing, empty or
// non-numeric value returns 0 with present false, which separates it from a stored zero.
std::uint32_t StoredAttributeWord(int fd, const std::string& path, bool& present) {
    char buf[32] = {};
    // One byte of the buffer is held back because the stored value has no terminator; buf[n] is
    // set below before strtoul reads it.
    ssize_t n = fd >= 0 ? fgetxattr(fd, kAttrXattr, buf, sizeof buf - 1)
                        : lgetxattr(path.c_str(), kAttrXattr, buf, sizeof buf - 1);
    present = false;
    if (n <= 0) {
        return 0;
    }
    buf[n] = '\0';
    char* end = nullptr;
    unsigned long v = std::strtoul(buf, &end, 16);
    if (end == buf) {
        return 0;
    }
    present = true;
    return static_cast<std::uint32_t>(v);
}

// Builds the Windows attribute word from the stored bits, the owner's write bit and the file type.
// The stored read-only bit is overruled in both directions, so a chmod done by another program
// shows up here. A writable file with stored word 0x2 gives 0x2; take away the owner's write bit
// and kAttrReadOnly is added.
std::uint32_t AttributesFrom(int fd, const std::string& path, const struct stat& st) {
    bool present = false;
    std::uint32_t word = StoredAttributeWord(fd, path, present) & kSettableAttributes;
    word &= ~kAttrNormal;
    // The permission bits are the truth for read-only.
    if ((st.st_mode & S_IWUSR) == 0) {
        word |= kAttrReadOnly;
    } else {
        word &= ~kAttrReadOnly;
    }
    if (S_ISDIR(st.st_mode)) {
        return word | kAttrDirectory;
    }
    // kAttrNormal stands for "no other attribute", so it is returned alone and is not combined
    // with other bits. A directory has left above with its own bit.
    return word == 0 ? kAttrNormal : word;
}

} // namespace

void ClearLastErrorNumber() {
    g_lastError = 0;
}

int LastErrorNumber() {
    return g_lastError;
}

File::~File() {
    Close();
}

// Takes over the descriptor and leaves other closed. Without resetting other.handle_, both
// destructors would close the same number, which may by then belong to another file.
File::File(File&& other) noexcept
    : handle_(other.handle_), error_(other.error_), path_(std::move(other.path_)),
      position_(other.position_) {
    other.handle_ = -1;
    other.position_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far must be closed before it is overwritten, or it would leak.
        // The self-check above keeps this from closing the very file that is being moved.
        Close();
        handle_ = other.handle_;
        error_ = other.error_;
        path_ = std::move(other.path_);
        position_ = other.position_;
        other.handle_ = -1;
        other.position_ = -1;
    }
    return *this;
}

// Maps access and disposition to open flags after the checks Windows would make. The share mode
// has no effect here. A file opened earlier by this object is closed first, so after a failure the
// object is closed, with the reason in error_.
bool File::Open(const std::string& path, Access access, Share /*share*/, Disposition disposition,
                std::uint32_t options) {
    Close();
    int flags = O_CLOEXEC;
    switch (access) {
    case Access::Read:
        flags |= O_RDONLY;
        break;
    case Access::Write:
        flags |= O_WRONLY;
        break;
    case Access::ReadWrite:
        flags |= O_RDWR;
        break;
    }
    if ((options & kOpenNoFollow) != 0) {
        flags |= O_NOFOLLOW;
    }
    const bool wantsWrite = access != Access::Read;

    struct stat st {};
    // stat follows links, so a link to a directory is refused like the directory itself. A stat
    // that fails for some other reason than a missing file is left for open to report.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error_ = Fail(EISDIR);
        return false;
    }
    if (exists && wantsWrite) {
        // Windows refuses write access to a read-only file, whoever asks
        // (root included), and CREATE_ALWAYS over a hidden or system file.
        const std::uint32_t attrs = AttributesFrom(-1, path, st);
        if ((attrs & kAttrReadOnly) != 0 || (disposition == Disposition::CreateAlways &&
                                             (attrs & (kAttrHidden | kAttrSystem)) != 0)) {
            error_ = Fail(EACCES);
            return false;
        }
    }
    bool truncated = false;
    switch (disposition) {
    case Disposition::CreateAlways:
        flags |= O_CREAT | O_TRUNC;
        truncated = exists;
        break;
    case Disposition::OpenExisting:
        break;
    case Disposition::OpenAlways:
        flags |= O_CREAT;
        break;
    case Disposition::CreateNew:
        flags |= O_CREAT | O_EXCL;
        break;
    }
    if ((flags & O_TRUNC) != 0 && !wantsWrite) {
        flags &= ~O_TRUNC; // O_TRUNC with O_RDONLY is undefined
    }
    // Counts only for dispositions that may create a file, and acts before open, so an injected
    // failure leaves the disk as it was.
    if ((flags & O_CREAT) != 0 && FaultHit(FaultOp::Create)) {
        error_ = Fail(EIO);
        return false;
    }
    // Nothing may block in open: a FIFO without a peer would wait forever.
    // O_NONBLOCK is dropped again once the file is open.
    flags |= O_NONBLOCK;
    int fd = -1;
    if (access == Access::Read) {
        // Reading a file must not change its last access time: the packager
        // records that time before it reads the contents.
        fd = ::open(path.c_str(), flags | O_NOATIME, 0666);
        // Linux grants O_NOATIME only to the file's owner or a privileged process and answers
        // EPERM to others. They still get to read, at the price of a possibly updated access time.
        if (fd < 0 && errno == EPERM) {
            fd = ::open(path.c_str(), flags, 0666);
        }
    } else {
        fd = ::open(path.c_str(), flags, 0666);
    }
    if (fd < 0) {
        error_ = Fail(errno);
        return false;
    }
    if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) {
        (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    // O_TRUNC keeps the inode and with it the extended attributes, so the old attribute word and
    // times have to be removed separately, or the new contents would inherit them.
    if (truncated) {
        RemoveXattrs(fd);
    }
    handle_ = fd;
    path_ = path;
    error_ = 0;
    // A fresh descriptor starts at offset 0, so the position is known from here on and Seek can
    // use its shortcut.
    position_ = 0;
    return true;
}

bool File::IsOpen() const {
    return handle_ >= 0;
}

// Can be called repeatedly, also on an object that was never opened. error_ is kept, so the reason
// for an earlier failure can still be read after closing.
void File::Close() {
    if (handle_ >= 0) {
        ::close(handle_);
        handle_ = -1;
    }
    path_.clear();
    position_ = -1;
}

// Reads until size bytes are there or the file ends, since one read call may return less. End of
// file is no error: true with done below size, or 0, means nothing more follows. After a failure
// done still counts the bytes that arrived before it.
bool File::Read(void* buffer, std::uint32_t size, std::uint32_t& done) {
    done = 0;
    if (handle_ < 0) {
        error_ = Fail(EBADF);
        return false;
    }
    if (FaultHit(FaultOp::Read)) {
        error_ = Fail(EIO);
        position_ = -1;
        return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    while (done < size) {
        ssize_t n = ::read(handle_, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = Fail(errno);
            // Earlier rounds may have moved the kernel's offset, so the tracked position is given
            // up. The next Seek then really calls lseek.
            position_ = -1;
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::uint32_t>(n);
    }
    if (position_ >= 0) {
        position_ += done;
    }
    return true;
}

// A write of a single part. done fits 32 bits because WriteParts cannot write more than the size
// it was given.
bool File::Write(const void* buffer, std::uint32_t size, std::uint32_t& done) {
    const WritePart part{buffer, size};
    std::uint64_t n = 0;
    const bool ok = WriteParts({&part, 1}, n);
    done = static_cast<std::uint32_t>(n);
    return ok;
}

// Reads at an absolute offset with pread, which leaves the descriptor's own offset alone, so
// position_ stays true. It changes no member, and the errno goes to the optional error pointer
// rather than to error_ or the per-thread number. A short count with true means end of file, as in
// Read.
bool File::ReadAt(void* buffer, std::uint32_t size, std::uint64_t offset, std::uint32_t& done,
                  int* error) const {
    done = 0;
    if (handle_ < 0) {
        if (error != nullptr) {
            *error = EBADF;
        }
        return false;
    }
    if (FaultHit(FaultOp::Read)) {
        if (error != nullptr) {
            *error = EIO;
        }
        return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    while (done < size) {
        const ssize_t n =
            ::pread(handle_, p + done, size - done, static_cast<off_t>(offset + done));
        // offset + done above makes a retry or a further round go on where the last one stopped,
        // since pread itself advances nothing.
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (error != nullptr) {
                *error = errno;
            }
            return false;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::uint32_t>(n);
    }
    return true;
}

// Writes the parts one after the other as if they were a single buffer, using writev to save
// calls. It returns true only when all bytes are out; on failure done tells how many were written
// before, and those stay in the file.
bool File::WriteParts(std::span<const WritePart> parts, std::uint64_t& done) {
    done = 0;
    if (handle_ < 0) {
        error_ = Fail(EBADF);
        return false;
    }
    if (FaultHit(FaultOp::Write)) {
        error_ = Fail(EIO);
        position_ = -1;
        return false;
    }
    // `next` is the first part not yet wholly written and `skip` its bytes already written;
    // each call takes up to kBatch of the parts from there.
    constexpr int kBatch = 64;
    std::size_t next = 0;
    std::size_t skip = 0;
    for (;;) {
        // Steps over empty parts, for which size and skip are both 0. Past this loop parts[next]
        // has bytes left, so writev gets at least one non-empty piece.
        while (next < parts.size() && parts[next].size == skip) {
            ++next;
            skip = 0;
        }
        if (next == parts.size()) {
            break;
        }
        iovec io[kBatch];
        int count = 0;
        for (std::size_t i = next; i < parts.size() && count < kBatch; ++i) {
            // Only the first part of a batch can be partly written; the ones after it start at
            // their beginning.
            const std::size_t from = i == next ? skip : 0;
            if (parts[i].size > from) {
                // iovec has no const pointer, hence the cast; writev does not modify the data.
                io[count++] = {const_cast<char*>(static_cast<const char*>(parts[i].data)) + from,
                               parts[i].size - from};
            }
        }
        const ssize_t n = ::writev(handle_, io, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = Fail(errno);
            position_ = -1;
            return false;
        }
        // There were bytes to write, so 0 means no progress. Going round again could loop forever,
        // so it is reported as a full disk, which IsNoSpaceError recognises.
        if (n == 0) {
            error_ = Fail(ENOSPC);
            position_ = -1;
            return false;
        }
        done += static_cast<std::uint64_t>(n);
        // Spreads the bytes written over the parts. With parts of 10, 0 and 5 bytes and n = 12,
        // the first takes 10, the empty one takes 0 and is passed, and the third takes 2. That
        // leaves next = 2 and skip = 2, and the following writev sends the remaining 3 bytes.
        for (auto left = static_cast<std::size_t>(n); left != 0;) {
            const std::size_t take = std::min<std::size_t>(left, parts[next].size - skip);
            skip += take;
            left -= take;
            if (skip == parts[next].size) {
                ++next;
                skip = 0;
            }
        }
    }
    if (position_ >= 0) {
        position_ += static_cast<std::int64_t>(done);
    }
    return true;
}

// Moves the file offset and reports the new one if asked. When lseek fails the offset has not
// moved, so position_ is left as it was.
bool File::Seek(std::int64_t offset, SeekOrigin origin, std::int64_t* newPosition) {
    if (handle_ < 0) {
        error_ = Fail(EBADF);
        return false;
    }
    // Saves a system call when the file already stands at the wanted place, as in sequential
    // access. An unknown position of -1 cannot match because offset must be at least 0.
    if (origin == SeekOrigin::Begin && offset >= 0 && offset == position_) {
        if (newPosition != nullptr) {
            *newPosition = position_;
        }
        return true;
    }
    int whence = origin == SeekOrigin::Begin     ? SEEK_SET
                 : origin == SeekOrigin::Current ? SEEK_CUR
                                                 : SEEK_END;
    off_t r = ::lseek(handle_, static_cast<off_t>(offset), whence);
    if (r < 0) {
        error_ = Fail(errno);
        return false;
    }
    position_ = static_cast<std::int64_t>(r);
    if (newPosition != nullptr) {
        *newPosition = static_cast<std::int64_t>(r);
    }
    return true;
}

// Being const, it leaves error_ alone; the errno is found in the per-thread number. size is set
// only on success.
bool File::Size(std::uint64_t& size) const {
    struct stat st {};
    if (handle_ < 0 || ::fstat(handle_, &st) != 0) {
        Fail(handle_ < 0 ? EBADF : errno);
        return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Makes the current offset the end of the file: bytes behind it are cut off, and a file that was
// shorter grows with zeros.
bool File::SetEndOfFile() {
    std::int64_t pos = 0;
    // A seek relative to the current place bypasses the shortcut in Seek, so the offset comes from
    // the kernel even when position_ is -1.
    if (!Seek(0, SeekOrigin::Current, &pos)) {
        return false;
    }
    if (::ftruncate(handle_, static_cast<off_t>(pos)) != 0) {
        error_ = Fail(errno);
        return false;
    }
    return true;
}

bool File::Flush() {
    if (handle_ >= 0 && FaultHit(FaultOp::Flush)) {
        error_ = Fail(EIO);
        return false;
    }
    if (handle_ < 0 || SyncToDisk(handle_) != 0) {
        error_ = Fail(handle_ < 0 ? EBADF : errno);
        return false;
    }
    return true;
}

bool File::GetTimes(FileTimes& times) const {
    struct stat st {};
    if (handle_ < 0 || ::fstat(handle_, &st) != 0) {
        Fail(handle_ < 0 ? EBADF : errno);
        return false;
    }
    return TimesFrom(handle_, path_, st, times);
}

// Sets the times that are non-zero and keeps the others. Since few file systems hold a settable
// creation time or promise 100 ns steps, the exact values also go into the extended attribute,
// next to the times the file system really stored.
bool File::SetTimes(const FileTimes& times) {
    if (handle_ < 0) {
        error_ = Fail(EBADF);
        return false;
    }
    StoredTimes stored;
    FileTimes current;
    {
        struct stat st {};
        if (::fstat(handle_, &st) != 0) {
            error_ = Fail(errno);
            return false;
        }
        // Must run before futimens: this reads the old exact values, and changing the file's times
        // first would make the old record look outdated.
        TimesFrom(handle_, path_, st, current);
    }
    timespec ts[2];
    // futimens expects the access time first and the write time second. UTIME_OMIT leaves a time
    // untouched, so a zero does not turn into the year 1601.
    ts[0] = times.lastAccess != 0 ? ToTimespec(times.lastAccess) : timespec{0, UTIME_OMIT};
    ts[1] = times.lastWrite != 0 ? ToTimespec(times.lastWrite) : timespec{0, UTIME_OMIT};
    if (::futimens(handle_, ts) != 0) {
        error_ = Fail(errno);
        return false;
    }
    // The file system may round what it was given, so the times are read back instead of recording
    // ts. If it keeps whole seconds, the record holds nanoseconds 0, and TimesFrom still finds a
    // match later.
    struct stat after {};
    if (::fstat(handle_, &after) != 0) {
        error_ = Fail(errno);
        return false;
    }
    // A field passed as zero takes its exact old value. Setting lastWrite alone thus records the
    // creation and access times as they were, and none of them loses precision.
    stored.creation = times.creation != 0 ? times.creation : current.creation;
    stored.lastAccess = times.lastAccess != 0 ? times.lastAccess : current.lastAccess;
    stored.lastWrite = times.lastWrite != 0 ? times.lastWrite : current.lastWrite;
    stored.atimeSec = after.st_atim.tv_sec;
    stored.atimeNsec = after.st_atim.tv_nsec;
    stored.mtimeSec = after.st_mtim.tv_sec;
    stored.mtimeNsec = after.st_mtim.tv_nsec;
    WriteStoredTimes(handle_, path_, stored);
    return true;
}

// Returns kInvalidAttributes when the path cannot be examined. lstat comes first so that a
// dangling link counts as existing rather than as an error.
std::uint32_t GetAttributes(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        Fail(errno);
        return kInvalidAttributes;
    }
    if (S_ISLNK(st.st_mode)) {
        // Report what the link points to, as Windows does for a plain
        // symbolic link to a file; a dangling link reads as a normal file.
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0) {
            return AttributesFrom(-1, path, target);
        }
        return kAttrNormal;
    }
    return AttributesFrom(-1, path, st);
}

bool SetAttributes(const std::string& path, std::uint32_t attributes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        Fail(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // Never follow a link: only the link itself would change on Windows,
        // and a link has no attributes of its own here.
        return true;
    }
    std::uint32_t word = attributes & kSettableAttributes;
    // kAttrNormal has a meaning only when alone, so it is dropped next to other bits and turned
    // into 0 by itself. 0 then means that nothing needs storing.
    if ((word & ~kAttrNormal) != 0) {
        word &= ~kAttrNormal;
    } else {
        word = 0;
    }
    mode_t mode = st.st_mode & 07777;
    // Read-only removes write permission for all, while clearing it gives write permission back to
    // the owner alone: 0644 becomes 0444, and 0444 becomes 0644 again. Group and others do not
    // regain a write bit they had before.
    if ((word & kAttrReadOnly) != 0) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else if ((mode & S_IWUSR) == 0) {
        mode |= S_IWUSR;
    }
    // chmod is skipped when the mode is already right, so a user who may not change it gets no
    // needless error.
    if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) {
        Fail(errno);
        return false;
    }
    if (word == 0) {
        // An attribute that is not there, or a file system without extended attributes, already
        // gives the wanted result and needs no second try.
        if (::lremovexattr(path.c_str(), kAttrXattr) != 0 && errno != ENODATA && errno != ENOTSUP) {
            // Nothing to undo: the word is then read as "normal" anyway when
            // the stored value cannot be removed, unless it still holds bits.
            char text[16];
            std::snprintf(text, sizeof text, "0x%x", 0u);
            (void)::lsetxattr(path.c_str(), kAttrXattr, text, std::strlen(text), 0);
        }
    } else {
        // 16 bytes are enough for "0x", eight hex digits and the terminator, which strlen leaves
        // out of the stored value.
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(word));
        (void)::lsetxattr(path.c_str(), kAttrXattr, text, std::strlen(text), 0);
    }
    return true;
}

bool GetPathTimes(const std::string& path, FileTimes& times) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        Fail(errno);
        return false;
    }
    return TimesFrom(-1, path, st, times);
}

// Creates one level; the parent must exist. The umask narrows the mode, and a path that already
// exists fails with EEXIST.
bool MakeDirectory(const std::string& path) {
    if (FaultHit(FaultOp::Create)) {
        Fail(EIO);
        return false;
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        Fail(errno);
        return false;
    }
    return true;
}

// Removes the name of a file or link. lstat makes a link count as itself, so its target is neither
// checked nor removed, and a link to a directory can be deleted too.
bool RemoveFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        Fail(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        Fail(EISDIR);
        return false;
    }
    // DeleteFileA refuses a read-only file; the attribute is ours to honour
    // even for root, who ignores permission bits.
    if ((AttributesFrom(-1, path, st) & kAttrReadOnly) != 0 && !S_ISLNK(st.st_mode)) {
        Fail(EACCES);
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        Fail(errno);
        return false;
    }
    return true;
}

// A dangling link exists for this test, unlike for IsDirectory, which follows links. Neither of
// them records an error.
bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// rename swaps the destination in one step, so others see either the old or the new file. It
// cannot cross file systems and fails with EXDEV there; SameFileSystem can tell beforehand.
bool MoveFileReplacing(const std::string& from, const std::string& to) {
    if (FaultHit(FaultOp::Rename)) {
        Fail(EIO);
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        Fail(errno);
        return false;
    }
    return true;
}

bool RemoveEmptyDirectory(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) {
        Fail(errno);
        return false;
    }
    return true;
}

// Returns the path of a new directory with mode 0700, or an empty string on failure. An empty
// parent means the current directory: prefix "a" gives the pattern "./aXXXXXX".
std::string MakeUniqueDirectory(const std::string& parent, const std::string& prefix) {
    std::string tmpl = (parent.empty() ? std::string(".") : parent) + "/" + prefix + "XXXXXX";
    if (FaultHit(FaultOp::Create)) {
        Fail(EIO);
        return {};
    }
    // mkdtemp replaces the six X characters inside tmpl, so the same string is the result
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        Fail(errno);
        return {};
    }
    return tmpl;
}

bool FlushFileToDisk(const std::string& path) {
    if (FaultHit(FaultOp::Flush)) {
        Fail(EIO);
        return false;
    }
    // fsync works on a read-only descriptor as well, so files the caller may not write can be
    // flushed too.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    const bool ok = SyncToDisk(fd) == 0;
    // The errno has to be saved before close, which may overwrite it.
    if (!ok) {
        Fail(errno);
    }
    ::close(fd);
    return ok;
}

// Copies the mode with the set-id and sticky bits (07777). Links are followed on both sides.
bool CopyPermissions(const std::string& model, const std::string& path) {
    struct stat st {};
    if (::stat(model.c_str(), &st) != 0) {
        Fail(errno);
        return false;
    }
    if (::chmod(path.c_str(), st.st_mode & 07777) != 0) {
        Fail(errno);
        return false;
    }
    return true;
}

// Sorts a path by file type. Missing is an answer and not a failure, so it leaves the per-thread
// number alone; other stat errors are recorded and give Error.
PathKind GetPathKind(const std::string& path, bool followLinks) {
    struct stat st {};
    const int r = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) {
        // ENOTDIR means that a leading component is no directory, so nothing can exist at that
        // path either.
        if (errno == ENOENT || errno == ENOTDIR) {
            return PathKind::Missing;
        }
        Fail(errno);
        return PathKind::Error;
    }
    if (S_ISREG(st.st_mode)) {
        return PathKind::Regular;
    }
    if (S_ISDIR(st.st_mode)) {
        return PathKind::Directory;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return PathKind::Device;
    }
    if (S_ISFIFO(st.st_mode)) {
        return PathKind::Pipe;
    }
    if (S_ISSOCK(st.st_mode)) {
        return PathKind::Socket;
    }
    return PathKind::Other;
}

bool IsSymbolicLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows links in the last component until it reaches something that is no link. A missing target
// is returned as well, so a dangling link yields the name where its file would be. An empty string
// means failure, with ELOOP after 40 links. Links in the leading directories are left in the path.
std::string ResolveLinkChain(const std::string& path) {
    // The kernel's own limit on links followed in one lookup.
    constexpr int kMaxLinks = 40;
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return current;
        }
        // Some special file systems report a link size of 0, so 255 is assumed there.
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) {
            Fail(errno);
            return {};
        }
        std::string target(buf.data(), static_cast<std::size_t>(n));
        if (target.empty()) {
            Fail(ENOENT);
            return {};
        }
        // A relative target counts from the directory of the link: "/a/b" pointing to "c" gives
        // "/a/c". Without a slash in current, the target is used as it is.
        if (target[0] != '/') {
            const std::size_t cut = current.rfind('/');
            if (cut != std::string::npos) {
                target = current.substr(0, cut + 1) + target;
            }
        }
        current = target;
    }
    Fail(ELOOP);
    return {};
}

// Syncs the directory itself, because fsync on a file does not guarantee that its new or renamed
// entry survives a power cut. An empty name means the current directory.
bool FlushDirectory(const std::string& directory) {
    if (FaultHit(FaultOp::Flush)) {
        Fail(EIO);
        return false;
    }
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    bool ok = SyncToDisk(fd) == 0;
    // Some file systems cannot sync a directory; that is no failure of the run.
    if (!ok && (errno == EINVAL || errno == EROFS || errno == ENOTSUP)) {
        ok = true;
    }
    if (!ok) {
        Fail(errno);
    }
    ::close(fd);
    return ok;
}

// Brings owner, group and foreign extended attributes of model onto path. After a failure in one
// step it carries on with the rest and returns false at the end, so a partial copy is possible.
// The recorded errno is then that of the last failed step.
bool CopyOwnerAndExtendedAttributes(const std::string& model, const std::string& path) {
    struct stat st {};
    if (::stat(model.c_str(), &st) != 0) {
        Fail(errno);
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        Fail(errno);
        return false;
    }
    bool ok = true;
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)) {
        // Only root may give a file away; a user keeps the group where allowed.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0 &&
            ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
            Fail(errno);
            ok = false;
        }
        // chown clears set-id bits; give the mode back.
        (void)::fchmod(fd, st.st_mode & 07777);
    }
    // Every extended attribute of the model (user.*, system ACLs, security
    // labels); our own times and attribute word are already on the new file.
    const ssize_t listSize = ::listxattr(model.c_str(), nullptr, 0);
    // The first call asks for the size alone. No attributes, or a file system that cannot list
    // them, means nothing to copy and is no failure.
    if (listSize > 0) {
        std::vector<char> names(static_cast<std::size_t>(listSize));
        const ssize_t got = ::listxattr(model.c_str(), names.data(), names.size());
        for (ssize_t at = 0; got > 0 && at < got;) {
            const std::string name(names.data() + at);
            // The list is a row of names that each end in a zero byte, hence the + 1: for "user.a"
            // and "user.b", at goes from 0 to 7 to 14 and the loop ends.
            at += static_cast<ssize_t>(name.size()) + 1;
            if (name == kAttrXattr || name == kTimesXattr) {
                continue;
            }
            const ssize_t vsize = ::getxattr(model.c_str(), name.c_str(), nullptr, 0);
            // An attribute that cannot be read, or that vanished since the listing, is left out
            // without failing the copy.
            if (vsize < 0) {
                continue;
            }
            // The extra byte keeps the buffer non-empty. With size 0 getxattr would only report
            // the length and copy nothing.
            std::vector<char> value(static_cast<std::size_t>(vsize) + 1);
            const ssize_t vgot =
                ::getxattr(model.c_str(), name.c_str(), value.data(), value.size());
            if (vgot < 0 || ::fsetxattr(fd, name.c_str(), value.data(),
                                        static_cast<std::size_t>(vgot), 0) != 0) {
                Fail(errno);
                ok = false;
            }
        }
    }
    ::close(fd);
    return ok;
}

bool FreeSpace(const std::string& directory, std::uint64_t& bytes) {
    struct statvfs sv {};
    if (::statvfs(directory.empty() ? "." : directory.c_str(), &sv) != 0) {
        Fail(errno);
        return false;
    }
    // f_bavail counts the blocks open to ordinary users, without the reserve for root, in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000.
    bytes = static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
    return true;
}

// False also covers a path that could not be examined, and no error is recorded for it.
bool SameFileSystem(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The staged file arrives with its own mode, owner and extended attributes. What should survive of
// the destination has to be copied onto it beforehand, as CopyPermissions and
// CopyOwnerAndExtendedAttributes do.
bool ReplaceFileKeeping(const std::string& staged, const std::string& destination) {
    return MoveFileReplacing(staged, destination);
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

// Takes in the file size limit (EFBIG) and an exhausted quota (EDQUOT) besides a full disk.
bool IsNoSpaceError(int error) {
    return error == ENOSPC || error == EFBIG || error == EDQUOT;
}

// Finds or creates a private directory per user below TMPDIR or /tmp. Unlike the functions above,
// it reports trouble as text in result.error, and path is set only when all checks have passed.
TempDirectory GetTempDirectory() {
    TempDirectory result;
    std::string base;
    if (const char* env = std::getenv("TMPDIR"); env != nullptr && env[0] != '\0') {
        base = env;
    } else {
        base = "/tmp";
    }
    // Trims trailing slashes, so "/var/tmp//" becomes "/var/tmp". A lone "/" is kept here and
    // emptied below, which gives one slash in front of the name rather than two.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    const uid_t uid = ::geteuid();
    std::string dir = (base == "/" ? std::string() : base) + "/travik-" + std::to_string(uid);
    // EEXIST is accepted because an earlier run may have made the directory. What is really there
    // is then checked below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        result.error = "cannot create the temporary directory " + dir + ": " + std::strerror(errno);
        return result;
    }
    struct stat st {};
    // lstat is needed here: stat would describe the target of a link, and the link test below
    // could never be true.
    if (::lstat(dir.c_str(), &st) != 0) {
        result.error =
            "cannot examine the temporary directory " + dir + ": " + std::strerror(errno);
        return result;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        result.error =
            "the temporary directory " + dir + " is not a real directory (refusing a link or file)";
        return result;
    }
    // Must come before the chmod, which is meant for a directory of our own. As root, the chmod
    // would otherwise succeed on another user's directory.
    if (st.st_uid != uid) {
        result.error = "the temporary directory " + dir + " belongs to another user";
        return result;
    }
    // Tests the bits for group and others: 0755 & 077 is 055, so the mode is set to 0700, while
    // 0700 passes unchanged.
    if ((st.st_mode & 077) != 0) {
        // Ours, but reachable by others: close it before anything is put there.
        if (::chmod(dir.c_str(), 0700) != 0) {
            result.error =
                "cannot make the temporary directory " + dir + " private: " + std::strerror(errno);
            return result;
        }
    }
    result.path = dir;
    return result;
}

} // namespace kest::platform
