/*
 * Walks the chain of blocks of one entry to find how much of it is intact. Each pass checks the
 * header, bounds the length, reads the payload behind it, decodes it if framed, and only then
 * hands the stored bytes to the sink and advances. The first failure ends the walk with a reason,
 * while the counts of the blocks ahead of it stay in the result.
 */
#include "packager/SalvageBlocks.h"

#include "platform/Bytes.h"

namespace kest::salvage {

BlockWalk WalkBlocks(SourceReader& reader, const SalvageSource& source, WalkState& state,
                     std::int64_t start, std::uint32_t fileSize,
                     std::optional<std::uint32_t> areaLimit, bool firstMagic,
                     std::uint32_t maxBlocks,
                     const std::function<bool(const char*, std::uint32_t)>& sink) {
    BlockWalk w;
    std::int64_t pos = start;
    const std::int64_t areaEnd = areaLimit ? start + *areaLimit : 0;
    std::uint64_t produced = 0;
    std::uint32_t block = 0;
    auto fail = [&](std::string why) {
        w.failedBlock = block;
        w.reason = std::move(why);
        w.end = pos;
        return w;
    };
    while (produced < fileSize && block < maxBlocks) {
        ++block;
        const std::string b = "block " + std::to_string(block);
        if (areaLimit && pos + kBlockHeaderSize > areaEnd) {
            return fail("its blocks end at " + b + " before the recorded size");
        }
        char* header = state.payload.data();
        if (!reader.Read(pos, header, kBlockHeaderSize)) {
            return fail(b + " is " + source.WhyUnreadable(pos, kBlockHeaderSize));
        }
        const std::uint32_t magic = LoadLE32(header);
        const std::uint32_t flag = LoadLE32(header + 4);
        const std::uint32_t length = LoadLE32(header + 8);
        if (block == 1 && firstMagic && magic != kBlockHeaderMagic) {
            return fail(b + " has no block header");
        }
        if (length == 0) {
            return fail(b + " is empty");
        }
        // This check must come before the payload is read: header and payload share one buffer
        // with room for 16 + 36864 bytes.
        if (length > (flag == 1 ? kFramedLimit : kRawCapacity)) {
            return fail(b + " is longer than a block can be");
        }
        if (areaLimit && pos + kBlockHeaderSize + length > areaEnd) {
            return fail(b + " runs past its data area");
        }
        if (!reader.Read(pos + kBlockHeaderSize, header + kBlockHeaderSize, length)) {
            return fail(b + " is " + source.WhyUnreadable(pos + kBlockHeaderSize, length));
        }
        std::uint32_t raw = length;
        if (flag == 1) {
            // raw goes in as the room in the output buffer and comes back as the decoded size.
            raw = kRawCapacity;
            if (state.codec.DecompressBlock(header + kBlockHeaderSize, length, state.output.data(),
                                            raw) != BLOCK_OK) {
                return fail(b + " does not decode");
            }
            if (raw == 0) {
                return fail(b + " decodes to nothing");
            }
        }
        // With a recorded size of 40000, a first block of 32768 bytes leaves 7232; a second that
        // yields 7233 fails here.
        if (produced + raw > fileSize) {
            return fail(b + " holds more than the recorded size");
        }
        if (sink && !sink(header, kBlockHeaderSize + length)) {
            return fail(b + " could not be written");
        }
        produced += raw;
        pos += kBlockHeaderSize + length;
        w.goodBlocks = block;
        w.goodSize = static_cast<std::uint32_t>(produced);
    }
    // A walk cut short by maxBlocks may stop inside the area, so only one that stays below that
    // limit must end exactly at areaEnd. Block 0 marks a failure that belongs to no single block.
    if (areaLimit && block < maxBlocks && pos != areaEnd) {
        block = 0;
        return fail("its data area holds more than its blocks");
    }
    w.sound = true;
    w.end = pos;
    return w;
}

} // namespace kest::salvage
