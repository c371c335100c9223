// Builds small plain archive files byte by byte, independently of the library.
//
// The builder lays out an archive the way the format defines it (header,
// sub-header, descriptor blocks chained every 128 slots, data areas appended
// at the end) so tests can compare the library's output with it, hand the
// library archives it did not write, and damage single fields to make hostile
// files. The fuzz seeds are made with it too. File entries get a
// LONG_FILE_DATA record followed by one raw block (none for empty content).
#pragma once

#include "archive/LongFileData.h"
#include "archive/Records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kest::test {

class ArchiveBuilder {
public:
    // A fresh archive: header (magic, version 1, revision 0, the volume name),
    // zeroed sub-header, an empty descriptor block at 2620.
    explicit ArchiveBuilder(const std::string& volumeName = "archive");

    // Appends a file entry (type 1) holding `content` as one raw block.
    ArchiveBuilder& AddFile(const std::string& name, const std::vector<std::uint8_t>& content);
    // Appends a descriptor of any type whose data area is exactly `data`.
    ArchiveBuilder& AddDescriptor(std::uint32_t type, const std::vector<std::uint8_t>& data);

    // Where things are, in logical offsets.
    std::size_t BlockCount() const { return blocks_.size(); }
    std::int64_t BlockOffset(std::size_t block) const { return blocks_.at(block); }
    std::int64_t DescriptorOffset(std::size_t entry) const;
    std::int64_t DataOffset(std::size_t entry) const;
    std::int64_t EndPosition() const { return static_cast<std::int64_t>(bytes_.size()); }

    // The logical bytes, for damaging; the helpers below poke single fields.
    std::vector<std::uint8_t>& Bytes() { return bytes_; }
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    void Put8(std::int64_t offset, std::uint8_t value);
    void Put32(std::int64_t offset, std::uint32_t value);
    void Put64(std::int64_t offset, std::int64_t value);
    void SetBlockCount(std::uint32_t count);
    void SetUsedCount(std::size_t block, std::uint8_t count);
    void SetNextBlock(std::size_t block, std::int64_t next);
    void SetDataOffset(std::size_t entry, std::int64_t offset);
    // Fills the whole 256-byte name field of a file entry with `c` (no terminator).
    void FillName(std::size_t entry, char c);

    // The plain archive file: a 12-byte volume header (volume 0, size 0) and the bytes.
    std::vector<std::uint8_t> PlainFile(std::uint32_t setId = 0x4b455354) const;
    bool WritePlainFile(const std::string& path) const;

private:
    void AppendBlock();
    void UpdateSubHeader();

    std::vector<std::uint8_t> bytes_;
    std::vector<std::int64_t> blocks_;
    std::vector<std::int64_t> descriptors_; // descriptor offsets, in allocation order
    std::vector<std::int64_t> data_;        // data offsets, in allocation order
};

// The logical bytes of a plain archive file (everything behind its volume
// header); empty when the file is shorter than a volume header.
std::vector<std::uint8_t> LogicalBytes(const std::vector<std::uint8_t>& plainFile);

} // namespace kest::test
