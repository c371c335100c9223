#include "archive/CKestArchive.h"

#include "platform/Bytes.h"
#include "platform/Status.h"

#include <algorithm>
#include <array>
#include <vector>

namespace kest {

namespace {

constexpr std::uint32_t kSubHeaderSize = sizeof(ARCHIVE_SUB_HEADER);
constexpr std::uint32_t kDescriptorSize = sizeof(DESCRIPTOR);
constexpr std::uint32_t kHeadSize = sizeof(DESCRIPTOR_BLOCK_HEADER);
// The media addresses offsets below 2^32 only; nothing stored can end beyond it.
constexpr std::int64_t kAddressLimit = std::int64_t{1} << 32;
constexpr std::uint32_t kDefaultStubResource = 3000;

} // namespace

CKestArchive::CKestArchive() = default;

// The media's destructor closes it; the block heads were written whenever they changed.
CKestArchive::~CKestArchive() = default;

int CKestArchive::CreateArchive(const char* fileName, ARCHIVE_HEADER* header) {
    return CreateArchive(fileName, header, kDefaultStubResource);
}

int CKestArchive::CreateArchive(const char* fileName, ARCHIVE_HEADER* header,
                                std::uint32_t stubResourceId) {
    if (media_.IsOpen() != 0) {
        return KEST_ALREADY_OPEN;
    }
    if (fileName == nullptr || header == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    const int status = media_.CreateBasic(fileName, header, stubResourceId);
    if (status != KEST_OK) {
        return status;
    }
    blocks_.clear();
    damaged_ = false;
    // A new archive counts from its own start, whatever this object wrote before:
    // the media has just written the header and the sub-header.
    endPosition_ = FIRST_BLOCK_OFFSET;
    if (CreateInitialDescriptorBlock() != KEST_OK) {
        (void)Close(); // the failure above is the one reported
        return KEST_WRITE_FAILED;
    }
    return KEST_OK;
}

int CKestArchive::CreateInitialDescriptorBlock() {
    CDescriptorBlock block(&media_, endPosition_, 1);
    if (block.GetStatus() != KEST_OK) {
        return block.GetStatus();
    }
    blocks_.push_back(block);
    RaiseEndPosition(blocks_.back().GetOffset() + DESCRIPTOR_BLOCK_SIZE);
    return KEST_OK;
}

int CKestArchive::Failed(int status, const char* fileName, const char* action) {
    const platform::Result& cause = media_.LastResult();
    lastResult_ = !cause.Ok() ? cause.WithStatus(status)
                              : platform::Result::Failure(status, 0, fileName, action);
    return status;
}

int CKestArchive::OpenArchiveFile(const char* fileName, int readOnly) {
    lastResult_ = platform::Result::Success();
    int status = media_.OpenArchiveFile(fileName, readOnly);
    if (status != KEST_OK) {
        return Failed(status, fileName != nullptr ? fileName : "", "open");
    }
    blocks_.clear();
    damaged_ = false;
    endPosition_ = 0;

    std::array<char, kSubHeaderSize> bytes{};
    if (media_.RawRead(SUB_HEADER_OFFSET, bytes.data(), kSubHeaderSize) != KEST_OK) {
        (void)Failed(KEST_READ_FAILED, fileName, "read");
        (void)Close(); // the failure above is the one reported
        return KEST_READ_FAILED;
    }
    ARCHIVE_SUB_HEADER subHeader{};
    LoadRecord(subHeader, bytes.data());

    status = LoadChain(subHeader.block_count);
    if (status == KEST_OK && media_.IsReadOnly() == 0) {
        status = RestoreEndPosition(subHeader);
    }
    if (status != KEST_OK) {
        // Left open as far as it loaded, but never appended to: a new block or
        // data area could land on what the damaged part still holds.
        damaged_ = true;
        (void)Failed(status, fileName, "read");
    }
    return status;
}

int CKestArchive::LoadChain(std::uint32_t blockCount) {
    if (blockCount > MAX_DESCRIPTOR_BLOCKS) {
        return KEST_READ_FAILED;
    }
    std::int64_t offset = FIRST_BLOCK_OFFSET;
    for (std::uint32_t i = 0; i < blockCount; ++i) {
        if (i > 0) {
            // Blocks are only ever appended behind the previous one, so a link of
            // 0, one pointing back (a loop) or into the previous block is damage.
            const CDescriptorBlock& previous = blocks_.back();
            const std::int64_t next = previous.GetNextBlockOffset();
            if (next < previous.GetOffset() + DESCRIPTOR_BLOCK_SIZE) {
                return KEST_READ_FAILED;
            }
            offset = next;
        }
        CDescriptorBlock block(&media_, offset, 0);
        if (block.GetStatus() != KEST_OK) {
            return block.GetStatus();
        }
        if (block.GetUsedCount() > DESCRIPTORS_PER_BLOCK) {
            return KEST_READ_FAILED;
        }
        blocks_.push_back(block);
    }
    return KEST_OK;
}

void CKestArchive::RaiseEndPosition(std::int64_t end) {
    endPosition_ = std::max(endPosition_, end);
}

int CKestArchive::CoverBlock(const CDescriptorBlock& block) {
    RaiseEndPosition(block.GetOffset() + DESCRIPTOR_BLOCK_SIZE);
    const std::uint32_t used = block.GetUsedCount();
    if (used == 0) {
        return KEST_OK;
    }
    std::vector<char> slots(static_cast<std::size_t>(used) * kDescriptorSize);
    const int status = media_.RawRead(block.GetOffset() + kHeadSize, slots.data(),
                                      static_cast<std::uint32_t>(slots.size()));
    if (status != KEST_OK) {
        return status;
    }
    for (std::uint32_t i = 0; i < used; ++i) {
        DESCRIPTOR descriptor{};
        LoadRecord(descriptor, slots.data() + static_cast<std::size_t>(i) * kDescriptorSize);
        // Data areas outside the addressable space hold nothing that could be overwritten.
        if (descriptor.data_offset >= 0 && descriptor.data_offset < kAddressLimit) {
            RaiseEndPosition(
                std::min(descriptor.data_offset + descriptor.data_size, kAddressLimit));
        }
    }
    return KEST_OK;
}

int CKestArchive::RestoreEndPosition(const ARCHIVE_SUB_HEADER& subHeader) {
    // The first block exists in every archive, even when block_count is 0.
    RaiseEndPosition(FIRST_DATA_OFFSET);
    if (subHeader.end_offset > 0 && subHeader.end_offset <= kAddressLimit) {
        RaiseEndPosition(subHeader.end_offset);
    }
    // What the storage really holds: an entry whose descriptor was never
    // closed (a crash, a failed Close) has its bytes there but no size on
    // record, and must not be written over by the next entry.
    std::int64_t stored = 0;
    if (media_.GetStorageSize(stored) == KEST_OK && stored > 0 && stored <= kAddressLimit) {
        RaiseEndPosition(stored);
    }
    for (const CDescriptorBlock& block : blocks_) {
        const int status = CoverBlock(block);
        if (status != KEST_OK) {
            return status;
        }
    }
    return KEST_OK;
}

int CKestArchive::LoadFirstBlockIfEmpty() {
    if (!blocks_.empty()) {
        return KEST_OK;
    }
    CDescriptorBlock block(&media_, FIRST_BLOCK_OFFSET, 0);
    if (block.GetStatus() != KEST_OK) {
        return block.GetStatus();
    }
    if (block.GetUsedCount() > DESCRIPTORS_PER_BLOCK) {
        return KEST_READ_FAILED;
    }
    const int status = CoverBlock(block);
    if (status != KEST_OK) {
        return status;
    }
    blocks_.push_back(block);
    return KEST_OK;
}

int CKestArchive::Close() {
    if (media_.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (media_.IsReadOnly() == 0) {
        for (CDescriptorBlock& block : blocks_) {
            (void)block.Write();
        }
    }
    blocks_.clear();
    return media_.Close();
}

int CKestArchive::IsOpen() const {
    return media_.IsOpen() != 0 ? 1 : 0;
}

int CKestArchive::IsReadOnly() const {
    return media_.IsReadOnly() != 0 ? 1 : 0;
}

int CKestArchive::RawRead(std::int64_t offset, char* buffer, std::uint32_t length) {
    return media_.RawRead(offset, buffer, length);
}

int CKestArchive::RawWrite(std::int64_t offset, const char* buffer, std::uint32_t length) {
    const int status = media_.RawWrite(offset, buffer, length);
    if (status == KEST_OK) {
        // The media accepted the range, so it lies within 0 .. 2^32.
        RaiseEndPosition(offset + length);
    }
    return status;
}

int CKestArchive::ReadArchiveHeader(ARCHIVE_HEADER* header) {
    return media_.ReadArchiveHeader(header);
}

int CKestArchive::WriteArchiveHeader(ARCHIVE_HEADER* header) {
    return media_.WriteArchiveHeader(header);
}

int CKestArchive::SetExeVersionInformation(const EXE_VERSION_INFO* info) {
    (void)media_.SetExeVersionInformation(info);
    return KEST_OK;
}

int CKestArchive::CreateNewDescriptor(std::uint32_t& blockIndex, std::uint8_t& slot,
                                      std::int64_t& descriptorOffset, DESCRIPTOR& descriptor) {
    if (media_.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (media_.IsReadOnly() != 0) {
        return KEST_READ_ONLY;
    }
    if (damaged_) {
        return KEST_READ_FAILED;
    }
    int status = LoadFirstBlockIfEmpty();
    if (status != KEST_OK) {
        return status;
    }
    // At most two rounds: a full last block is followed by a fresh, empty one.
    for (;;) {
        CDescriptorBlock& last = blocks_.back();
        blockIndex = static_cast<std::uint32_t>(blocks_.size() - 1);
        std::uint8_t reserved = 0;
        std::int64_t reservedOffset = 0;
        status = last.ReserveNextDescriptor(reserved, reservedOffset);
        slot = reserved;
        if (reserved < DESCRIPTORS_PER_BLOCK) {
            if (status != KEST_OK) {
                return status;
            }
            descriptorOffset = reservedOffset;
            break;
        }
        // The chain goes on behind the last loaded block (the sub-header counts
        // fewer blocks than there are): relinking would cut those blocks off.
        if (last.GetNextBlockOffset() != 0) {
            return KEST_READ_FAILED;
        }
        if (blocks_.size() >= MAX_DESCRIPTOR_BLOCKS) {
            return KEST_WRITE_FAILED;
        }
        CDescriptorBlock block(&media_, endPosition_, 1);
        if (block.GetStatus() != KEST_OK) {
            return block.GetStatus();
        }
        RaiseEndPosition(block.GetOffset() + DESCRIPTOR_BLOCK_SIZE);
        (void)last.SetNextBlock(block.GetOffset());
        blocks_.push_back(block);
    }

    descriptor.data_offset = endPosition_;
    std::array<char, kDescriptorSize> bytes{};
    StoreRecord(bytes.data(), descriptor);
    if (media_.RawWrite(descriptorOffset, bytes.data(), kDescriptorSize) != KEST_OK) {
        return KEST_ALLOCATION_FAILED;
    }
    return UpdateSubHeader();
}

int CKestArchive::GetDescriptorOffset(std::uint32_t blockIndex, std::uint8_t slot,
                                      std::int64_t& offset) {
    if (media_.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (blockIndex >= blocks_.size()) {
        return KEST_NO_SUCH_DESCRIPTOR;
    }
    const CDescriptorBlock& block = blocks_[blockIndex];
    if (slot >= block.GetUsedCount()) {
        return KEST_NO_SUCH_DESCRIPTOR;
    }
    offset = SlotOffset(block.GetOffset(), slot);
    return KEST_OK;
}

int CKestArchive::UpdateSubHeader() {
    if (blocks_.empty()) {
        return KEST_ALLOCATION_FAILED;
    }
    std::array<char, kSubHeaderSize> bytes{};
    if (media_.RawRead(SUB_HEADER_OFFSET, bytes.data(), kSubHeaderSize) != KEST_OK) {
        return KEST_ALLOCATION_FAILED;
    }
    ARCHIVE_SUB_HEADER subHeader{};
    LoadRecord(subHeader, bytes.data());
    const CDescriptorBlock& last = blocks_.back();
    subHeader.block_count = static_cast<std::uint32_t>(blocks_.size());
    subHeader.last_block_offset = last.GetOffset();
    subHeader.end_offset = endPosition_;
    subHeader.last_block_used = last.GetUsedCount();
    subHeader.last_block_index = static_cast<std::uint32_t>(blocks_.size() - 1);
    StoreRecord(bytes.data(), subHeader);
    if (media_.RawWrite(SUB_HEADER_OFFSET, bytes.data(), kSubHeaderSize) != KEST_OK) {
        return KEST_ALLOCATION_FAILED;
    }
    return KEST_OK;
}

} // namespace kest
