#include "packager/EntryWrite.h"

#include "archive/CKestArchive.h"
#include "packager/CFilePackager.h"
#include "packager/FileBlocks.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

#include <vector>

namespace kest {

// The packager's private steps, for WriteEntryToFile alone.
class PackagerEntryWriter {
public:
    static int Write(CFilePackager& p, std::uint32_t blockIndex, std::uint8_t slot,
                     platform::File& file, const std::string& publishedPath, LONG_FILE_DATA& record,
                     EntryWriteFailure& failure);

private:
    static std::uint32_t BlockAt(CLongFileDescriptor& entry, std::int64_t start, std::int64_t stop);
};

// The 1-based number of the data block (the first at `start`) that ends at or after `stop` (where a
// failed transfer left the entry), counted by walking the block headers again. Only called after a
// failure, for the message.
std::uint32_t PackagerEntryWriter::BlockAt(CLongFileDescriptor& entry, std::int64_t start,
                                           std::int64_t stop) {
    std::vector<char> payload(file_blocks::PayloadRoom(PACKAGER_TRANSFER_SIZE));
    file_blocks::Cursor cursor;
    std::int64_t position = start;
    if (entry.SetDataPointer(start) != KEST_OK) {
        return 0;
    }
    for (std::uint32_t block = 1; block != 0; ++block) {
        FILE_BLOCK_HEADER header{};
        std::int64_t after = position;
        const int status = file_blocks::ReadPayload(entry, cursor, PACKAGER_TRANSFER_SIZE, false,
                                                    payload.data(), header, after);
        if (status != KEST_OK || after >= stop || after <= position) {
            return block;
        }
        position = after;
    }
    return 0;
}

int PackagerEntryWriter::Write(CFilePackager& p, std::uint32_t blockIndex, std::uint8_t slot,
                               platform::File& file, const std::string& publishedPath,
                               LONG_FILE_DATA& record, EntryWriteFailure& failure) {
    failure = EntryWriteFailure{};
    failure.result.path = publishedPath;
    auto fail = [&](int status) {
        failure.result.status = status;
        return status;
    };
    if (p.archive_ == nullptr) {
        return fail(KEST_NOT_ARCHIVE);
    }
    if (p.archive_->IsOpen() == 0) {
        return fail(KEST_NOT_OPEN);
    }
    (void)p.entry_.SetArchive(p.archive_); // an unbound archive fails the Open below
    if (const int status = p.entry_.Open(blockIndex, slot); status != KEST_OK) {
        return fail(status);
    }
    struct CloseEntry {
        CLongFileDescriptor& entry;
        ~CloseEntry() { (void)entry.Close(); } // read only: the transfer's status is reported
    } closeEntry{p.entry_};

    (void)p.entry_.GetFileInfo(&p.fileInfo_); // the entry is open: the record is at hand
    record = p.fileInfo_;
    p.PublishCurrentFile(publishedPath.c_str(), p.fileInfo_.file_size);

    std::int64_t start = 0;
    (void)p.entry_.GetDataPointer(start); // open: the first block's position
    bool aborted = false;
    const int status = p.ReadBlocks(&p.entry_, file, aborted);
    failure.written = p.fileInfo_.file_size - p.currentRemaining_.load();
    if (p.abortRequest_.load() != 0 || aborted) {
        p.abortRequest_.store(0);
        return fail(KEST_ABORTED);
    }
    if (status != KEST_OK) {
        if (status == KEST_WRITE_FAILED) {
            failure.result.systemError = file.LastError();
        }
        std::int64_t stop = 0;
        if (p.entry_.GetDataPointer(stop) == KEST_OK) {
            failure.block = BlockAt(p.entry_, start, stop);
        }
        return fail(status);
    }
    platform::FileTimes times;
    times.creation = p.fileInfo_.creation_time;
    times.lastAccess = p.fileInfo_.last_access_time;
    times.lastWrite = p.fileInfo_.last_write_time;
    (void)file.SetTimes(times); // best effort: the extracted data is complete either way
    return KEST_OK;
}

int WriteEntryToFile(CFilePackager& packager, std::uint32_t blockIndex, std::uint8_t slot,
                     platform::File& file, const std::string& publishedPath, LONG_FILE_DATA& record,
                     EntryWriteFailure& failure) {
    return PackagerEntryWriter::Write(packager, blockIndex, slot, file, publishedPath, record,
                                      failure);
}

} // namespace kest
