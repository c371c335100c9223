// An open file, as the archive library's public classes hold one.
//
// The Win32 file model the library was designed around: a file is opened with an
// access, a share mode and a creation disposition; times are FILETIME values (100 ns
// ticks since 1601-01-01 UTC). The Windows backend calls the real API, the POSIX
// backend gives the same meaning with open/read/write/lseek and utimensat (the rest
// of the file system, and how times and attributes are kept on POSIX, is in
// platform/FileSystem.h). No function throws; a failure leaves the platform's error
// number for LastError().
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <span>
#include <string>

namespace kest::platform {

enum class Access : std::uint32_t { Read = 1, Write = 2, ReadWrite = 3 };

// Share modes have no POSIX meaning; they are passed through on Windows.
enum class Share : std::uint32_t { None = 0, Read = 1, Write = 2, ReadWrite = 3 };

enum class Disposition : std::uint32_t {
    CreateAlways, // create, or truncate an existing file
    OpenExisting, // fail when the file does not exist
    OpenAlways,   // open, or create when missing
    CreateNew,    // fail when the file exists
};

enum class SeekOrigin : std::uint32_t { Begin, Current, End };

// Options of File::Open beyond the Win32 model.
enum OpenOptions : std::uint32_t {
    kOpenDefault = 0,
    kOpenNoFollow = 1, // refuse to open through a symbolic link (last component)
};

// One buffer of a gathered write.
struct WritePart {
    const void* data = nullptr;
    std::uint32_t size = 0;
};

// FILETIME values, 100 ns ticks since 1601-01-01 00:00 UTC. 0 in a set call
// leaves that time as it is.
struct FileTimes {
    std::uint64_t creation = 0;
    std::uint64_t lastAccess = 0;
    std::uint64_t lastWrite = 0;
};

class KEST_API File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Opens or creates a file. A file created here gets FILE_ATTRIBUTE_NORMAL.
    bool Open(const std::string& path, Access access, Share share, Disposition disposition,
              std::uint32_t options = kOpenDefault);
    bool IsOpen() const;
    void Close();

    // Reads up to `size` bytes at the current position; `done` gets the count
    // (0 at the end of the file). False only for an I/O error.
    [[nodiscard]] bool Read(void* buffer, std::uint32_t size, std::uint32_t& done);
    // Writes `size` bytes; false unless all of them were written.
    [[nodiscard]] bool Write(const void* buffer, std::uint32_t size, std::uint32_t& done);
    // Writes several buffers in turn as if they were one: the file sees one sequential write
    // of their total size, with one system call for up to 64 buffers instead of one each;
    // `done` counts the bytes written. Write is the same with one buffer.
    [[nodiscard]] bool WriteParts(std::span<const WritePart> parts, std::uint64_t& done);
    // Reads up to `size` bytes at `offset` without using the file position; `done` gets the
    // count (less only at the end of the file). It changes nothing in this object, so several
    // threads may read one file at once; `error` gets the platform's error number on false.
    // Windows moves the position of the handle all the same: a file read this way is to be
    // read by offset only.
    [[nodiscard]] bool ReadAt(void* buffer, std::uint32_t size, std::uint64_t offset,
                              std::uint32_t& done, int* error = nullptr) const;
    // 64-bit positioning; a resulting position below 0 fails.
    [[nodiscard]] bool Seek(std::int64_t offset, SeekOrigin origin,
                            std::int64_t* newPosition = nullptr);
    [[nodiscard]] bool Size(std::uint64_t& size) const;
    // Cuts or extends the file at the current position.
    [[nodiscard]] bool SetEndOfFile();
    [[nodiscard]] bool Flush();

    [[nodiscard]] bool GetTimes(FileTimes& times) const;
    [[nodiscard]] bool SetTimes(const FileTimes& times);

    int LastError() const { return error_; }

#if defined(_WIN32)
    using NativeHandle = void*;
#else
    using NativeHandle = int;
#endif
    NativeHandle Native() const {
        return handle_;
    }
    // Takes over `handle`, a file opened elsewhere in the platform layer at position 0
    // (the path is kept for what the file calls report); a file open before is closed.
    void Adopt(NativeHandle handle, const std::string& path);

private:
#if defined(_WIN32)
    NativeHandle handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    NativeHandle handle_ = -1;
#endif
    int error_ = 0;
    std::string path_;
    // The file position as last set or advanced, -1 when unknown; lets a seek
    // to where the file already is skip the system call (sequential transfers
    // seek before every block).
    std::int64_t position_ = -1;
};

// Which file a handle or a name is, as the system identifies it: the same for every
// name of one file and different for any other file that exists at the same time
// (POSIX: device and inode; Windows: volume serial number and file index). An identity
// that could not be told is not valid and equals nothing, itself included.
struct ObjectIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool valid = false;
    bool operator==(const ObjectIdentity& other) const {
        return valid && other.valid && device == other.device && file == other.file;
    }
};

// What a path is. `Device` covers character and block devices (and on Windows
// the reserved device names NUL, CON, PRN, AUX, COM1-9, LPT1-9 in any
// directory and with any extension) and `Pipe` FIFOs and named pipes.
enum class PathKind { Missing, Regular, Directory, Device, Pipe, Socket, Other, Error };

} // namespace kest::platform
