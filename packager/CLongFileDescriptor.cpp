/*
 * Keeps one stored file entry as an information record at the front of the descriptor's data area
 * with a run of blocks behind it. Create and Open bring the record into fileInfo_ and leave the
 * data pointer just behind it, where block calls carry on in sequence. Block calls share scratch_,
 * which holds a whole encoded block on the way out and a payload on the way in. SetFileInfo, Close
 * and Delete put the in-memory record back at the front, so each of them moves the data pointer,
 * and only SetFileInfo restores it.
 */
#include "packager/CLongFileDescriptor.h"

#include <cstring>
#include <new>

#include "archive/CKestArchive.h"
#include "packager/FileBlocks.h"
#include "packager/PackagerPaths.h"
#include "platform/Bytes.h"
#include "platform/Status.h"

namespace kest {

namespace {

// size + SCRATCH_SLACK, or the largest 32-bit value when that does not fit, which no
// scratch buffer can then be made for.
std::uint32_t PlusSlack(std::uint32_t size) {
    // InitScratchBuffer adds SCRATCH_SLACK a second time, so a 16384-byte block asks for 18432
    // here and gets a 20480-byte buffer. The saturated value makes that second addition exceed 32
    // bits, which InitScratchBuffer refuses; a wrapped sum would instead yield a tiny buffer.
    return size > 0xFFFFFFFFu - SCRATCH_SLACK ? 0xFFFFFFFFu : size + SCRATCH_SLACK;
}

} // namespace

CLongFileDescriptor::CLongFileDescriptor() = default;

CLongFileDescriptor::CLongFileDescriptor(CKestArchive* archive) : CKestDescriptor(archive) {}

CLongFileDescriptor::~CLongFileDescriptor() {
    FreeScratchBuffer();
}

int CLongFileDescriptor::Create(const char* name) {
    // Checked before anything is allocated, so a refused name leaves no trace.
    if (name == nullptr || packager_paths::BoundedLength(name, LONG_FILE_NAME_CAPACITY - 1) >=
                               LONG_FILE_NAME_CAPACITY) {
        return KEST_NULL_ARGUMENT;
    }
    DESCRIPTOR descriptor{};
    descriptor.type = DESCRIPTOR_TYPE_FILE;
    int status = CKestDescriptor::Create(&descriptor);
    if (status != KEST_OK) {
        return status;
    }
    fileInfo_ = LONG_FILE_DATA{};
    // The length check above bounds this copy, terminating zero included.
    std::memcpy(fileInfo_.name, name, std::strlen(name) + 1);

    char record[LONG_FILE_DATA_SIZE];
    StoreRecord(record, fileInfo_);
    status = Write(record, LONG_FILE_DATA_SIZE);
    if (status != KEST_OK) {
        // A file entry without its record would make every reader take whatever lies at
        // its data offset for a name and a size: withdraw it.
        (void)CKestDescriptor::Delete(); // withdrawing: the failure above is the one reported
    }
    return status;
}

int CLongFileDescriptor::OpenAt(std::uint32_t blockIndex, std::uint8_t slot) {
    int status = CKestDescriptor::Open(blockIndex, slot);
    if (status != KEST_OK) {
        return status;
    }
    // The type is tested before the record is read, because the data area of another kind of
    // descriptor does not start with a LONG_FILE_DATA.
    if (image_.type != DESCRIPTOR_TYPE_FILE) {
        (void)CKestDescriptor::Close(); // the failure above is the one reported
        return KEST_NOT_FILE_ENTRY;
    }
    char record[LONG_FILE_DATA_SIZE];
    status = Read(record, LONG_FILE_DATA_SIZE);
    if (status != KEST_OK) {
        (void)CKestDescriptor::Close(); // the failure above is the one reported
        return status;
    }
    LoadRecord(fileInfo_, record);
    return KEST_OK;
}

int CLongFileDescriptor::Open(std::uint32_t blockIndex, std::uint8_t slot) {
    return OpenAt(blockIndex, slot);
}

int CLongFileDescriptor::Open(const char* name) {
    // Tested before the search, so a handle in use keeps its entry and its finder state.
    if (open_ != 0) {
        return KEST_FILE_ALREADY_OPEN;
    }
    if (archive_ == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    (void)finder_.SetArchive(archive_); // an archive that is not open fails the search below
    const int status = finder_.FindFirstFileA(name);
    if (status != KEST_OK) {
        return status;
    }
    return OpenAt(finder_.GetFoundBlockIndex(), finder_.GetFoundSlot());
}

int CLongFileDescriptor::Close() {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    int status = SetDataPointer(0);
    // On a read-only archive the rewrite is skipped and status stays KEST_OK, so the handle closes
    // normally.
    if (status == KEST_OK && archive_ != nullptr && archive_->IsReadOnly() == 0) {
        char record[LONG_FILE_DATA_SIZE];
        StoreRecord(record, fileInfo_);
        status = Write(record, LONG_FILE_DATA_SIZE);
    }
    if (status != KEST_OK) {
        (void)CKestDescriptor::Close(); // the failure above is the one reported
        return KEST_NOT_REWRITTEN;
    }
    return CKestDescriptor::Close();
}

int CLongFileDescriptor::Delete() {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    int status = SetDataPointer(0);
    if (status == KEST_OK) {
        char record[LONG_FILE_DATA_SIZE];
        StoreRecord(record, fileInfo_);
        status = Write(record, LONG_FILE_DATA_SIZE);
    }
    if (status != KEST_OK) {
        (void)CKestDescriptor::Delete(); // withdrawing: the failure above is the one reported
        return KEST_NOT_REWRITTEN;
    }
    return CKestDescriptor::Delete();
}

int CLongFileDescriptor::GetFileInfo(LONG_FILE_DATA* info) {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    if (info == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    *info = fileInfo_;
    return KEST_OK;
}

int CLongFileDescriptor::SetFileInfo(const LONG_FILE_DATA* info) {
    if (info == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    std::int64_t saved = 0;
    // This also serves as the open check: a closed handle fails here, before fileInfo_ is touched.
    int status = GetDataPointer(saved);
    if (status != KEST_OK) {
        return status;
    }
    // The new record stays in memory even if the write below fails, so a later Close or Delete
    // tries to store it again.
    fileInfo_ = *info;
    status = SetDataPointer(0);
    if (status == KEST_OK) {
        char record[LONG_FILE_DATA_SIZE];
        StoreRecord(record, fileInfo_);
        status = Write(record, LONG_FILE_DATA_SIZE);
    }
    if (status != KEST_OK) {
        return status;
    }
    return SetDataPointer(saved);
}

int CLongFileDescriptor::WriteCompressedBlock(const char* data, std::uint32_t length) {
    if (InitScratchBuffer(PlusSlack(length)) == 0) {
        return KEST_NO_SCRATCH;
    }
    // Header and payload leave in one write.
    std::uint32_t blockLength = 0;
    const int status = file_blocks::Encode(codec_, data, length, scratch_.data(), blockLength);
    if (status != KEST_OK) {
        return status;
    }
    // The write advances the data pointer past the payload, so successive calls lay blocks down
    // without gaps.
    return Write(scratch_.data(), blockLength);
}

int CLongFileDescriptor::ReadCompressedBlock(char* output, std::uint32_t capacity,
                                             std::uint32_t& produced) {
    if (InitScratchBuffer(PlusSlack(capacity)) == 0) {
        return KEST_NO_SCRATCH;
    }
    if (output == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    // Without look-ahead the payload needs at most capacity + 4096 bytes of scratch, and the
    // position is left behind the payload, where the next call begins.
    file_blocks::Cursor cursor;
    FILE_BLOCK_HEADER header{};
    std::int64_t after = 0;
    const int status =
        file_blocks::ReadPayload(*this, cursor, capacity, false, scratch_.data(), header, after);
    if (status != KEST_OK) {
        return status;
    }
    // A framed payload is decoded straight into the caller's area; anything else is copied as it
    // stands, relying on ReadPayload having refused a raw payload above capacity.
    if (file_blocks::IsFramed(header)) {
        return file_blocks::Decode(codec_, header, scratch_.data(), output, capacity, produced);
    }
    if (header.payload_length != 0) {
        std::memcpy(output, scratch_.data(), header.payload_length);
    }
    produced = header.payload_length;
    return KEST_OK;
}

int CLongFileDescriptor::GetFilePointer(std::uint32_t& position) {
    std::int64_t raw = 0;
    const int status = GetDataPointer(raw);
    if (status == KEST_OK) {
        // Unsigned arithmetic wraps for a pointer inside the record: raw 0 gives 4294967004, and
        // SetFilePointer turns that value back into 0.
        position = static_cast<std::uint32_t>(raw) - LONG_FILE_DATA_SIZE;
    }
    return status;
}

int CLongFileDescriptor::SetFilePointer(std::uint32_t position) {
    const std::uint32_t raw = position + LONG_FILE_DATA_SIZE;
    return SetDataPointer(static_cast<std::int64_t>(raw));
}

int CLongFileDescriptor::GetFileDataSize(std::uint32_t& size) {
    if (open_ == 0) {
        size = 0;
        return KEST_HANDLE_NOT_OPEN;
    }
    // Without the test a short data area would wrap to a huge size. A size_ of 1000 gives 708,
    // block headers included.
    size = size_ > LONG_FILE_DATA_SIZE ? size_ - LONG_FILE_DATA_SIZE : 0;
    return KEST_OK;
}

int CLongFileDescriptor::InitScratchBuffer(std::uint32_t size) {
    // Summed in 64 bits so that it cannot wrap: 0xFFFFFFFF becomes 0x1000007FF and is refused
    // below.
    const std::uint64_t need = std::uint64_t{size} + SCRATCH_SLACK;
    if (!scratch_.empty() && scratchSize_ >= need) {
        return 1;
    }
    // The old contents are not carried over, and the old buffer is gone even when the request then
    // fails. Pointers into scratch_ must not be held across this call.
    FreeScratchBuffer();
    if (need > 0xFFFFFFFFu) {
        return 0;
    }
    try {
        scratch_.resize(static_cast<std::size_t>(need));
    } catch (const std::bad_alloc&) {
        scratch_.clear();
        scratch_.shrink_to_fit();
        scratchSize_ = 0;
        return 0;
    } catch (const std::length_error&) {
        scratchSize_ = 0;
        return 0;
    }
    scratchSize_ = static_cast<std::uint32_t>(need);
    return 1;
}

void CLongFileDescriptor::FreeScratchBuffer() {
    // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<char>().swap(scratch_);
    scratchSize_ = 0;
}

} // namespace kest
