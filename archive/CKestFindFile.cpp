/*
 * Finds stored file entries by name in a walk that can be resumed. FindFirstFileA resets the state
 * and sets either a pattern or the match-all flag; it and FindNextFileA then both run Scan.
 * Between calls the place is held in blockOffset_, blockIndex_ and nextSlot_, and Scan steps past
 * an entry before reporting it, so the next call goes on behind it. A blockOffset_ of 0 means the
 * search has ended.
 */
#include "archive/CKestFindFile.h"

#include "archive/CKestArchive.h"
#include "platform/Bytes.h"
#include "platform/Status.h"

#include <cstring>

namespace kest {

namespace {

constexpr std::uint32_t kHeadSize = sizeof(DESCRIPTOR_BLOCK_HEADER);
constexpr std::uint32_t kDescriptorSize = sizeof(DESCRIPTOR);

char FoldAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whole-name comparison; only A to Z fold, every other byte compares as it is.
bool NamesEqual(const char* a, const char* b) {
    // Both names need a zero byte: the pattern has one from InitData, the record is checked in
    // Scan. "ab" and "abc" part at the third character, where zero meets 'c'.
    for (;; ++a, ++b) {
        if (FoldAsciiLetter(*a) != FoldAsciiLetter(*b)) {
            return false;
        }
        if (*a == '\0') {
            return true;
        }
    }
}

} // namespace

CKestFindFile::CKestFindFile() {
    InitData();
}

CKestFindFile::CKestFindFile(CKestArchive* archive) : archive_(archive) {
    InitData();
}

CKestFindFile::~CKestFindFile() = default;

int CKestFindFile::InitData() {
    foundName_.fill('\0');
    foundBlockIndex_ = 0;
    foundSlot_ = 0;
    foundFileSize_ = 0;
    pattern_.fill('\0');
    blockIndex_ = 0;
    nextSlot_ = 0;
    blockOffset_ = FIRST_BLOCK_OFFSET;
    blockBuffer_.fill('\0');
    fileData_ = LONG_FILE_DATA{};
    matchAll_ = 0;
    return KEST_OK;
}

int CKestFindFile::SetArchive(CKestArchive* archive) {
    if (archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    archive_ = archive;
    return KEST_OK;
}

int CKestFindFile::FindFirstFileA(const char* name) {
    if (archive_ == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive_->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    InitData();
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, "*.*") == 0) {
        matchAll_ = 1;
    } else {
        std::size_t length = 0;
        // Counting stops at the pattern's capacity of 256, so a longer name is recognised as too
        // long without being read to its end.
        while (length < pattern_.size() && name[length] != '\0') {
            ++length;
        }
        if (length > MAX_FIND_PATTERN_LENGTH) {
            // No stored name is that long: the search is over before it starts.
            blockOffset_ = 0;
            return KEST_NO_MORE_ENTRIES;
        }
        // The terminator is not copied. InitData has zeroed all 256 bytes and at most 255 are
        // filled, so a zero byte always follows.
        std::memcpy(pattern_.data(), name, length);
    }
    return Scan();
}

int CKestFindFile::FindNextFileA() {
    if (archive_ == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive_->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    return Scan();
}

int CKestFindFile::Scan() {
    // Ends: every round reads a whole block at an offset beyond the previous
    // block, and the media reads nothing at or beyond 2^32.
    for (;;) {
        if (blockOffset_ == 0) {
            return KEST_NO_MORE_ENTRIES;
        }
        int status = archive_->RawRead(blockOffset_, blockBuffer_.data(), DESCRIPTOR_BLOCK_SIZE);
        if (status != KEST_OK) {
            return status;
        }
        DESCRIPTOR_BLOCK_HEADER head{};
        LoadRecord(head, blockBuffer_.data());
        // This bound keeps the slot reads below inside blockBuffer_.
        if (head.used_count > DESCRIPTORS_PER_BLOCK) {
            return KEST_READ_FAILED;
        }
        while (nextSlot_ < head.used_count) {
            DESCRIPTOR descriptor{};
            // Slots follow the block head without gaps, so with 32-byte descriptors slot 3 begins
            // 96 bytes behind it.
            LoadRecord(descriptor, blockBuffer_.data() + kHeadSize + nextSlot_ * kDescriptorSize);
            if (descriptor.type != DESCRIPTOR_TYPE_FILE) {
                ++nextSlot_;
                continue;
            }
            if (descriptor.data_offset < 0) {
                return KEST_READ_FAILED;
            }
            std::array<char, LONG_FILE_DATA_SIZE> record{};
            status = archive_->RawRead(descriptor.data_offset, record.data(), LONG_FILE_DATA_SIZE);
            if (status != KEST_OK) {
                return status;
            }
            LoadRecord(fileData_, record.data());
            // The comparison below and callers of GetFoundName run to the terminator, so a name
            // without one must stop here.
            if (std::memchr(fileData_.name, '\0', sizeof fileData_.name) == nullptr) {
                return KEST_READ_FAILED;
            }
            if (matchAll_ != 0 || NamesEqual(pattern_.data(), fileData_.name)) {
                std::memcpy(foundName_.data(), fileData_.name, foundName_.size());
                // Blocks are counted from 0 at the first one, as in the archive's own list, so
                // this index and the slot can be passed to CKestDescriptor::Open.
                foundBlockIndex_ = blockIndex_;
                foundSlot_ = static_cast<std::uint8_t>(nextSlot_);
                foundFileSize_ = fileData_.file_size;
                ++nextSlot_;
                return KEST_OK;
            }
            ++nextSlot_;
        }
        const std::int64_t next = head.next_block_offset;
        // Zero is the regular end of the chain. Any other link must lie at least one whole block
        // further on, so a block at 2620 that links to 2620, or to a negative offset, is refused.
        if (next != 0 && next < blockOffset_ + static_cast<std::int64_t>(DESCRIPTOR_BLOCK_SIZE)) {
            return KEST_READ_FAILED;
        }
        ++blockIndex_;
        // After the last block this stores 0, and the next round returns KEST_NO_MORE_ENTRIES, as
        // does each later FindNextFileA while the archive is open.
        blockOffset_ = next;
        nextSlot_ = 0;
    }
}

} // namespace kest
