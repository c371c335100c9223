// CFilePackager: whole-file transfers between the local file system and an archive.
//
// Bound to an open CKestArchive, a packager adds a local file as a new file entry, with
// the entry name derived from the file's path and a base directory, and extracts a file
// entry into a local directory, recreating the subdirectories the entry name holds and
// restoring the stored times and attributes. Entry names inside an archive always use
// the backslash; local paths use the native separator; the packager converts at this
// boundary ("SUB\a.txt" in the archive is SUB/a.txt below the directory on POSIX).
// Every transfer runs through the one CLongFileDescriptor the packager owns and moves
// data in blocks (16384 bytes of the local file per block when adding) through one
// 32768-byte transfer buffer. Between blocks a transfer honours an abort request made
// from another thread (AbortOperation), and it publishes the name, size and remaining
// bytes of the current file under the packager's status lock, where another thread can
// read them (GetCurrentFileStatus) while a notification target (a window that receives
// a message, or an event) is told of the progress. Transfers themselves are not locked:
// a packager runs one transfer at a time on the calling thread. With SetWorkerCount above
// 1 the blocks are compressed (or decoded) on worker threads while the calling thread
// reads, writes, notifies and honours aborts, strictly in block order: the archive and
// the extracted files are the same bytes for any number of workers. Paths and names are
// at most 255 bytes. Files are at most 4 GiB - 1 bytes (sizes are 32-bit).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "archive/CKestFindFile.h"
#include "archive/LongFileData.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Export.h"
#include "platform/SyncTypes.h"

namespace kest {

class CKestArchive;
class BlockPipeline;
class PackagerEntryWriter;
namespace platform {
class File;
}

// Raw bytes read from a local file per block when adding.
inline constexpr std::uint32_t PACKAGER_BLOCK_SIZE = 16384;
// Capacity of the transfer buffer: the most raw bytes one block may yield when extracting.
inline constexpr std::uint32_t PACKAGER_TRANSFER_SIZE = 32768;
// Longest local path or entry name, in bytes, without the terminating zero.
inline constexpr std::uint32_t PACKAGER_MAX_PATH = 255;

class KEST_API CFilePackager {
public:
    // An unbound packager: every transfer returns 8 until SetArchive binds one.
    CFilePackager();
    // Binds `archive` when it is non-null and open; otherwise the packager stays unbound.
    explicit CFilePackager(CKestArchive* archive);
    // Releases the status lock; an entry handle left open is closed by its own destructor.
    virtual ~CFilePackager();

    CFilePackager(const CFilePackager&) = delete;
    CFilePackager& operator=(const CFilePackager&) = delete;

    // Binds an archive, which must outlive the packager. 8 for null and 4 for an archive
    // that is not open, the binding then left as it was; else 0.
    [[nodiscard]] int SetArchive(CKestArchive* archive);

    // Adds a local file under its path relative to `baseDirectory` (null counts as empty):
    // when the path begins with the base directory plus a separator (A-Z compared without
    // regard to case), the entry name is the rest of the path, else the part behind the
    // path's last separator. Native separators become backslashes in the name. 10 for a
    // null path; otherwise what WriteFileToArchive returns.
    [[nodiscard]] int AddFile(const char* path, const char* baseDirectory);

    // Adds the local file at `path` as a new entry named `entryName` (backslashes
    // separate its parts): the record takes the file's attributes, times and size, then
    // the file follows in blocks of 16384 bytes. Failures: 8 unbound, 4 archive not open,
    // 10 null path or name or a name over 255 bytes, 22 the file cannot be opened (or its
    // path is over 255 bytes, or it holds 4 GiB or more), 7 the file reads short, 25 aborted, and
    // the statuses of CLongFileDescriptor::Create and WriteCompressedBlock (17 also when the
    // block buffers cannot be had). 7 also when the file's size cannot be read; 16 when the
    // final close fails (the entry is then marked deleted where the archive still takes that
    // write); a failed SetFileInfo is returned with the entry withdrawn. With several workers
    // the statuses are the same, from the first block that fails. Every failure after the
    // entry was created (7, 25, a failed block write) marks that entry deleted, so no entry is left
    // whose record claims more data than it holds.
    [[nodiscard]] int WriteFileToArchive(const char* path, const char* entryName);

    // Extracts the entry found under `entryName` (A-Z compared without regard to case)
    // into `targetDirectory`, as the stored name below it, creating the subdirectories
    // the name holds. The stored name must stay inside the directory: a name with a ".."
    // part, an absolute name or one with a drive letter gives 24 and writes nothing.
    // Failures: 10 null directory, 21 no such entry, 8, 4, 24 the output path is over
    // 255 bytes or the file cannot be created, and those of the core extraction below.
    [[nodiscard]] int ExtractFileFromArchive(const char* entryName, const char* targetDirectory);

    // The same for the entry at (blockIndex, slot); 20 when that is not a file entry.
    [[nodiscard]] int ExtractFileFromArchive(std::uint32_t blockIndex, std::uint8_t slot,
                                             const char* targetDirectory);

    // Core extraction: writes the contents of the open entry `entry` to exactly
    // `outputPath` (replaced if it exists; never through a symbolic link), then restores
    // the stored times and attributes. The entry stays open. Failures: 8 unbound, 4
    // archive not open, 10 null path, 13 entry not open, 24 the path is over 255 bytes or
    // the file cannot be created, 6 the file cannot be written in full, 19 a block that
    // does not decode (or yields no bytes while bytes remain), 23 the blocks hold more
    // than the recorded size (all bytes of the last block are in the file), 25 aborted
    // (the output file is removed), and the statuses of ReadCompressedBlock. After 6, 19
    // or 23 the output file holds the bytes written so far.
    [[nodiscard]] int ExtractFileFromArchive(CLongFileDescriptor* entry, const char* outputPath);

    // Marks the entry found under `entryName` deleted; its space stays allocated.
    // 8 unbound, 21 no such entry, and the statuses of CLongFileDescriptor::Delete.
    [[nodiscard]] int DeleteFileA(const char* entryName);

    // How many worker threads code the blocks of later transfers. 1 (the default) codes them
    // on the calling thread and starts no thread; 0 means one worker per processor the process
    // may run on (platform::ProcessorCount: its affinity mask); more than 64 count as 64.
    // Workers start with the first transfer that needs them and stay until the count changes
    // or the packager is destroyed; they only ever code blocks, everything observable (reads,
    // writes, notifications, the status, aborts, statuses) stays on the calling thread and in
    // block order. Call it between transfers. 0, or 17 when memory is short (count unchanged).
    [[nodiscard]] int SetWorkerCount(unsigned count);

    // Progress notification. Posts `message` (both parameters 0) to `window` at the start
    // of every file and after every interval-th block. Replaces any earlier target and
    // restarts the count. The window belongs to the caller and must outlive its use.
    [[nodiscard]] int SetAsyncNotify(platform::WindowHandle window, std::uint32_t message,
                                     int interval);
    // The same with an event that is signalled; the event stays the caller's.
    [[nodiscard]] int SetAsyncNotify(platform::EventHandle event, int interval);
    // Turns notification off. Returns 0.
    [[nodiscard]] int StopNotification();

    // Reports the current (or last) file's total and remaining bytes and, when `name` is
    // not null, copies its local path (at most 255 bytes and a zero) into `name`, which
    // must hold 256 bytes. Safe from any thread; remaining may be one block behind.
    // Before the first transfer: 0, 0 and "". Returns 0.
    [[nodiscard]] int GetCurrentFileStatus(std::uint32_t& total, std::uint32_t& remaining,
                                           char* name);

    // Asks the running (or else the next) transfer or enumeration to stop before its next
    // block; it returns 25 and clears the request. Safe from any thread.
    void AbortOperation();

    // Sums the stored sizes of all file entries of the bound archive into `total`.
    // 8 unbound, 4 archive not open (total untouched in both), 25 aborted (total holds the
    // sum so far), and the enumeration's read failures.
    [[nodiscard]] int GetTotalFileDataSize(std::int64_t& total);

protected:
    // Initial member values (no archive, no abort request, notification off).
    void InitData();
    // 0 when a file starts, 1 after a block; delivers per the interval rule.
    void SendNotify(int progress);

private:
    // The internal call that writes an entry into a file its caller opened.
    friend class PackagerEntryWriter;

    [[nodiscard]] int ExtractOpenEntry(const char* targetDirectory);
    void PublishCurrentFile(const char* path, std::uint32_t size);

    // Blocks in flight: sends a file's blocks through the pipeline and writes them in order.
    [[nodiscard]] int WriteBlocks(platform::File& file, bool& aborted);
    [[nodiscard]] int ReadBlocks(CLongFileDescriptor* entry, platform::File& file, bool& aborted);
    BlockPipeline* Pipeline();

    // The order of the members fills the padding of the earlier layout: the pipeline pointer
    // came in without changing the class's size, so programs built against it keep working
    // with this library.
    CKestArchive* archive_ = nullptr;
    CLongFileDescriptor entry_;
    LONG_FILE_DATA fileInfo_{};
    std::array<char, PACKAGER_TRANSFER_SIZE> transfer_{};
    std::atomic<int> abortRequest_{0};
    CKestFindFile finder_;
    platform::Mutex statusLock_;

    // Written by SetAsyncNotify/StopNotification on any thread, read by SendNotify on the
    // transferring thread.
    std::atomic<int> notifyEnabled_{0};
    std::atomic<std::uint32_t> notifyMessage_{0};
    std::atomic<platform::WindowHandle> notifyWindow_{nullptr};
    std::atomic<int> notifyInterval_{0};
    std::atomic<int> notifyCounter_{0};
    std::atomic<platform::EventHandle> notifyEvent_{nullptr};

    // Workers and block slots; null until a worker count is set or a transfer needs it.
    std::unique_ptr<BlockPipeline> pipeline_;

    // Guarded by statusLock_, except that remaining is lowered after each block alone.
    std::uint32_t currentTotal_ = 0;
    std::atomic<std::uint32_t> currentRemaining_{0};
    std::array<char, PACKAGER_MAX_PATH + 1> currentName_{};
};

} // namespace kest
