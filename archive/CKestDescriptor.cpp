/*
 * Turns reads and writes at a movable position into archive offsets by adding the start of one
 * data area. Create and Open fill the handle from a descriptor, Read and Write then advance the
 * position, and Close puts the size reached into the descriptor image and writes that image back
 * to its slot. Until Close runs, a size raised by Write exists only in memory. The data operations
 * test open_ alone, because Create and Open set it only after they have checked the archive.
 */
#include "archive/CKestDescriptor.h"

#include "archive/CKestArchive.h"
#include "platform/Bytes.h"
#include "platform/Status.h"

#include <array>
#include <limits>

namespace kest {

namespace {

constexpr std::uint32_t kDescriptorSize = sizeof(DESCRIPTOR);

// start + position without signed overflow; false when the sum does not exist.
bool AddOffsets(std::int64_t start, std::int64_t position, std::int64_t& sum) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The limits are compared before adding because signed overflow is undefined. With position 10
    // the start may be at most kMax - 10, with position -10 at least kMin + 10.
    if ((position > 0 && start > kMax - position) || (position < 0 && start < kMin - position)) {
        return false;
    }
    sum = start + position;
    return true;
}

} // namespace

CKestDescriptor::CKestDescriptor() {
    InitData();
}

CKestDescriptor::CKestDescriptor(CKestArchive* archive) : archive_(archive) {
    InitData();
}

CKestDescriptor::~CKestDescriptor() {
    // The status of this close is lost, so a caller who must know whether the size was stored
    // calls Close first.
    if (open_ != 0) {
        (void)CKestDescriptor::Close();
    }
}

// Nothing is written back here, so Close calls this only after it has stored the image.
int CKestDescriptor::InitData() {
    open_ = 0;
    blockIndex_ = 0;
    slot_ = 0;
    descriptorOffset_ = 0;
    dataStart_ = 0;
    position_ = 0;
    size_ = 0;
    return KEST_OK;
}

int CKestDescriptor::SetArchive(CKestArchive* archive) {
    if (archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    archive_ = archive;
    return KEST_OK;
}

int CKestDescriptor::Create(DESCRIPTOR* descriptor) {
    if (archive_ == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive_->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (descriptor == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    // Locals receive the results, so a failed allocation leaves the handle's own fields untouched.
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::int64_t descriptorOffset = 0;
    const int status =
        archive_->CreateNewDescriptor(blockIndex, slot, descriptorOffset, *descriptor);
    if (status != KEST_OK) {
        return status;
    }
    blockIndex_ = blockIndex;
    slot_ = slot;
    descriptorOffset_ = descriptorOffset;
    // The allocation has just set data_offset in the caller's record, so it can be read only after
    // that call. Position and size are not set here: they keep the zeros InitData left in a closed
    // handle.
    dataStart_ = descriptor->data_offset;
    image_ = *descriptor;
    open_ = 1;
    return KEST_OK;
}

int CKestDescriptor::Open(std::uint32_t blockIndex, std::uint8_t slot) {
    if (archive_ == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive_->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (open_ != 0) {
        return KEST_DESCRIPTOR_OPEN;
    }
    InitData();
    std::int64_t descriptorOffset = 0;
    int status = archive_->GetDescriptorOffset(blockIndex, slot, descriptorOffset);
    if (status != KEST_OK) {
        return status;
    }
    std::array<char, kDescriptorSize> bytes{};
    status = archive_->RawRead(descriptorOffset, bytes.data(), kDescriptorSize);
    if (status != KEST_OK) {
        return status;
    }
    LoadRecord(image_, bytes.data());
    // Set only once the image has been read, so every earlier return leaves the handle closed.
    open_ = 1;
    blockIndex_ = blockIndex;
    slot_ = slot;
    descriptorOffset_ = descriptorOffset;
    dataStart_ = image_.data_offset;
    size_ = image_.data_size;
    position_ = 0;
    return KEST_OK;
}

int CKestDescriptor::Close() {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    int status = KEST_OK;
    if (archive_->IsReadOnly() == 0) {
        image_.data_size = size_;
        std::array<char, kDescriptorSize> bytes{};
        StoreRecord(bytes.data(), image_);
        status = archive_->RawWrite(descriptorOffset_, bytes.data(), kDescriptorSize);
    }
    // The reset follows a failed write too, so neither a second Close nor the destructor tries the
    // write again.
    InitData();
    return status != KEST_OK ? KEST_NOT_REWRITTEN : KEST_OK;
}

int CKestDescriptor::Read(char* buffer, std::uint32_t length) {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    if (buffer == nullptr && length != 0) {
        return KEST_NULL_ARGUMENT;
    }
    std::int64_t offset = 0;
    // The first test covers the offset to read from, the second the later advance of position_ by
    // length, which must not overflow either.
    if (!AddOffsets(dataStart_, position_, offset) ||
        position_ > std::numeric_limits<std::int64_t>::max() - length) {
        return KEST_READ_FAILED;
    }
    const int status = archive_->RawRead(offset, buffer, length);
    if (status != KEST_OK) {
        return status;
    }
    position_ += length;
    return KEST_OK;
}

int CKestDescriptor::Write(const char* buffer, std::uint32_t length) {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    if (buffer == nullptr && length != 0) {
        return KEST_NULL_ARGUMENT;
    }
    // The size is recorded in 32 bits: the data area ends at 2^32 - 1 bytes, and
    // a write before its start would land on the entry or block stored there.
    if (position_ < 0 || position_ > static_cast<std::int64_t>(MAX_DATA_AREA_SIZE) - length) {
        // With a length of 16 the last position accepted is 4294967279, which ends exactly at
        // 4294967295.
        return KEST_WRITE_FAILED;
    }
    std::int64_t offset = 0;
    // The range check above bounds only the position. dataStart_ comes from the descriptor, so the
    // sum still needs its own check.
    if (!AddOffsets(dataStart_, position_, offset)) {
        return KEST_WRITE_FAILED;
    }
    const int status = archive_->RawWrite(offset, buffer, length);
    if (status != KEST_OK) {
        return status;
    }
    position_ += length;
    // The size only grows: 50 bytes written at position 100 make it 150, and rewriting 10 bytes at
    // position 0 leaves it at 150. The cast loses nothing, as the range check keeps the position
    // within 32 bits.
    if (position_ > size_) {
        size_ = static_cast<std::uint32_t>(position_);
    }
    return KEST_OK;
}

int CKestDescriptor::SetDataPointer(std::int64_t position) {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    position_ = position;
    return KEST_OK;
}

int CKestDescriptor::GetDataPointer(std::int64_t& position) {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    position = position_;
    return KEST_OK;
}

int CKestDescriptor::Delete() {
    if (open_ == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    // Only the image in memory changes here; the write in Close makes the deletion lasting. The
    // bytes of the data area stay where they are.
    image_.type = DESCRIPTOR_TYPE_DELETED;
    return CKestDescriptor::Close();
}

} // namespace kest
