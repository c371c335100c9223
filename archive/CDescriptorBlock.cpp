#include "archive/CDescriptorBlock.h"

#include "media/CArchiveMedia.h"
#include "platform/Bytes.h"
#include "platform/Status.h"

#include <array>
#include <cstring>

namespace kest {

namespace {

constexpr std::uint32_t kHeadSize = sizeof(DESCRIPTOR_BLOCK_HEADER);

} // namespace

CDescriptorBlock::CDescriptorBlock(CArchiveMedia* media, std::int64_t offset, int create)
    : m_offset(offset), m_media(media), m_head{} {
    if (m_media == nullptr) {
        throw static_cast<int>(KEST_NULL_ARGUMENT);
    }
    if (create == 0) {
        const int status = Read();
        if (status != KEST_OK) {
            throw status;
        }
        return;
    }
    int status = Write();
    const std::array<char, sizeof(DESCRIPTOR)> zeroSlot{};
    for (std::uint32_t i = 0; status == KEST_OK && i < DESCRIPTORS_PER_BLOCK; ++i) {
        status = m_media->RawWrite(SlotOffset(m_offset, i), zeroSlot.data(),
                                   static_cast<std::uint32_t>(zeroSlot.size()));
    }
    if (status != KEST_OK) {
        throw status;
    }
}

CDescriptorBlock::~CDescriptorBlock() = default;

int CDescriptorBlock::Read() {
    std::array<char, kHeadSize> bytes{};
    const int status = m_media->RawRead(m_offset, bytes.data(), kHeadSize);
    if (status == KEST_OK) {
        LoadRecord(m_head, bytes.data());
    }
    return status;
}

int CDescriptorBlock::Write() {
    std::array<char, kHeadSize> bytes{};
    StoreRecord(bytes.data(), m_head);
    return m_media->RawWrite(m_offset, bytes.data(), kHeadSize);
}

int CDescriptorBlock::ReserveNextDescriptor(std::uint8_t& slot, std::int64_t& descriptorOffset) {
    slot = m_head.used_count;
    if (m_head.used_count >= DESCRIPTORS_PER_BLOCK) {
        return KEST_OK;
    }
    ++m_head.used_count;
    const int status = Write();
    descriptorOffset = SlotOffset(m_offset, slot);
    return status;
}

int CDescriptorBlock::SetNextBlock(std::int64_t offset) {
    m_head.next_block_offset = offset;
    return Write();
}

} // namespace kest
