/*
 * Builds a container image in one growing buffer: a header, directory blocks of 32 records chained
 * by offsets, and each entry's data. Everything is appended, so the buffer's size before an append
 * is the offset to record for it. The two offset functions walk that chain again to find a block
 * or record, counting from the container's own start, so a stub's length must be added by the
 * caller.
 */
#include "support/Container.h"

#include <cstring>
#include <stdexcept>

namespace kest::test {

namespace {

constexpr std::size_t kHeaderSize = 20;
// 12 bytes of block header plus 32 records of 48 bytes: 12 + 1536 = 1548.
constexpr std::size_t kBlockSize = 1548;
constexpr std::size_t kEntrySize = 48;
constexpr std::size_t kEntriesPerBlock = 32;

void Put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) {
        v[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (8 * i));
    }
}
void Put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
    v[at] = static_cast<std::uint8_t>(x);
    v[at + 1] = static_cast<std::uint8_t>(x >> 8);
}
std::uint32_t Get32(const std::vector<std::uint8_t>& v, std::size_t at) {
    if (at + 4 > v.size()) {
        throw std::out_of_range("container too short");
    }
    std::uint32_t x = 0;
    for (int i = 3; i >= 0; --i) {
        x = (x << 8) | v[at + static_cast<std::size_t>(i)];
    }
    return x;
}

} // namespace

std::vector<std::uint8_t> BuildContainer(const std::vector<ContainerEntry>& entries) {
    std::vector<std::uint8_t> out(kHeaderSize, 0);
    std::memcpy(out.data(), "ZNAF", 4);
    Put32(out, 4, 0x00010000);
    Put32(out, 16, 1);
    std::size_t block = 0;     // offset of the current block
    std::size_t lastBlock = 0; // 0: none yet
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ContainerEntry& e = entries[i];
        // The name field has 28 bytes, as the size follows at record offset 28; 27 leaves a zero
        // terminator.
        if (e.name.empty() || e.name.size() > 27) {
            throw std::invalid_argument("bad container entry name");
        }
        if (i % kEntriesPerBlock == 0) {
            block = out.size();
            out.resize(out.size() + kBlockSize, 0);
            std::memcpy(out.data() + block, "ZDIR", 4);
            // The first block is linked from the header, later ones from the block before. With 33
            // empty entries the blocks lie at 20 and 1568, and the word at 24 holds 1568.
            Put32(out, lastBlock == 0 ? 8 : lastBlock + 4, static_cast<std::uint32_t>(block));
            lastBlock = block;
        }
        const std::size_t rec = block + 12 + kEntrySize * (i % kEntriesPerBlock);
        std::memcpy(out.data() + rec, e.name.data(), e.name.size());
        Put32(out, rec + 28, static_cast<std::uint32_t>(e.data.size()));
        Put16(out, rec + 36, e.value);
        Put16(out, rec + 38, e.type);
        // Must come before the insert, while the size is still the data's start.
        Put32(out, rec + 40, static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

std::vector<std::uint8_t> WrapInStub(const std::vector<std::uint8_t>& container,
                                     std::uint16_t kilobytes) {
    std::vector<std::uint8_t> out(kilobytes == 0 ? 64 : std::size_t{kilobytes} * 1024, 0);
    out[0] = 'M';
    out[1] = 'Z';
    Put16(out, 18, kilobytes);
    out.insert(out.end(), container.begin(), container.end());
    return out;
}

// The block must exist: the last block's link is 0, which would come back as an offset.
std::size_t ContainerBlockOffset(const std::vector<std::uint8_t>& container, std::size_t block) {
    std::size_t offset = Get32(container, 8);
    for (std::size_t i = 0; i < block; ++i) {
        offset = Get32(container, offset + 4);
    }
    return offset;
}

std::size_t ContainerEntryRecordOffset(const std::vector<std::uint8_t>& container,
                                       std::size_t index) {
    return ContainerBlockOffset(container, index / kEntriesPerBlock) + 12 +
           kEntrySize * (index % kEntriesPerBlock);
}

} // namespace kest::test
