/*
 * Builds small archives in memory for tests and lets a test damage chosen fields afterwards. The
 * buffer holds the logical archive: header, sub header, then a chain of descriptor blocks mixed
 * with the data of the entries. Adding a descriptor fills the next slot, appends its data at the
 * end and refreshes the sub header, so changes made by the setters belong after the last addition.
 * Offsets are logical; the 12-byte volume header is put in front only by PlainFile and taken off
 * by LogicalBytes.
 */
#include "support/ArchiveBuilder.h"

#include "platform/Bytes.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kest::test {

namespace {

constexpr std::size_t kVolumeHeaderSize = 12;
constexpr std::uint32_t kBlockMarker = 0xA1B2AAAA;
constexpr std::size_t kBlockHeaderSize = 16;

// Turns a signed offset into an index once the whole field is known to fit. The negative test must
// come first: -1 cast to unsigned plus a width of 1 would wrap to 0 and pass.
std::size_t At(std::int64_t offset, std::size_t width, std::size_t size) {
    if (offset < 0 || static_cast<std::size_t>(offset) + width > size) {
        throw std::out_of_range("ArchiveBuilder: offset outside the archive");
    }
    return static_cast<std::size_t>(offset);
}

} // namespace

ArchiveBuilder::ArchiveBuilder(const std::string& volumeName) {
    ARCHIVE_HEADER header{};
    header.magic = ARCHIVE_MAGIC;
    header.version = ARCHIVE_VERSION;
    header.revision = ARCHIVE_REVISION;
    // Copies at most one byte less than the field, so the zeroed last byte stays as the terminator
    // and longer names are cut.
    std::memcpy(header.volume_name, volumeName.data(),
                std::min(volumeName.size(), sizeof header.volume_name - 1));
    bytes_.resize(FIRST_BLOCK_OFFSET);
    StoreRecord(bytes_.data(), header);
    AppendBlock();
}

void ArchiveBuilder::AppendBlock() {
    const auto offset = static_cast<std::int64_t>(bytes_.size());
    bytes_.resize(bytes_.size() + DESCRIPTOR_BLOCK_SIZE, 0);
    // Links the previous block to the new one. This has to happen before the push_back, while the
    // last index still means the previous block.
    if (!blocks_.empty()) {
        SetNextBlock(blocks_.size() - 1, offset);
    }
    blocks_.push_back(offset);
}

ArchiveBuilder& ArchiveBuilder::AddDescriptor(std::uint32_t type,
                                              const std::vector<std::uint8_t>& data) {
    std::size_t block = blocks_.size() - 1;
    // The count is read from the archive bytes and not from a member, so a value set through
    // SetUsedCount also steers the next addition.
    std::uint8_t used = bytes_[At(blocks_[block] + 48, 1, bytes_.size())];
    if (used >= DESCRIPTORS_PER_BLOCK) {
        AppendBlock();
        ++block;
        used = 0;
    }
    SetUsedCount(block, static_cast<std::uint8_t>(used + 1));
    // The old count is the zero-based slot: with 3 slots used, the new descriptor goes to slot 3
    // and the count becomes 4.
    const std::int64_t descriptorOffset = SlotOffset(blocks_[block], used);
    DESCRIPTOR descriptor{};
    descriptor.type = type;
    descriptor.data_size = static_cast<std::uint32_t>(data.size());
    // Read after a possible AppendBlock, so the data begins behind the new block and not inside
    // it.
    descriptor.data_offset = static_cast<std::int64_t>(bytes_.size());
    StoreRecord(bytes_.data() + At(descriptorOffset, sizeof descriptor, bytes_.size()), descriptor);
    descriptors_.push_back(descriptorOffset);
    data_.push_back(descriptor.data_offset);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    // Must follow the push to data_, whose last element becomes the recorded end offset.
    UpdateSubHeader();
    return *this;
}

ArchiveBuilder& ArchiveBuilder::AddFile(const std::string& name,
                                        const std::vector<std::uint8_t>& content) {
    LONG_FILE_DATA record{};
    record.attributes = 0x20; // FILE_ATTRIBUTE_ARCHIVE
    record.file_size = static_cast<std::uint32_t>(content.size());
    std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name - 1));
    std::vector<std::uint8_t> data(LONG_FILE_DATA_SIZE);
    StoreRecord(data.data(), record);
    // Empty content gets no block header, just the file record. Five bytes of content add 16 + 5 =
    // 21 bytes behind the record.
    if (!content.empty()) {
        std::uint8_t head[kBlockHeaderSize] = {};
        StoreLE32(head, kBlockMarker);
        StoreLE32(head + 8, static_cast<std::uint32_t>(content.size()));
        data.insert(data.end(), head, head + kBlockHeaderSize);
        data.insert(data.end(), content.begin(), content.end());
    }
    return AddDescriptor(DESCRIPTOR_TYPE_FILE, data);
}

void ArchiveBuilder::UpdateSubHeader() {
    ARCHIVE_SUB_HEADER sub{};
    // Loads the record before changing it, so that the fields not set here keep their values.
    LoadRecord(sub, bytes_.data() + SUB_HEADER_OFFSET);
    sub.block_count = static_cast<std::uint32_t>(blocks_.size());
    sub.last_block_offset = blocks_.back();
    // As the library records it: the end position when the last descriptor was
    // allocated, which is where that descriptor's data begins.
    sub.end_offset = data_.empty() ? EndPosition() : data_.back();
    sub.last_block_used = bytes_[At(blocks_.back() + 48, 1, bytes_.size())];
    sub.last_block_index = sub.block_count - 1;
    StoreRecord(bytes_.data() + SUB_HEADER_OFFSET, sub);
}

// Entries are numbered from 0 in the order they were added, across blocks. An unknown entry makes
// at() throw.
std::int64_t ArchiveBuilder::DescriptorOffset(std::size_t entry) const {
    return descriptors_.at(entry);
}
std::int64_t ArchiveBuilder::DataOffset(std::size_t entry) const {
    return data_.at(entry);
}

void ArchiveBuilder::Put8(std::int64_t offset, std::uint8_t value) {
    bytes_[At(offset, 1, bytes_.size())] = value;
}
void ArchiveBuilder::Put32(std::int64_t offset, std::uint32_t value) {
    StoreLE32(bytes_.data() + At(offset, 4, bytes_.size()), value);
}
void ArchiveBuilder::Put64(std::int64_t offset, std::int64_t value) {
    StoreLE64(bytes_.data() + At(offset, 8, bytes_.size()), static_cast<std::uint64_t>(value));
}
// The next AddDescriptor writes the true count again through UpdateSubHeader.
void ArchiveBuilder::SetBlockCount(std::uint32_t count) {
    Put32(SUB_HEADER_OFFSET + 512, count);
}
void ArchiveBuilder::SetUsedCount(std::size_t block, std::uint8_t count) {
    Put8(blocks_.at(block) + 48, count);
}
void ArchiveBuilder::SetNextBlock(std::size_t block, std::int64_t next) {
    Put64(blocks_.at(block) + 40, next);
}
// Changes only the field in the descriptor. DataOffset and FillName go on using the place where
// the data really lies.
void ArchiveBuilder::SetDataOffset(std::size_t entry, std::int64_t offset) {
    Put64(descriptors_.at(entry) + 24, offset);
}
// Overwrites the full name capacity, so a nonzero character leaves no terminator in the field. The
// entry must be one whose data starts with a file record, as AddFile writes it.
void ArchiveBuilder::FillName(std::size_t entry, char c) {
    const std::size_t at = At(data_.at(entry) + 36, LONG_FILE_NAME_CAPACITY, bytes_.size());
    std::memset(bytes_.data() + at, c, LONG_FILE_NAME_CAPACITY);
}

std::vector<std::uint8_t> ArchiveBuilder::PlainFile(std::uint32_t setId) const {
    std::vector<std::uint8_t> file(kVolumeHeaderSize + bytes_.size(), 0);
    StoreLE16(file.data(), 0x00F1);
    StoreLE32(file.data() + 2, setId);
    // volume index 0 and volume size 0: one file of any length
    std::copy(bytes_.begin(), bytes_.end(), file.begin() + kVolumeHeaderSize);
    return file;
}

bool ArchiveBuilder::WritePlainFile(const std::string& path) const {
    return WriteFileBytes(path, PlainFile());
}

// Undoes the prefix of PlainFile. Input shorter than the volume header gives an empty result,
// since the iterator range below would otherwise be invalid.
std::vector<std::uint8_t> LogicalBytes(const std::vector<std::uint8_t>& plainFile) {
    if (plainFile.size() < kVolumeHeaderSize) {
        return {};
    }
    return std::vector<std::uint8_t>(plainFile.begin() + kVolumeHeaderSize, plainFile.end());
}

} // namespace kest::test
