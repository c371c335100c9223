// The logical archive.
//
// CKestArchive owns the media through which every byte of one archive passes
// (a CArchiveMedia, held by value) and the chain of descriptor blocks, one
// CDescriptorBlock per block in chain order (index 0 is the block at 2620). It
// creates new archives with their header, sub-header and first descriptor
// block, opens existing ones and loads their block chain, hands out descriptor
// slots strictly in order from the last block (chaining a new block when it is
// full) and rewrites the sub-header after every allocation. Descriptor handles,
// the enumeration and the file-entry layer reach the storage through it with
// RawRead/RawWrite, which go to the media unchanged.
//
// New descriptor blocks and new data areas are placed at this archive's end
// position: the highest logical offset written to the current archive, plus
// one. It counts from the start for every archive created, and after an open
// for writing it is first moved past everything the archive already holds (the
// block chain, every descriptor's data area and the sub-header's end_offset), so
// nothing already stored is overwritten. Entries are therefore written one at a
// time: a data area must be complete before the next descriptor is allocated.
//
// Every operation returns a status from platform/Status.h (0 for success) and
// throws nothing. While the archive is closed every operation but
// CreateArchive, OpenArchiveFile, IsOpen, IsReadOnly and SetExeVersionInformation
// returns 4. An archive must outlive every descriptor, finder and packager bound
// to it.
#pragma once

#include "archive/CDescriptorBlock.h"
#include "archive/Records.h"
#include "media/CArchiveMedia.h"
#include "platform/Export.h"
#include "platform/Result.h"

#include <cstdint>
#include <vector>

namespace kest {

struct EXE_VERSION_INFO;

// Number of descriptor blocks an archive may have: as many as the 32-bit data
// space can hold, so a hostile block count cannot make the loader allocate more.
inline constexpr std::uint32_t MAX_DESCRIPTOR_BLOCKS =
    static_cast<std::uint32_t>((std::int64_t{1} << 32) / DESCRIPTOR_BLOCK_SIZE);

class KEST_API CKestArchive {
public:
    CKestArchive();
    virtual ~CKestArchive();
    CKestArchive(const CKestArchive&) = delete;
    CKestArchive& operator=(const CKestArchive&) = delete;

    // CreateArchive(name, header, 3000).
    [[nodiscard]] int CreateArchive(const char* fileName, ARCHIVE_HEADER* header);
    // Creates a new archive: the media writes the header (setting magic,
    // version, revision and, for a plain archive, volume_name in the caller's
    // record) and a zeroed sub-header, then the first descriptor block is written
    // at 2620. The sub-header keeps block_count 0 until the first allocation.
    // The flags are stored as given: a plain archive (no FLAG_SELF_EXTRACTING)
    // with FLAG_SPANNED is still stored whole in its own volume set and opens
    // like any other.
    // Statuses: 5 already open; 10 null name or header; 1, 3, 6 and the other
    // creation statuses of the media; 6 the first block could not be written
    // (the archive is closed again).
    [[nodiscard]] int CreateArchive(const char* fileName, ARCHIVE_HEADER* header,
                                    std::uint32_t stubResourceId);

    // Opens an existing archive (read-only when readOnly != 0) and loads
    // block_count blocks of its chain from 2620. Statuses: the media's (5, 7, 8,
    // 11); 7 the sub-header cannot be read (closed again); 7 the chain is
    // damaged: a link of 0 or one that does not lead forward past the block
    // before (which is how blocks are appended), a block count beyond
    // MAX_DESCRIPTOR_BLOCKS, a head that cannot be read or whose used_count is
    // above 128. After a failure in the chain the archive stays open with the
    // blocks loaded so far; the caller is expected to Close it. Opened for
    // writing, the end position is moved past all the archive holds (reading
    // every loaded block's descriptors); a failure there is 7 as well.
    [[nodiscard]] int OpenArchiveFile(const char* fileName, int readOnly);

    // Writes back every block head unless read-only (their statuses are not
    // reported), drops the block list and closes the media. 4 when not open,
    // else the media's status.
    [[nodiscard]] int Close();

    // 1 from a successful CreateArchive or OpenArchiveFile until Close, else 0.
    [[nodiscard]] int IsOpen() const;
    // 1 while the media is read-only; a new archive object reports 1 until it
    // is created or opened for writing.
    [[nodiscard]] int IsReadOnly() const;

    // Forwarded to the media (offset range 0 .. 2^32; 4, 7, 10 for reads; 4, 6,
    // 10, 12 for writes). A successful write also raises the end position.
    [[nodiscard]] int RawRead(std::int64_t offset, char* buffer, std::uint32_t length);
    [[nodiscard]] int RawWrite(std::int64_t offset, const char* buffer, std::uint32_t length);
    // 2080 bytes at offset 0, through the media (4, 10, then the transfer's status).
    [[nodiscard]] int ReadArchiveHeader(ARCHIVE_HEADER* header);
    [[nodiscard]] int WriteArchiveHeader(ARCHIVE_HEADER* header);
    // Forwarded to the media, which keeps a copy for the next self-extracting
    // creation; always 0.
    [[nodiscard]] int SetExeVersionInformation(const EXE_VERSION_INFO* info);

    // Allocates the next slot of the last block (chaining a new block at the
    // end position when it is full), sets descriptor.data_offset to the end
    // position, writes the 32 bytes at the slot and rewrites the sub-header.
    // An archive reopened with an empty chain (block_count 0) first loads the
    // block at 2620, which every archive has; a head there that is damaged
    // (used_count above 128 or a link already set) gives 7.
    // Statuses: 4 not open; 12 read-only; the media's status when a block head
    // or a new block cannot be written; 9 the descriptor or the sub-header could
    // not be written, or the sub-header not read.
    [[nodiscard]] int CreateNewDescriptor(std::uint32_t& blockIndex, std::uint8_t& slot,
                                          std::int64_t& descriptorOffset, DESCRIPTOR& descriptor);

    // Logical offset of an allocated slot. 4 not open; 15 no such block or the
    // slot is not below the block's used_count.
    [[nodiscard]] int GetDescriptorOffset(std::uint32_t blockIndex, std::uint8_t slot,
                                          std::int64_t& offset);

    // Number of blocks in the loaded chain.
    std::uint32_t GetBlockCount() const { return static_cast<std::uint32_t>(blocks_.size()); }
    // Where the next block or data area will be placed.
    std::int64_t GetEndPosition() const { return endPosition_; }

    // The last failure of OpenArchiveFile as the one result: the real file (the
    // volume that could not be had, not the set's name), the system's error number
    // when there is one, and the action, under the status returned. A success after
    // an open that succeeded.
    [[nodiscard]] const platform::Result& LastResult() const { return lastResult_; }

protected:
    // Makes the block at the end position (2620 right after creation) and
    // appends it to the list; the construction's status.
    [[nodiscard]] int CreateInitialDescriptorBlock();
    // Reads the sub-header, replaces block_count, last_block_offset, end_offset,
    // last_block_used and last_block_index, and writes it back; 9 on failure.
    [[nodiscard]] int UpdateSubHeader();

private:
    [[nodiscard]] int LoadChain(std::uint32_t blockCount);
    [[nodiscard]] int LoadFirstBlockIfEmpty();
    [[nodiscard]] int RestoreEndPosition(const ARCHIVE_SUB_HEADER& subHeader);
    [[nodiscard]] int CoverBlock(const CDescriptorBlock& block);
    void RaiseEndPosition(std::int64_t end);
    // Records `status` with the media's cause, or else with `fileName`; returns it.
    int Failed(int status, const char* fileName, const char* action);

    CArchiveMedia media_;
    std::vector<CDescriptorBlock> blocks_;
    std::int64_t endPosition_ = 0;
    bool damaged_ = false; // the chain did not load whole: never append
    platform::Result lastResult_;
};

} // namespace kest
