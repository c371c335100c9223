/*
 * Keeps one block's head in memory and writes each change straight through to the media.
 * Construction loads the head or lays down an empty block, leaving its outcome in status_. Later
 * calls return their own status and leave status_ alone.
 */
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
    : offset_(offset), media_(media), head_{} {
    if (media_ == nullptr) {
        status_ = KEST_NULL_ARGUMENT;
        return;
    }
    if (create == 0) {
        status_ = Read();
        return;
    }
    // head_ is still all zero here, so this stores no link and no used slots.
    int status = Write();
    const std::array<char, sizeof(DESCRIPTOR)> zeroSlot{};
    for (std::uint32_t i = 0; status == KEST_OK && i < DESCRIPTORS_PER_BLOCK; ++i) {
        status = media_->RawWrite(SlotOffset(offset_, i), zeroSlot.data(),
                                  static_cast<std::uint32_t>(zeroSlot.size()));
    }
    status_ = status;
}

CDescriptorBlock::~CDescriptorBlock() = default;

int CDescriptorBlock::Read() {
    std::array<char, kHeadSize> bytes{};
    const int status = media_->RawRead(offset_, bytes.data(), kHeadSize);
    if (status == KEST_OK) {
        LoadRecord(head_, bytes.data());
    }
    return status;
}

int CDescriptorBlock::Write() {
    std::array<char, kHeadSize> bytes{};
    StoreRecord(bytes.data(), head_);
    return media_->RawWrite(offset_, bytes.data(), kHeadSize);
}

int CDescriptorBlock::ReserveNextDescriptor(std::uint8_t& slot, std::int64_t& descriptorOffset) {
    // A full block also returns 0, so callers must test slot against 128 before using the offset.
    slot = head_.used_count;
    if (head_.used_count >= DESCRIPTORS_PER_BLOCK) {
        return KEST_OK;
    }
    // With 5 slots used, slot 5 is handed out, 6 is stored, and the offset is block + 49 + 5 * 32
    // = block + 209.
    ++head_.used_count;
    const int status = Write();
    descriptorOffset = SlotOffset(offset_, slot);
    return status;
}

int CDescriptorBlock::SetNextBlock(std::int64_t offset) {
    // The link stays in memory if the write fails; the archive's Close writes the heads again.
    head_.next_block_offset = offset;
    return Write();
}

} // namespace kest
