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
    if (m_media.IsOpen() != 0) {
        return KEST_ALREADY_OPEN;
    }
    if (fileName == nullptr || header == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    const int status = m_media.CreateBasic(fileName, header, stubResourceId);
    if (status != KEST_OK) {
        return status;
    }
    m_blocks.clear();
    m_damaged = false;
    // A new archive counts from its own start, whatever this object wrote before:
    // the media has just written the header and the sub-header.
    m_endPosition = FIRST_BLOCK_OFFSET;
    if (CreateInitialDescriptorBlock() != KEST_OK) {
        Close();
        return KEST_WRITE_FAILED;
    }
    return KEST_OK;
}

int CKestArchive::CreateInitialDescriptorBlock() {
    try {
        m_blocks.emplace_back(&m_media, m_endPosition, 1);
    } catch (int status) {
        return status;
    }
    RaiseEndPosition(m_blocks.back().GetOffset() + DESCRIPTOR_BLOCK_SIZE);
    return KEST_OK;
}

int CKestArchive::OpenArchiveFile(const char* fileName, int readOnly) {
    int status = m_media.OpenArchiveFile(fileName, readOnly);
    if (status != KEST_OK) {
        return status;
    }
    m_blocks.clear();
    m_damaged = false;
    m_endPosition = 0;

    std::array<char, kSubHeaderSize> bytes{};
    if (m_media.RawRead(SUB_HEADER_OFFSET, bytes.data(), kSubHeaderSize) != KEST_OK) {
        Close();
        return KEST_READ_FAILED;
    }
    ARCHIVE_SUB_HEADER subHeader{};
    LoadRecord(subHeader, bytes.data());

    status = LoadChain(subHeader.block_count);
    if (status == KEST_OK && m_media.IsReadOnly() == 0) {
        status = RestoreEndPosition(subHeader);
    }
    if (status != KEST_OK) {
        // Left open as far as it loaded, but never appended to: a new block or
        // data area could land on what the damaged part still holds.
        m_damaged = true;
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
            const CDescriptorBlock& previous = m_blocks.back();
            const std::int64_t next = previous.GetNextBlockOffset();
            if (next < previous.GetOffset() + DESCRIPTOR_BLOCK_SIZE) {
                return KEST_READ_FAILED;
            }
            offset = next;
        }
        try {
            CDescriptorBlock block(&m_media, offset, 0);
            if (block.GetUsedCount() > DESCRIPTORS_PER_BLOCK) {
                return KEST_READ_FAILED;
            }
            m_blocks.push_back(block);
        } catch (int status) {
            return status;
        }
    }
    return KEST_OK;
}

void CKestArchive::RaiseEndPosition(std::int64_t end) {
    m_endPosition = std::max(m_endPosition, end);
}

int CKestArchive::CoverBlock(const CDescriptorBlock& block) {
    RaiseEndPosition(block.GetOffset() + DESCRIPTOR_BLOCK_SIZE);
    const std::uint32_t used = block.GetUsedCount();
    if (used == 0) {
        return KEST_OK;
    }
    std::vector<char> slots(static_cast<std::size_t>(used) * kDescriptorSize);
    const int status = m_media.RawRead(block.GetOffset() + kHeadSize, slots.data(),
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
    if (m_media.GetStorageSize(stored) == KEST_OK && stored > 0 && stored <= kAddressLimit) {
        RaiseEndPosition(stored);
    }
    for (const CDescriptorBlock& block : m_blocks) {
        const int status = CoverBlock(block);
        if (status != KEST_OK) {
            return status;
        }
    }
    return KEST_OK;
}

int CKestArchive::LoadFirstBlockIfEmpty() {
    if (!m_blocks.empty()) {
        return KEST_OK;
    }
    try {
        CDescriptorBlock block(&m_media, FIRST_BLOCK_OFFSET, 0);
        if (block.GetUsedCount() > DESCRIPTORS_PER_BLOCK) {
            return KEST_READ_FAILED;
        }
        const int status = CoverBlock(block);
        if (status != KEST_OK) {
            return status;
        }
        m_blocks.push_back(block);
    } catch (int status) {
        return status;
    }
    return KEST_OK;
}

int CKestArchive::Close() {
    if (m_media.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (m_media.IsReadOnly() == 0) {
        for (CDescriptorBlock& block : m_blocks) {
            (void)block.Write();
        }
    }
    m_blocks.clear();
    return m_media.Close();
}

int CKestArchive::IsOpen() const {
    return m_media.IsOpen() != 0 ? 1 : 0;
}

int CKestArchive::IsReadOnly() const {
    return m_media.IsReadOnly() != 0 ? 1 : 0;
}

int CKestArchive::RawRead(std::int64_t offset, char* buffer, std::uint32_t length) {
    return m_media.RawRead(offset, buffer, length);
}

int CKestArchive::RawWrite(std::int64_t offset, const char* buffer, std::uint32_t length) {
    const int status = m_media.RawWrite(offset, buffer, length);
    if (status == KEST_OK) {
        // The media accepted the range, so it lies within 0 .. 2^32.
        RaiseEndPosition(offset + length);
    }
    return status;
}

int CKestArchive::ReadArchiveHeader(ARCHIVE_HEADER* header) {
    return m_media.ReadArchiveHeader(header);
}

int CKestArchive::WriteArchiveHeader(ARCHIVE_HEADER* header) {
    return m_media.WriteArchiveHeader(header);
}

int CKestArchive::SetExeVersionInformation(const EXE_VERSION_INFO* info) {
    (void)m_media.SetExeVersionInformation(info);
    return KEST_OK;
}

int CKestArchive::CreateNewDescriptor(std::uint32_t& blockIndex, std::uint8_t& slot,
                                      std::int64_t& descriptorOffset, DESCRIPTOR& descriptor) {
    if (m_media.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (m_media.IsReadOnly() != 0) {
        return KEST_READ_ONLY;
    }
    if (m_damaged) {
        return KEST_READ_FAILED;
    }
    int status = LoadFirstBlockIfEmpty();
    if (status != KEST_OK) {
        return status;
    }
    // At most two rounds: a full last block is followed by a fresh, empty one.
    for (;;) {
        CDescriptorBlock& last = m_blocks.back();
        blockIndex = static_cast<std::uint32_t>(m_blocks.size() - 1);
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
        if (m_blocks.size() >= MAX_DESCRIPTOR_BLOCKS) {
            return KEST_WRITE_FAILED;
        }
        try {
            CDescriptorBlock block(&m_media, m_endPosition, 1);
            RaiseEndPosition(block.GetOffset() + DESCRIPTOR_BLOCK_SIZE);
            (void)last.SetNextBlock(block.GetOffset());
            m_blocks.push_back(block);
        } catch (int failure) {
            return failure;
        }
    }

    descriptor.data_offset = m_endPosition;
    std::array<char, kDescriptorSize> bytes{};
    StoreRecord(bytes.data(), descriptor);
    if (m_media.RawWrite(descriptorOffset, bytes.data(), kDescriptorSize) != KEST_OK) {
        return KEST_ALLOCATION_FAILED;
    }
    return UpdateSubHeader();
}

int CKestArchive::GetDescriptorOffset(std::uint32_t blockIndex, std::uint8_t slot,
                                      std::int64_t& offset) {
    if (m_media.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (blockIndex >= m_blocks.size()) {
        return KEST_NO_SUCH_DESCRIPTOR;
    }
    const CDescriptorBlock& block = m_blocks[blockIndex];
    if (slot >= block.GetUsedCount()) {
        return KEST_NO_SUCH_DESCRIPTOR;
    }
    offset = SlotOffset(block.GetOffset(), slot);
    return KEST_OK;
}

int CKestArchive::UpdateSubHeader() {
    if (m_blocks.empty()) {
        return KEST_ALLOCATION_FAILED;
    }
    std::array<char, kSubHeaderSize> bytes{};
    if (m_media.RawRead(SUB_HEADER_OFFSET, bytes.data(), kSubHeaderSize) != KEST_OK) {
        return KEST_ALLOCATION_FAILED;
    }
    ARCHIVE_SUB_HEADER subHeader{};
    LoadRecord(subHeader, bytes.data());
    const CDescriptorBlock& last = m_blocks.back();
    subHeader.block_count = static_cast<std::uint32_t>(m_blocks.size());
    subHeader.last_block_offset = last.GetOffset();
    subHeader.end_offset = m_endPosition;
    subHeader.last_block_used = last.GetUsedCount();
    subHeader.last_block_index = static_cast<std::uint32_t>(m_blocks.size() - 1);
    StoreRecord(bytes.data(), subHeader);
    if (m_media.RawWrite(SUB_HEADER_OFFSET, bytes.data(), kSubHeaderSize) != KEST_OK) {
        return KEST_ALLOCATION_FAILED;
    }
    return KEST_OK;
}

} // namespace kest
