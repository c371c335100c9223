#include "packager/CFilePackager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "archive/CKestArchive.h"
#include "packager/BlockPipeline.h"
#include "packager/FileBlocks.h"
#include "packager/PackagerPaths.h"
#include "platform/FileSystem.h"
#include "platform/Processors.h"
#include "platform/Status.h"
#include "platform/Sync.h"

namespace kest {

namespace {

bool TooLong(const char* s) {
    return packager_paths::BoundedLength(s, PACKAGER_MAX_PATH) > PACKAGER_MAX_PATH;
}

// Reads exactly `size` bytes unless the file ends or fails first.
bool ReadFull(platform::File& file, char* buffer, std::uint32_t size) {
    std::uint32_t total = 0;
    while (total < size) {
        std::uint32_t done = 0;
        if (!file.Read(buffer + total, size - total, done) || done == 0) {
            return false;
        }
        total += done;
    }
    return true;
}

// Ends a transfer's use of the pipeline on every way out: no job may still touch a slot when
// the next transfer fills it.
class DrainOnExit {
public:
    explicit DrainOnExit(BlockPipeline& pipeline) : pipeline_(pipeline) {}
    ~DrainOnExit() { pipeline_.Drain(); }
    DrainOnExit(const DrainOnExit&) = delete;
    DrainOnExit& operator=(const DrainOnExit&) = delete;

private:
    BlockPipeline& pipeline_;
};

} // namespace

#if defined(__x86_64__) && defined(__GLIBCXX__) && defined(__linux__)
// The shared library keeps its layout: the class is allocated by the programs that use it.
static_assert(sizeof(CFilePackager) == 43888, "CFilePackager changed size: raise the SOVERSION");
#endif

CFilePackager::CFilePackager() {
    InitData();
}

CFilePackager::CFilePackager(CKestArchive* archive) {
    InitData();
    if (archive != nullptr && archive->IsOpen() != 0) {
        archive_ = archive;
    }
}

CFilePackager::~CFilePackager() = default;

void CFilePackager::InitData() {
    archive_ = nullptr;
    abortRequest_.store(0);
    (void)StopNotification(); // no notification target: always 0
}

int CFilePackager::SetArchive(CKestArchive* archive) {
    if (archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    archive_ = archive;
    return KEST_OK;
}

int CFilePackager::AddFile(const char* path, const char* baseDirectory) {
    if (path == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    const std::string name =
        packager_paths::EntryNameFromPath(path, baseDirectory != nullptr ? baseDirectory : "");
    return WriteFileToArchive(path, name.c_str());
}

void CFilePackager::PublishCurrentFile(const char* path, std::uint32_t size) {
    platform::MutexLock lock(statusLock_);
    // Callers have refused paths longer than the field.
    const std::size_t n = std::min<std::size_t>(std::strlen(path), PACKAGER_MAX_PATH);
    std::memcpy(currentName_.data(), path, n);
    currentName_[n] = '\0';
    currentTotal_ = size;
    currentRemaining_.store(size);
    SendNotify(0);
}

int CFilePackager::WriteFileToArchive(const char* path, const char* entryName) {
    if (archive_ == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive_->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (path == nullptr || entryName == nullptr || TooLong(entryName)) {
        return KEST_NULL_ARGUMENT;
    }
    if (TooLong(path)) {
        return KEST_INPUT_NOT_OPENED;
    }
    platform::File file;
    if (!file.Open(path, platform::Access::Read, platform::Share::Read,
                   platform::Disposition::OpenExisting)) {
        return KEST_INPUT_NOT_OPENED;
    }
    // The record holds a 32-bit size: a larger file cannot be stored whole, and storing
    // its first bytes under the full name would lose the rest without a word.
    std::uint64_t size = 0;
    if (!file.Size(size)) {
        // Without its size the file cannot be stored whole: storing it as empty would
        // report a file that lost its contents as added.
        return KEST_READ_FAILED;
    }
    if (size > 0xFFFFFFFFu) {
        return KEST_INPUT_NOT_OPENED;
    }
    (void)entry_.SetArchive(archive_); // archive_ is bound and open (checked above)
    int status = entry_.Create(entryName);
    if (status != KEST_OK) {
        return status;
    }

    (void)entry_.GetFileInfo(&fileInfo_); // just created: the record is at hand
    fileInfo_.attributes = platform::GetAttributes(path);
    platform::FileTimes times;
    (void)file.GetTimes(times); // times that cannot be read are stored as 0
    fileInfo_.creation_time = times.creation;
    fileInfo_.last_access_time = times.lastAccess;
    fileInfo_.last_write_time = times.lastWrite;
    fileInfo_.file_size = static_cast<std::uint32_t>(size);
    status = entry_.SetFileInfo(&fileInfo_);
    if (status != KEST_OK) {
        // A failed SetFileInfo leaves the position at 0: the blocks would land on the
        // record.
        file.Close();
        (void)entry_.Delete(); // withdrawing: the failure above is the one reported
        return status;
    }

    PublishCurrentFile(path, fileInfo_.file_size);

    // Every way out after Create either closes a complete entry or marks it deleted: a
    // record claiming more data than follows it would have readers take the next entry's
    // bytes for its blocks.
    auto withdraw = [&](int result) {
        file.Close();
        (void)entry_.Delete(); // withdrawing: the failure above is the one reported
        return result;
    };
    auto abortTransfer = [&] {
        abortRequest_.store(0);
        return withdraw(KEST_ABORTED);
    };

    bool aborted = false;
    status = WriteBlocks(file, aborted);
    if (aborted) {
        return abortTransfer();
    }
    if (status != KEST_OK) {
        return withdraw(status);
    }
    if (abortRequest_.load() != 0) {
        return abortTransfer();
    }
    // The close rewrites the record and stores the data size in the descriptor. When it
    // fails the entry may still carry data size 0 (readers that check it take it for an
    // entry never completed, but a search by name would still find it), so it is
    // withdrawn like every other failed transfer: opened again and marked deleted. If
    // the archive refuses that too, the entry stays as the failed close left it; the
    // caller has 16 either way and must not count the file as added.
    const std::uint32_t blockIndex = entry_.GetBlockIndex();
    const std::uint8_t slot = entry_.GetSlot();
    status = entry_.Close();
    file.Close();
    if (status != KEST_OK) {
        if (entry_.Open(blockIndex, slot) == KEST_OK) {
            (void)entry_.Delete(); // withdrawing: the failure above is the one reported
        }
        return status;
    }
    return KEST_OK;
}

BlockPipeline* CFilePackager::Pipeline() {
    if (!pipeline_) {
        try {
            pipeline_ = std::make_unique<BlockPipeline>(1, transfer_.data());
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return pipeline_->Prepare() ? pipeline_.get() : nullptr;
}

int CFilePackager::SetWorkerCount(unsigned count) {
    const unsigned workers =
        std::min(count == 0 ? platform::ProcessorCount() : count, BlockPipeline::kMaxWorkers);
    if (pipeline_ && pipeline_->Workers() == workers) {
        return KEST_OK;
    }
    try {
        pipeline_ = std::make_unique<BlockPipeline>(workers, transfer_.data());
    } catch (const std::bad_alloc&) {
        return KEST_NO_SCRATCH;
    }
    return KEST_OK;
}

// Blocks of 16384 bytes of the file are read ahead, as far as the window allows, and coded by
// the workers (which read their blocks themselves, by offset); each is written, counted and
// notified in order, with the abort request looked at before each. A short read ends the
// reading; its status, like a block's own, is returned when that block's turn comes, so the
// blocks before it are written as they were before.
int CFilePackager::WriteBlocks(platform::File& file, bool& aborted) {
    aborted = false;
    if (currentRemaining_.load() == 0) {
        return KEST_OK;
    }
    BlockPipeline* pipeline = Pipeline();
    if (pipeline == nullptr) {
        return KEST_NO_SCRATCH;
    }
    DrainOnExit drain(*pipeline);
    std::uint32_t toRead = currentRemaining_.load();
    std::uint64_t nextRead = 0;
    std::uint64_t nextWrite = 0;
    bool readFailed = false;
    std::uint64_t offset = 0;
    while (currentRemaining_.load() != 0) {
        while (!readFailed && toRead != 0 && nextRead - nextWrite < pipeline->Window() &&
               abortRequest_.load() == 0) {
            BlockSlot& slot = pipeline->Slot(nextRead);
            const std::uint32_t n = std::min(toRead, PACKAGER_BLOCK_SIZE);
            slot.job = BlockSlot::Job::Encode;
            slot.length = n;
            slot.source = nullptr;
            if (pipeline->Threaded()) {
                // The worker reads the block by its offset: the file's bytes are the larger
                // part of what this thread would move otherwise.
                slot.source = &file;
                slot.offset = offset;
            } else if (!ReadFull(file, slot.in, n)) {
                slot.status = KEST_READ_FAILED;
                pipeline->Complete(nextRead++);
                readFailed = true;
                break;
            }
            offset += n;
            toRead -= n;
            pipeline->Submit(nextRead++);
        }
        pipeline->Kick();
        if (abortRequest_.load() != 0) {
            aborted = true;
            return KEST_ABORTED;
        }
        const BlockSlot& slot = pipeline->Wait(nextWrite);
        if (slot.status != KEST_OK) {
            return slot.status;
        }
        const int status = entry_.Write(slot.result, slot.resultLength);
        if (status != KEST_OK) {
            return status;
        }
        const std::uint32_t n = slot.length;
        pipeline->Release(nextWrite++);
        currentRemaining_.store(currentRemaining_.load() - n);
        SendNotify(1);
    }
    return KEST_OK;
}

// Blocks are read ahead, as far as the window allows and while the entry's recorded data size
// says another block follows; a block is read beyond that only when the bytes written so far
// call for it, as a reader of one block at a time would. Framed blocks are decoded by the
// workers; every block is checked, written, counted and notified in order, with the abort
// request looked at before each, and the first failing block's status is the one returned.
// Blocks read ahead and not needed are dropped, and the entry is left where a reader of one
// block at a time would have left it.
int CFilePackager::ReadBlocks(CLongFileDescriptor* entry, platform::File& file, bool& aborted) {
    aborted = false;
    if (currentRemaining_.load() == 0) {
        return KEST_OK;
    }
    BlockPipeline* pipeline = Pipeline();
    if (pipeline == nullptr) {
        return KEST_NO_SCRATCH;
    }
    std::int64_t consumedEnd = 0;
    if (const int status = entry->GetDataPointer(consumedEnd); status != KEST_OK) {
        return status;
    }
    struct Restore {
        CLongFileDescriptor* entry;
        std::int64_t& position;
        ~Restore() { (void)entry->SetDataPointer(position); }
    } restore{entry, consumedEnd};
    DrainOnExit drain(*pipeline);

    const std::int64_t dataSize = entry->GetSize();
    file_blocks::Cursor cursor;
    std::uint64_t nextRead = 0;
    std::uint64_t nextWrite = 0;
    std::uint64_t fewestInFlight =
        0; // raw bytes the blocks read and not yet written yield at least
    bool readStopped = false;
    const std::uint64_t batch = std::max<std::uint64_t>(1, pipeline->Window() / 4);
    std::vector<platform::WritePart> parts;
    parts.reserve(batch);
    while (currentRemaining_.load() != 0) {
        while (!readStopped && nextRead - nextWrite < pipeline->Window() &&
               fewestInFlight < currentRemaining_.load() && abortRequest_.load() == 0) {
            if (nextRead != nextWrite && !cursor.pending) {
                std::int64_t position = 0;
                if (entry->GetDataPointer(position) != KEST_OK ||
                    position + FILE_BLOCK_HEADER_SIZE > dataSize) {
                    break;
                }
            }
            BlockSlot& slot = pipeline->Slot(nextRead);
            slot.job = BlockSlot::Job::Decode;
            slot.after = consumedEnd;
            const int status = file_blocks::ReadPayload(*entry, cursor, PACKAGER_TRANSFER_SIZE,
                                                        true, slot.in, slot.header, slot.after);
            if (status != KEST_OK) {
                slot.status = status;
                pipeline->Complete(nextRead++);
                readStopped = true;
            } else if (file_blocks::IsFramed(slot.header)) {
                pipeline->Submit(nextRead++);
                fewestInFlight += 1; // a framed block that yields nothing fails
            } else {
                slot.status = KEST_OK;
                slot.result = slot.in;
                slot.resultLength = slot.header.payload_length;
                fewestInFlight += slot.resultLength;
                // An empty raw block fails when its turn comes: nothing behind it is needed.
                readStopped = slot.resultLength == 0;
                pipeline->Complete(nextRead++);
            }
        }
        pipeline->Kick();
        if (abortRequest_.load() != 0) {
            aborted = true;
            return KEST_ABORTED;
        }
        const BlockSlot& slot = pipeline->Wait(nextWrite);
        consumedEnd = slot.after;
        if (slot.status != KEST_OK) {
            return slot.status;
        }
        const std::uint32_t produced = slot.resultLength;
        fewestInFlight -= file_blocks::IsFramed(slot.header) ? 1 : produced;
        // No writer stores an empty block: one that yields nothing while bytes remain is
        // damage, and reading on would walk the archive header by header.
        if (produced == 0) {
            return KEST_DECOMPRESS_FAILED;
        }
        // Without a notification target nobody can act between two blocks, so the good blocks
        // read behind this one, up to a quarter of the window, go out in the same write call
        // as long as they fit in what remains; which blocks share a call depends on the entry
        // alone, not on how fast the workers are. With a target, every block is written
        // before its notification.
        parts.clear();
        parts.push_back({slot.result, produced});
        std::uint64_t batchBytes = produced;
        if (notifyEnabled_.load() == 0) {
            while (parts.size() < batch && nextWrite + parts.size() < nextRead) {
                const BlockSlot& next = pipeline->Wait(nextWrite + parts.size());
                if (next.status != KEST_OK || next.resultLength == 0 ||
                    batchBytes + next.resultLength > currentRemaining_.load()) {
                    break;
                }
                parts.push_back({next.result, next.resultLength});
                batchBytes += next.resultLength;
            }
        }
        std::uint64_t written = 0;
        if (!file.WriteParts(parts, written) || written != batchBytes) {
            return KEST_WRITE_FAILED;
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const BlockSlot& done = pipeline->Slot(nextWrite);
            if (i != 0) {
                consumedEnd = done.after;
                fewestInFlight -=
                    file_blocks::IsFramed(done.header) ? 1 : std::uint64_t{done.resultLength};
            }
            const std::uint32_t remaining = currentRemaining_.load();
            if (parts[i].size > remaining) {
                currentRemaining_.store(0);
                return KEST_TOO_MUCH_DATA;
            }
            pipeline->Release(nextWrite++);
            currentRemaining_.store(remaining - parts[i].size);
            SendNotify(1);
        }
    }
    return KEST_OK;
}

int CFilePackager::ExtractOpenEntry(const char* targetDirectory) {
    LONG_FILE_DATA info{};
    const int status = entry_.GetFileInfo(&info);
    if (status != KEST_OK) {
        return status;
    }
    // The stored name comes from the archive: it must be terminated inside its field and
    // must not lead out of the target directory.
    const std::size_t nameLength =
        packager_paths::BoundedLength(info.name, LONG_FILE_NAME_CAPACITY - 1);
    if (nameLength >= LONG_FILE_NAME_CAPACITY) {
        return KEST_OUTPUT_NOT_CREATED;
    }
    const std::string_view name(info.name, nameLength);
    if (!packager_paths::IsContainedEntryName(name)) {
        return KEST_OUTPUT_NOT_CREATED;
    }
    // An empty target directory is the current directory, not the root.
    std::string outputPath(targetDirectory);
    if (!outputPath.empty() && !packager_paths::EndsWithSeparator(outputPath)) {
        outputPath.push_back(platform::kPathSeparator);
    }
    outputPath += packager_paths::EntryNameToLocal(name);
    if (outputPath.size() > PACKAGER_MAX_PATH) {
        return KEST_OUTPUT_NOT_CREATED;
    }
    packager_paths::CreateDirectoriesOf(outputPath);
    return ExtractFileFromArchive(&entry_, outputPath.c_str());
}

int CFilePackager::ExtractFileFromArchive(const char* entryName, const char* targetDirectory) {
    if (targetDirectory == nullptr || entryName == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    (void)entry_.SetArchive(archive_); // an unbound archive fails the Open below
    int status = entry_.Open(entryName);
    if (status != KEST_OK) {
        return status;
    }
    status = ExtractOpenEntry(targetDirectory);
    (void)entry_.Close(); // read only: the extraction's status is the one reported
    return status;
}

int CFilePackager::ExtractFileFromArchive(std::uint32_t blockIndex, std::uint8_t slot,
                                          const char* targetDirectory) {
    if (targetDirectory == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    (void)entry_.SetArchive(archive_); // an unbound archive fails the Open below
    int status = entry_.Open(blockIndex, slot);
    if (status != KEST_OK) {
        return status;
    }
    status = ExtractOpenEntry(targetDirectory);
    (void)entry_.Close(); // read only: the extraction's status is the one reported
    return status;
}

int CFilePackager::ExtractFileFromArchive(CLongFileDescriptor* entry, const char* outputPath) {
    if (archive_ == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive_->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (outputPath == nullptr || entry == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    if (entry->IsOpen() == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    if (TooLong(outputPath)) {
        return KEST_OUTPUT_NOT_CREATED;
    }
    platform::File file;
    if (!file.Open(outputPath, platform::Access::Write, platform::Share::Read,
                   platform::Disposition::CreateAlways, platform::kOpenNoFollow)) {
        return KEST_OUTPUT_NOT_CREATED;
    }
    (void)entry->GetFileInfo(&fileInfo_); // the entry is open: the record is at hand
    PublishCurrentFile(outputPath, fileInfo_.file_size);

    bool aborted = false;
    const int status = ReadBlocks(entry, file, aborted);
    if (status != KEST_OK && !aborted) {
        return status;
    }
    if (abortRequest_.load() != 0) {
        abortRequest_.store(0);
        file.Close();
        (void)platform::RemoveFile(outputPath); // a partial file is not left; the abort is reported
        return KEST_ABORTED;
    }
    platform::FileTimes times;
    times.creation = fileInfo_.creation_time;
    times.lastAccess = fileInfo_.last_access_time;
    times.lastWrite = fileInfo_.last_write_time;
    (void)file.SetTimes(times); // best effort: the extracted data is complete either way
    file.Close();
    // Best effort, like the times: the extracted data is complete either way.
    (void)platform::SetAttributes(outputPath, fileInfo_.attributes);
    return KEST_OK;
}

int CFilePackager::DeleteFileA(const char* entryName) {
    // A null name would select the first entry of all.
    if (entryName == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    (void)entry_.SetArchive(archive_); // an unbound archive fails the Open below
    const int status = entry_.Open(entryName);
    if (status != KEST_OK) {
        return status;
    }
    return entry_.Delete();
}

} // namespace kest
