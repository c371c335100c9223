// In-memory image of one descriptor block's head.
//
// A descriptor block is 4145 bytes on the media: a 49-byte head (40 reserved
// bytes, the offset of the next block of the chain, the number of slots handed
// out) and 128 descriptor slots of 32 bytes. Only the head is kept here; slots
// are read and written directly on the media by the descriptor handles. The
// archive object keeps one CDescriptorBlock per block of its chain and hands out
// slots from the last one. A block refers to its media without owning it; the
// media must outlive the block.
#pragma once

#include "archive/Records.h"
#include "platform/Export.h"

#include <cstdint>

namespace kest {

class CArchiveMedia;

class KEST_API CDescriptorBlock {
public:
    // create nonzero: writes a new, all-zero block at `offset` (the archive
    // passes its end position): the head, then the 128 slots one by one, in
    // ascending order. create zero: loads the head of the block at `offset`.
    // Throws nothing: GetStatus() tells how it went (the media's status when a
    // write or the read failed, 10 without media); a block whose status is not 0
    // is not to be used.
    CDescriptorBlock(CArchiveMedia* media, std::int64_t offset, int create);
    CDescriptorBlock(const CDescriptorBlock&) = default;
    CDescriptorBlock& operator=(const CDescriptorBlock&) = default;
    virtual ~CDescriptorBlock();

    // Reads the 49-byte head from the block's offset; returns the media's status.
    [[nodiscard]] int Read();
    // Writes the 49-byte head to the block's offset; returns the media's status.
    [[nodiscard]] int Write();
    // Hands out the next slot: `slot` is set to the current used count. When the
    // block is full (slot 128) returns 0 and leaves `descriptorOffset` alone.
    // Otherwise raises the used count, writes the head, sets `descriptorOffset`
    // to the slot's logical offset and returns the write's status (the raised
    // count stays in memory even when the write fails).
    [[nodiscard]] int ReserveNextDescriptor(std::uint8_t& slot, std::int64_t& descriptorOffset);
    // Sets the link to the next block and writes the head; returns the write's status.
    [[nodiscard]] int SetNextBlock(std::int64_t offset);

    std::int64_t GetOffset() const { return offset_; }
    std::int64_t GetNextBlockOffset() const { return head_.next_block_offset; }
    std::uint32_t GetUsedCount() const { return head_.used_count; }
    const DESCRIPTOR_BLOCK_HEADER& GetHead() const { return head_; }
    // 0 when the construction read or wrote the block, else its status.
    [[nodiscard]] int GetStatus() const { return status_; }

private:
    std::int64_t offset_;
    CArchiveMedia* media_;
    DESCRIPTOR_BLOCK_HEADER head_;
    int status_ = 0;
};

} // namespace kest
