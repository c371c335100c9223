// The search for file entries of an open archive.
//
// CKestFindFile walks the descriptor-block chain on the media itself, from the
// block at 2620 along each block's next_block_offset, and reads the
// LONG_FILE_DATA record at the start of every file entry's data area (type 1;
// deleted and other descriptors are skipped) to learn its name and size. It
// reports either every file entry in storage order or those whose name equals
// a given name, comparing whole names with the letters A to Z taken as equal
// to a to z: there are no wildcards, and "*.*" selects every entry only as the
// whole argument of FindFirstFileA. Nothing is cached between calls: each call
// reads the current block again. It refers to its archive without owning it.
//
// A damaged chain ends the search at the damage with 7: a block whose
// used_count is above 128, a link that does not lead forward past the block it
// leaves (blocks are only ever appended, so a link back would loop), a
// descriptor whose data area starts below 0, a record whose name has no zero
// byte, or a block or record that cannot be read. The next FindNextFileA tries
// the same place again.
#pragma once

#include "archive/LongFileData.h"
#include "archive/Records.h"
#include "platform/Export.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kest {

class CKestArchive;

// Longest name that can be searched for; a longer one matches nothing.
inline constexpr std::size_t MAX_FIND_PATTERN_LENGTH = 255;

class KEST_API CKestFindFile {
public:
    // Unbound (every search returns 8 until SetArchive), or bound to `archive`;
    // either way the state of a search not yet started (see FindNextFileA).
    CKestFindFile();
    explicit CKestFindFile(CKestArchive* archive);
    virtual ~CKestFindFile();
    CKestFindFile(const CKestFindFile&) = delete;
    CKestFindFile& operator=(const CKestFindFile&) = delete;

    // Binds the search to an archive; 8 for a null pointer, else 0.
    [[nodiscard]] int SetArchive(CKestArchive* archive);

    // Starts a new search and reports its first match. A null or empty name, or
    // exactly "*.*", matches every file entry. A name of more than 255
    // characters matches nothing (21). Statuses: 8 no archive; 4 archive not
    // open; 21 no match; 7 or another media status at damage or a failed read.
    // The found values are zero after a search that found nothing.
    [[nodiscard]] int FindFirstFileA(const char* name);
    // Reports the next match of the current search (before any FindFirstFileA:
    // a search from the first block for entries with an empty name). Statuses
    // as FindFirstFileA; once 21 was returned it keeps returning 21.
    [[nodiscard]] int FindNextFileA();

    // The match reported last.
    const char* GetFoundName() const { return foundName_.data(); }
    std::uint32_t GetFoundBlockIndex() const { return foundBlockIndex_; }
    std::uint8_t GetFoundSlot() const { return foundSlot_; }
    std::uint32_t GetFoundFileSize() const { return foundFileSize_; }
    // The record of the file entry examined last.
    const LONG_FILE_DATA& GetFileData() const { return fileData_; }

protected:
    // Zeroes every member except the archive and sets the block offset to 2620.
    int InitData();

private:
    [[nodiscard]] int Scan();

    std::array<char, LONG_FILE_NAME_CAPACITY> foundName_{};
    std::uint32_t foundBlockIndex_ = 0;
    std::uint8_t foundSlot_ = 0;
    std::uint32_t foundFileSize_ = 0;
    std::array<char, MAX_FIND_PATTERN_LENGTH + 1> pattern_{};
    std::uint32_t blockIndex_ = 0;
    std::uint32_t nextSlot_ = 0;
    std::int64_t blockOffset_ = FIRST_BLOCK_OFFSET;
    std::array<char, DESCRIPTOR_BLOCK_SIZE> blockBuffer_{};
    CKestArchive* archive_ = nullptr;
    LONG_FILE_DATA fileData_{};
    int matchAll_ = 0;
};

} // namespace kest
